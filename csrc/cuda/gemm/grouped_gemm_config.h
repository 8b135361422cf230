// The grouped GEMM's kernel configurations, one per range of SM versions,
// and the host arithmetic around a launch: which configuration an SM version
// runs, how many tiles a problem list has, how many threadblocks to launch and
// which leading dimensions each layout variant passes.
//
// Plain C++ without CUDA or CUTLASS headers: the runner, the kernels' static
// checks and the host tests all read the same table.
#pragma once

#include <algorithm>
#include <cstdint>

namespace xq {

// Every kernel: tensor-core main loop with 64 x 64 x 32 warp tiles, fp32
// accumulation, 128-bit (8-element) accesses to A, B and D.
struct GroupedGemmConfig {
  int min_sm;      // lowest SM version (major x 10 + minor) the row serves
  int tile_m;      // threadblock tile M x N x K
  int tile_n;
  int tile_k;
  int inst_k;      // K of the 16 x 8 x K tensor-core instruction
  int stages;      // depth of the multistage main loop
  int threads;     // per block: one warp per 64 x 64 warp tile
  int smem_bytes;  // dynamic shared memory of a launch: the kernel's shared storage
  bool bf16;       // the range has bf16 tensor-core instructions
};

enum class GroupedGemmConfigId : int { kSm120 = 0, kSm90 = 1, kSm86 = 2, kSm80 = 3, kSm75 = 4 };
inline constexpr int kGroupedGemmConfigs = 5;

// Rows by descending SM version; a version runs the first row whose min_sm it
// reaches. The tiles were chosen per generation for the prefill's tall-skinny
// problems (rows of one expert x the layer's 16-bit weights); every one needs
// more than the default 48 KiB of shared memory, so the opt-in attribute is
// set before a kernel is queried or launched. Turing (7.5) has no bf16 MMA:
// its row serves half only.
inline constexpr GroupedGemmConfig kGroupedGemmConfigTable[kGroupedGemmConfigs] = {
    {120, 128, 256, 32, 16, 4, 256, 98320, true},
    {90, 256, 128, 32, 16, 5, 256, 122896, true},
    {86, 128, 128, 32, 16, 4, 128, 65552, true},
    {80, 128, 256, 32, 16, 5, 256, 122896, true},
    {75, 128, 128, 32, 8, 3, 128, 49168, false},
};

constexpr const GroupedGemmConfig& grouped_gemm_config(GroupedGemmConfigId id) {
  return kGroupedGemmConfigTable[static_cast<int>(id)];
}

// The shared storage of a multistage main loop: A and B tiles of every stage
// in 16-bit elements, plus the 16 bytes the grouped kernel keeps beside them.
constexpr int grouped_gemm_smem_bytes(const GroupedGemmConfig& c) {
  return c.stages * (c.tile_m * c.tile_k + c.tile_k * c.tile_n) * 2 + 16;
}
constexpr int grouped_gemm_threads(const GroupedGemmConfig& c) { return 32 * (c.tile_m / 64) * (c.tile_n / 64); }

constexpr bool grouped_gemm_table_is_consistent() {
  for (int i = 0; i < kGroupedGemmConfigs; ++i) {
    const GroupedGemmConfig& c = kGroupedGemmConfigTable[i];
    if (c.smem_bytes != grouped_gemm_smem_bytes(c) || c.threads != grouped_gemm_threads(c)) return false;
    if (c.smem_bytes <= 48 * 1024 || c.tile_k != 32) return false;
    if (i > 0 && c.min_sm >= kGroupedGemmConfigTable[i - 1].min_sm) return false;
  }
  return true;
}
static_assert(grouped_gemm_table_is_consistent(),
              "shared memory and threads follow from the tiles; rows by descending SM version");

// What run() does for an SM version and element type.
struct GroupedGemmDispatch {
  enum Kind { kRun, kUnsupportedSm, kNoBf16 } kind;
  GroupedGemmConfigId config;  // valid for kRun
};

constexpr GroupedGemmDispatch grouped_gemm_dispatch(int sm_version, bool bf16) {
  for (int i = 0; i < kGroupedGemmConfigs; ++i) {
    const GroupedGemmConfig& c = kGroupedGemmConfigTable[i];
    if (sm_version < c.min_sm) continue;
    if (bf16 && !c.bf16) return {GroupedGemmDispatch::kNoBf16, static_cast<GroupedGemmConfigId>(i)};
    return {GroupedGemmDispatch::kRun, static_cast<GroupedGemmConfigId>(i)};
  }
  return {GroupedGemmDispatch::kUnsupportedSm, GroupedGemmConfigId::kSm75};
}

// Tiles of one problem. The transposed kernels (column-major D) compute
// D^T = B^T x A^T and so tile (n, m) instead of (m, n). 32-bit, as the kernel
// counts them.
constexpr int32_t grouped_gemm_problem_tiles(const GroupedGemmConfig& c, int32_t m, int32_t n, bool transposed) {
  const int32_t rows = transposed ? n : m, cols = transposed ? m : n;
  return ((rows + c.tile_m - 1) / c.tile_m) * ((cols + c.tile_n - 1) / c.tile_n);
}

// Threadblocks of a launch from the tile total, the problem count, the SMs
// and the blocks resident per SM: a single problem gets one block per tile
// (no block then searches for work it does not have); several get at most
// one full wave, each block working through several tiles. 0 when no block
// can be resident or there is nothing to tile.
constexpr int grouped_gemm_grid(int32_t total_tiles, int problem_count, int sms, int blocks_per_sm) {
  if (sms <= 0 || blocks_per_sm <= 0) return 0;
  if (total_tiles <= 0) return 0;
  if (problem_count == 1) return total_tiles;
  return static_cast<int>(std::min<int64_t>(total_tiles, int64_t(sms) * blocks_per_sm));
}

// Leading dimensions (elements) of one problem in a layout variant. B is
// always the expert's [n][k] weight matrix read as k x n column-major; C and
// D share one layout.
struct GroupedGemmLeadingDims {
  int64_t lda, ldb, ldc, ldd;
};
constexpr GroupedGemmLeadingDims grouped_gemm_leading_dims(int32_t m, int32_t n, int32_t k, bool a_row_major,
                                                           bool c_row_major) {
  const int64_t ldc = c_row_major ? n : m;
  return {a_row_major ? int64_t(k) : int64_t(m), int64_t(k), ldc, ldc};
}

}  // namespace xq
