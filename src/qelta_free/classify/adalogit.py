"""AdaLogitCV: adaptive elastic-net logistic classifier."""


class AdaLogitCV:
    """Adaptive elastic-net logistic classifier."""
