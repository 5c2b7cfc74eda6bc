#!/usr/bin/env bash
# The sanitizer pass: builds the module and the native tests with
# AddressSanitizer and UndefinedBehaviorSanitizer into build/sanitize (the
# module in build/sanitize/python, never in .venv), then runs the native
# tests and the whole Python suite against that build. Any sanitizer report
# stops the process that hit it and fails the run. Arguments go to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Rebuilds of unchanged sources come from ccache's cache (a fresh clone too).
if command -v ccache >/dev/null 2>&1 && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$root"
fi
[ "${TARNBOK_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh

venv="$root/.venv"
build="$root/build/sanitize"
log() { printf '[sanitize %s] %s\n' "$(date +%T)" "$*"; }

# float-cast-overflow is not part of GCC's "undefined" group; it catches NaN
# or out-of-range doubles turned into indices. -O1 keeps the pass fast while
# leaving stack traces readable.
log "building with address and undefined-behaviour sanitizers"
"$venv/bin/cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
  -DTARNBOK_SANITIZE="address,undefined,float-cast-overflow" \
  -DTARNBOK_NATIVE_TESTS=ON \
  -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$build/python" \
  -DPython_EXECUTABLE="$venv/bin/python" \
  -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
"$venv/bin/cmake" --build "$build"
# The package's Python files beside the sanitized tarnbok._native.
mkdir -p "$build/python/tarnbok"
for entry in "$root"/python/tarnbok/*; do
  [ "${entry##*.}" = so ] || ln -sfn "$entry" "$build/python/tarnbok/"
done

export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"

log "native tests (leak detection on)"
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:strict_string_checks=1" \
  "$build/native_tests"

# A stock interpreter is not built with ASan: the runtime must be loaded
# first, and libstdc++ with it so that ASan's __cxa_throw interceptor finds
# the real one when the module throws. The interpreter's own allocations at
# exit are not leaks of ours. PYTHONMALLOC=malloc routes Python objects
# through ASan too. Child interpreters inherit all of it.
log "python tests"
preload="$(readlink -f "$(gcc -print-file-name=libasan.so)") $(readlink -f "$(gcc -print-file-name=libstdc++.so)")"
export LD_PRELOAD="$preload"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:strict_string_checks=1"
export PYTHONMALLOC=malloc
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
export TARNBOK_SANITIZED=1
"$venv/bin/python" - "$build/python" <<'EOF'
import os, sys
import c_tarnbok_core
import tarnbok._native
assert os.path.dirname(c_tarnbok_core.__file__) == sys.argv[1], c_tarnbok_core.__file__
assert os.path.dirname(os.path.dirname(tarnbok._native.__file__)) == sys.argv[1], tarnbok._native.__file__
assert "libasan" in open("/proc/self/maps").read(), "ASan runtime not loaded"
EOF
# The package and its Dask layer are Python over the same native calls, run
# once in the normal pass; here the core's own suite covers the native code.
"$venv/bin/python" -m pytest -q -p no:cacheprovider tests --ignore=tests/package \
  --ignore=tests/dask "$@"
log "no sanitizer report"
