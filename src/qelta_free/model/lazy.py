"""Libraries that only charts, diagrams and explanations need, loaded on first use.

matplotlib, shap, statsmodels, PyALE, pydot and plotly together double the
import time and resident memory of the package; a user who only fits and
predicts should not pay for them. A module that draws keeps a module-level
name (`plt = lazy.module("matplotlib.pyplot")`) and reads attributes from it
as usual: the first read imports the library.
"""
import importlib


def load(name, attribute=None):
    """The module `name` imported now, or its `attribute` when one is named."""
    loaded = importlib.import_module(name)
    return loaded if attribute is None else getattr(loaded, attribute)


class LazyModule:
    """Stands for the module `name`; the first attribute read or write imports it.

    Attribute writes go to the real module, so a setting changed through the
    stand-in (``Image.MAX_IMAGE_PIXELS = ...``) is the library's own setting,
    and a test that patches the real module is seen through every stand-in.
    """

    __slots__ = ("_name", "_loaded")

    def __init__(self, name):
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_loaded", None)

    def _module(self):
        if self._loaded is None:
            object.__setattr__(self, "_loaded", load(self._name))
        return self._loaded

    def __getattr__(self, attribute):
        return getattr(self._module(), attribute)

    def __setattr__(self, attribute, value):
        setattr(self._module(), attribute, value)

    def __delattr__(self, attribute):
        delattr(self._module(), attribute)

    def __dir__(self):
        return dir(self._module())

    def __repr__(self):
        state = "loaded" if self._loaded is not None else "not loaded yet"
        return f"<lazy module {self._name!r} ({state})>"


def module(name):
    """A stand-in for the module `name` that imports it on first use."""
    return LazyModule(name)
