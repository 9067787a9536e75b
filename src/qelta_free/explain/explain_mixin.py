"""Single-prediction explanation: explain."""


class ExplainMixin:
    """Single-prediction explanation: explain."""
