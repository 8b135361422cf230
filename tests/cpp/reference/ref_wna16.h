// Scalar reference of the WNA16 kernels: dequantise a packed block into a
// dense fp32 [K][N] matrix, w(k, n) = (q - 8) * bf16(scale), then the plain
// product in the kernels' order (gemm_chain: one std::fmaf chain per output,
// ascending k, from +0). Compiled with -ffp-contract=off.
//
// Packed block: pair row p (inputs 2p and 2p + 1) at W + p * ldw bytes; byte n
// holds input 2p in bits 0-3 and 2p + 1 in bits 4-7 of output n. The scale of
// (k, n) is scales[(k / 32) * ldw + n] (scale rows have the weight rows'
// stride; the engine passes ldw = N = 32).
#pragma once

#include <cstdint>
#include <vector>

#include "reference/reference_kernels.h"

namespace xq {
namespace ref {

std::vector<float> dequant_wna16(const uint8_t* W, const BFloat16* scales, int64_t K, int64_t N, int64_t ldw);

// The whole kernel, arguments as gemm_<act>_wna16, results for N columns.
// M < 1 or N < 1: nothing written; K <= 0: +0 stored, nothing read.
template <class Act>
void gemm_wna16(const Act* A, const uint8_t* W, float* C, const BFloat16* scales, int64_t M, int64_t N, int64_t K,
                int64_t lda, int64_t ldw, int64_t ldc) {
  if (M < 1 || N < 1) return;
  if (K < 1) return gemm_chain(nullptr, nullptr, C, M, N, 0, ldc);
  const std::vector<float> a = widen_rows(A, M, K, lda);
  const std::vector<float> w = dequant_wna16(W, scales, K, N, ldw);
  gemm_chain(a.data(), w.data(), C, M, N, K, ldc);
}

}  // namespace ref
}  // namespace xq
