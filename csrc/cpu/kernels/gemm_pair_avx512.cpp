// 512-bit form of the group kernels: several 32-column blocks of one
// quantised format in one loop, through one shared activation row or one fp32
// row per block.
#include "cpu_kernels.h"
#include "gemm_fp8.h"
#include "gemm_mxfp4.h"
#include "gemm_nvfp4.h"
#include "gemm_pair.h"
#include "gemm_wna16.h"

namespace xq {
namespace avx512 {

namespace {
using ::xq::kernels_detail::kTileCols;
using Ops = ::xq::Avx512Ops;
// Upper bound on a group's block count: a kernel whose B.n lies outside 1 .. kMax writes nothing,
// because with_group_decoders dispatches through switch_rows only over that range.
constexpr int kMax = BlockGroup::kMaxBlocks;

// The rows of a call: one row for every block, or an fp32 row per block.
template <class Act, class MakeDec>
XQ_INLINE void run_group(const Act* A, const BlockGroup& B, int64_t K, const MakeDec& make) {
  ::xq::kernels_detail::gemv_group<Ops, kMax>(
      B.n, [&](auto) { return ::xq::kernels_detail::SharedRow<Ops, Act>{A, {}}; }, make, B.c, K);
}
// Per-block fp32 rows: A holds one row pointer per block, and IC<n> sizes OwnRows so block b reads
// A[b]. For a const float* const* argument, partial ordering picks this overload over the
// shared-row template above, which could also deduce Act as const float*.
template <class MakeDec>
XQ_INLINE void run_group(const float* const* A, const BlockGroup& B, int64_t K, const MakeDec& make) {
  ::xq::kernels_detail::gemv_group<Ops, kMax>(
      B.n, [&](auto n) { return ::xq::kernels_detail::OwnRows<Ops, decltype(n)::value>{A, {}}; }, make, B.c, K);
}

// The 4-bit formats with a scale per column take the table tile through a
// shared 16-bit row; fp32 rows (the down blocks, whose activations have 24
// significant bits, so that table * activation is not exact) the plain one.
template <class Act, class MakeDec>
XQ_INLINE void run_group_tables(const Act* A, const BlockGroup& B, int64_t K, const MakeDec& make) {
  ::xq::kernels_detail::gemv_group_tables<Ops, kMax>(B.n, A, make, B.c, K);
}
template <class MakeDec>
XQ_INLINE void run_group_tables(const float* const* A, const BlockGroup& B, int64_t K, const MakeDec& make) {
  // Only the plain tile handles separate fp32 rows, so a table-format group with fp32 rows gives
  // exactly what run_group gives for any other format.
  run_group(A, B, K, make);
}

template <class T>
XQ_INLINE const T* scales_of(const BlockGroup& B, int b) {
  // B.s carries untyped pointers, and each format picks the element type: float for FP8, BFloat16
  // for WNA16, uint8_t for NVFP4 and MXFP4. A group built for one format and passed to another has
  // its scale bytes read as the wrong type.
  return static_cast<const T*>(B.s[b]);
}

// Each block's decoder is the one its driver builds for a 32-column block.
template <template <class> class Factory, class Row>
XQ_INLINE void fp8_group(Row A, const BlockGroup& B, int64_t K, int64_t num_k_groups) {
  // make is called once per block b < n, with nv the IC<V> column-vector count that
  // with_group_decoders supplies.
  run_group(A, B, K, [&](int b, auto nv) {
    // The factory sees a block exactly kTileCols wide, so (nv, 0) builds the decoder of its only
    // column tile, starting at column 0. This is the same decoder the single-block driver builds
    // for a 32-column block.
    return Factory<Ops>{B.w[b], scales_of<float>(B, b), kTileCols, num_k_groups}(nv, 0);
  });
}

template <class Row>
XQ_INLINE void wna16_group(Row A, const BlockGroup& B, int64_t K) {
  using namespace ::xq::kernels_detail;
  // WNA16 has a scale per column, so a shared 16-bit row runs the table tile and falls back to the
  // plain tile only when a bound check fails.
  run_group_tables(A, B, K, [&](int b, auto nv) {
    return wna16_factory<Ops>(B.w[b], scales_of<BFloat16>(B, b), kTileCols)(nv, 0);
  });
}

template <class Row>
XQ_INLINE void nvfp4_group(Row A, const BlockGroup& B, int64_t K) {
  using namespace ::xq::kernels_detail;
  run_group_tables(A, B, K, [&](int b, auto nv) {
    // B.g[b] is block b's global scale, which its decoder's finish applies to the finished sums. K
    // is passed through to the decoder as well. Groups built by pair_of without explicit scales
    // carry 1.0.
    return nvfp4_factory<Ops>(B.w[b], scales_of<uint8_t>(B, b), kTileCols, B.g[b], K, ::xq::e2m1_table)(nv, 0);
  });
}

template <class Row>
XQ_INLINE void mxfp4_group(Row A, const BlockGroup& B, int64_t K, int stride, int groupN) {
  using namespace ::xq::kernels_detail;
  // The e2m1 table is loaded once and captured by reference in every block's factory, so all
  // blocks of the group share one register copy.
  const Ops::table16 values = Ops::load_table16(e2m1_table.v);
  // stride and groupN decide the scale layout for the whole group, so every block in one call must
  // share it.
  if (uses_channel_scales(stride, groupN)) {
    // With channel scales each column has a scale per group, which is the layout the table tile's
    // s[kVecs] lane check and scale FMA need.
    run_group_tables(A, B, K, [&](int b, auto nv) {
      return Mxfp4ChannelFactory<Ops>{B.w[b], scales_of<uint8_t>(B, b), kTileCols, values}(nv, 0);
    });
  } else {
    // The block-scale form always takes the plain tile, with no bound check and no fallback.
    run_group(A, B, K, [&](int b, auto nv) {
      return Mxfp4BlockFactory<Ops>{B.w[b], scales_of<uint8_t>(B, b), kTileCols, values}(nv, 0);
    });
  }
}

// Wraps two blocks into a BlockGroup with n = 2. The defaults of 1.0 for g0 and g1 give the
// formats that have no global scale a neutral factor.
BlockGroup pair_of(const uint8_t* W0, const void* S0, const uint8_t* W1, const void* S1, float* C0, float* C1,
                   float g0 = 1.0f, float g1 = 1.0f) {
  // Only slots 0 and 1 are filled. The group code reads w, s, g and c only for b < n, so the
  // remaining slots are never read.
  BlockGroup B;
  B.n = 2;
  B.w[0] = W0, B.w[1] = W1;
  B.s[0] = S0, B.s[1] = S1;
  B.g[0] = g0, B.g[1] = g1;
  B.c[0] = C0, B.c[1] = C1;
  return B;
}
}  // namespace

// Defines the five group kernels for one activation type. RowArg picks the row path: a single
// BFloat16 or Float16 pointer selects the shared-row overloads, while a const float* const*
// selects one fp32 row per block.
#define XQ_DEFINE_GROUP_KERNELS(ACT, RowArg)                                                                     \
  XQ_KERNEL_FN void gemv_group_##ACT##_fp8_block(RowArg A, const BlockGroup& B, int64_t K, int64_t num_k_groups) { \
    fp8_group<::xq::kernels_detail::Fp8BlockFactory>(A, B, K, num_k_groups);                                    \
  }                                                                                                             \
  XQ_KERNEL_FN void gemv_group_##ACT##_fp8_channel(RowArg A, const BlockGroup& B, int64_t K,                    \
                                                   int64_t num_k_groups) {                                      \
    fp8_group<::xq::kernels_detail::Fp8ChannelFactory>(A, B, K, num_k_groups);                                  \
  }                                                                                                             \
  XQ_KERNEL_FN void gemv_group_##ACT##_wna16(RowArg A, const BlockGroup& B, int64_t K) { wna16_group(A, B, K); } \
  XQ_KERNEL_FN void gemv_group_##ACT##_nvfp4(RowArg A, const BlockGroup& B, int64_t K) { nvfp4_group(A, B, K); } \
  XQ_KERNEL_FN void gemv_group_##ACT##_mxfp4(RowArg A, const BlockGroup& B, int64_t K, int stride, int groupN) { \
    mxfp4_group(A, B, K, stride, groupN);                                                                       \
  }

