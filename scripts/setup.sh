#!/usr/bin/env bash
# Idempotent set-up: system libraries, the CPython 3.9 virtual environment at
# .venv, the pinned Python requirements, and the c_tarnbok_core module built
# into that environment, with the tarnbok package. Safe to run any number of times.
#
# --python X.Y sets up another CPython instead, in .venv-X.Y, with the pins of
# requirements-X.Y.txt where that file exists. --bench adds the benchmark peers
# pinned in requirements-bench-X.Y.txt (CPython 3.13 has them; 3.9 has none).
# Other arguments go to pip.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Rebuilds of unchanged sources come from ccache's cache (a fresh clone too).
if command -v ccache >/dev/null 2>&1 && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$root"
fi

log() { printf '[setup %s] %s\n' "$(date +%T)" "$*"; }

version=3.9
bench=0
pip_arguments=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --bench) bench=1; shift ;;
    --python) version="${2:?--python needs a version such as 3.13}"; shift 2 ;;
    --python=*) version="${1#--python=}"; shift ;;
    *) pip_arguments+=("$1"); shift ;;
  esac
done
if ! [[ "$version" =~ ^3\.[0-9]+$ ]]; then
  echo "[setup] --python takes a CPython version such as 3.13, not '$version'" >&2
  exit 2
fi
bench_requirements="requirements-bench-$version.txt"
if [ "$bench" = 1 ] && [ ! -f "$bench_requirements" ]; then
  echo "[setup] --bench: no $bench_requirements for CPython $version" >&2
  exit 2
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# 1. Debian packages: OpenBLAS (CBLAS + LAPACK), LAPACKE and oneTBB.
system_packages=(libopenblas-dev liblapacke-dev libtbb-dev ccache)
missing=()
for pkg in "${system_packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing ${missing[*]}"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# 2. The interpreter: pyenv's, else one on PATH, else Debian's.
find_python() {
  local candidate
  for candidate in "$HOME"/.pyenv/versions/"$version".*/bin/python"$version" \
    /root/.pyenv/versions/"$version".*/bin/python"$version"; do
    [ -x "$candidate" ] && { echo "$candidate"; return 0; }
  done
  command -v "python$version" 2>/dev/null && return 0
  return 1
}
if ! python="$(find_python)"; then
  log "no CPython $version found; installing Debian's python$version"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "python$version" \
    "python$version-dev" "python$version-venv" >/dev/null
  python="$(find_python)"
fi

# 3. The virtual environment and its pinned requirements. Wheels are kept in a
# per-user wheelhouse, so a fresh clone's environment installs without asking
# the package index again.
if [ "$version" = 3.9 ]; then
  venv="${TARNBOK_VENV:-$root/.venv}"
else
  venv="${TARNBOK_VENV:-$root/.venv-$version}"
fi
requirements="requirements.txt"
[ -f "requirements-$version.txt" ] && requirements="requirements-$version.txt"
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c \
  "import sys; assert '%d.%d' % sys.version_info[:2] == '$version'" 2>/dev/null; then
  log "creating $venv with $python"
  rm -rf "$venv"
  "$python" -m venv "$venv"
fi
stamp="$venv/.requirements.stamp"
wheelhouse="${XDG_CACHE_HOME:-$HOME/.cache}/tarnbok/wheels-$version"
if [ ! -f "$stamp" ] || ! cmp -s "$requirements" "$stamp"; then
  log "installing the pins of $requirements"
  install_pins() {
    "$venv/bin/python" -m pip install -q --no-index --find-links "$wheelhouse" --upgrade pip &&
      "$venv/bin/python" -m pip install -q --no-index --find-links "$wheelhouse" -r "$requirements"
  }
  if ! install_pins 2>/dev/null; then
    "$venv/bin/python" -m pip wheel -q -w "$wheelhouse" pip -r "$requirements"
    install_pins
  fi
  cp "$requirements" "$stamp"
fi
if [ "$bench" = 1 ]; then
  bench_stamp="$venv/.bench-requirements.stamp"
  if [ ! -f "$bench_stamp" ] || ! cmp -s "$bench_requirements" "$bench_stamp"; then
    log "installing the benchmark peers of $bench_requirements"
    install_bench() {
      "$venv/bin/python" -m pip install -q --no-index --find-links "$wheelhouse" -r "$bench_requirements"
    }
    # The file pins all that the peers pull beyond the environment's own pins,
    # so only those wheels are fetched.
    if ! install_bench 2>/dev/null; then
      "$venv/bin/python" -m pip wheel -q --no-deps -w "$wheelhouse" -r "$bench_requirements"
      install_bench
    fi
    cp "$bench_requirements" "$bench_stamp"
  fi
fi

# 4. Build the module into the environment (incremental thanks to build/).
log "building c_tarnbok_core and tarnbok"
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps "$root" ${pip_arguments[@]+"${pip_arguments[@]}"}
"$venv/bin/python" -c 'import c_tarnbok_core, tarnbok, tarnbok._native'
log "ready: $venv/bin/python -c 'import c_tarnbok_core, tarnbok'"
