"""Model presentation: coefficient tables, the printed report and tree diagrams."""


class ReportMixin:
    """Model presentation: coefficient tables, the printed report and tree diagrams."""
