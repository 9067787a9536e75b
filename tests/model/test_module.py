import importlib
import os
import subprocess
import sys

import pytest
import sklearn
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

import qelta_free as qf

# Under scripts/sanitize.sh a child interpreter needs the preloaded sanitizer runtime too.
SANITIZER_ENV = {k: os.environ[k] for k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS") if k in os.environ}


def test_import_turns_off_finiteness_checks_and_has_no_module_version():
    assert sklearn.get_config()["assume_finite"] is True
    assert not hasattr(qf, "__version__")
    assert qf.QELTARegressor().__version__ == "3.1.3"


def test_plain_classes_derive_from_no_library_class():
    for cls in (qf.QELTARegressor, qf.Node, qf.TargetEncoderWrapper):
        assert cls.__mro__[-1] is object
        assert not issubclass(cls, (BaseEstimator, RegressorMixin, ClassifierMixin))
    assert issubclass(qf.QELTA, qf.QELTARegressor)


def test_terminal_output_becomes_utf8_on_import():
    code = "import sys; import qelta_free; print(sys.stdout.encoding); print('\\u2705')"
    out = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        env={"PYTHONIOENCODING": "latin-1", "MPLBACKEND": "Agg", "PATH": "/usr/bin:/bin", **SANITIZER_ENV},
        check=True,
    )
    lines = out.stdout.decode("utf-8").splitlines()
    assert lines == ["utf-8", "\u2705"]


def test_stream_without_reconfigure_is_left_alone():
    code = (
        "import io, sys\n"
        "class Plain:\n"
        "    def write(self, s): return len(s)\n"
        "    def flush(self): pass\n"
        "s = Plain(); sys.stdout = s\n"
        "import qelta_free\n"
        "assert sys.stdout is s\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True,
                   env={"MPLBACKEND": "Agg", "PATH": "/usr/bin:/bin", **SANITIZER_ENV})


def test_core_threads_follow_threadpoolctl_and_omp_num_threads():
    from threadpoolctl import threadpool_limits

    from qelta_free import _core

    with threadpool_limits(1, user_api="openmp"):
        assert _core.max_threads() == 1
    out = subprocess.run(
        [sys.executable, "-c", "from qelta_free import _core; print(_core.max_threads())"],
        capture_output=True, text=True, check=True,
        env={"OMP_NUM_THREADS": "3", "MPLBACKEND": "Agg", "PATH": "/usr/bin:/bin", **SANITIZER_ENV},
    )
    assert out.stdout.strip() == "3"


CHARTING_LIBRARIES = ("matplotlib", "shap", "statsmodels", "PyALE", "pydot", "plotly", "IPython")


@pytest.mark.parametrize("settings", ["max_depth=2, CV='none'", ""])
def test_fit_predict_and_printed_model_load_no_charting_library(settings):
    code = (
        "import sys\n"
        "import numpy as np, pandas as pd\n"
        "import qelta_free\n"
        "rng = np.random.default_rng(0)\n"
        "X = pd.DataFrame(rng.normal(size=(400, 3)), columns=['a', 'b', 'x'])\n"
        "X['c'] = rng.choice(['u', 'v', 'w'], size=400)\n"
        "y = np.where(X['a'] > 0, 2 * X['b'], -X['x']) + rng.normal(scale=0.1, size=400)\n"
        f"est = qelta_free.QELTARegressor({settings}).fit(X, y, catvar=[3])\n"
        "est.predict(X.iloc[:50])\n"
        "est.print_model()\n"
        f"print('LOADED', sorted({{m.split('.')[0] for m in sys.modules}} & set({CHARTING_LIBRARIES!r})))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin", "OMP_NUM_THREADS": "2", **SANITIZER_ENV})
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "LOADED []"


@pytest.mark.parametrize("name, module, attribute", [
    ("plt", "matplotlib.pyplot", None),
    ("mpl", "matplotlib", None),
    ("mpimg", "matplotlib.image", None),
    ("colors", "matplotlib.colors", None),
    ("ScalarMappable", "matplotlib.cm", "ScalarMappable"),
    ("FuncFormatter", "matplotlib.ticker", "FuncFormatter"),
    ("ScalarFormatter", "matplotlib.ticker", "ScalarFormatter"),
    ("ECDF", "statsmodels.distributions.empirical_distribution", "ECDF"),
    ("adfuller", "statsmodels.tsa.stattools", "adfuller"),
    ("kpss", "statsmodels.tsa.stattools", "kpss"),
    ("InterpolationWarning", "statsmodels.tools.sm_exceptions", "InterpolationWarning"),
    ("shap", "shap", None),
    ("ale", "PyALE", "ale"),
    ("pydot", "pydot", None),
])
def test_package_still_offers_the_charting_names(name, module, attribute):
    expected = importlib.import_module(module)
    if attribute is not None:
        expected = getattr(expected, attribute)
    exec(f"from qelta_free import {name} as got", namespace := {})
    assert namespace["got"] is expected
    assert getattr(qf, name) is expected and name in dir(qf)


def test_star_import_hands_over_deferred_and_eager_names():
    import matplotlib.pyplot

    exec("from qelta_free import *", namespace := {})
    assert namespace["plt"] is matplotlib.pyplot
    assert namespace["QELTARegressor"] is qf.QELTARegressor and namespace["np"] is qf.np


def test_unknown_package_name_is_an_attribute_error():
    with pytest.raises(AttributeError, match="no attribute 'plotting'"):
        qf.plotting
    assert not hasattr(qf, "plotting")


def test_stand_in_imports_its_module_on_first_read_and_writes_through():
    code = (
        "import sys\n"
        "from qelta_free.model import lazy\n"
        "ticker = lazy.module('matplotlib.ticker')\n"
        "before = 'matplotlib' in sys.modules\n"
        "formatter = ticker.ScalarFormatter()\n"
        "import matplotlib.ticker as real\n"
        "assert isinstance(formatter, real.ScalarFormatter)\n"
        "ticker.MARK = 7\n"
        "assert real.MARK == 7\n"
        "del ticker.MARK\n"
        "assert not hasattr(real, 'MARK')\n"
        "print(before, 'ScalarFormatter' in dir(ticker))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={"PATH": "/usr/bin:/bin", "MPLBACKEND": "Agg", **SANITIZER_ENV})
    assert out.stdout.split() == ["False", "True"]
