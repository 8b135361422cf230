// 512-bit single-row kernels of the 16-bit formats: one chain per output, the
// column tiles interleaved four at a time so that eight independent chains
// cover the FMA latency (interleaving changes no result).
#include "cpu_kernels.h"
#include "gemm_16bit.h"

namespace xq {
namespace avx512 {

namespace {
template <class WeightT>
XQ_KERNEL_FN void gemv_16bit(const WeightT* A, const WeightT* W, float* C, int64_t N, int64_t K, int64_t ldw) {
  using namespace ::xq::kernels_detail;
  gemm_row_block<Avx512Ops, 1>(A, C, N, K, 0, 0, Widen16Factory<Avx512Ops, WeightT>{W, ldw});
}
}  // namespace

void gemv_bf16_bf16(const BFloat16* A, const BFloat16* W, float* C, int64_t N, int64_t K, int64_t, int64_t ldw,
                    int64_t) {
  if (N < 1) return;
  gemv_16bit(A, W, C, N, K, ldw);
}

void gemv_f16_f16(const Float16* A, const Float16* W, float* C, int64_t N, int64_t K, int64_t, int64_t ldw,
                  int64_t) {
  if (N < 1) return;
  gemv_16bit(A, W, C, N, K, ldw);
}

}  // namespace avx512
}  // namespace xq
