"""Where a chart or diagram goes: notebook detection and date-named files."""
import datetime

import matplotlib


def in_notebook():
    """True under a notebook's plotting backend, where figures are drawn inline."""
    backend = matplotlib.get_backend().lower()
    return "inline" in backend or "ipykernel" in backend


def today():
    return datetime.date.today().isoformat()


def file_stem(filename):
    """The caller's file name as given, or today's date when there is none."""
    return today() if filename is None else filename
