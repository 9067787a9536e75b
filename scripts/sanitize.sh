#!/usr/bin/env bash
# Builds the compiled core with AddressSanitizer and UndefinedBehaviorSanitizer
# into a second environment, .venv-asan/, and runs the test suite there.
# The normal .venv/ and its build stay untouched. Extra arguments go to pytest
# (default: the whole suite, stopping at the first failure).
#
#   bash scripts/sanitize.sh                 # whole suite
#   bash scripts/sanitize.sh tests/robust -q # one folder
#
# .venv-asan/ holds only the sanitized core: the Python dependencies are read
# from .venv/ through a path file, so `bash scripts/setup.sh` must have run.
# The interpreter itself is not instrumented, so the sanitizer runtime is
# preloaded; leak detection is off (the interpreter keeps memory until exit).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
say() { printf '[sanitize] %s\n' "$*"; }

bash scripts/setup.sh
base_site="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_path("purelib"))')"

if [ ! -x .venv-asan/bin/python ]; then
  say "creating .venv-asan"
  .venv/bin/python -m venv --without-pip .venv-asan
fi
apy="$root/.venv-asan/bin/python"
asan_site="$("$apy" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')"
echo "$base_site" > "$asan_site/qelta-base-env.pth"

asan_lib="$(g++ -print-file-name=libasan.so)"
if [ ! -e "$asan_lib" ]; then
  echo "the compiler has no AddressSanitizer runtime (libasan.so)" >&2
  exit 1
fi

# Rebuilt only when the sources change, as the normal build is.
build_hash="$( { find cpp -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z | xargs -0 sha256sum; \
                 sha256sum CMakeLists.txt pyproject.toml scripts/sanitize.sh; } | sha256sum | cut -c1-32)"
if [ "$(cat .venv-asan/.qelta-build 2>/dev/null || true)" != "$build_hash" ]; then
  say "building the sanitized core (build/asan)"
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-3}" \
    "$apy" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps -e . \
      -Cbuild-dir=build/asan -Ccmake.build-type=RelWithDebInfo \
      "-Ccmake.define.CMAKE_CXX_FLAGS=$flags" \
      "-Ccmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
  echo "$build_hash" > .venv-asan/.qelta-build
fi


export MPLBACKEND=Agg
# libstdc++ right after the runtime: the interpreter does not link it, and the
# runtime must find the real exception-throwing routine when it starts.
export LD_PRELOAD="$asan_lib $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
core="$("$apy" -c 'import qelta_free._core as c; print(c.__file__)')"
case "$core" in
  "$asan_site"/*|"$root"/build/asan/*) ;;
  *) echo "the sanitized environment imports another core: $core" >&2; exit 1 ;;
esac
say "core: $core"

if [ "$#" -eq 0 ]; then set -- -q -x; fi
exec "$apy" -m pytest -p no:cacheprovider "$@"
