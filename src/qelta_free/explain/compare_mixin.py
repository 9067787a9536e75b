"""Profile comparison: compare."""


class CompareMixin:
    """Profile comparison: compare."""
