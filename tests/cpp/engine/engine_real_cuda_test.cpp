// Engines over the real CUDA runtime (statically linked, as in the module).
// On a machine without an NVIDIA driver every runtime call fails: pinning
// fails quietly, and the GPU buffer pool's first cudaMalloc raises. The
// engine must then roll back completely, so that the next engine of its type
// is built as the type's first.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "numa_alloc_probe.h"

namespace engine_test {

uint64_t test_seed() { return 20260512; }

namespace {

bool have_gpu() {
  int n = 0;
  return cudaGetDeviceCount(&n) == cudaSuccess && n > 0;
}

template <class Engine>
void expect_failed_gpu_engine_then_first_cpu_engine() {
  const size_t live_before = numa_probe::live_count();
  const uint64_t calls_before = numa_probe::calls();
  try {
    auto doomed = build_engine<Engine>(small_config<Engine>(/*use_gpu_prefill=*/true), test_seed());
    ADD_FAILURE() << "an engine with a GPU pool was built without a GPU";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("CUDA error at csrc/cuda/moe_v2_gpu_memory:", 0), 0u) << e.what();
  }
  EXPECT_GT(numa_probe::calls(), calls_before) << "the failure came before the weights were placed";
  EXPECT_EQ(numa_probe::live_count(), live_before) << "node memory of the failed engine leaked";
  EXPECT_EQ(Engine::instance_count_.load(), 0);
  EXPECT_FALSE(Engine::gpu_prefill_enabled_);

  xq::MOEConfigV2 cpu = small_config<Engine>(/*use_gpu_prefill=*/false);
  cpu.max_num_seqs = 3;
  cpu.top_k = 1;
  {
    auto ok = build_engine<Engine>(cpu, test_seed());
    EXPECT_EQ(Engine::instance_count_.load(), 1);
    // Sized from its own configuration: it was the type's first engine.
    EXPECT_EQ(Engine::decode_staging_.max_num_seqs, 3);
    EXPECT_EQ(Engine::decode_staging_.top_k, 1);
    ASSERT_NE(Engine::decode_scratch_.gate_out, nullptr);
  }
  EXPECT_EQ(Engine::instance_count_.load(), 0);
  EXPECT_EQ(Engine::decode_staging_.input, nullptr);
  EXPECT_EQ(numa_probe::live_count(), live_before) << "node memory left after the last engine";
}

template <class Engine>
class RealCudaEngineTest : public ::testing::Test {};
TYPED_TEST_SUITE(RealCudaEngineTest, AllEngineTypes, EngineTypeNames);

TYPED_TEST(RealCudaEngineTest, FailedPoolLeavesNothingAndTheNextEngineIsFirst) {
  if (have_gpu()) GTEST_SKIP() << "a GPU is present: the pool allocation succeeds";
  expect_failed_gpu_engine_then_first_cpu_engine<TypeParam>();
}

}  // namespace
}  // namespace engine_test
