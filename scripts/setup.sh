#!/usr/bin/env bash
# Installs whatever is missing for development on a fresh machine, and does
# nothing slow when everything is already there:
#   Debian packages (compiler deps, Eigen, Boost, Graphviz), .venv/ at the
#   project root, the Python dependencies, and the compiled core.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

say() { printf '[setup] %s\n' "$*"; }

# --- Debian packages -------------------------------------------------------
apt_needed=()
for pkg in g++ graphviz libeigen3-dev libboost-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || apt_needed+=("$pkg")
done
if ((${#apt_needed[@]})); then
  say "installing Debian packages: ${apt_needed[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${apt_needed[@]}" >/dev/null
fi

# --- Python interpreter and virtual environment -----------------------------
pick_python() {
  local cand
  for cand in "$HOME"/.pyenv/versions/3.13.*/bin/python3; do
    [ -x "$cand" ] && { echo "$cand"; return; }
  done
  for cand in python3.13 python3.12 python3.11 python3; do
    if command -v "$cand" >/dev/null 2>&1 &&
       "$cand" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 11) else 1)' 2>/dev/null; then
      command -v "$cand"; return
    fi
  done
  echo "no Python >= 3.11 found" >&2
  exit 1
}
if [ ! -x .venv/bin/python ]; then
  py="$(pick_python)"
  say "creating .venv with $("$py" --version)"
  "$py" -m venv .venv
fi
vpy="$root/.venv/bin/python"
pip_q() { "$vpy" -m pip install -q --disable-pip-version-check "$@"; }

# --- Python dependencies (re-run only when pyproject.toml changes) -----------
deps_stamp=".venv/.qelta-deps"
deps_hash="$(sha256sum pyproject.toml | cut -c1-32)"
if [ "$(cat "$deps_stamp" 2>/dev/null || true)" != "$deps_hash" ]; then
  say "installing Python dependencies"
  pip_q --upgrade pip
  pip_q "scikit-build-core>=0.10" "pybind11>=2.12" "cmake>=3.18" ninja
  "$vpy" - <<'PY' > .venv/.qelta-reqs.txt
import tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
reqs = list(project["dependencies"])
for extra in project.get("optional-dependencies", {}).values():
    reqs += extra
print("\n".join(dict.fromkeys(reqs)))
PY
  pip_q -r .venv/.qelta-reqs.txt
  # celer is only a cross-check for the path solvers; its tests skip without it.
  pip_q "celer>=0.7" || say "celer did not install; the tests that compare against it will skip"
  echo "$deps_hash" > "$deps_stamp"
  rm -f .venv/.qelta-build
fi

# --- The compiled core (rebuilt only when its sources change) ----------------
build_hash="$( { find cpp -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z | xargs -0 sha256sum; \
                 sha256sum CMakeLists.txt pyproject.toml; } | sha256sum | cut -c1-32)"
if [ "$(cat .venv/.qelta-build 2>/dev/null || true)" != "$build_hash" ] || \
   ! compgen -G ".venv/lib/python3*/site-packages/qelta_free/_core*.so" >/dev/null; then
  say "building the compiled core"
  CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    pip_q --no-build-isolation --no-deps -e .
  echo "$build_hash" > .venv/.qelta-build
fi
