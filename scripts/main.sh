#!/usr/bin/env bash
# The main job: set up a fresh machine, build and install the module into .venv
# with pip, and run it from Python.
#   XQ_ISA=avx2 or XQ_ISA=avx512   build that module (unset: the one this
#                                  machine's CPU runs, AVX-512 if it can)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
echo "main: building and installing the module (XQ_ISA=${XQ_ISA:-unset, picked from the CPU of this machine})"
bash scripts/pip_install.sh .venv/bin/python build/pip-install-main.log
cd /tmp && exec "$root/.venv/bin/python" "$root/examples/moe_layer.py" "$@"
