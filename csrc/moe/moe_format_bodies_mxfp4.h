// MXFP4 (E2M1 weights, E8M0 power-of-two scales per 32 inputs) products of
// the forward task bodies. Included at the end of moe/moe_format_bodies.h.
//
// A block is one tile of 32 output features: K/2 pair rows of 32 bytes. Its
// scale slot comes in one of two layouts, chosen per call by the test the
// weight placement used (R / groupN >= 2):
//   channel  [K group][32 features], one byte per feature (groupN 1);
//   block    one byte per K group for the whole block (groupN a multiple of
//            32, so the block lies in one row group).
// The layout is chosen from the block rows R, never from the configured
// stride, so every stride >= 1 gives the same results. Both builds decode a
// scale byte alike in both layouts (0 as 2^-127, 255 as NaN), so the same
// weights give the same values in either build.
//
// AVX-512: input rows of the activation type go through the kernels' row
// driver; the fp32 rows of the down projection through the fp32 row tiles in
// groups of four (M = 5 as 4 + 1, 6 as 4 + 2, 7 as 4 + 3), a lone row through
// the driver's single-row product. Every row is one ascending chain whatever its group, so
// a token gets the same bits alone and inside a group.
// AVX2: one kernel per layout. The kernels take the rows in pairs and sum a
// call of exactly one row in two chains (alternate pair rows) added once, so
// there a token alone, or an expert with one routed row, may differ in the
// last bits from the same row in a group.
#pragma once

#include <cstdint>
#include <string>

#include "moe/moe_format_bodies_quant.h"

