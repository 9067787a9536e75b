"""Where the resident memory of one fit goes: the process's resident set at the
entry, peak and exit of each phase of the fit, sampled every few milliseconds.

    OMP_NUM_THREADS=2 .venv/bin/python bench/fit_memory.py [--size 100000x20] [--depth4 | --depth D]

The lines read: peak inside the phase, resident set on entry and on exit (MB),
then the phase (nested phases joined by "/", repeated calls numbered). The
first lines give the process before the fit: the interpreter with numpy,
scikit-learn, SciPy and the library imported, then with the data made.
Where the C library is glibc, "in use" gives the bytes its allocator had
handed out and not taken back when the phase's resident peak was sampled:
what is resident beyond it is the interpreter's own object pools, library
code, and freed blocks the allocator kept (the part allocation placement can
change).
"""
import ctypes
import argparse
import contextlib
import functools
import io
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _mallinfo2():
    try:
        fn = ctypes.CDLL(None).mallinfo2
    except (AttributeError, OSError):
        return None
    fn.restype = _MallInfo2
    return fn


_MALLINFO2 = _mallinfo2()


def in_use_mb():
    """Bytes glibc's allocator has handed out (its heaps and its own mappings), or NaN elsewhere."""
    if _MALLINFO2 is None:
        return float("nan")
    m = _MALLINFO2()
    return (m.uordblks + m.hblkhd) / 2**20


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


class PhaseMemory:
    """Resident-set peaks per phase call; a sampler thread raises the peak of
    the innermost phase running."""

    def __init__(self):
        self.stack = []
        self.calls = []  # [label, entry, peak, exit, in use at the peak]
        self.open = []
        self.running = True

    def sample(self):
        while self.running:
            r = rss_mb()
            u = None
            for rec in self.open:
                if r > rec[2]:
                    u = in_use_mb() if u is None else u
                    rec[2], rec[4] = r, u
            time.sleep(0.003)

    def wrap(self, owner, name, label=None):
        original = getattr(owner, name)
        label = label or name

        @functools.wraps(original)
        def phase(*args, **kwargs):
            self.stack.append(label)
            r = rss_mb()
            rec = ["/".join(self.stack) + f" #{len(self.calls) + 1}", r, r, None, in_use_mb()]
            self.calls.append(rec)
            self.open.append(rec)
            try:
                return original(*args, **kwargs)
            finally:
                rec[3] = rss_mb()
                if rec[3] > rec[2]:
                    rec[2], rec[4] = rec[3], in_use_mb()
                self.open.remove(rec)
                self.stack.pop()

        setattr(owner, name, phase)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", default="100000x20")
    parser.add_argument("--depth4", action="store_true")
    parser.add_argument("--depth", type=int, default=None)
    args = parser.parse_args()
    depth = 4 if args.depth4 else args.depth
    n, p = (int(v) for v in args.size.split("x"))

    from qelta_free import QELTARegressor, _core
    from qelta_free.selection import fold_work
    from qelta_free.tree import fit_data, fit_final, fit_input
    from fit import make_data

    print(f"{rss_mb():8.0f}  interpreter and imports")
    # The rows of bench/fit_phases.py's fit (its held-out rows are made too, and kept out).
    X_all, y_all = make_data(n + min(n, 20000), p)
    X, y = X_all[:n], y_all[:n]
    print(f"{rss_mb():8.0f}  with the data ({(X.nbytes + y.nbytes) / 2**20:.1f} MB)")
    pm = PhaseMemory()
    for owner, name in [(fit_input, "normalise_input"), (QELTARegressor, "_fit_prepare"),
                        (fit_data, "encode_and_scale"), (QELTARegressor, "_select_depth_road"),
                        (fold_work, "Fold"), (fold_work, "fit_fold_root"), (fold_work, "grow_fold_tree"),
                        (fold_work, "shallower_scores"), (fit_final, "grow_final_tree"),
                        (fit_final, "fitted_state"), (_core, "grow_tree")]:
        pm.wrap(owner, name)
    sampler = threading.Thread(target=pm.sample, daemon=True)
    sampler.start()
    est = QELTARegressor(max_depth=depth, CV="none") if depth is not None else QELTARegressor()
    with contextlib.redirect_stdout(io.StringIO()):
        est.fit(X, y)
    pm.running = False
    print(f"{'peak':>8} {'entry':>8} {'exit':>8} {'in use':>8}  phase")
    for label, entry, peak, exit_, used in pm.calls:
        print(f"{peak:8.0f} {entry:8.0f} {exit_:8.0f} {used:8.0f}  {label}")
    print(f"{rss_mb():8.0f}  after the fit")


if __name__ == "__main__":
    main()
