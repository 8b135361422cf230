// The stream bridge of the CPU decode: cpu_decode and its host function for
// the ten engine types.
//
// The engine classes themselves, with the CPU work the host function calls
// (decode_one, forward_many_impl), are instantiated in moe_v2_gpu_prefill.cu;
// declaring that here (extern template) also keeps nvcc's front end from
// instantiating the class a second time, which it cannot do for the nested
// types of the per-type statics.
#define XQ_CUDA_SOURCE "csrc/cuda/moe_v2_cpu_decode"

#include "moe/engine_types.h"
#include "moe/moe_cpu_decode.h"

namespace xq {

#define XQ_DECLARE_ENGINE(W, A, NAME) extern template class MOE_V2<W, A>;
XQ_FOR_EACH_ENGINE_TYPE(XQ_DECLARE_ENGINE)
#undef XQ_DECLARE_ENGINE

#define XQ_INSTANTIATE_CPU_DECODE(W, A, NAME)                                                               \
  template void MOE_V2<W, A>::cpu_decode(cudaStream_t, int, int, const A*, const int*, const float*, float*); \
  template void MOE_V2<W, A>::cpu_decode_host_task(void*);
XQ_FOR_EACH_ENGINE_TYPE(XQ_INSTANTIATE_CPU_DECODE)
#undef XQ_INSTANTIATE_CPU_DECODE

}  // namespace xq
