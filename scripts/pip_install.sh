#!/usr/bin/env bash
# Installs the module with pip as a user would (build isolation: pip fetches
# the build requirements, CUTLASS included), showing the instruction set the
# build is for and the build's progress lines; pip's whole output goes to
# <log>, whose tail is shown on failure.
#   scripts/pip_install.sh <python> <log> [pip install arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=$1 log=$2
shift 2
mkdir -p "$(dirname "$log")"
set +e
"$python" -m pip install -v "$@" "$root" 2>&1 | tee "$log" | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] |-- XQ_ISA'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log" >&2
  exit "$status"
fi
echo "pip: installed the module (log: $log)"