// The pair kernels below take a single activation row, so they exist only for bf16 and f16. f32
// appears only in group form, with a row per block.
XQ_DEFINE_GROUP_KERNELS(bf16, const BFloat16*)
XQ_DEFINE_GROUP_KERNELS(f16, const Float16*)
XQ_DEFINE_GROUP_KERNELS(f32, const float* const*)

#undef XQ_DEFINE_GROUP_KERNELS

#define XQ_DEFINE_PAIR_KERNELS(ACT, ActT)                                                                           \
  XQ_KERNEL_FN void gemv_pair_##ACT##_fp8_block(const ActT* A, const uint8_t* W0, const float* S0,                 \
                                                const uint8_t* W1, const float* S1, float* C0, float* C1,          \
                                                int64_t K, int64_t num_k_groups) {                                 \
    gemv_group_##ACT##_fp8_block(A, pair_of(W0, S0, W1, S1, C0, C1), K, num_k_groups);                             \
  }                                                                                                                \
  XQ_KERNEL_FN void gemv_pair_##ACT##_fp8_channel(const ActT* A, const uint8_t* W0, const float* S0,               \
                                                  const uint8_t* W1, const float* S1, float* C0, float* C1,        \
                                                  int64_t K, int64_t num_k_groups) {                               \
    gemv_group_##ACT##_fp8_channel(A, pair_of(W0, S0, W1, S1, C0, C1), K, num_k_groups);                           \
  }                                                                                                                \
  XQ_KERNEL_FN void gemv_pair_##ACT##_wna16(const ActT* A, const uint8_t* W0, const BFloat16* S0,                  \
                                            const uint8_t* W1, const BFloat16* S1, float* C0, float* C1,           \
                                            int64_t K) {                                                           \
    gemv_group_##ACT##_wna16(A, pair_of(W0, S0, W1, S1, C0, C1), K);                                               \
  }                                                                                                                \
  XQ_KERNEL_FN void gemv_pair_##ACT##_nvfp4(const ActT* A, const uint8_t* W0, const uint8_t* S0,                   \
                                            const uint8_t* W1, const uint8_t* S1, float* C0, float* C1, int64_t K, \
                                            float g0, float g1) {                                                  \
    gemv_group_##ACT##_nvfp4(A, pair_of(W0, S0, W1, S1, C0, C1, g0, g1), K);                                       \
  }                                                                                                                \
  XQ_KERNEL_FN void gemv_pair_##ACT##_mxfp4(const ActT* A, const uint8_t* W0, const uint8_t* S0,                   \
                                            const uint8_t* W1, const uint8_t* S1, float* C0, float* C1, int64_t K, \
                                            int stride, int groupN) {                                              \
    gemv_group_##ACT##_mxfp4(A, pair_of(W0, S0, W1, S1, C0, C1), K, stride, groupN);                               \
  }

XQ_DEFINE_PAIR_KERNELS(bf16, BFloat16)
XQ_DEFINE_PAIR_KERNELS(f16, Float16)

#undef XQ_DEFINE_PAIR_KERNELS

}  // namespace avx512
}  // namespace xq
