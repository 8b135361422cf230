#!/usr/bin/env bash
# Runs every benchmark program once, at a size that takes about two minutes on
# two cores, and gathers their figures into one Markdown table (format, shape,
# mode, figure, limit, fraction of the limit):
#   scripts/bench.sh [build-dir]      default: build/avx512 on a CPU with
#                                     AVX-512, else build/avx2 (built if missing)
#   XQ_BENCH_FULL=1                   every shape and length (many minutes)
#   XQ_BENCH_SHAPES=1                 the layer benchmarks on each of their
#                                     shapes, at the quick size
#   XQ_BENCH_LAYERS_ONLY=1            only the layer benchmarks
#   XQ_BENCH_RUNS=n                   the whole set n times; the table then
#                                     gives each figure's median and spread
# Output: each program's own report, then the table, also written to
# <build-dir>/bench-table.md. Benchmarks are not tests: run them on a quiet
# machine; a figure above its limit is flagged as a measurement fault.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ $# -ge 1 ]; then
  dir=$1
elif grep -qw avx512f /proc/cpuinfo; then
  dir=build/avx512
else
  dir=build/avx2
fi
isa=$(basename "$dir")
[ "$isa" = avx2 ] || isa=avx512
progs=(bench/backend/bench_job_runner bench/kernels/bench_kernels_kernel_bench
       bench/kernels/bench_kernels_kernel_bench_4bit bench/kernels/bench_kernels_kernel_bench_group
       bench/kernels/bench_kernels_kernel_bench_panel
       bench/engine/bench_weight_placement
       bench/forward/bench_forward bench/forward_quant/bench_forward_quant)
missing=0
for p in "${progs[@]}"; do [ -x "$dir/$p" ] || missing=1; done
if [ $missing = 1 ]; then
  echo "== building the benchmarks in $dir"
  bash scripts/build.sh "$dir" -DXQ_ISA=$isa -DXQ_BUILD_BENCH=ON
fi

table="$root/$dir/bench-table.md"
quick=--quick
if [ "${XQ_BENCH_FULL:-0}" = 1 ]; then
  quick=
  unset XQ_BENCH_QUICK
else
  export XQ_BENCH_QUICK=1
fi
cpus=$(nproc)
fewer=$(( cpus > 1 ? cpus - 1 : 1 ))
runs=${XQ_BENCH_RUNS:-1}
if [ "${XQ_BENCH_SHAPES:-0}" = 1 ]; then shapes=(0 1 2); else shapes=(""); fi
start=$(date +%s)

one_run() {
  [ "${XQ_BENCH_LAYERS_ONLY:-0}" = 1 ] || small_programs
  layers
}
small_programs() {
  echo "== job runner, default worker count and $fewer workers"
  (unset XQ_THREADS; "$dir/bench/backend/bench_job_runner" 2000)
  XQ_THREADS=$fewer "$dir/bench/backend/bench_job_runner" 2000
  echo "== kernels"
  "$dir/bench/kernels/bench_kernels_kernel_bench" $quick
  "$dir/bench/kernels/bench_kernels_kernel_bench_4bit" $quick
  "$dir/bench/kernels/bench_kernels_kernel_bench_group" $quick
  "$dir/bench/kernels/bench_kernels_kernel_bench_panel" $quick
  echo "== weight placement"
  if [ -n "$quick" ]; then "$dir/bench/engine/bench_weight_placement" 2; else "$dir/bench/engine/bench_weight_placement"; fi
}
layers() {
  for shape in "${shapes[@]}"; do
    if [ -n "$shape" ]; then export XQ_FORWARD_BENCH_SHAPE=$shape; else unset XQ_FORWARD_BENCH_SHAPE; fi
    echo "== layers, 16-bit"
    "$dir/bench/forward/bench_forward"
    echo "== layers, quantised"
    "$dir/bench/forward_quant/bench_forward_quant"
  done
  unset XQ_FORWARD_BENCH_SHAPE
}

parts=()
for run in $(seq 1 "$runs"); do
  part="$table.run$run"
  rm -f "$part"
  export XQ_BENCH_TABLE="$part"
  [ "$runs" = 1 ] || echo "######## run $run of $runs"
  one_run
  parts+=("$part")
done

echo
echo "== all figures ($(( $(date +%s) - start )) s; load average $(cut -d' ' -f1-3 /proc/loadavg))"
if [ "$runs" = 1 ]; then
  {
    echo "| format | shape | mode | figure | limit | fraction |"
    echo "| --- | --- | --- | --- | --- | --- |"
    cat "${parts[0]}"
  } > "$table"
else
  python3 "$root/scripts/bench_spread.py" "${parts[@]}" > "$table"
fi
rm -f "${parts[@]}"
cat "$table"
echo "(written to $dir/bench-table.md)"
