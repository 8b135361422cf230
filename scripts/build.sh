#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh <dir> [cmake -D options...]
# The build tree holds the C++ tests, the benchmarks and the module
# (<dir>/python/_xq_moe_C*.so).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$root" -B "$dir" -G Ninja \
  -DPython_EXECUTABLE="$root/.venv/bin/python" "$@" >"$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "${XQ_JOBS:-$(nproc)}"
