// Declarations of the FP8 (E4M3 weights, fp32 scales) kernels in both forms.
// Include cpu_kernels.h rather than this file.
//
//   gemm_<act>_fp8_block(A, W, C, scales, M, N, K, lda, ldw, ldc, num_k_groups)
//     scale of input k: scales[num_k_groups == 1 ? 0 : k / 128], all columns.
//   gemm_<act>_fp8_channel(A, W, C, scales, M, N, K, lda, ldw, ldc, num_k_groups)
//     scale of (k, n): scales[g * ldw + n], g = (num_k_groups == 1 ? 0 : k / 128).
//   C[m * ldc + n] = ascending-k FMA chain of a(m, k) * fp32(e4m3(W[k * ldw + n]) * s),
//   the scale applied to each weight before its multiply-add. act is bf16, f16
//   or f32. M < 1 or N < 1: nothing written; K <= 0: zeros, nothing read.
//   The 256-bit drivers run M == 1 as even-k + odd-k chains.
//   Row tiles _m<R> (512-bit R = 1..8, 256-bit R = 1, 2) take
//   (A, W, C, scales, K, lda, ldw, ldc, num_k_groups) with W, C (and for the
//   channel form the scales) at the tile's first column.
//
// Units: A in activation elements, W and ldw in bytes, scales and C in floats.
// N must be a multiple of 32. Plain declarations: safe for nvcc host code.
#pragma once

#include <cstdint>

#include "formats/numeric_types.h"

#define XQ_DECLARE_FP8_TILE(ACT, FORM, ActT, R)                                                               \
  void gemm_##ACT##_fp8_##FORM##_m##R(const ActT* A, /* [R][lda] */ const uint8_t* W, /* [K][ldw] bytes */ \
                                      float* C, /* [R][ldc] */ const float* scales, int64_t K, int64_t lda, \
                                      int64_t ldw, int64_t ldc, int64_t num_k_groups);

#define XQ_DECLARE_FP8_DRIVER(ACT, FORM, ActT)                                                           \
  void gemm_##ACT##_fp8_##FORM(const ActT* A, /* [M][lda] */ const uint8_t* W, /* [K][ldw] bytes */   \
                               float* C, /* [M][ldc] */ const float* scales, int64_t M, int64_t N,      \
                               int64_t K, int64_t lda, int64_t ldw, int64_t ldc, int64_t num_k_groups);

#define XQ_DECLARE_FP8_FAMILY_512(ACT, FORM, ActT)                                                         \
  XQ_DECLARE_FP8_TILE(ACT, FORM, ActT, 1) XQ_DECLARE_FP8_TILE(ACT, FORM, ActT, 2)                         \
  XQ_DECLARE_FP8_TILE(ACT, FORM, ActT, 3) XQ_DECLARE_FP8_TILE(ACT, FORM, ActT, 4)                         \
  XQ_DECLARE_FP8_TILE(ACT, FORM, ActT, 5) XQ_DECLARE_FP8_TILE(ACT, FORM, ActT, 6)                         \
  XQ_DECLARE_FP8_TILE(ACT, FORM, ActT, 7) XQ_DECLARE_FP8_TILE(ACT, FORM, ActT, 8)                         \
  XQ_DECLARE_FP8_DRIVER(ACT, FORM, ActT)

#define XQ_DECLARE_FP8_FAMILY_256(ACT, FORM, ActT)                                 \
  XQ_DECLARE_FP8_TILE(ACT, FORM, ActT, 1) XQ_DECLARE_FP8_TILE(ACT, FORM, ActT, 2) \
  XQ_DECLARE_FP8_DRIVER(ACT, FORM, ActT)

namespace xq {

namespace avx512 {
XQ_DECLARE_FP8_FAMILY_512(bf16, block, BFloat16)
XQ_DECLARE_FP8_FAMILY_512(f16, block, Float16)
XQ_DECLARE_FP8_FAMILY_512(f32, block, float)
XQ_DECLARE_FP8_FAMILY_512(bf16, channel, BFloat16)
XQ_DECLARE_FP8_FAMILY_512(f16, channel, Float16)
XQ_DECLARE_FP8_FAMILY_512(f32, channel, float)
}  // namespace avx512

namespace avx2 {
XQ_DECLARE_FP8_FAMILY_256(bf16, block, BFloat16)
XQ_DECLARE_FP8_FAMILY_256(f16, block, Float16)
XQ_DECLARE_FP8_FAMILY_256(f32, block, float)
XQ_DECLARE_FP8_FAMILY_256(bf16, channel, BFloat16)
XQ_DECLARE_FP8_FAMILY_256(f16, channel, Float16)
XQ_DECLARE_FP8_FAMILY_256(f32, channel, float)
}  // namespace avx2

}  // namespace xq
