// The kernels of the configuration for SM versions 86 and up (see grouped_gemm_config.h).
#include "cuda/gemm/grouped_gemm_kernels.cuh"

namespace xq {

template const GroupedGemmKernelOps<cutlass::half_t>* grouped_gemm_config_kernels<cutlass::half_t, GroupedGemmConfigId::kSm86>(bool, bool);
template const GroupedGemmKernelOps<cutlass::bfloat16_t>* grouped_gemm_config_kernels<cutlass::bfloat16_t, GroupedGemmConfigId::kSm86>(bool, bool);

}  // namespace xq
