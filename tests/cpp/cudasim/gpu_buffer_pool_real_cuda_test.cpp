// The GPU buffer pool over the real CUDA runtime. Without a usable device (this
// machine has the toolkit but no driver) the pool's first allocation raises the
// runtime's own error in the CUDA error check's words and leaves the pool
// empty; with one, the pool allocates and frees.
#include "cuda/gpu_buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "cuda_error_message.h"
#include "moe/engine_types.h"

namespace xq {
namespace {

TEST(GpuBufferPoolRealCuda, FirstAllocateRaisesTheRuntimesErrorWithoutADevice) {
  int devices = 0;
  const cudaError_t probe = cudaGetDeviceCount(&devices);
  (void)cudaGetLastError();
  auto& pool = GpuBufferPool<WNA16WeightTraits, BFloat16>::instance();
  if (probe == cudaSuccess && devices > 0) {
    pool.allocate(4, 64, 64, 2, 2, 32, 1);
    EXPECT_TRUE(pool.is_allocated());
    EXPECT_NE(pool.stream(9), nullptr);
    pool.free();
    EXPECT_FALSE(pool.is_allocated());
    return;
  }
  const std::string text = cudaGetErrorString(probe);
  std::printf("runtime without a device: error %d, \"%s\"\n", int(probe), text.c_str());
  if (probe == cudaErrorInsufficientDriver) {
    EXPECT_EQ(text, "CUDA driver version is insufficient for CUDA runtime version");
  }
  // Twice: a failed allocation must not pass for an allocated pool.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string message;
    try {
      pool.allocate(4, 64, 64, 2, 2, 32, 1);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_GT(xq_test::cuda_error_line(message, "csrc/cuda/moe_v2_gpu_memory", text), 0)
        << "attempt " << attempt << ": " << message;
    EXPECT_FALSE(pool.is_allocated());
    EXPECT_EQ(pool.stream(0), nullptr);
  }
  pool.free();  // nothing to free; must not raise
  EXPECT_THROW((void)pool.acquire(), std::runtime_error) << "a lease on the empty pool";
}

}  // namespace
}  // namespace xq
