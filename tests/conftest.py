import os
import sys

os.environ.setdefault("MPLBACKEND", "Agg")
# Tables that several areas' tests build (tests/tables.py) import by their module name.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