namespace xq {

namespace mxfp4_detail {
inline std::string config_problem(const MOEConfigV2& cfg, int R) {
  if (R == 32 && cfg.groupK == 32 && (cfg.groupN == 1 || (cfg.groupN >= 32 && cfg.groupN % 32 == 0)))
    return cfg.groupN == 1 ? std::string() : quant_detail::output_group_problem("MXFP4", cfg, R);
  return "MXFP4 weights need block rows (stride) 32, groupK 32 and groupN 1 (per-channel scales) or a multiple of "
         "32 (block scales) on the CPU, got " +
         quant_detail::grid(cfg, R);
}
}  // namespace mxfp4_detail

#if defined(XQ_ISA_AVX512)

namespace mxfp4_detail {

inline void driver(const BFloat16* a, int64_t lda, int64_t m, const uint8_t* w, const uint8_t* s, int groupN,
                   float* c, int64_t ldc, int R, int64_t K) {
  avx512::gemm_bf16_mxfp4(a, w, c, s, R, groupN, static_cast<int>(m), R, static_cast<int>(K), static_cast<int>(lda),
                          R, static_cast<int>(ldc));
}
inline void driver(const Float16* a, int64_t lda, int64_t m, const uint8_t* w, const uint8_t* s, int groupN,
                   float* c, int64_t ldc, int R, int64_t K) {
  avx512::gemm_f16_mxfp4(a, w, c, s, R, groupN, static_cast<int>(m), R, static_cast<int>(K), static_cast<int>(lda),
                         R, static_cast<int>(ldc));
}
inline void driver(const float* a, int64_t lda, int64_t m, const uint8_t* w, const uint8_t* s, int groupN, float* c,
                   int64_t ldc, int R, int64_t K) {
  avx512::gemm_f32_mxfp4(a, w, c, s, R, groupN, static_cast<int>(m), R, static_cast<int>(K), static_cast<int>(lda),
                         R, static_cast<int>(ldc));
}

#define XQ_MXFP4_F32_TILES(LAYOUT)                                                                            \
  inline void f32_tile_##LAYOUT(int64_t rows, const float* a, const uint8_t* w, float* c, const uint8_t* s,   \
                                int64_t K, int64_t lda, int64_t ldw, int64_t ldc, int64_t col0,               \
                                const Fp4Table& table) {                                                      \
    switch (rows) {                                                                                           \
      case 4: avx512::gemm_f32_mxfp4_##LAYOUT##_m4(a, w, c, s, K, lda, ldw, ldc, col0, table); break;         \
      case 3: avx512::gemm_f32_mxfp4_##LAYOUT##_m3(a, w, c, s, K, lda, ldw, ldc, col0, table); break;         \
      default: avx512::gemm_f32_mxfp4_##LAYOUT##_m2(a, w, c, s, K, lda, ldw, ldc, col0, table); break;        \
    }                                                                                                         \
  }
XQ_MXFP4_F32_TILES(block)
XQ_MXFP4_F32_TILES(channel)
#undef XQ_MXFP4_F32_TILES

// fp32 rows in groups of four from the first; the tiles take the block's
// weights and scales with the tile's column col0 and C at that column.
inline void f32_rows(const float* a, int64_t lda, int64_t m, const uint8_t* w, const uint8_t* s, int groupN,
                     float* c, int64_t ldc, int R, int64_t K) {
  const bool channel = uses_channel_scales(R, groupN);
  const Fp4Table table = e2m1_table;
  for (int64_t g = 0; g < m; g += 4) {
    const int64_t rows = m - g < 4 ? m - g : 4;
    const float* ag = a + g * lda;
    float* cg = c + g * ldc;
    if (rows == 1) {
      driver(ag, lda, 1, w, s, groupN, cg, ldc, R, K);
      continue;
    }
    for (int t = 0; t < R; t += 32) {
      if (channel)
        f32_tile_channel(rows, ag, w, cg + t, s, K, lda, R, ldc, t, table);
      else
        f32_tile_block(rows, ag, w, cg + t, s, K, lda, R, ldc, t, table);
    }
  }
}

inline void group(const BFloat16* a, const BlockGroup& B, int64_t K, int R, int groupN) {
  avx512::gemv_group_bf16_mxfp4(a, B, K, R, groupN);
}
inline void group(const Float16* a, const BlockGroup& B, int64_t K, int R, int groupN) {
  avx512::gemv_group_f16_mxfp4(a, B, K, R, groupN);
}
inline void group(const float* const* a, const BlockGroup& B, int64_t K, int R, int groupN) {
  avx512::gemv_group_f32_mxfp4(a, B, K, R, groupN);
}
}  // namespace mxfp4_detail

template <class A>
struct BodiesMXFP4 {
  static constexpr bool kImplemented = true;

  static std::string config_problem(const MOEConfigV2& cfg, int R) { return mxfp4_detail::config_problem(cfg, R); }

  template <class Row>
  static bool through_panel(const BlockRef& b, const Row* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                            int64_t K, const MOEConfigV2& cfg) {
    return quant_detail::through_decoding_panel(b, a, m, c, R, K, [&](const BlockGroup& B, float* panel) {
      quant_detail::decoding_panel_mxfp4(a, B, cfg.groupN, panel, m, R, K, lda, ldc);
    });
  }

  // Blocks are one column tile (32 rows) by the scale grid's rule.
  template <class Rows>
  static bool row_group(const BlockRef* b, int n, Rows a, float* const* c, int R, int64_t K,
                        const MOEConfigV2& cfg) {
    mxfp4_detail::group(a, quant_detail::block_group(b, n, c), K, R, cfg.groupN);
    return true;
  }

  static bool act_rows_pair(const BlockRef& g, const BlockRef& u, const A* a, int64_t lda, int64_t m, float* c_gate,
                            float* c_up, int64_t ldc, int R, int64_t K, const MOEConfigV2& cfg) {
    return quant_detail::through_decoding_pair(
        g, u, a, m, c_gate, c_up, R, K,
        [&](const BlockGroup& B, const A* ak, float* panel, int64_t k0, int64_t k1, bool resume, bool last) {
          quant_detail::decoding_pair_mxfp4(ak, B, cfg.groupN, panel, m, R, k0, k1, lda, ldc, resume, last);
        });
  }

