// Declarations of the group kernels of the 512-bit form (gemm_pair.h):
// several quantised blocks of 32 columns of one format in one loop, the
// blocks of one single-token decode task. Include cpu_kernels.h rather than
// this file.
//
//   gemv_group_<act>_<format>(A, B, K, ...):  act bf16 or f16
//     for b < B.n: B.c[b][0 .. 32) = the format's one-row product of the row A
//     with block (B.w[b], B.s[b]);
//   gemv_group_f32_<format>(A, B, K, ...):
//     the same with the fp32 row A[b] for block b;
//   gemv_pair_<act>_<format>(A, W0, S0, W1, S1, C0, C1, K, ...):
//     the group of the two blocks (W0, S0) and (W1, S1) through A.
// Each output is bit for bit that of one driver call per block with M = 1,
// N = ldw = 32. NVFP4 takes each block's global scale (B.g, or g0 and g1);
// MXFP4 the layout's stride and groupN as its driver does; FP8 the number of
// K groups of its scales. B.n is 1 .. kMaxBlocks.
//
// Units: A in activation elements, W and byte scales in bytes, C in floats.
//
// Plain declarations: safe for nvcc-compiled host code.
#pragma once

#include <cstdint>

#include "formats/numeric_types.h"

namespace xq {

// The blocks of one group call. s[b] points at block b's scales in the
// format's scale type (FP8 float, WNA16 BFloat16, NVFP4 and MXFP4 bytes).
struct BlockGroup {
  // Four blocks give eight accumulation chains, enough to cover the FMA
  // latency; more gain nothing for FP8 and MXFP4 block scales and lose for
  // the formats whose decoders hold per-column scales in registers (one
  // thread, cold 32-column blocks, K 2048, GB/s for 1 / 2 / 4 / 6 / 8 blocks
  // per call: WNA16 8.8 / 10.6 / 11.3 / 8.5 / 7.8, NVFP4 8.0 / 9.8 / 10.4 /
  // 7.7 / 7.2, FP8 block scales 8.2 / 10.8 / 12.2 / 12.3 / 11.8; fp32 rows
  // of K 768 alike; 8-core AVX-512 Xeon test VM, load average 3.5).
  static constexpr int kMaxBlocks = 4;
  int n = 0;
  const uint8_t* w[kMaxBlocks] = {};
  const void* s[kMaxBlocks] = {};
  float g[kMaxBlocks] = {};  // NVFP4 global scale of block b; unread by the other formats
  float* c[kMaxBlocks] = {};
};

}  // namespace xq

#define XQ_DECLARE_GROUP_KERNELS(ACT, RowArg)                                                                      \
  void gemv_group_##ACT##_fp8_block(RowArg A, const BlockGroup& B, int64_t K, int64_t num_k_groups);               \
  void gemv_group_##ACT##_fp8_channel(RowArg A, const BlockGroup& B, int64_t K, int64_t num_k_groups);             \
  void gemv_group_##ACT##_wna16(RowArg A, const BlockGroup& B, int64_t K);                                         \
  void gemv_group_##ACT##_nvfp4(RowArg A, const BlockGroup& B, int64_t K);                                         \
  void gemv_group_##ACT##_mxfp4(RowArg A, const BlockGroup& B, int64_t K, int stride, int groupN);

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
XQ_DECLARE_GROUP_KERNELS(bf16, const BFloat16*)
XQ_DECLARE_GROUP_KERNELS(f16, const Float16*)
XQ_DECLARE_GROUP_KERNELS(f32, const float* const*)
XQ_DECLARE_PAIR_KERNELS(bf16, BFloat16)
XQ_DECLARE_PAIR_KERNELS(f16, Float16)
}  // namespace avx512
}  // namespace xq

#undef XQ_DECLARE_GROUP_KERNELS
#undef XQ_DECLARE_PAIR_KERNELS
