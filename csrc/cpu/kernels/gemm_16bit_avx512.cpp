// 512-bit form of the 16-bit-weight GEMM kernels: row tiles of 1 to 8 rows.
#include "cpu_kernels.h"
#include "gemm_16bit.h"

namespace xq {
namespace avx512 {

// Ops struct that the included tile and driver macros are instantiated over; it must be defined
// before the include.
#define XQ_OPS ::xq::Avx512Ops
// Since this is not 2, each driver takes gemm_driver_blocked, with row blocks of up to 8 rows.
#define XQ_MAX_ROWS 8
#include "gemm_16bit_impl.h"

// One exported tile per row count from 1 to 8, then the whole-matrix driver.
#define XQ_FAMILY(ACT, WT, ActT, WeightT)        \
  XQ_DEFINE_16BIT_TILE(ACT, WT, ActT, WeightT, 1) \
  XQ_DEFINE_16BIT_TILE(ACT, WT, ActT, WeightT, 2) \
  XQ_DEFINE_16BIT_TILE(ACT, WT, ActT, WeightT, 3) \
  XQ_DEFINE_16BIT_TILE(ACT, WT, ActT, WeightT, 4) \
  XQ_DEFINE_16BIT_TILE(ACT, WT, ActT, WeightT, 5) \
  XQ_DEFINE_16BIT_TILE(ACT, WT, ActT, WeightT, 6) \
  XQ_DEFINE_16BIT_TILE(ACT, WT, ActT, WeightT, 7) \
  XQ_DEFINE_16BIT_TILE(ACT, WT, ActT, WeightT, 8) \
  XQ_DEFINE_16BIT_DRIVER(ACT, WT, ActT, WeightT)

XQ_FAMILY(bf16, bf16, BFloat16, BFloat16)
XQ_FAMILY(f32, bf16, float, BFloat16)
XQ_FAMILY(f16, f16, Float16, Float16)
XQ_FAMILY(f32, f16, float, Float16)

}  // namespace avx512
}  // namespace xq
