// The weight-format part of the forward task bodies: how one weight block
// (and its scales) multiplies activation rows. Everything else a task does
// (task id to node, slot or expert and local block, the skips, the scratch
// rows, the activation, the combine) is format-independent and lives in
// moe/moe_task_bodies.h, written once over these hooks.
//
// A format supplies FormatBodies<W, A> with
//   kImplemented                true once its bodies exist
//   config_problem(cfg, R)      "" or why its CPU kernels cannot serve the
//                               layer (scale grid, block rows); the generic
//                               checks run first
//   act_row(blk, a, c, R, K, cfg)        one token's input row through a gate
//                               or up block: c[0 .. R) (single-token path)
//   act_rows(blk, a, lda, m, c, ldc, R, K, cfg)   m input rows (grouped path)
//   f32_row / f32_rows          the same for the activated fp32 rows through a
//                               down block
//   act_rows_pair(g, u, a, lda, m, cg, cu, ldc, R, K, cfg)   optional: an
//                               expert's gate and up blocks through its m rows
//                               together; false when it cannot serve the call
//   row_group(b, n, a, c, R, K, cfg)   optional: n blocks in one loop, through
//                               one shared row (a: const A*) or an fp32 row
//                               each (a: const float* const*); false when it
//                               cannot serve the call. Offered only where it
//                               gives each block exactly the bits of act_row
//                               and f32_row (the AVX-512 build's quantised
//                               formats)
// Each product overwrites its R output columns of every row (ldc apart) and
// never reads them. The summation order is the kernels': in the AVX-512 build
// one chain per output, so a row gets the same bits alone and inside a group;
// in the AVX2 build a product of exactly one row (a token's decode, an expert
// with one routed row) sums in two chains added once and may differ in the
// last bits from the same row inside a product of two or more rows, which
// equals the AVX-512 build's bits.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "cpu/kernels/cpu_kernels.h"
#include "formats/numeric_types.h"
#include "formats/weight_traits.h"
#include "moe/config_records.h"

namespace xq {

// One block of one projection on the worker's node, as a task hands it to the
// format's products.
struct BlockRef {
  const void* weights;  // the block's first byte in the node's weight buffer
  const void* scales;   // the block's scale slot in the node's scale buffer; null without scales
  float global_scale;   // per expert and projection (NVFP4); 1 for the other formats
};

// Formats without bodies yet: the CPU paths refuse such engines before any job
// runs (config_problem), so the products are never called.
template <class W, class A>
struct FormatBodies {
  static constexpr bool kImplemented = false;
  static std::string config_problem(const MOEConfigV2&, int) {
    return std::string("the CPU forward has no task bodies for ") + W::kName + " weights";
  }
  static void act_row(const BlockRef&, const A*, float*, int, int64_t, const MOEConfigV2&) {}
  static void act_rows(const BlockRef&, const A*, int64_t, int64_t, float*, int64_t, int, int64_t,
                       const MOEConfigV2&) {}
  static void f32_row(const BlockRef&, const float*, float*, int, int64_t, const MOEConfigV2&) {}
  static void f32_rows(const BlockRef&, const float*, int64_t, int64_t, float*, int64_t, int, int64_t,
                       const MOEConfigV2&) {}
};

// An expert's m input rows through its gate and up blocks together, when the
// format's products offer it (F::act_rows_pair, true when it served the call:
// one panel of both blocks, the rows' activations widened and broadcast once
// for both). Results are those of two act_rows calls.
template <class F, class = void>
struct has_act_rows_pair : std::false_type {};
template <class F>
struct has_act_rows_pair<F, std::void_t<decltype(&F::act_rows_pair)>> : std::true_type {};

template <class F, class A>
bool act_rows_pair(const BlockRef& gate, const BlockRef& up, const A* a, int64_t lda, int64_t m, float* c_gate,
                   float* c_up, int64_t ldc, int R, int64_t K, const MOEConfigV2& cfg) {
  if constexpr (has_act_rows_pair<F>::value) {
    return F::act_rows_pair(gate, up, a, lda, m, c_gate, c_up, ldc, R, K, cfg);
  } else {
    return false;
  }
}

// n blocks of one projection in one loop, when the format's products offer it
// (F::row_group, true when it served the call): block i through the row `a`
// (one activation row shared by all) or a[i] (an fp32 row each) into c[i].
// Several blocks in one loop keep more accumulation chains and memory streams
// in flight than one block at a time; results are those of one act_row or
// f32_row call per block.
template <class F, class = void>
struct has_row_group : std::false_type {};
template <class F>
struct has_row_group<F, std::void_t<decltype(&F::template row_group<const float* const*>)>> : std::true_type {};

template <class F, class Rows>
bool row_group(const BlockRef* b, int n, Rows a, float* const* c, int R, int64_t K, const MOEConfigV2& cfg) {
  if constexpr (has_row_group<F>::value) {
    return F::row_group(b, n, a, c, R, K, cfg);
  } else {
    return false;
  }
}

}  // namespace xq

