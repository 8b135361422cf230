// 256-bit form of the MXFP4 kernels, one per activation type and scale layout
// (the callers choose the layout): rows in pairs (a last odd row alone, one
// chain), a call of exactly one row in two chains by pair parity.
#include "cpu_kernels.h"
#include "gemm_mxfp4.h"

namespace xq {
namespace avx2 {

namespace {
template <class Act>
XQ_INLINE void mxfp4_block_rows(const Act* A, const uint8_t* W, float* C, const uint8_t* scales, int M, int N, int K,
                                int lda, int ldw, int ldc) {
  using namespace ::xq::kernels_detail;
  const int64_t k_read = whole_groups(K, kMxfp4Group);
  gemm_driver_pairs<Avx2Ops>(
      A, C, M, N, k_read, lda, ldc,
      Mxfp4TileRowsFactory<Avx2Ops>{W, scales, ldw, k_read / kMxfp4Group, Avx2Ops::load_table16(e2m1_table.v)});
}
template <class Act>
XQ_INLINE void mxfp4_channel_rows(const Act* A, const uint8_t* W, float* C, const uint8_t* scales, int M, int N,
                                  int K, int lda, int ldw, int ldc) {
  using namespace ::xq::kernels_detail;
  gemm_driver_pairs<Avx2Ops>(A, C, M, N, whole_groups(K, kMxfp4Group), lda, ldc,
                             Mxfp4ChannelFactory<Avx2Ops>{W, scales, ldw, Avx2Ops::load_table16(e2m1_table.v)});
}
}  // namespace

#define XQ_DEFINE_MXFP4_256(ACT, ActT, LAYOUT)                                                                   \
  XQ_KERNEL_FN void gemm_##ACT##_mxfp4_##LAYOUT(const ActT* A, const uint8_t* W, float* C, const uint8_t* scales, \
                                                int M, int N, int K, int lda, int ldw, int ldc) {                 \
    mxfp4_##LAYOUT##_rows(A, W, C, scales, M, N, K, lda, ldw, ldc);                                               \
  }
XQ_DEFINE_MXFP4_256(bf16, BFloat16, block)
XQ_DEFINE_MXFP4_256(f16, Float16, block)
XQ_DEFINE_MXFP4_256(f32, float, block)
XQ_DEFINE_MXFP4_256(bf16, BFloat16, channel)
XQ_DEFINE_MXFP4_256(f16, Float16, channel)
XQ_DEFINE_MXFP4_256(f32, float, channel)
#undef XQ_DEFINE_MXFP4_256

}  // namespace avx2
}  // namespace xq
