// 512-bit form of the NVFP4 kernels: rows in steps of 5.
#include "cpu_kernels.h"
#include "gemm_nvfp4.h"

namespace xq {
namespace avx512 {

XQ_DEFINE_NVFP4_FAMILY(::xq::Avx512Ops, bf16, BFloat16)
XQ_DEFINE_NVFP4_FAMILY(::xq::Avx512Ops, f16, Float16)
XQ_DEFINE_NVFP4_FAMILY(::xq::Avx512Ops, f32, float)
XQ_DEFINE_GEMV_F32_NVFP4(::xq::Avx512Ops)

}  // namespace avx512
}  // namespace xq
