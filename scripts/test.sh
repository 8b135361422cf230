#!/usr/bin/env bash
# Sets up a fresh machine if needed, builds both builds (AVX-512 and AVX2) and
# runs every test: the C++ tests (ctest), the Python tests (pytest) against each
# build's module, the C++ tests again under AddressSanitizer + UBSan and the job
# runner under ThreadSanitizer, a check that the AVX2 build holds no AVX-512
# instruction and that no static initialiser of either holds an AVX one, the
# AVX2 build's kernel tests and the AVX-512 module's refused import on an
# emulated CPU without AVX-512, a check of the built GPU code per target, and
# `pip install .` into a fresh virtual environment as a user would run it.
#   XQ_SANITIZERS=0   skip the sanitizer builds (quicker local runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
mkdir -p build
jobs=${XQ_JOBS:-$(nproc)}

# The GPU code does not depend on the instruction set: built once, for every
# listed GPU target, and linked by both builds.
echo "== build gpu"
bash scripts/build.sh build/gpu -DXQ_GPU_ONLY=ON
for isa in avx512 avx2; do
  echo "== build $isa"
  bash scripts/build.sh "build/$isa" -DXQ_ISA=$isa -DXQ_GPU_PREBUILT="$root/build/gpu"
done

echo "== AVX2 objects (and the shared GPU objects) hold no zmm register"
objs=$(find build/avx2 build/gpu -name '*.o' -not -path '*/googletest/*')
hits=0
for o in $objs; do
  if objdump -d --no-show-raw-insn "$o" | grep -q '%zmm'; then
    echo "AVX-512 instructions in $o" >&2; hits=1
  fi
done
[ $hits -eq 0 ] || exit 1
echo "no zmm in $(echo "$objs" | wc -w) objects"

# Static initialisers run when the module is loaded, before its entry point
# checks the CPU: in either build they must hold no AVX instruction (all of
# whose mnemonics begin with v), even in a unit compiled for the build's set.
echo "== the module's static initialisers hold no AVX instruction"
objs=$(find build/avx512/csrc build/avx2/csrc build/gpu/csrc -name '*.o')
hits=0
for o in $objs; do
  if objdump -d --no-show-raw-insn -j .text.startup "$o" 2>/dev/null | grep -qP '^\s+[0-9a-f]+:\tv'; then
    echo "AVX instructions in the static initialisers of $o" >&2; hits=1
  fi
done
[ $hits -eq 0 ] || exit 1
echo "none in $(echo "$objs" | wc -w) objects"

echo "== the module's GPU code per target: the grouped GEMM kernels each target can run, with MMA, without trap"
for isa in avx512 avx2; do
  .venv/bin/python scripts/check_gpu_code.py build/$isa/python/_xq_moe_C*.so build/gpu/grouped_gemm_reach.txt
done

for isa in avx512 avx2; do
  echo "== ctest $isa"
  (cd "build/$isa" && ctest --output-on-failure -j "$jobs")
done

# The host CPU has AVX-512; an emulated Haswell has not, so an AVX-512
# instruction the check above missed faults here. The kernel tests only: code
# that starts the NUMA backend needs more of the machine than the user-mode
# emulator gives.
echo "== AVX2 kernel tests on an emulated CPU without AVX-512 (qemu-x86_64 -cpu Haswell)"
find build/avx2/tests/cpp/kernels -maxdepth 1 -type f -executable -name 'kernels_*' -print0 |
  xargs -0 -n 1 -P "$jobs" sh -c 'qemu-x86_64 -cpu Haswell "$0" >"$0.qemu.log" 2>&1 \
    && tail -n 1 "$0.qemu.log" | sed "s|^|$(basename "$0"): |" \
    || { cat "$0.qemu.log"; exit 1; }'

# The AVX-512 module on the same emulated CPU: its import must end in an
# ImportError that names the missing instructions and the way to the AVX2
# module, not in an illegal instruction.
echo "== the AVX-512 module refuses to import on an emulated CPU without AVX-512"
out=$(qemu-x86_64 -cpu Haswell .venv/bin/python -c \
  "import sys; sys.path.insert(0, '$root/build/avx512/python'); import _xq_moe_C" 2>&1) && status=0 || status=$?
refusal=$(printf '%s\n' "$out" | tail -n 1)
if [ "$status" -ne 1 ] || ! printf '%s\n' "$refusal" |
    grep -q '^ImportError: .* lacks avx512f, avx512bw, avx512dq, avx512vl .*XQ_ISA=avx2 pip install \.$'; then
  printf '%s\n' "$out" >&2
  echo "expected an ImportError naming the missing instructions (exit status $status)" >&2
  exit 1
fi
echo "$refusal"

for isa in avx512 avx2; do
  echo "== pytest $isa"
  XQ_MODULE_DIR="$root/build/$isa/python" XQ_BUILD_DIR="$root/build/$isa" \
    .venv/bin/python -m pytest -q tests/python
done

# The way a user installs the module: plain pip with build isolation, which
# fetches the build requirements (CUTLASS included) into its own environment.
# One GPU architecture keeps this second full build short; the README example
# then runs against what pip installed.
echo "== pip install . into a fresh virtual environment"
rm -rf build/pip-venv
"$(.venv/bin/python -c 'import sys, os; print(os.path.realpath(sys.executable))')" -m venv build/pip-venv
bash scripts/pip_install.sh build/pip-venv/bin/python build/pip-install.log \
  --config-settings=cmake.define.XQ_CUDA_ARCHS=75-real
build/pip-venv/bin/python -m pip install -q numpy
(cd /tmp && "$root/build/pip-venv/bin/python" - "$root/tests/python" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import _xq_moe_C
import test_readme
print("installed module:", _xq_moe_C.__file__)
exec(test_readme.readme_example())
PY
)

if [ "${XQ_SANITIZERS:-1}" != 0 ]; then
  # Host code is what the sanitizers check: one GPU architecture is enough.
  echo "== ctest under AddressSanitizer and UBSan"
  bash scripts/build.sh build/asan -DXQ_ISA=avx512 -DXQ_BUILD_MODULE=OFF -DXQ_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXQ_SANITIZE=address,undefined -DXQ_CUDA_ARCHS=75-real
  (cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -LE no_asan)
  echo "== ctest under ThreadSanitizer (label tsan)"
  bash scripts/build.sh build/tsan -DXQ_ISA=avx512 -DXQ_BUILD_MODULE=OFF -DXQ_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXQ_SANITIZE=thread -DXQ_CUDA_ARCHS=75-real
  (cd build/tsan && ctest --output-on-failure -j "$jobs" -L tsan)
fi
echo "== all tests passed"
