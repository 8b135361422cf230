// The quantised formats' decoder factories as the panel paths build them from
// one block of a BlockGroup (its codes w and its scales s), shared by the
// 512-bit and 256-bit panel kernels: make(w, s) gives the format's factory
// over the block, the same decoders the format's drivers run.
//
// Kernel code only (intrinsics through simd_ops.h).
#pragma once

#include <cstdint>

#include "gemm_16bit.h"
#include "gemm_fp8.h"
#include "gemm_mxfp4.h"
#include "gemm_nvfp4.h"
#include "gemm_wna16.h"

namespace xq {
namespace kernels_detail {

template <class Ops>
struct Fp8BlockMaker {
  int64_t ldw, groups;
  XQ_INLINE Fp8BlockFactory<Ops> operator()(const uint8_t* w, const void* s) const {
    return {w, static_cast<const float*>(s), ldw, groups};
  }
};
template <class Ops>
struct Fp8ChannelMaker {
  int64_t ldw, groups;
  XQ_INLINE Fp8ChannelFactory<Ops> operator()(const uint8_t* w, const void* s) const {
    return {w, static_cast<const float*>(s), ldw, groups};
  }
};
template <class Ops>
struct Wna16Maker {
  int64_t ldw;
  XQ_INLINE Wna16Factory<Ops> operator()(const uint8_t* w, const void* s) const {
    return wna16_factory<Ops>(w, static_cast<const BFloat16*>(s), ldw);
  }
};
// The global scale belongs to the finished sums, not to the panel.
template <class Ops>
struct Nvfp4Maker {
  int64_t ldw;
  XQ_INLINE Nvfp4Factory<Ops> operator()(const uint8_t* w, const void* s) const {
    return nvfp4_factory<Ops>(w, static_cast<const uint8_t*>(s), ldw, 1.0f, 1, ::xq::e2m1_table);
  }
};
template <class Ops>
struct Mxfp4ChannelMaker {
  int64_t ldw;
  XQ_INLINE Mxfp4ChannelFactory<Ops> operator()(const uint8_t* w, const void* s) const {
    return {w, static_cast<const uint8_t*>(s), ldw, Ops::load_table16(e2m1_table.v)};
  }
};
template <class Ops>
struct Mxfp4BlockMaker {
  int64_t ldw;
  XQ_INLINE Mxfp4BlockFactory<Ops> operator()(const uint8_t* w, const void* s) const {
    return {w, static_cast<const uint8_t*>(s), ldw, Ops::load_table16(e2m1_table.v)};
  }
};

// 16-bit weights, widened in column order; w points at BFloat16 or Float16
// elements and ldw counts elements.
template <class Ops, class WeightT>
struct Widen16Maker {
  int64_t ldw;
  XQ_INLINE Widen16Factory<Ops, WeightT, true> operator()(const uint8_t* w, const void*) const {
    return {reinterpret_cast<const WeightT*>(w), ldw};
  }
};

}  // namespace kernels_detail
}  // namespace xq

// rest_one(A, panel, C, M, N, K, lda, ldc, global_scale): rows over a panel
// already decoded, by the including file's gemm_<act>_panel of each row type,
// called rather than inlined (inlined into the decoding entry points the
// 512-bit row kernels lost some 15%).
#define XQ_DEFINE_PANEL_REST_ONE()                                                                                    \
  inline void rest_one(const BFloat16* A, const float* panel, float* C, int64_t M, int64_t N, int64_t K, int64_t lda, \
                       int64_t ldc, float global_scale) {                                                             \
    gemm_bf16_panel(A, panel, C, M, N, K, lda, ldc, global_scale);                                                    \
  }                                                                                                                   \
  inline void rest_one(const Float16* A, const float* panel, float* C, int64_t M, int64_t N, int64_t K, int64_t lda,  \
                       int64_t ldc, float global_scale) {                                                             \
    gemm_f16_panel(A, panel, C, M, N, K, lda, ldc, global_scale);                                                     \
  }                                                                                                                   \
  inline void rest_one(const float* A, const float* panel, float* C, int64_t M, int64_t N, int64_t K, int64_t lda,    \
                       int64_t ldc, float global_scale) {                                                             \
    gemm_f32_panel(A, panel, C, M, N, K, lda, ldc, global_scale);                                                     \
  }

// The exported one-block panel kernels gemm_<ACT>_panel_<format> of one
// instruction set, each a call of the including file's
// one_block(A, B, make, global, panel, M, N, K, lda, ldc) (make the block's
// factory maker, global whether B.g[0] applies), with Ops in scope.
#define XQ_DEFINE_DECODING_PANEL(ACT, ActT)                                                                            \
  XQ_KERNEL_FN void gemm_##ACT##_panel_fp8(const ActT* A, const BlockGroup& B, bool channel, int64_t ldw,              \
                                           int64_t num_k_groups, float* panel, int64_t M, int64_t N, int64_t K,        \
                                           int64_t lda, int64_t ldc) {                                                 \
    if (channel)                                                                                                       \
      one_block(A, B, Fp8ChannelMaker<Ops>{ldw, num_k_groups}, false, panel, M, N, K, lda, ldc);                       \
    else                                                                                                               \
      one_block(A, B, Fp8BlockMaker<Ops>{ldw, num_k_groups}, false, panel, M, N, K, lda, ldc);                         \
  }                                                                                                                    \
  XQ_KERNEL_FN void gemm_##ACT##_panel_wna16(const ActT* A, const BlockGroup& B, int64_t ldw, float* panel, int64_t M, \
                                             int64_t N, int64_t K, int64_t lda, int64_t ldc) {                         \
    one_block(A, B, Wna16Maker<Ops>{ldw}, false, panel, M, N, K, lda, ldc);                                            \
  }                                                                                                                    \
  XQ_KERNEL_FN void gemm_##ACT##_panel_nvfp4(const ActT* A, const BlockGroup& B, int64_t ldw, float* panel, int64_t M, \
                                             int64_t N, int64_t K, int64_t lda, int64_t ldc) {                         \
    one_block(A, B, Nvfp4Maker<Ops>{ldw}, true, panel, M, N, K, lda, ldc);                                             \
  }                                                                                                                    \
  XQ_KERNEL_FN void gemm_##ACT##_panel_mxfp4(const ActT* A, const BlockGroup& B, int stride, int groupN, int64_t ldw,  \
                                             float* panel, int64_t M, int64_t N, int64_t K, int64_t lda,               \
                                             int64_t ldc) {                                                            \
    if (uses_channel_scales(stride, groupN))                                                                           \
      one_block(A, B, Mxfp4ChannelMaker<Ops>{ldw}, false, panel, M, N, K, lda, ldc);                                   \
    else                                                                                                               \
      one_block(A, B, Mxfp4BlockMaker<Ops>{ldw}, false, panel, M, N, K, lda, ldc);                                     \
  }
