"""Depth selection by cross-validation."""
from qelta_free.selection.mixin import DepthSelectionMixin

__all__ = ["DepthSelectionMixin"]
