// Scalar reference of the NVFP4 kernels: dequantise a packed block into a
// dense fp32 [K][N] matrix, w(k, n) = e2m1(code) * e4m3(scale) (one exact
// product), run the plain product in the kernels' order (gemm_chain: one
// std::fmaf chain per output, ascending k, from +0) and multiply each finished
// sum by the global scale. Compiled with -ffp-contract=off.
//
// Packed block: pair row p (inputs 2p and 2p + 1) at W + p * ldw bytes; byte n
// holds input 2p in bits 0-3 and 2p + 1 in bits 4-7 of output n. The scale of
// (k, n) is the E4M3 byte scales[(k / 16) * ldw + n].
#pragma once

#include <cstdint>
#include <vector>

#include "reference/reference_kernels.h"

namespace xq {
namespace ref {

std::vector<float> dequant_nvfp4(const uint8_t* W, const uint8_t* scales, int64_t K, int64_t N, int64_t ldw);

// The whole kernel, arguments in the order of gemm_<act>_nvfp4, results for N
// columns: C = fl(chain * global_scale). M < 1 or N < 1: nothing written;
// K <= 0: +0 stored whatever the global scale, nothing read.
template <class Act>
void gemm_nvfp4(const Act* A, const uint8_t* W, float* C, const uint8_t* scales, int64_t M, int64_t N,
                float global_scale, int64_t K, int64_t lda, int64_t ldw, int64_t ldc) {
  if (M < 1 || N < 1) return;
  if (K < 1) return gemm_chain(nullptr, nullptr, C, M, N, 0, ldc);
  const std::vector<float> a = widen_rows(A, M, K, lda);
  const std::vector<float> w = dequant_nvfp4(W, scales, K, N, ldw);
  gemm_chain(a.data(), w.data(), C, M, N, K, ldc, true, global_scale);
}

}  // namespace ref
}  // namespace xq
