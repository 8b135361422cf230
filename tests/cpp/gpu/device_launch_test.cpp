// Without host launchers installed, every launcher goes to the real kernel
// launch, once, on the caller's stream, with the weighted sum's expert map as
// dynamic shared memory. (The stand-in has no device code to run, so the
// launches fail; their status is left unexamined, as in production.)
#include <gtest/gtest.h>

#include "cuda/gpu_kernel_launchers.h"
#include "cudasim.h"

namespace {

template <class T>
int launch_every_family(cudaStream_t s) {
  xq::launch_moe_reorder_tokens<T>(nullptr, nullptr, nullptr, nullptr, 3, 8, 2, s);
  xq::launch_moe_weighted_sum<T>(nullptr, nullptr, nullptr, nullptr, nullptr, 3, 8, 2, false, nullptr, 1, 77, s);
  xq::launch_reorder_weight<T>(nullptr, nullptr, 2, 64, 64, 32, 64 * 64, s);
  xq::launch_fp8_dequant_reorder<T>(nullptr, nullptr, nullptr, 2, 64, 64, 32, 32, 1, s);
  xq::launch_wna16_dequant_reorder<T>(nullptr, nullptr, nullptr, 2, 64, 64, 32, 32, 1, s);
  xq::launch_nvfp4_dequant_reorder<T>(nullptr, nullptr, nullptr, nullptr, nullptr, 2, 64, 64, 32, 1, 0, s);
  xq::launch_mxfp4_dequant_reorder<T>(nullptr, nullptr, nullptr, 2, 64, 64, 1, s);
  xq::launch_fill_padding_rows<T>(nullptr, 8, 3, 8, s);
  xq::launch_moe_swigluoai_fuse<T>(nullptr, nullptr, nullptr, 100, 1.702f, 0.0f, s);
  xq::launch_moe_silu_fuse<T>(nullptr, nullptr, nullptr, 100, 0.0f, s);
  xq::launch_moe_relu2_fuse<T>(nullptr, nullptr, 100, 0.0f, s);
  return 11;
}

TEST(DeviceLaunch, ProductionTablesLaunchEveryKernelOnTheCallersStream) {
  cudasim::reset();
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudasim::clear_log();
  xq::launch_compute_expert_counts(nullptr, nullptr, 3, 2, 8, s);
  xq::launch_compute_token_positions(nullptr, nullptr, nullptr, nullptr, 3, 2, 8, nullptr, 0, s);
  const int launches = 2 + launch_every_family<__nv_bfloat16>(s) + launch_every_family<__half>(s);
  const auto ops = cudasim::ops("cudaLaunchKernel");
  ASSERT_EQ(int(ops.size()), launches);
  for (const auto& op : ops) EXPECT_EQ(op.stream, s);
  EXPECT_EQ(ops[3].bytes, 77u) << "the weighted sum's map of 77 experts";
  (void)cudaGetLastError();
  // Empty work launches nothing.
  cudasim::clear_log();
  xq::launch_compute_expert_counts(nullptr, nullptr, 0, 2, 8, s);
  xq::launch_moe_reorder_tokens<__half>(nullptr, nullptr, nullptr, nullptr, 0, 8, 2, s);
  xq::launch_fill_padding_rows<__half>(nullptr, 8, 5, 5, s);
  xq::launch_moe_relu2_fuse<__half>(nullptr, nullptr, 0, 0.0f, s);
  EXPECT_EQ(cudasim::ops("cudaLaunchKernel").size(), 0u);
  cudaStreamDestroy(s);
}

}  // namespace
