#!/usr/bin/env bash
# Sets up (idempotent), then trains every estimator on real data bundled with
# scikit-learn and prints one line per estimator beside scikit-learn's result.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
"$root/.venv/bin/python" "$root/examples/demo.py" "$@"
