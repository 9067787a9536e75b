"""Time and resident memory of `import qelta_free`, beside what the libraries
underneath cost on their own and what importing every charting library too
would cost (the package's import before those were deferred to first use).

Each case runs in fresh child processes; the best of --repeat runs is shown.

    .venv/bin/python bench/import_cost.py [--repeat 5]
"""
import argparse
import json
import subprocess
import sys

CHARTING = ("matplotlib", "shap", "statsmodels", "PyALE", "pydot", "plotly", "IPython")

CASES = {
    "numpy, pandas, scikit-learn, SciPy": (
        "import numpy, pandas, scipy.linalg, sklearn.linear_model, sklearn.model_selection, sklearn.preprocessing"),
    "import qelta_free": "import qelta_free",
    "qelta_free and every charting library": (
        "import qelta_free, matplotlib.pyplot, shap, PyALE, pydot, IPython.display, "
        "statsmodels.tsa.stattools, statsmodels.distributions.empirical_distribution"),
}

CHILD = """
import sys, time
t0 = time.perf_counter()
{statement}
seconds = time.perf_counter() - t0
rss_kb = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmRSS"))
loaded = sorted({{name.split(".")[0] for name in sys.modules}} & set({charting!r}))
print(json.dumps({{"seconds": seconds, "rss_mb": rss_kb / 1024, "loaded": loaded}}))
"""


def run(statement):
    code = "import json\n" + CHILD.format(statement=statement, charting=CHARTING)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    results = {name: [run(statement) for _ in range(args.repeat)] for name, statement in CASES.items()}
    base = min(r["seconds"] for r in results["import qelta_free"])
    base_mb = min(r["rss_mb"] for r in results["import qelta_free"])
    print(f"{'case':<40} {'import s':>8} {'x pkg':>6} {'RSS MB':>7} {'x pkg':>6}  charting libraries loaded")
    for name, runs in results.items():
        seconds = min(r["seconds"] for r in runs)
        rss = min(r["rss_mb"] for r in runs)
        print(f"{name:<40} {seconds:>8.2f} {seconds / base:>6.2f} {rss:>7.0f} {rss / base_mb:>6.2f}  "
              + (", ".join(runs[0]["loaded"]) or "none"))


if __name__ == "__main__":
    main()
