"""Small array helpers shared by the leaf models, tree growth and reports."""
import contextlib
import threading

import numpy as np

from qelta_free import _core


def sse(y, y_hat):
    diff = y - y_hat
    return diff @ diff


def non_constant_cols(X):
    n, p = X.shape
    if n <= 1:
        return np.arange(p)
    return np.asarray(_core.non_constant_cols(np.asarray(X, dtype=np.float64)), dtype=np.intp)


def get_names(names):
    return [names[i] for i in range(len(names))]


_page_lock = threading.Lock()
_page_users = 0
_page_saved = None


def _huge_page_switch():
    multiarray = getattr(getattr(np, "_core", None), "multiarray", None)
    return getattr(multiarray, "_set_madvise_hugepage", None)


@contextlib.contextmanager
def without_huge_page_advice():
    """numpy stops asking the kernel for huge pages on its large arrays while the block runs.

    numpy advises huge pages on every large fresh array. Where transparent huge pages are
    defragmented on request (the common "madvise" setting) and memory is fragmented, each such
    array can stall its first writes for tens of milliseconds while the kernel compacts memory:
    calls that make a few 16 MB arrays then swing by 2-4x. The advice is only a hint; blocks
    may nest or overlap across threads, and the caller's setting comes back when the last ends.
    """
    global _page_users, _page_saved
    switch = _huge_page_switch()
    if switch is None:
        yield
        return
    with _page_lock:
        if _page_users == 0:
            _page_saved = switch(False)
        _page_users += 1
    try:
        yield
    finally:
        with _page_lock:
            _page_users -= 1
            if _page_users == 0:
                switch(_page_saved)
