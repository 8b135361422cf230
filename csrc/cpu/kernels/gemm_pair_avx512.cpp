// 512-bit form of the pair kernels: two 32-column blocks of one quantised
// format through one activation row in one loop.
#include "cpu_kernels.h"
#include "gemm_fp8.h"
#include "gemm_mxfp4.h"
#include "gemm_nvfp4.h"
#include "gemm_pair.h"
#include "gemm_wna16.h"

namespace xq {
namespace avx512 {

namespace {
// The two FP8 scale layouts differ only in their decoder factory.
template <template <class> class Factory, class Act>
XQ_INLINE void fp8_pair(const Act* A, const uint8_t* W0, const float* S0, const uint8_t* W1, const float* S1, float* C0,
                        float* C1, int64_t K, int64_t num_k_groups) {
  using namespace ::xq::kernels_detail;
  using Ops = ::xq::Avx512Ops;
  gemv_pair<Ops>(A, Factory<Ops>{W0, S0, kTileCols, num_k_groups}, Factory<Ops>{W1, S1, kTileCols, num_k_groups}, C0,
                 C1, K, 1.0f, 1.0f);
}
}  // namespace

#define XQ_DEFINE_PAIR_KERNELS(ACT, ActT)                                                                           \
  XQ_KERNEL_FN void gemv_pair_##ACT##_fp8_block(const ActT* A, const uint8_t* W0, const float* S0,                 \
                                                const uint8_t* W1, const float* S1, float* C0, float* C1,          \
                                                int64_t K, int64_t num_k_groups) {                                 \
    fp8_pair<::xq::kernels_detail::Fp8BlockFactory>(A, W0, S0, W1, S1, C0, C1, K, num_k_groups);                   \
  }                                                                                                                \
  XQ_KERNEL_FN void gemv_pair_##ACT##_fp8_channel(const ActT* A, const uint8_t* W0, const float* S0,               \
                                                  const uint8_t* W1, const float* S1, float* C0, float* C1,        \
                                                  int64_t K, int64_t num_k_groups) {                               \
    fp8_pair<::xq::kernels_detail::Fp8ChannelFactory>(A, W0, S0, W1, S1, C0, C1, K, num_k_groups);                 \
  }                                                                                                                \
  XQ_KERNEL_FN void gemv_pair_##ACT##_wna16(const ActT* A, const uint8_t* W0, const BFloat16* S0,                  \
                                            const uint8_t* W1, const BFloat16* S1, float* C0, float* C1,           \
                                            int64_t K) {                                                           \
    using namespace ::xq::kernels_detail;                                                                          \
    using Ops = ::xq::Avx512Ops;                                                                                   \
    gemv_pair<Ops>(A, wna16_factory<Ops>(W0, S0, kTileCols), wna16_factory<Ops>(W1, S1, kTileCols), C0, C1, K,     \
                   1.0f, 1.0f);                                                                                    \
  }                                                                                                                \
  XQ_KERNEL_FN void gemv_pair_##ACT##_nvfp4(const ActT* A, const uint8_t* W0, const uint8_t* S0,                   \
                                            const uint8_t* W1, const uint8_t* S1, float* C0, float* C1, int64_t K, \
                                            float g0, float g1) {                                                  \
    using namespace ::xq::kernels_detail;                                                                          \
    using Ops = ::xq::Avx512Ops;                                                                                   \
    /* The decoders' own global scale stays 1: each block's is applied to its finished sums. */                   \
    gemv_pair<Ops>(A, nvfp4_factory<Ops>(W0, S0, kTileCols, 1.0f, K, ::xq::e2m1_table),                            \
                   nvfp4_factory<Ops>(W1, S1, kTileCols, 1.0f, K, ::xq::e2m1_table), C0, C1, K, g0, g1);           \
  }                                                                                                                \
  XQ_KERNEL_FN void gemv_pair_##ACT##_mxfp4(const ActT* A, const uint8_t* W0, const uint8_t* S0,                   \
                                            const uint8_t* W1, const uint8_t* S1, float* C0, float* C1, int64_t K, \
                                            int stride, int groupN) {                                              \
    using namespace ::xq::kernels_detail;                                                                          \
    using Ops = ::xq::Avx512Ops;                                                                                   \
    const Ops::table16 values = Ops::load_table16(e2m1_table.v);                                                   \
    if (uses_channel_scales(stride, groupN)) {                                                                     \
      gemv_pair<Ops>(A, Mxfp4ChannelFactory<Ops>{W0, S0, kTileCols, values},                                       \
                     Mxfp4ChannelFactory<Ops>{W1, S1, kTileCols, values}, C0, C1, K, 1.0f, 1.0f);                  \
    } else {                                                                                                       \
      gemv_pair<Ops>(A, Mxfp4BlockFactory<Ops>{W0, S0, kTileCols, values},                                         \
                     Mxfp4BlockFactory<Ops>{W1, S1, kTileCols, values}, C0, C1, K, 1.0f, 1.0f);                    \
    }                                                                                                              \
  }

XQ_DEFINE_PAIR_KERNELS(bf16, BFloat16)
XQ_DEFINE_PAIR_KERNELS(f16, Float16)

#undef XQ_DEFINE_PAIR_KERNELS

}  // namespace avx512
}  // namespace xq
