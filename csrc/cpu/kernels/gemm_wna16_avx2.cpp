// 256-bit form of the WNA16 kernels: rows in pairs (a last odd row alone, one
// chain), a call of exactly one row in two chains by pair parity.
#include "cpu_kernels.h"
#include "gemm_wna16.h"

namespace xq {
namespace avx2 {

namespace {
template <class Act>
XQ_INLINE void wna16_rows(const Act* A, const uint8_t* W, float* C, const BFloat16* scales, int M, int N, int K,
                          int lda, int ldw, int ldc) {
  using namespace ::xq::kernels_detail;
  gemm_driver_pairs<Avx2Ops>(A, C, M, N, whole_groups(K, kWna16Group), lda, ldc,
                             wna16_factory<Avx2Ops>(W, scales, ldw));
}
}  // namespace

#define XQ_DEFINE_WNA16_256(ACT, ActT)                                                                           \
  XQ_KERNEL_FN void gemm_##ACT##_wna16(const ActT* A, const uint8_t* W, float* C, const BFloat16* scales, int M, \
                                       int N, int K, int lda, int ldw, int ldc) {                                \
    wna16_rows(A, W, C, scales, M, N, K, lda, ldw, ldc);                                                         \
  }
XQ_DEFINE_WNA16_256(bf16, BFloat16)
XQ_DEFINE_WNA16_256(f16, Float16)
XQ_DEFINE_WNA16_256(f32, float)
#undef XQ_DEFINE_WNA16_256

XQ_KERNEL_FN void gemv_f32_wna16(const float* A, const uint8_t* W, float* C, const BFloat16* scales, int N, int K,
                                 int, int ldw, int) {
  wna16_rows(A, W, C, scales, 1, N, K, 0, ldw, 0);
}

}  // namespace avx2
}  // namespace xq
