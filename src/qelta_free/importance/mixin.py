"""Feature importance of the fitted tree: importance and varImpMarg."""


class ImportanceMixin:
    """Feature importance of the fitted tree: importance and varImpMarg."""
