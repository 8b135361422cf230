// FP8 (E4M3 weights, fp32 scales) products of the forward task bodies, for
// BFloat16 and Float16 rows. Included at the end of moe/moe_format_bodies.h.
//
// A block's scale slot is max(1, R / groupN) x max(1, K / groupK) floats and
// comes in one of two layouts, chosen per call by the same test the weight
// placement used (R / groupN >= 2):
//   channel  [K group][32 features]: one scale per output feature, read by the
//            channel kernels as one row of ldw = 32 scales per K group, so it
//            needs groupN 1 and R 32;
//   block    one scale per K group shared by the whole block, which needs the
//            block's rows inside one row group (groupN a multiple of R).
// The kernels take a K group to be their K block of 128 inputs, so several K
// groups need groupK 128 (and K a multiple of it); a single group
// (groupK >= K) scales all of K.
#pragma once

#include <cstdint>
#include <string>

#include "moe/moe_format_bodies_quant.h"

namespace xq {

namespace fp8_detail {

inline int64_t k_groups(int64_t K, const MOEConfigV2& cfg) {
  const int64_t g = K / cfg.groupK;
  return g > 1 ? g : 1;
}

inline std::string k_group_problem(const char* what, int64_t K, const MOEConfigV2& cfg) {
  if (K / cfg.groupK < 2 || (cfg.groupK == 128 && K % 128 == 0)) return {};
  return std::string("FP8 scales of several K groups need groupK 128 and K a multiple of 128 (the kernels scale K "
                     "blocks of 128 inputs), got groupK ") +
         std::to_string(cfg.groupK) + " with " + what + " " + std::to_string(K);
}

// The drivers of one row type, as overload sets over the build's instruction
// set. The AVX-512 drivers keep every row on the one ascending chain of its
// row tiles, whatever M. The AVX2 drivers take rows in pairs and sum a call of
// exactly one row as even-k and odd-k chains added once, so there a token
// alone, or an expert with one routed row, may differ in the last bits from
// the same row in a group.
#define XQ_FP8_ROWS(ACT, ActT)                                                                                  \
  inline void rows(const ActT* a, int64_t lda, int64_t m, const uint8_t* w, const float* s, bool channel,       \
                   float* c, int64_t ldc, int R, int64_t K, int64_t groups) {                                  \
    if (quant_detail::through_decoding_panel(BlockRef{w, s, 1.0f}, a, m, c, R, K,                              \
                                             [&](const BlockGroup& B, float* panel) {                          \
                                               quant_detail::decoding_panel_fp8(a, B, channel, groups, panel,  \
                                                                                m, R, K, lda, ldc);            \
                                             }))                                                               \
      return;                                                                                                  \
    if (channel)                                                                                               \
      quant_detail::isa_kernels::gemm_##ACT##_fp8_channel(a, w, c, s, m, R, K, lda, R, ldc, groups);           \
    else                                                                                                       \
      quant_detail::isa_kernels::gemm_##ACT##_fp8_block(a, w, c, s, m, R, K, lda, R, ldc, groups);             \
  }

XQ_FP8_ROWS(bf16, BFloat16)
XQ_FP8_ROWS(f16, Float16)
XQ_FP8_ROWS(f32, float)

#undef XQ_FP8_ROWS

#if defined(XQ_ISA_AVX512)
#define XQ_FP8_GROUP(ACT, Rows)                                                                             \
  inline void group(Rows a, const BlockGroup& B, bool channel, int64_t K, int64_t groups) {                \
    (channel ? avx512::gemv_group_##ACT##_fp8_channel : avx512::gemv_group_##ACT##_fp8_block)(a, B, K, groups); \
  }
XQ_FP8_GROUP(bf16, const BFloat16*)
XQ_FP8_GROUP(f16, const Float16*)
XQ_FP8_GROUP(f32, const float* const*)
#undef XQ_FP8_GROUP
#endif

}  // namespace fp8_detail

template <class A>
struct BodiesFP8 : BodiesThroughProduct<BodiesFP8<A>, A> {
  static std::string config_problem(const MOEConfigV2& cfg, int R) {
    if (cfg.groupN < 1 || cfg.groupK < 1)
      return "FP8 weights need groupN and groupK of at least 1, got " + quant_detail::grid(cfg, R);
    if (uses_channel_scales(R, cfg.groupN)) {
      if (cfg.groupN != 1 || R != 32)
        return "FP8 per-channel scales (block rows / groupN >= 2) need groupN 1 and block rows (stride) 32 on the "
               "CPU, got " +
               quant_detail::grid(cfg, R);
    } else if (cfg.groupN % R != 0) {
      return "FP8 block scales (block rows / groupN < 2) need groupN to be a multiple of the block rows, so that a "
             "block lies in one row group, got " +
             quant_detail::grid(cfg, R);
    } else {
      const std::string p = quant_detail::output_group_problem("FP8", cfg, R);
      if (!p.empty()) return p;
    }
    std::string p = fp8_detail::k_group_problem("hidden_size", cfg.hidden_size, cfg);
    if (p.empty()) p = fp8_detail::k_group_problem("intermediate_size", cfg.intermediate_size, cfg);
    return p;
  }

#if defined(XQ_ISA_AVX512)
  // The group kernels serve blocks of one column tile.
  template <class Rows>
  static bool row_group(const BlockRef* b, int n, Rows a, float* const* c, int R, int64_t K,
                        const MOEConfigV2& cfg) {
    if (R != 32) return false;
    fp8_detail::group(a, quant_detail::block_group(b, n, c), uses_channel_scales(R, cfg.groupN), K,
                      fp8_detail::k_groups(K, cfg));
    return true;
  }

  static bool act_rows_pair(const BlockRef& g, const BlockRef& u, const A* a, int64_t lda, int64_t m, float* c_gate,
                            float* c_up, int64_t ldc, int R, int64_t K, const MOEConfigV2& cfg) {
    const bool channel = uses_channel_scales(R, cfg.groupN);
    const int64_t groups = fp8_detail::k_groups(K, cfg);
    return quant_detail::through_decoding_pair(
        g, u, a, m, c_gate, c_up, R, K,
        [&](const BlockGroup& B, const A* ak, float* panel, int64_t k0, int64_t k1, bool resume, bool last) {
          quant_detail::decoding_pair_fp8(ak, B, channel, groups, panel, m, R, k0, k1, lda, ldc, resume, last);
        });
  }
#endif

  template <class Row>
  static void product(const BlockRef& b, const Row* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                      int64_t K, const MOEConfigV2& cfg) {
    fp8_detail::rows(a, lda, m, static_cast<const uint8_t*>(b.weights), static_cast<const float*>(b.scales),
                     uses_channel_scales(R, cfg.groupN), c, ldc, R, K, fp8_detail::k_groups(K, cfg));
  }
};

template <>
struct FormatBodies<FP8WeightTraits, BFloat16> : BodiesFP8<BFloat16> {};
template <>
struct FormatBodies<FP8WeightTraits, Float16> : BodiesFP8<Float16> {};

}  // namespace xq
