// 256-bit form of the FP8 GEMM kernels, block and channel scales: row tiles
// of 1 and 2 rows, one row through the even/odd scheme.
#include "cpu_kernels.h"
#include "gemm_fp8.h"

namespace xq {
namespace avx2 {

#define XQ_OPS ::xq::Avx2Ops
#define XQ_MAX_ROWS 2
#include "gemm_fp8_impl.h"

#define XQ_FAMILY(ACT, FORM, Form, ActT)        \
  XQ_DEFINE_FP8_TILE(ACT, FORM, Form, ActT, 1) \
  XQ_DEFINE_FP8_TILE(ACT, FORM, Form, ActT, 2) \
  XQ_DEFINE_FP8_DRIVER(ACT, FORM, Form, ActT)

XQ_FAMILY(bf16, block, Block, BFloat16)
XQ_FAMILY(f16, block, Block, Float16)
XQ_FAMILY(f32, block, Block, float)
XQ_FAMILY(bf16, channel, Channel, BFloat16)
XQ_FAMILY(f16, channel, Channel, Float16)
XQ_FAMILY(f32, channel, Channel, float)

}  // namespace avx2
}  // namespace xq