#include "moe/moe_format_bodies_quant.h"

namespace xq {

namespace format_detail {

// The 16-bit kernels of one (activation, weight) pair, as overload sets of the
// build's instruction set.
//
// The AVX-512 build uses the single-row kernels for one token and the drivers
// for grouped rows, one chain per output either way. The AVX2 build uses its
// single-row tile kernels (even-k and odd-k chains added once) for one token
// and for an expert with one routed row, and the row-pair tiles for more.
#if defined(XQ_ISA_AVX512)
#define XQ_16BIT_PRODUCTS(ACT, WT, ActT, WeightT)                                                           \
  inline void act_row_16(const ActT* a, const WeightT* w, float* c, int R, int64_t K) {                     \
    avx512::gemv_##ACT##_##WT(a, w, c, R, K, K, R, R);                                                      \
  }                                                                                                        \
  inline void act_rows_16(const ActT* a, int64_t lda, int64_t m, const WeightT* w, float* c, int64_t ldc,   \
                          int R, int64_t K) {                                                              \
    avx512::gemm_##ACT##_##WT(a, w, c, nullptr, m, R, K, lda, R, ldc, 1);                                   \
  }                                                                                                        \
  inline void f32_row_16(const float* a, const WeightT* w, float* c, int R, int64_t K) {                    \
    /* One 32-column tile at a time: two 16-lane chains per tile, as the */                               \
    /* single-row kernels; the one-row tile is exactly that. */                                          \
    for (int t = 0; t < R; t += 32) avx512::gemm_f32_##WT##_m1(a, w + t, c + t, nullptr, K, K, R, R);     \
  }                                                                                                        \
  inline void f32_rows_16(const float* a, int64_t lda, int64_t m, const WeightT* w, float* c, int64_t ldc,  \
                          int R, int64_t K) {                                                              \
    avx512::gemm_f32_##WT(a, w, c, nullptr, m, R, K, lda, R, ldc, 1);                                       \
  }
#else
#define XQ_16BIT_PRODUCTS(ACT, WT, ActT, WeightT)                                                           \
  inline void act_row_16(const ActT* a, const WeightT* w, float* c, int R, int64_t K) {                     \
    for (int t = 0; t < R; t += 32) avx2::gemv_##ACT##_##WT(a, w + t, c + t, K, R);                         \
  }                                                                                                        \
  inline void act_rows_16(const ActT* a, int64_t lda, int64_t m, const WeightT* w, float* c, int64_t ldc,   \
                          int R, int64_t K) {                                                              \
    avx2::gemm_##ACT##_##WT(a, w, c, m, R, K, lda, R, ldc);                                                 \
  }                                                                                                        \
  inline void f32_row_16(const float* a, const WeightT* w, float* c, int R, int64_t K) {                    \
    for (int t = 0; t < R; t += 32) avx2::gemv_f32_##WT(a, w + t, c + t, K, R);                             \
  }                                                                                                        \
  /* Rows in pairs through the 2-row tiles, an odd last row through the */                                 \
  /* 1-row tile (the driver's walk for M >= 2); one row alone as above. */                                 \
  inline void f32_rows_16(const float* a, int64_t lda, int64_t m, const WeightT* w, float* c, int64_t ldc,  \
                          int R, int64_t K) {                                                              \
    if (m == 1) return f32_row_16(a, w, c, R, K);                                                          \
    avx2::gemm_f32_##WT(a, w, c, nullptr, m, R, K, lda, R, ldc, 1);                                         \
  }
#endif

XQ_16BIT_PRODUCTS(bf16, bf16, BFloat16, BFloat16)
XQ_16BIT_PRODUCTS(f16, f16, Float16, Float16)

#undef XQ_16BIT_PRODUCTS

#if defined(XQ_ISA_AVX512)
// m rows over inputs k0 .. k1 - 1 (a at k0) of an expert's gate and up blocks
// B, the first row block widening both into the pair panel.
inline void decoding_pair_16(const BFloat16* a, const BlockGroup& B, float* panel, int64_t m, int R, int64_t k0,
                             int64_t k1, int64_t lda, int64_t ldc, bool resume, bool last) {
  avx512::gemm_bf16_panel_pair_bf16(a, B, R, panel, m, R, k0, k1, lda, ldc, resume, last);
}
inline void decoding_pair_16(const Float16* a, const BlockGroup& B, float* panel, int64_t m, int R, int64_t k0,
                             int64_t k1, int64_t lda, int64_t ldc, bool resume, bool last) {
  avx512::gemm_f16_panel_pair_f16(a, B, R, panel, m, R, k0, k1, lda, ldc, resume, last);
}
#endif

}  // namespace format_detail

// BF16 weights with BFloat16 rows and FP16 weights with Float16 rows: the
// widened values multiply as they are, no scales. W of a block is K rows of R
// weights (K-major), so ldw = R.
template <class W, class A>
struct Bodies16 {
  using WeightT = typename W::weight_type;
  static_assert(std::is_same<WeightT, A>::value, "16-bit engines pair each weight type with its own row type");
  static constexpr bool kImplemented = true;
  static std::string config_problem(const MOEConfigV2&, int) { return {}; }

