// WNA16 (unsigned 4-bit q standing for q - 8, BFloat16 scales per output
// feature and 32 inputs) products of the forward task bodies. Included at the
// end of moe/moe_format_bodies.h.
//
// A block is one tile of 32 output features: K/2 pair rows of 32 bytes, and a
// scale slot of K/32 groups of 32 BFloat16 scales, [K group][feature]. The
// scales stay BFloat16 under Float16 activations too.
//
// The 512-bit kernels give every row the same ascending chain of fused
// multiply-adds from +0, whatever the number of rows, so the single token's
// product is the kernel on one row and equals that token's row inside a group
// bit for bit. The 256-bit kernels sum a call of exactly one row in two chains
// (alternate pair rows) added once: there a token alone, or an expert with
// one routed row, may differ in the last bits from the same row in a group.
#pragma once

#include <cstdint>
#include <string>

#include "moe/moe_format_bodies_quant.h"

namespace xq {

#if defined(XQ_ISA_AVX512)

namespace wna16_detail {
inline void rows(const BFloat16* a, int64_t lda, int64_t m, const uint8_t* w, const BFloat16* s, float* c,
                 int64_t ldc, int R, int64_t K) {
  avx512::gemm_bf16_wna16(a, w, c, s, static_cast<int>(m), R, static_cast<int>(K), static_cast<int>(lda), R,
                          static_cast<int>(ldc));
}
inline void rows(const Float16* a, int64_t lda, int64_t m, const uint8_t* w, const BFloat16* s, float* c,
                 int64_t ldc, int R, int64_t K) {
  avx512::gemm_f16_wna16(a, w, c, s, static_cast<int>(m), R, static_cast<int>(K), static_cast<int>(lda), R,
                         static_cast<int>(ldc));
}
inline void rows(const float* a, int64_t lda, int64_t m, const uint8_t* w, const BFloat16* s, float* c,
                 int64_t ldc, int R, int64_t K) {
  avx512::gemm_f32_wna16(a, w, c, s, static_cast<int>(m), R, static_cast<int>(K), static_cast<int>(lda), R,
                         static_cast<int>(ldc));
}
inline void group(const BFloat16* a, const BlockGroup& B, int64_t K) { avx512::gemv_group_bf16_wna16(a, B, K); }
inline void group(const Float16* a, const BlockGroup& B, int64_t K) { avx512::gemv_group_f16_wna16(a, B, K); }
inline void group(const float* const* a, const BlockGroup& B, int64_t K) { avx512::gemv_group_f32_wna16(a, B, K); }
}  // namespace wna16_detail

#else

namespace wna16_detail {

// The 256-bit kernels take every row of the call: pairs, an odd last row
// alone, and a call of one row in two chains (one fp32 row through the
// single-row kernel).
#define XQ_WNA16_ROWS_256(ACT, ActT)                                                                            \
  inline void rows(const ActT* a, int64_t lda, int64_t m, const uint8_t* w, const BFloat16* s, float* c,       \
                   int64_t ldc, int R, int64_t K) {                                                            \
    avx2::gemm_##ACT##_wna16(a, w, c, s, static_cast<int>(m), R, static_cast<int>(K), static_cast<int>(lda), R, \
                             static_cast<int>(ldc));                                                           \
  }
XQ_WNA16_ROWS_256(bf16, BFloat16)
XQ_WNA16_ROWS_256(f16, Float16)
#undef XQ_WNA16_ROWS_256

inline void rows(const float* a, int64_t lda, int64_t m, const uint8_t* w, const BFloat16* s, float* c, int64_t ldc,
                 int R, int64_t K) {
  if (m == 1) {
    avx2::gemv_f32_wna16(a, w, c, s, R, static_cast<int>(K), static_cast<int>(lda), R, static_cast<int>(ldc));
  } else {
    avx2::gemm_f32_wna16(a, w, c, s, static_cast<int>(m), R, static_cast<int>(K), static_cast<int>(lda), R,
                         static_cast<int>(ldc));
  }
}

}  // namespace wna16_detail

#endif

template <class A>
struct BodiesWNA16 : BodiesThroughProduct<BodiesWNA16<A>, A> {
  static std::string config_problem(const MOEConfigV2& cfg, int R) {
    return quant_detail::tile_grid_problem("WNA16", cfg, R, 32);
  }

#if defined(XQ_ISA_AVX512)
  // Blocks are one column tile (32 rows) by the scale grid's rule.
  template <class Rows>
  static bool row_group(const BlockRef* b, int n, Rows a, float* const* c, int, int64_t K, const MOEConfigV2&) {
    wna16_detail::group(a, quant_detail::block_group(b, n, c), K);
    return true;
  }

  static bool act_rows_pair(const BlockRef& g, const BlockRef& u, const A* a, int64_t lda, int64_t m, float* c_gate,
                            float* c_up, int64_t ldc, int R, int64_t K, const MOEConfigV2&) {
    return quant_detail::through_decoding_pair(
        g, u, a, m, c_gate, c_up, R, K,
        [&](const BlockGroup& B, const A* ak, float* panel, int64_t k0, int64_t k1, bool resume, bool last) {
          quant_detail::decoding_pair_wna16(ak, B, panel, m, R, k0, k1, lda, ldc, resume, last);
        });
  }
#endif

  template <class Row>
  static void product(const BlockRef& b, const Row* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                      int64_t K, const MOEConfigV2&) {
    const uint8_t* w = static_cast<const uint8_t*>(b.weights);
    const BFloat16* s = static_cast<const BFloat16*>(b.scales);
    if (quant_detail::through_decoding_panel(b, a, m, c, R, K, [&](const BlockGroup& B, float* panel) {
          quant_detail::decoding_panel_wna16(a, B, panel, m, R, K, lda, ldc);
        }))
      return;
    wna16_detail::rows(a, lda, m, w, s, c, ldc, R, K);
  }
};

template <>
struct FormatBodies<WNA16WeightTraits, BFloat16> : BodiesWNA16<BFloat16> {};
template <>
struct FormatBodies<WNA16WeightTraits, Float16> : BodiesWNA16<Float16> {};

}  // namespace xq
