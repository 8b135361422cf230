// 512-bit form of the MXFP4 kernels: rows in steps of 4, block and channel
// scale layouts.
#include "cpu_kernels.h"
#include "gemm_mxfp4.h"

namespace xq {
namespace avx512 {

XQ_DEFINE_MXFP4_FAMILY(::xq::Avx512Ops, bf16, BFloat16)
XQ_DEFINE_MXFP4_FAMILY(::xq::Avx512Ops, f16, Float16)
XQ_DEFINE_MXFP4_FAMILY(::xq::Avx512Ops, f32, float)

}  // namespace avx512
}  // namespace xq
