#!/usr/bin/env bash
# Sets up (idempotent), then runs every test: the native test executable, the
# Python suite and the leak checks (resident memory over many rounds, and a
# short run under valgrind) against the normal build, then the native
# tests and the Python suite once more against a build with AddressSanitizer
# and UndefinedBehaviorSanitizer (scripts/sanitize.sh). Between the two, the
# Python suite runs again under the newest CPython the project supports, with
# the module built for it in .venv-3.13. Arguments go to pytest.
# TARNBOK_SKIP_SANITIZE=1 leaves the sanitizer pass out,
# TARNBOK_SKIP_SECOND_PYTHON=1 the second interpreter.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Rebuilds of unchanged sources come from ccache's cache (a fresh clone too).
if command -v ccache >/dev/null 2>&1 && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$root"
fi
bash scripts/setup.sh

venv="$root/.venv"
log() { printf '[test %s] %s\n' "$(date +%T)" "$*"; }

log "native tests"
native_build="$root/build/native"
"$venv/bin/cmake" -S "$root" -B "$native_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
  -DTARNBOK_NATIVE_TESTS=ON -DPython_EXECUTABLE="$venv/bin/python" \
  -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
"$venv/bin/cmake" --build "$native_build" --target native_tests
"$native_build/native_tests"

log "python tests"
"$venv/bin/python" -m pytest -q tests "$@"

# scikit-learn's own test modules with our classes in place of scikit-learn's
# (and as is, to tell its failures from ours): fails below the pass-rate bar
# or on any crash or hang, and rewrites tests/peer/REPORT.md and report.json.
# TARNBOK_SKIP_PEER=1 leaves it out.
if [ "${TARNBOK_SKIP_PEER:-0}" != 1 ]; then
  log "scikit-learn's tests with our classes"
  "$venv/bin/python" tests/peer/run.py --check
fi

log "leak check"
"$venv/bin/python" tests/leak_check.py
log "leak check under valgrind (short)"
"$venv/bin/python" tests/valgrind_check.py

# The native tests, leak checks and sanitizer pass do not depend on the
# interpreter: they run under 3.9 only.
second_python=3.13
if [ "${TARNBOK_SKIP_SECOND_PYTHON:-0}" != 1 ]; then
  log "python tests under CPython $second_python"
  bash scripts/setup.sh --python "$second_python"
  "$root/.venv-$second_python/bin/python" -m pytest -q -p no:cacheprovider tests/package \
    tests/test_module.py "$@"
fi

if [ "${TARNBOK_SKIP_SANITIZE:-0}" != 1 ]; then
  TARNBOK_SKIP_SETUP=1 bash scripts/sanitize.sh "$@"
fi
log "every test passed"