  static void act_row(const BlockRef& b, const A* a, float* c, int R, int64_t K, const MOEConfigV2&) {
    format_detail::act_row_16(a, static_cast<const WeightT*>(b.weights), c, R, K);
  }
  static void act_rows(const BlockRef& b, const A* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                       int64_t K, const MOEConfigV2&) {
    format_detail::act_rows_16(a, lda, m, static_cast<const WeightT*>(b.weights), c, ldc, R, K);
  }
#if defined(XQ_ISA_AVX512)
  static bool act_rows_pair(const BlockRef& g, const BlockRef& u, const A* a, int64_t lda, int64_t m, float* c_gate,
                            float* c_up, int64_t ldc, int R, int64_t K, const MOEConfigV2&) {
    return quant_detail::through_decoding_pair(
        g, u, a, m, c_gate, c_up, R, K,
        [&](const BlockGroup& B, const A* ak, float* panel, int64_t k0, int64_t k1, bool resume, bool last) {
          format_detail::decoding_pair_16(ak, B, panel, m, R, k0, k1, lda, ldc, resume, last);
        });
  }
#endif
  static void f32_row(const BlockRef& b, const float* a, float* c, int R, int64_t K, const MOEConfigV2&) {
    format_detail::f32_row_16(a, static_cast<const WeightT*>(b.weights), c, R, K);
  }
  static void f32_rows(const BlockRef& b, const float* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                       int64_t K, const MOEConfigV2&) {
    format_detail::f32_rows_16(a, lda, m, static_cast<const WeightT*>(b.weights), c, ldc, R, K);
  }
};

template <>
struct FormatBodies<BF16WeightTraits, BFloat16> : Bodies16<BF16WeightTraits, BFloat16> {};
template <>
struct FormatBodies<FP16WeightTraits, Float16> : Bodies16<FP16WeightTraits, Float16> {};

}  // namespace xq

// The quantised formats' products, each a specialisation of FormatBodies.
#include "moe/moe_format_bodies_fp8.h"
#include "moe/moe_format_bodies_wna16.h"
#include "moe/moe_format_bodies_nvfp4.h"
#include "moe/moe_format_bodies_mxfp4.h"
