#!/usr/bin/env bash
# Installs everything the project needs on a fresh machine: Debian packages,
# a Python 3.12 virtual environment in .venv and the Python packages.
# Safe to run again; it skips what is already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

need_apt=()
# qemu-user: the AVX2 build's kernel tests also run on an emulated CPU without
# AVX-512 (qemu-x86_64 -cpu Haswell).
for pkg in libnuma-dev libgtest-dev libbenchmark-dev cmake ninja-build qemu-user; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "setup: installing ${need_apt[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

# Python 3.12 from pyenv; the default interpreter is another version.
py=""
if [ -n "${XQ_PYTHON:-}" ]; then
  py=$XQ_PYTHON
else
  for cand in "$(pyenv root 2>/dev/null)"/versions/3.12*/bin/python3.12 \
              "$HOME"/.pyenv/versions/3.12*/bin/python3.12 \
              "$(command -v python3.12 2>/dev/null)"; do
    if [ -x "$cand" ]; then py=$cand; break; fi
  done
fi
if [ -z "$py" ]; then
  echo "setup: no Python 3.12 found (set XQ_PYTHON to its path)" >&2
  exit 1
fi

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  echo "setup: creating .venv with $py"
  rm -rf .venv
  "$py" -m venv .venv
fi
stamp=.venv/.xq-requirements
if ! cmp -s requirements-dev.txt "$stamp" 2>/dev/null; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  # The CUTLASS headers ship inside this package; its Python dependencies are not needed.
  .venv/bin/python -m pip install -q --no-deps "nvidia-cutlass==4.2.0.0"
  cp requirements-dev.txt "$stamp"
fi
echo "setup: ready ($(.venv/bin/python --version))"
