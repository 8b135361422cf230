// Scalar reference of the MXFP4 kernels: dequantise a packed block into a
// dense fp32 [K][N] matrix, w(k, n) = e2m1(code) * e8m0(scale) (one product),
// then the plain product in the kernels' order (gemm_chain: one std::fmaf
// chain per output, ascending k, from +0). Compiled with -ffp-contract=off.
//
// Packed block: pair row p (inputs 2p and 2p + 1) at W + p * ldw bytes; byte n
// holds input 2p in bits 0-3 and 2p + 1 in bits 4-7 of output n. Scales:
// channel layout, the E8M0 byte of (k, n) at scales[(k / 32) * ldw + n]; block
// layout, the byte of k at scales[k / 32] for every column.
#pragma once

#include <cstdint>
#include <vector>

#include "reference/reference_kernels.h"

namespace xq {
namespace ref {

std::vector<float> dequant_mxfp4_channel(const uint8_t* W, const uint8_t* scales, int64_t K, int64_t N, int64_t ldw);
std::vector<float> dequant_mxfp4_block(const uint8_t* W, const uint8_t* scales, int64_t K, int64_t N, int64_t ldw);

// The 256-bit kernels' block layout: the byte of (k, n) at
// scales[(n / 32) * (K / 32) + k / 32], one row of K / 32 bytes per 32-column
// tile, decoded by e8m0_value. Their channel layout is dequant_mxfp4_channel.
std::vector<float> dequant_mxfp4_block_per_tile(const uint8_t* W, const uint8_t* scales, int64_t K, int64_t N,
                                               int64_t ldw);

// The layout an engine's scales are stored in: channel when a block of stride
// rows spans at least two output groups of groupN features.
bool mxfp4_channel_layout(int stride, int groupN);

// The whole kernel, arguments as gemm_<act>_mxfp4, results for N columns.
// M < 1 or N < 1: nothing written; K <= 0: +0 stored, nothing read.
template <class Act>
void gemm_mxfp4(const Act* A, const uint8_t* W, float* C, const uint8_t* scales, int stride, int groupN, int64_t M,
                int64_t N, int64_t K, int64_t lda, int64_t ldw, int64_t ldc) {
  if (M < 1 || N < 1) return;
  if (K < 1) return gemm_chain(nullptr, nullptr, C, M, N, 0, ldc);
  const std::vector<float> a = widen_rows(A, M, K, lda);
  const std::vector<float> w = mxfp4_channel_layout(stride, groupN) ? dequant_mxfp4_channel(W, scales, K, N, ldw)
                                                                    : dequant_mxfp4_block(W, scales, K, N, ldw);
  gemm_chain(a.data(), w.data(), C, M, N, K, ldc);
}

}  // namespace ref
}  // namespace xq
