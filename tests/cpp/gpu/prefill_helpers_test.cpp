// The prefill's host helpers and plans: padding the row groups, carving the
// workspace, reading the metadata back, and joining the pool's upload streams
// (over the CUDA runtime stand-in).
#define XQ_CUDA_SOURCE "csrc/cuda/moe_v2_gpu_prefill"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cuda/gpu_prefill_helpers.h"
#include "cuda/gpu_prefill_workspace.h"
#include "cuda/gpu_routing_metadata.h"
#include "cuda_error_message.h"
#include "cudasim.h"
#include "gpu_test_util.h"
#include "moe/engine_types.h"

namespace xq_test {
namespace {

TEST(PadExpertRows, EveryListedExpertWithRowsIsRoundedUpInListOrder) {
  struct Case {
    std::vector<int> counts, active, want_counts;
    std::vector<int64_t> want_offsets;
    int64_t want_total;
  };
  const std::vector<Case> cases = {
      {{5, 8, 0, 17}, {0, 1, 3}, {8, 8, 0, 24}, {0, 8, 0, 16}, 40},
      {{5, 8, 0, 17}, {}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
      {{3, 16}, {0, 1}, {8, 16}, {0, 8}, 24},
      {{0, 3, 0, 16}, {1, 2, 3}, {0, 8, 0, 16}, {0, 0, 0, 8}, 24},  // listed with no rows: nothing
      {{9, 1}, {1, 0}, {16, 8}, {8, 0}, 24},                        // the list's order places the groups
  };
  for (const Case& c : cases) {
    std::vector<int> counts_out = {7, 7, 7, 7, 7, 7};  // longer than needed: cut
    std::vector<int64_t> offsets_out;
    int64_t total = -1;
    xq::pad_expert_rows(c.counts, c.active, int(c.counts.size()), counts_out, offsets_out, total, 8);
    EXPECT_EQ(counts_out, c.want_counts);
    EXPECT_EQ(offsets_out, c.want_offsets);
    EXPECT_EQ(total, c.want_total);
  }
}

TEST(CarveRoutingMetadata, ArraysFollowEachOtherFromTheWorkspaceStart) {
  alignas(16) static char workspace[256];
  const xq::GpuRoutingMetadata m = xq::carve_routing_metadata(workspace, 5, 7, 3);
  int* base = reinterpret_cast<int*>(workspace);
  EXPECT_EQ(m.expert_offsets, base);
  EXPECT_EQ(m.token_positions, base + 6);
  EXPECT_EQ(m.active_experts, base + 13);
  EXPECT_EQ(m.expert_counts, base + 16);
  EXPECT_EQ(m.expert_counts_copy, base + 21);
  EXPECT_EQ(m.temp_storage, static_cast<void*>(base + 26));
  EXPECT_EQ(m.temp_storage_bytes, 131072u);
  EXPECT_EQ(m.total_rows, 0);
  EXPECT_EQ(m.num_active, 3);
  EXPECT_EQ(m.num_pairs, 7);
  EXPECT_EQ(m.num_experts, 5);
  EXPECT_EQ(xq::routing_metadata_bytes(5, 7, 3), 26 * 4 + 131072);
  // Model-sized layers stay below 128 MiB, where the NVFP4 driver's staging
  // begins: 1024 experts, 65536 tokens of 8 choices.
  EXPECT_LT(xq::routing_metadata_bytes(1024, int64_t(65536) * 8, 1024), int64_t(1) << 27);
}

// NVFP4's staging at 128 MiB: the active list with room for E ids, then the
// gate/up factors, then the down factors; the metadata must end below it.
TEST(PrefillWorkspace, Nvfp4StagingAndTheMetadataLimit) {
  // Pages never touched: only addresses are formed.
  const std::unique_ptr<char[]> storage(new char[(size_t(1) << 27) + 256]);
  char* const workspace = storage.get();
  const auto s = xq::carve_nvfp4_global_scales(workspace, 10, 2);
  EXPECT_EQ(reinterpret_cast<char*>(s.slot_expert), workspace + (int64_t(1) << 27));
  EXPECT_EQ(reinterpret_cast<char*>(s.w13_scales), workspace + (int64_t(1) << 27) + 40);
  EXPECT_EQ(reinterpret_cast<char*>(s.w2_scales), workspace + (int64_t(1) << 27) + 40 + 80);
  const auto one = xq::carve_nvfp4_global_scales(workspace, 10, 1);
  EXPECT_EQ(reinterpret_cast<char*>(one.w2_scales), workspace + (int64_t(1) << 27) + 40 + 40);
  // Pairs whose positions alone pass 128 MiB fit a non-NVFP4 call only.
  const int64_t pairs = (int64_t(1) << 25) + 1;
  EXPECT_FALSE(xq::prefill_workspace_fits(256, pairs, 256, true));
  EXPECT_TRUE(xq::prefill_workspace_fits(256, pairs, 256, false));
  EXPECT_FALSE(xq::prefill_workspace_fits(256, int64_t(1) << 26, 256, false));
  EXPECT_TRUE(xq::prefill_workspace_fits(1024, int64_t(65536) * 8, 1024, true));
}

using Bf16Pool = xq::GpuBufferPool<xq::BF16WeightTraits, xq::BFloat16>;

class PoolStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cudasim::reset();
    Bf16Pool::instance().allocate(4, 64, 64, 2, 2, 1, 1);
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
  }
  void TearDown() override {
    cudasim::resume_all();
    cudaStreamDestroy(stream_);
    Bf16Pool::instance().free();
  }
  cudaStream_t stream_ = nullptr;
};

// Records every pool stream's event and makes the compute stream wait for it,
// in slot order, then waits on the host: it cannot return while an upload
// stream still has work.
TEST_F(PoolStreamsTest, SyncWaitsForEveryPoolStream) {
  Bf16Pool& pool = Bf16Pool::instance();
  cudasim::clear_log();
  std::atomic<bool> returned{false};
  {
    cudasim::PauseGuard paused(pool.stream(5));
    int dummy = 0;
    ASSERT_EQ(cudaLaunchHostFunc(pool.stream(5), [](void* p) { ++*static_cast<int*>(p); }, &dummy), cudaSuccess);
    std::thread caller([&] {
      xq::sync_pool_streams<xq::BF16WeightTraits, xq::BFloat16>(stream_);
      returned = true;
    });
    for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(returned) << "returned before stream 5's upload ran";
    cudasim::resume(pool.stream(5));
    caller.join();
    EXPECT_EQ(dummy, 1);
  }
  const auto log = cudasim::ops();
  std::vector<std::string> calls;
  for (const auto& op : log)
    if (op.function != "cudaLaunchHostFunc") calls.push_back(op.function);
  ASSERT_EQ(calls.size(), 17u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(calls[size_t(2 * i)], "cudaEventRecord");
    EXPECT_EQ(calls[size_t(2 * i + 1)], "cudaStreamWaitEvent");
  }
  EXPECT_EQ(calls.back(), "cudaStreamSynchronize");
}

// A failing wait raises the prefill's CUDA error and stops the loop.
TEST_F(PoolStreamsTest, FailureRaisesThePrefillError) {
  cudasim::clear_log();
  cudasim::fail("cudaStreamWaitEvent", cudaErrorInvalidResourceHandle, 2);
  std::string message;
  try {
    xq::sync_pool_streams<xq::BF16WeightTraits, xq::BFloat16>(stream_);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_GT(cuda_error_line(message, "csrc/cuda/moe_v2_gpu_prefill",
                            cudaGetErrorString(cudaErrorInvalidResourceHandle)),
            0)
      << message;
  EXPECT_EQ(cudasim::ops("cudaEventRecord").size(), 3u);
  EXPECT_EQ(cudasim::ops("cudaStreamSynchronize").size(), 0u);
}

// The read-back cuts longer arrays to the record's sizes.
TEST_F(PoolStreamsTest, DownloadReadsCountsOffsetsAndActiveList) {
  void* ws = nullptr;
  ASSERT_EQ(cudaMalloc(&ws, 1 << 20), cudaSuccess);
  xq::GpuRoutingMetadata m = xq::carve_routing_metadata(ws, 3, 4, 2);
  const std::vector<int> offsets = {0, 2, 2, 4}, counts = {2, 0, 2}, active = {0, 2};
  ASSERT_EQ(cudaMemcpy(m.expert_offsets, offsets.data(), 16, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(m.expert_counts_copy, counts.data(), 12, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(m.active_experts, active.data(), 8, cudaMemcpyHostToDevice), cudaSuccess);
  std::vector<int> c(9, 7), o(9, 7), a(9, 7);
  xq::download_routing_metadata(m, stream_, c, o, a);
  EXPECT_EQ(c, counts);
  EXPECT_EQ(o, (std::vector<int>{0, 2, 2}));
  EXPECT_EQ(a, active);
  cudaFree(ws);
}

}  // namespace
}  // namespace xq_test
