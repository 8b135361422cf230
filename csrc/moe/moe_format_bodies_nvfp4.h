// NVFP4 (E2M1 weights, an E4M3 scale byte per output feature and 16 inputs,
// an fp32 global scale per expert and projection) products of the forward task
// bodies. Included at the end of moe/moe_format_bodies.h.
//
// A block is one tile of 32 output features: K/2 pair rows of 32 bytes and
// K/16 scale rows of 32 bytes. The global scale (BlockRef::global_scale, 1.0
// when the engine has no array for the projection) multiplies each finished
// sum once.
//
// AVX-512: rows go through the kernels' row tiles in passes of 5 with one pass
// for the rest (M = 7 as 5 + 2, M = 12 as 5 + 5 + 2), a lone row through the
// one-row tile. Every tile gives each of its rows the same ascending chain, so
// a token gets the same bits alone and inside a group. AVX2: the kernels take
// the rows in pairs and sum a call of exactly one row in two chains (even and
// odd byte rows) added once, so there a token alone, or an expert with one
// routed row, may differ in the last bits from the same row in a group.
#pragma once

#include <cstdint>
#include <string>

#include "moe/moe_format_bodies_quant.h"

namespace xq {

#if defined(XQ_ISA_AVX512)

namespace nvfp4_detail {

#define XQ_NVFP4_ROWS(ACT, ActT)                                                                               \
  inline void rows(const ActT* a, int64_t lda, int64_t m, const uint8_t* w, const uint8_t* s, float g,        \
                   float* c, int64_t ldc, int R, int64_t K) {                                                 \
    const Fp4Table table = e2m1_table;                                                                        \
    for (int64_t done = 0; done < m; done += 5) {                                                             \
      const int64_t left = m - done < 5 ? m - done : 5;                                                       \
      const ActT* ar = a + done * lda;                                                                        \
      float* cr = c + done * ldc;                                                                             \
      for (int t = 0; t < R; t += 32) {                                                                       \
        switch (left) {                                                                                       \
          case 5: avx512::gemm_##ACT##_nvfp4_m5(ar, w, cr + t, s, g, K, lda, R, ldc, t, table); break;        \
          case 4: avx512::gemm_##ACT##_nvfp4_m4(ar, w, cr + t, s, g, K, lda, R, ldc, t, table); break;        \
          case 3: avx512::gemm_##ACT##_nvfp4_m3(ar, w, cr + t, s, g, K, lda, R, ldc, t, table); break;        \
          case 2: avx512::gemm_##ACT##_nvfp4_m2(ar, w, cr + t, s, g, K, lda, R, ldc, t, table); break;        \
          default: avx512::gemm_##ACT##_nvfp4_m1(ar, w, cr + t, s, g, K, R, t, table); break;                 \
        }                                                                                                     \
      }                                                                                                       \
    }                                                                                                         \
  }

XQ_NVFP4_ROWS(bf16, BFloat16)
XQ_NVFP4_ROWS(f16, Float16)
XQ_NVFP4_ROWS(f32, float)

#undef XQ_NVFP4_ROWS

inline void group(const BFloat16* a, const BlockGroup& B, int64_t K) { avx512::gemv_group_bf16_nvfp4(a, B, K); }
inline void group(const Float16* a, const BlockGroup& B, int64_t K) { avx512::gemv_group_f16_nvfp4(a, B, K); }
inline void group(const float* const* a, const BlockGroup& B, int64_t K) { avx512::gemv_group_f32_nvfp4(a, B, K); }

}  // namespace nvfp4_detail

#else

namespace nvfp4_detail {

// The 256-bit kernels take every row of the call: pairs, an odd last row
// alone, and a call of one row in two chains (one fp32 row through the
// single-row kernel).
#define XQ_NVFP4_ROWS_256(ACT, ActT)                                                                           \
  inline void rows(const ActT* a, int64_t lda, int64_t m, const uint8_t* w, const uint8_t* s, float g,        \
                   float* c, int64_t ldc, int R, int64_t K) {                                                 \
    avx2::gemm_##ACT##_nvfp4(a, w, c, s, static_cast<int>(m), R, g, static_cast<int>(K), static_cast<int>(lda), \
                             R, static_cast<int>(ldc));                                                       \
  }
XQ_NVFP4_ROWS_256(bf16, BFloat16)
XQ_NVFP4_ROWS_256(f16, Float16)
#undef XQ_NVFP4_ROWS_256

inline void rows(const float* a, int64_t lda, int64_t m, const uint8_t* w, const uint8_t* s, float g, float* c,
                 int64_t ldc, int R, int64_t K) {
  if (m == 1) {
    avx2::gemv_f32_nvfp4(a, w, c, s, R, g, static_cast<int>(K), static_cast<int>(lda), R, static_cast<int>(ldc));
  } else {
    avx2::gemm_f32_nvfp4(a, w, c, s, static_cast<int>(m), R, g, static_cast<int>(K), static_cast<int>(lda), R,
                         static_cast<int>(ldc));
  }
}

}  // namespace nvfp4_detail

#endif

template <class A>
struct BodiesNVFP4 : BodiesThroughProduct<BodiesNVFP4<A>, A> {
  static std::string config_problem(const MOEConfigV2& cfg, int R) {
    return quant_detail::tile_grid_problem("NVFP4", cfg, R, 16);
  }

#if defined(XQ_ISA_AVX512)
  // Blocks are one column tile (32 rows) by the scale grid's rule.
  // Each block keeps its own global scale.
  template <class Rows>
  static bool row_group(const BlockRef* b, int n, Rows a, float* const* c, int, int64_t K, const MOEConfigV2&) {
    nvfp4_detail::group(a, quant_detail::block_group(b, n, c), K);
    return true;
  }

  static bool act_rows_pair(const BlockRef& g, const BlockRef& u, const A* a, int64_t lda, int64_t m, float* c_gate,
                            float* c_up, int64_t ldc, int R, int64_t K, const MOEConfigV2&) {
    return quant_detail::through_decoding_pair(
        g, u, a, m, c_gate, c_up, R, K,
        [&](const BlockGroup& B, const A* ak, float* panel, int64_t k0, int64_t k1, bool resume, bool last) {
          quant_detail::decoding_pair_nvfp4(ak, B, panel, m, R, k0, k1, lda, ldc, resume, last);
        });
  }
#endif

  template <class Row>
  static void product(const BlockRef& b, const Row* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                      int64_t K, const MOEConfigV2&) {
    const uint8_t* w = static_cast<const uint8_t*>(b.weights);
    const uint8_t* s = static_cast<const uint8_t*>(b.scales);
    if (quant_detail::through_decoding_panel(b, a, m, c, R, K, [&](const BlockGroup& B, float* panel) {
          quant_detail::decoding_panel_nvfp4(a, B, panel, m, R, K, lda, ldc);
        }))
      return;
    nvfp4_detail::rows(a, lda, m, w, s, b.global_scale, c, ldc, R, K);
  }
};

template <>
struct FormatBodies<NVFP4WeightTraits, BFloat16> : BodiesNVFP4<BFloat16> {};
template <>
struct FormatBodies<NVFP4WeightTraits, Float16> : BodiesNVFP4<Float16> {};

}  // namespace xq
