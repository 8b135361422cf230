// 256-bit form of the NVFP4 kernels: rows in pairs (a last odd row alone, one
// chain, as the pair algorithm with its second row off), a call of exactly one
// row in two chains by byte-row parity (k mod 4 in {0, 1} against {2, 3}).
#include "cpu_kernels.h"
#include "gemm_nvfp4.h"

namespace xq {
namespace avx2 {

namespace {
template <class Act>
XQ_INLINE void nvfp4_rows(const Act* A, const uint8_t* W, float* C, const uint8_t* scales, int M, int N,
                          float global_scale, int K, int lda, int ldw, int ldc) {
  using namespace ::xq::kernels_detail;
  const int64_t k_read = whole_groups(K, kNvfp4Group);
  gemm_driver_pairs<Avx2Ops>(A, C, M, N, k_read, lda, ldc,
                             nvfp4_factory<Avx2Ops>(W, scales, ldw, global_scale, k_read, ::xq::e2m1_table));
}
}  // namespace

#define XQ_DEFINE_NVFP4_256(ACT, ActT)                                                                           \
  XQ_KERNEL_FN void gemm_##ACT##_nvfp4(const ActT* A, const uint8_t* W, float* C, const uint8_t* scales, int M, \
                                       int N, float global_scale, int K, int lda, int ldw, int ldc) {            \
    nvfp4_rows(A, W, C, scales, M, N, global_scale, K, lda, ldw, ldc);                                           \
  }
XQ_DEFINE_NVFP4_256(bf16, BFloat16)
XQ_DEFINE_NVFP4_256(f16, Float16)
XQ_DEFINE_NVFP4_256(f32, float)
#undef XQ_DEFINE_NVFP4_256

XQ_KERNEL_FN void gemv_f32_nvfp4(const float* A, const uint8_t* W, float* C, const uint8_t* scales, int N,
                                 float global_scale, int K, int, int ldw, int) {
  nvfp4_rows(A, W, C, scales, 1, N, global_scale, K, 0, ldw, 0);
}

}  // namespace avx2
}  // namespace xq
