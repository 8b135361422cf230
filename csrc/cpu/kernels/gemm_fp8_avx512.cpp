// 512-bit form of the FP8 GEMM kernels, block and channel scales: row tiles
// of 1 to 8 rows.
#include "cpu_kernels.h"
#include "gemm_fp8.h"

namespace xq {
namespace avx512 {

#define XQ_OPS ::xq::Avx512Ops
#define XQ_MAX_ROWS 8
#include "gemm_fp8_impl.h"

#define XQ_FAMILY(ACT, FORM, Form, ActT)        \
  XQ_DEFINE_FP8_TILE(ACT, FORM, Form, ActT, 1) \
  XQ_DEFINE_FP8_TILE(ACT, FORM, Form, ActT, 2) \
  XQ_DEFINE_FP8_TILE(ACT, FORM, Form, ActT, 3) \
  XQ_DEFINE_FP8_TILE(ACT, FORM, Form, ActT, 4) \
  XQ_DEFINE_FP8_TILE(ACT, FORM, Form, ActT, 5) \
  XQ_DEFINE_FP8_TILE(ACT, FORM, Form, ActT, 6) \
  XQ_DEFINE_FP8_TILE(ACT, FORM, Form, ActT, 7) \
  XQ_DEFINE_FP8_TILE(ACT, FORM, Form, ActT, 8) \
  XQ_DEFINE_FP8_DRIVER(ACT, FORM, Form, ActT)

XQ_FAMILY(bf16, block, Block, BFloat16)
XQ_FAMILY(f16, block, Block, Float16)
XQ_FAMILY(f32, block, Block, float)
XQ_FAMILY(bf16, channel, Channel, BFloat16)
XQ_FAMILY(f16, channel, Channel, Float16)
XQ_FAMILY(f32, channel, Channel, float)

}  // namespace avx512
}  // namespace xq
