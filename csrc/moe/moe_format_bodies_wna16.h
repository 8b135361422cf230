// WNA16 (unsigned 4-bit q standing for q - 8, BFloat16 scales per output
// feature and 32 inputs) products of the forward task bodies. Included at the
// end of moe/moe_format_bodies.h.
//
// A block is one tile of 32 output features: K/2 pair rows of 32 bytes, and a
// scale slot of K/32 groups of 32 BFloat16 scales, [K group][feature]. The
// scales stay BFloat16 under Float16 activations too.
//
// The kernels give every row the same ascending chain of fused multiply-adds
// from +0, whatever the number of rows, so the single token's product is the
// kernel on one row and equals that token's row inside a group bit for bit.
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
}  // namespace wna16_detail

template <class A>
struct BodiesWNA16 : BodiesThroughProduct<BodiesWNA16<A>, A> {
  static std::string config_problem(const MOEConfigV2& cfg, int R) {
    return quant_detail::tile_grid_problem("WNA16", cfg, R, 32);
  }

  template <class Row>
  static void product(const BlockRef& b, const Row* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                      int64_t K, const MOEConfigV2&) {
    const uint8_t* w = static_cast<const uint8_t*>(b.weights);
    const BFloat16* s = static_cast<const BFloat16*>(b.scales);
    if (quant_detail::through_panel(a, lda, m, c, ldc, R, K, 1.0f,
                                    [&](float* panel) { avx512::decode_panel_wna16(w, s, panel, R, K, R); }))
      return;
    wna16_detail::rows(a, lda, m, w, s, c, ldc, R, K);
  }
};

#else

template <class A>
struct BodiesWNA16 : BodiesWithoutKernels<A> {
  static std::string config_problem(const MOEConfigV2&, int) {
    return "WNA16 weights have no 256-bit CPU kernels: the CPU paths need the AVX-512 build";
  }
};

#endif

template <>
struct FormatBodies<WNA16WeightTraits, BFloat16> : BodiesWNA16<BFloat16> {};
template <>
struct FormatBodies<WNA16WeightTraits, Float16> : BodiesWNA16<Float16> {};

}  // namespace xq
