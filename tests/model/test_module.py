import os
import subprocess
import sys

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
