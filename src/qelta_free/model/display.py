"""Where a chart or diagram goes: notebook detection and date-named files."""
import datetime

from qelta_free.model import lazy

matplotlib = lazy.module("matplotlib")


def in_notebook():
    """True under a notebook's plotting backend, where figures are drawn inline."""
    backend = matplotlib.get_backend().lower()
    return "inline" in backend or "ipykernel" in backend


def today():
    return datetime.date.today().isoformat()


def file_stem(filename):
    """The caller's file name as given, or today's date when there is none."""
    return today() if filename is None else filename


def shows_windows():
    """False under a backend that only writes files (Agg, PDF, ...): there, showing draws nothing."""
    backend = matplotlib.get_backend().lower()
    try:
        from matplotlib.backends import BackendFilter, backend_registry
        file_only = backend_registry.list_builtin(BackendFilter.NON_INTERACTIVE)
    except ImportError:  # matplotlib before 3.9
        from matplotlib.rcsetup import non_interactive_bk as file_only
    return backend not in [name.lower() for name in file_only]
