"""FeatureImportance: model-agnostic permutation importance."""


class FeatureImportance:
    """Model-agnostic direct and systemic permutation importance."""