  static void act_row(const BlockRef& b, const A* a, float* c, int R, int64_t K, const MOEConfigV2& cfg) {
    act_rows(b, a, K, 1, c, R, R, K, cfg);
  }
  static void act_rows(const BlockRef& b, const A* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                       int64_t K, const MOEConfigV2& cfg) {
    if (through_panel(b, a, lda, m, c, ldc, R, K, cfg)) return;
    mxfp4_detail::driver(a, lda, m, static_cast<const uint8_t*>(b.weights), static_cast<const uint8_t*>(b.scales),
                         cfg.groupN, c, ldc, R, K);
  }
  static void f32_row(const BlockRef& b, const float* a, float* c, int R, int64_t K, const MOEConfigV2& cfg) {
    mxfp4_detail::driver(a, K, 1, static_cast<const uint8_t*>(b.weights), static_cast<const uint8_t*>(b.scales),
                         cfg.groupN, c, R, R, K);
  }
  static void f32_rows(const BlockRef& b, const float* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                       int64_t K, const MOEConfigV2& cfg) {
    if (through_panel(b, a, lda, m, c, ldc, R, K, cfg)) return;
    mxfp4_detail::f32_rows(a, lda, m, static_cast<const uint8_t*>(b.weights), static_cast<const uint8_t*>(b.scales),
                           cfg.groupN, c, ldc, R, K);
  }
};

#else

namespace mxfp4_detail {
// The 256-bit kernels, one per layout, take every row of the call: pairs, an
// odd last row alone, and a call of one row in two chains.
#define XQ_MXFP4_ROWS_256(ACT, ActT)                                                                          \
  inline void rows(const ActT* a, int64_t lda, int64_t m, const uint8_t* w, const uint8_t* s, bool channel,   \
                   float* c, int64_t ldc, int R, int64_t K) {                                                \
    const int M = static_cast<int>(m), k = static_cast<int>(K), la = static_cast<int>(lda),                  \
              lc = static_cast<int>(ldc);                                                                    \
    if (channel)                                                                                             \
      avx2::gemm_##ACT##_mxfp4_channel(a, w, c, s, M, R, k, la, R, lc);                                      \
    else                                                                                                     \
      avx2::gemm_##ACT##_mxfp4_block(a, w, c, s, M, R, k, la, R, lc);                                        \
  }
XQ_MXFP4_ROWS_256(bf16, BFloat16)
XQ_MXFP4_ROWS_256(f16, Float16)
XQ_MXFP4_ROWS_256(f32, float)
#undef XQ_MXFP4_ROWS_256
}  // namespace mxfp4_detail

template <class A>
struct BodiesMXFP4 : BodiesThroughProduct<BodiesMXFP4<A>, A> {
  static std::string config_problem(const MOEConfigV2& cfg, int R) { return mxfp4_detail::config_problem(cfg, R); }

  template <class Row>
  static void product(const BlockRef& b, const Row* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                      int64_t K, const MOEConfigV2& cfg) {
    if (quant_detail::through_decoding_panel(b, a, m, c, R, K, [&](const BlockGroup& B, float* panel) {
          quant_detail::decoding_panel_mxfp4(a, B, cfg.groupN, panel, m, R, K, lda, ldc);
        }))
      return;
    mxfp4_detail::rows(a, lda, m, static_cast<const uint8_t*>(b.weights), static_cast<const uint8_t*>(b.scales),
                       uses_channel_scales(R, cfg.groupN), c, ldc, R, K);
  }
};

#endif

template <>
struct FormatBodies<MXFP4WeightTraits, BFloat16> : BodiesMXFP4<BFloat16> {};
template <>
struct FormatBodies<MXFP4WeightTraits, Float16> : BodiesMXFP4<Float16> {};

}  // namespace xq
