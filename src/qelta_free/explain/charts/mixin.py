"""Explanation charts drawn by explain and compare."""


class ChartsMixin:
    """Explanation charts drawn by explain and compare."""
