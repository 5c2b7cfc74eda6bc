#!/usr/bin/env bash
# Idempotent set-up: system libraries, the CPython 3.9 virtual environment at
# .venv, the pinned Python requirements, and the c_tarnbok_core module built
# into that environment, with the tarnbok package. Safe to run any number of times.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

log() { printf '[setup] %s\n' "$*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# 1. Debian packages: OpenBLAS (CBLAS + LAPACK), LAPACKE and oneTBB.
system_packages=(libopenblas-dev liblapacke-dev libtbb-dev)
missing=()
for pkg in "${system_packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing ${missing[*]}"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# 2. CPython 3.9: the pyenv interpreter, else one on PATH, else Debian's.
find_python39() {
  local candidate
  for candidate in /root/.pyenv/versions/3.9.*/bin/python3.9; do
    [ -x "$candidate" ] && { echo "$candidate"; return 0; }
  done
  command -v python3.9 2>/dev/null && return 0
  return 1
}
if ! python39="$(find_python39)"; then
  log "no CPython 3.9 found; installing Debian's python3.9"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq python3.9 python3.9-dev python3.9-venv >/dev/null
  python39="$(find_python39)"
fi

# 3. The virtual environment and its pinned requirements.
venv="${TARNBOK_VENV:-$root/.venv}"
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 9)' 2>/dev/null; then
  log "creating $venv with $python39"
  rm -rf "$venv"
  "$python39" -m venv "$venv"
fi
stamp="$venv/.requirements.stamp"
if [ ! -f "$stamp" ] || ! cmp -s requirements.txt "$stamp"; then
  log "installing pinned requirements"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r requirements.txt
  cp requirements.txt "$stamp"
fi

# 4. Build the module into the environment (incremental thanks to build/).
log "building c_tarnbok_core and tarnbok"
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps "$root" "$@"
"$venv/bin/python" -c 'import c_tarnbok_core, tarnbok, tarnbok._native'
log "ready: $venv/bin/python -c 'import c_tarnbok_core, tarnbok'"
