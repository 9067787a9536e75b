"""Running one bench on several builds of the compiled core side by side.

On a shared machine the load drifts by more than the differences between two
builds. Each build runs in a worker process of its own (the script itself,
started with `--worker BUILD`), and the rounds alternate between the workers
one at a time, in reversed order every other round, so that every build sees
the same load.
"""
import importlib.util
import subprocess
import sys


def load_build(path):
    """Imports the core at `path` as qelta_free._core."""
    found = importlib.util.spec_from_file_location("qelta_free._core", path)
    core = importlib.util.module_from_spec(found)
    found.loader.exec_module(core)
    # Whatever imports the package from here on finds this build, not the
    # installed one (a second copy of the bindings would clash with the first).
    sys.modules["qelta_free._core"] = core
    return core


def start_workers(script, builds, extra_args=()):
    """One worker process per build, talking line by line on stdin/stdout."""
    return [subprocess.Popen([sys.executable, script, "--worker", b, *extra_args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True) for b in builds]


def ask(proc, line=""):
    """Sends one request line to a worker and returns its answer's fields."""
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    return proc.stdout.readline().split()


def alternate(procs, request, repeat):
    """The answers of `repeat` alternating rounds, per worker; each worker
    first answers once unrecorded (warm-up: data, page faults, thread start)."""
    for proc in procs:
        request(proc)
    answers = [[] for _ in procs]
    for r in range(repeat):
        order = range(len(procs)) if r % 2 == 0 else reversed(range(len(procs)))
        for i in order:
            answers[i].append(request(procs[i]))
    return answers


def stop_workers(procs):
    for proc in procs:
        proc.stdin.close()
        proc.wait()
