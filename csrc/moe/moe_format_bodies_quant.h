// Pieces the formats' task bodies share: the four row products of a format
// with one product for every row type, the wording of scale-grid refusals,
// the one-block panel path, and (AVX-512) the gate and up pair panel.
//
// Included by moe/moe_format_bodies.h after BlockRef and the primary
// FormatBodies template, and by the per-format files (moe/moe_format_bodies_
// fp8.h, _wna16.h, _nvfp4.h, _mxfp4.h).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cpu/kernels/cpu_kernels.h"
#include "moe/config_records.h"

namespace xq {

// The four products of a format whose kernels take activation and fp32 rows
// alike: each is Derived::product(b, a, lda, m, c, ldc, R, K, cfg), one row
// being m = 1 with lda = K and ldc = R.
template <class Derived, class A>
struct BodiesThroughProduct {
  static constexpr bool kImplemented = true;
  static void act_row(const BlockRef& b, const A* a, float* c, int R, int64_t K, const MOEConfigV2& cfg) {
    Derived::product(b, a, K, 1, c, R, R, K, cfg);
  }
  static void act_rows(const BlockRef& b, const A* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                       int64_t K, const MOEConfigV2& cfg) {
    Derived::product(b, a, lda, m, c, ldc, R, K, cfg);
  }
  static void f32_row(const BlockRef& b, const float* a, float* c, int R, int64_t K, const MOEConfigV2& cfg) {
    Derived::product(b, a, K, 1, c, R, R, K, cfg);
  }
  static void f32_rows(const BlockRef& b, const float* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                       int64_t K, const MOEConfigV2& cfg) {
    Derived::product(b, a, lda, m, c, ldc, R, K, cfg);
  }
};

namespace quant_detail {

inline std::string grid(const MOEConfigV2& cfg, int R) {
  return "(stride/block rows " + std::to_string(R) + ", groupN " + std::to_string(cfg.groupN) + ", groupK " +
         std::to_string(cfg.groupK) + ")";
}

// The kernels of the 4-bit formats are one 32-column tile per block with a
// fixed K group: block rows 32, groupN 1 and the format's groupK.
inline std::string tile_grid_problem(const char* format, const MOEConfigV2& cfg, int R, int groupK) {
  if (R == 32 && cfg.groupN == 1 && cfg.groupK == groupK) return {};
  return std::string(format) + " weights need block rows (stride) 32, groupN 1 and groupK " + std::to_string(groupK) +
         " on the CPU, got " + grid(cfg, R);
}

// Block scales (FP8, MXFP4): the caller holds one scale row per groupN output
// features of a projection, so groupN must divide both projections' outputs;
// otherwise blocks past the last whole group would read another group's row.
inline std::string output_group_problem(const char* format, const MOEConfigV2& cfg, int R) {
  if (cfg.hidden_size % cfg.groupN == 0 && cfg.intermediate_size % cfg.groupN == 0) return {};
  return std::string(format) + " block scales need groupN to divide hidden_size (" + std::to_string(cfg.hidden_size) +
         ") and intermediate_size (" + std::to_string(cfg.intermediate_size) + "), got " + grid(cfg, R);
}

// isa_kernels: the namespace of this build's kernels (avx512 or avx2).
//
// Many rows through one block: from this many rows on, a product decodes the
// block once into a per-thread fp32 panel and runs the panel's row tiles
// (cpu/kernels/gemm_panel.h), bit for bit what the format's driver gives. The
// drivers decode the block again for every row block.
#if defined(XQ_ISA_AVX512)
// 512-bit: at 17 rows and more the panel wins (one thread, 32 block rows, FP8
// and WNA16: 64 rows 98 -> 137 GFLOP/s at K 7168, 128 rows 99 -> 147 at K
// 2048), at 16 rows it loses at K 7168 (97 -> 83: the panel outgrows L1 and
// the decode is paid for two row blocks only). Measured on the 8-core AVX-512
// Xeon test VM under load.
constexpr int64_t kPanelMinRows = 17;
namespace isa_kernels = avx512;
#else
// 256-bit: row blocks are pairs, so from 3 rows on the driver decodes the
// block twice or more, and the decoding outweighs a pair's multiply-adds (one
// thread, WNA16, K 2048: 3 rows 22 -> 30 GFLOP/s, 64 rows 28 -> 79; see
// gemm_panel_avx2.cpp). At 2 rows both decode once.
constexpr int64_t kPanelMinRows = 3;
namespace isa_kernels = avx2;
#endif

// This thread's panel of at least `floats` floats, 64-byte aligned, kept for
// the thread's life (a worker reuses it for every block); null when it cannot
// be had, and the caller then takes the driver's path.
inline float* panel_scratch(int64_t floats) {
  struct Buffer {
    float* p = nullptr;
    int64_t n = 0;
    ~Buffer() { std::free(p); }
  };
  static thread_local Buffer b;
  if (b.n < floats) {
    std::free(b.p);
    b.n = 0;
    b.p = static_cast<float*>(std::aligned_alloc(64, static_cast<size_t>((floats * 4 + 63) / 64 * 64)));
    if (b.p != nullptr) b.n = floats;
  }
  return b.p;
}

// The group kernels' view of n blocks of one column tile (n at most
// BlockGroup::kMaxBlocks), block i into c[i].
inline BlockGroup block_group(const BlockRef* b, int n, float* const* c) {
  BlockGroup g;
  g.n = n;
  for (int i = 0; i < n; ++i) {
    g.w[i] = static_cast<const uint8_t*>(b[i].weights);
    g.s[i] = b[i].scales;
    g.g[i] = b[i].global_scale;
    g.c[i] = c[i];
  }
  return g;
}

// m rows through one block by its panel (gemm_<act>_panel_<format>, which
// decodes it): run(B, panel) with B the block (n = 1, its outputs c). False
// when the caller is to run its driver.
template <class Row, class Run>
bool through_decoding_panel(const BlockRef& b, const Row*, int64_t m, float* c, int R, int64_t K, Run run) {
  if (m < kPanelMinRows || K <= 0) return false;
  float* panel = panel_scratch(static_cast<int64_t>(R) * K);
  if (panel == nullptr) return false;
  run(block_group(&b, 1, &c), panel);
  return true;
}

// The decoding panel kernels of the quantised formats as overload sets over
// the row type, one block (all rows) and an expert's gate and up blocks
// (activation rows), the block's column count being its rows R.
#define XQ_DECODING_PANEL_ROWS(ACT, ActT)                                                                           \
  inline void decoding_panel_fp8(const ActT* a, const BlockGroup& B, bool channel, int64_t groups, float* panel,    \
                                 int64_t m, int R, int64_t K, int64_t lda, int64_t ldc) {                           \
    isa_kernels::gemm_##ACT##_panel_fp8(a, B, channel, R, groups, panel, m, R, K, lda, ldc);                        \
  }                                                                                                                 \
  inline void decoding_panel_wna16(const ActT* a, const BlockGroup& B, float* panel, int64_t m, int R, int64_t K,   \
                                   int64_t lda, int64_t ldc) {                                                      \
    isa_kernels::gemm_##ACT##_panel_wna16(a, B, R, panel, m, R, K, lda, ldc);                                       \
  }                                                                                                                 \
  inline void decoding_panel_nvfp4(const ActT* a, const BlockGroup& B, float* panel, int64_t m, int R, int64_t K,   \
                                   int64_t lda, int64_t ldc) {                                                      \
    isa_kernels::gemm_##ACT##_panel_nvfp4(a, B, R, panel, m, R, K, lda, ldc);                                       \
  }                                                                                                                 \
  inline void decoding_panel_mxfp4(const ActT* a, const BlockGroup& B, int groupN, float* panel, int64_t m, int R,  \
                                   int64_t K, int64_t lda, int64_t ldc) {                                           \
    isa_kernels::gemm_##ACT##_panel_mxfp4(a, B, R, groupN, R, panel, m, R, K, lda, ldc);                            \
  }
XQ_DECODING_PANEL_ROWS(bf16, BFloat16)
XQ_DECODING_PANEL_ROWS(f16, Float16)
XQ_DECODING_PANEL_ROWS(f32, float)
#undef XQ_DECODING_PANEL_ROWS

#if defined(XQ_ISA_AVX512)
#define XQ_DECODING_PAIR_ROWS(ACT, ActT)                                                                             \
  inline void decoding_pair_fp8(const ActT* a, const BlockGroup& B, bool channel, int64_t groups, float* panel,      \
                                int64_t m, int R, int64_t k0, int64_t k1, int64_t lda, int64_t ldc, bool resume,     \
                                bool last) {                                                                         \
    avx512::gemm_##ACT##_panel_pair_fp8(a, B, channel, R, groups, panel, m, R, k0, k1, lda, ldc, resume, last);      \
  }                                                                                                                  \
  inline void decoding_pair_wna16(const ActT* a, const BlockGroup& B, float* panel, int64_t m, int R, int64_t k0,    \
                                  int64_t k1, int64_t lda, int64_t ldc, bool resume, bool last) {                    \
    avx512::gemm_##ACT##_panel_pair_wna16(a, B, R, panel, m, R, k0, k1, lda, ldc, resume, last);                     \
  }                                                                                                                  \
  inline void decoding_pair_nvfp4(const ActT* a, const BlockGroup& B, float* panel, int64_t m, int R, int64_t k0,    \
                                  int64_t k1, int64_t lda, int64_t ldc, bool resume, bool last) {                    \
    avx512::gemm_##ACT##_panel_pair_nvfp4(a, B, R, panel, m, R, k0, k1, lda, ldc, resume, last);                     \
  }                                                                                                                  \
  inline void decoding_pair_mxfp4(const ActT* a, const BlockGroup& B, int groupN, float* panel, int64_t m, int R,    \
                                  int64_t k0, int64_t k1, int64_t lda, int64_t ldc, bool resume, bool last) {        \
    avx512::gemm_##ACT##_panel_pair_mxfp4(a, B, R, groupN, R, panel, m, R, k0, k1, lda, ldc, resume, last);          \
  }
XQ_DECODING_PAIR_ROWS(bf16, BFloat16)
XQ_DECODING_PAIR_ROWS(f16, Float16)
#undef XQ_DECODING_PAIR_ROWS

// Inputs of an expert's gate and up panels held at once: 2 x 32 x 2048
// floats, 512 KiB, stay in the 2 MiB L2 of the test machine while every row
// tile reads them (the whole K of hidden 7168 would take 1.75 MiB); a longer K
// goes through in ranges of this many inputs, each output's partial sum kept
// in its output between ranges. Shorter ranges lose although their panel
// nears L1: every range reloads and stores every tile's sums, and a range's
// panel and the outputs of 128 rows do not fit L1 together. One thread, an
// expert's 24 FP8 gate and up blocks, 128 bf16 rows, K 2048, cold weights
// (48 experts rotated), thread CPU time, best of five alternated with 2048:
// 2048 149-151 GFLOP/s, 512 148, 256 143.5, 128 138. Fetching the blocks'
// next bytes into L2 between row tiles cut the decoding from 8.5% to 6% of
// the time but slowed the row tiles by more (best 151 -> 147.5): the fetches
// from DRAM hold the L1 fill buffers the tiles' L2 panel reads need. 8-core
// AVX-512 Xeon test VM under load.
constexpr int64_t kPanelPairRange = 2048;
static_assert(kPanelPairRange % 128 == 0, "ranges start on a K block and on every format's scale group");

// The 16-bit formats take the pair panel from kPanelMinRows rows on too. Their
// drivers only widen the weights, once per 8-row tile, but since the first
// row tile widens the panel as it runs there is no pass of its own to pay
// for: one thread, an expert's 24 gate and 24 up blocks of 32 rows, K 2048,
// weights from L3 (16 experts rotated), GFLOP/s driver against panel, BF16:
// 17 rows 87-89 / 101-103, 24 rows 103-111 / 108-115, 48 rows 118 / 131-132,
// 64 rows 122-124 / 140-142; FP16 17 rows 82 / 105, 64 rows 100 / 113. At 16
// rows (two full 8-row tiles) the BF16 driver is level with the panel. The
// range matters: at the default group_max_len of 1024 an expert of a
// 128-expert top-8 layer gets about 64 rows a chunk, some more, some fewer.
// 8-core AVX-512 Xeon test VM.

// m rows (at least kPanelMinRows) through an expert's gate and up blocks by one
// panel holding both, in K ranges of at most kPanelPairRange, the first row
// block decoding each range (gemm_<act>_panel_pair_<format>): run(B, a + k0,
// panel, k0, k1, resume, last) for each range in ascending order, B the two
// blocks (gate, up) and their outputs, the panel 2 x R x range floats. Bit
// for bit one product per block. False when the caller is to run its
// products one block at a time.
template <class Row, class Run>
bool through_decoding_pair(const BlockRef& gate, const BlockRef& up, const Row* a, int64_t m, float* c_gate,
                           float* c_up, int R, int64_t K, Run run) {
  if (m < kPanelMinRows || K <= 0) return false;
  const int64_t range = K < kPanelPairRange ? K : kPanelPairRange;
  float* panel = panel_scratch(2 * R * range);
  if (panel == nullptr) return false;
  const BlockRef blocks[2] = {gate, up};
  float* const c[2] = {c_gate, c_up};
  const BlockGroup B = block_group(blocks, 2, c);
  for (int64_t k0 = 0; k0 < K; k0 += range) {
    const int64_t k1 = K - k0 < range ? K : k0 + range;
    run(B, a + k0, panel, k0, k1, k0 > 0, k1 == K);
  }
  return true;
}
#endif

}  // namespace quant_detail
}  // namespace xq
