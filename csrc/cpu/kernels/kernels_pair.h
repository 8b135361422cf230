// Declarations of the pair kernels of the 512-bit form (gemm_pair.h): one
// activation row through two quantised blocks of 32 columns (the gate and up
// blocks of the single-token decode) in one loop. Include cpu_kernels.h
// rather than this file.
//
//   gemv_pair_<act>_<format>(A, W0, S0, W1, S1, C0, C1, K, ...):
//     C0[0 .. 32) = the format's one-row product of A with block (W0, S0),
//     C1[0 .. 32) the same with (W1, S1), bit for bit one driver call per
//     block with M = 1, N = ldw = 32. NVFP4 takes each block's global scale
//     (g0, g1); MXFP4 the layout's stride and groupN as its driver does.
//
// Units: A in activation elements, W and byte scales in bytes, C in floats.
//
// Plain declarations: safe for nvcc-compiled host code.
#pragma once

#include <cstdint>

#include "numeric_types.h"

#define XQ_DECLARE_PAIR_KERNELS(ACT, ActT)                                                                        \
  void gemv_pair_##ACT##_fp8_block(const ActT* A, const uint8_t* W0, const float* S0, const uint8_t* W1,           \
                                   const float* S1, float* C0, float* C1, int64_t K, int64_t num_k_groups);       \
  void gemv_pair_##ACT##_fp8_channel(const ActT* A, const uint8_t* W0, const float* S0, const uint8_t* W1,         \
                                     const float* S1, float* C0, float* C1, int64_t K, int64_t num_k_groups);     \
  void gemv_pair_##ACT##_wna16(const ActT* A, const uint8_t* W0, const BFloat16* S0, const uint8_t* W1,            \
                               const BFloat16* S1, float* C0, float* C1, int64_t K);                              \
  void gemv_pair_##ACT##_nvfp4(const ActT* A, const uint8_t* W0, const uint8_t* S0, const uint8_t* W1,             \
                               const uint8_t* S1, float* C0, float* C1, int64_t K, float g0, float g1);           \
  void gemv_pair_##ACT##_mxfp4(const ActT* A, const uint8_t* W0, const uint8_t* S0, const uint8_t* W1,             \
                               const uint8_t* S1, float* C0, float* C1, int64_t K, int stride, int groupN);

namespace xq {
namespace avx512 {
XQ_DECLARE_PAIR_KERNELS(bf16, BFloat16)
XQ_DECLARE_PAIR_KERNELS(f16, Float16)
}  // namespace avx512
}  // namespace xq

#undef XQ_DECLARE_PAIR_KERNELS
