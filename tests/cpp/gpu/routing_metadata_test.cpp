// build_routing_metadata and the token launchers over the CUDA runtime
// stand-in, with every launch (and the scan) executed on the host through the
// launch seam: counts, offsets, total and positions for routings with -1
// slots, repeated experts, ids out of range and unused experts; the driver's
// filtered position pass, reorder and weighted sum on top; and the error of a
// failing copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuda/gpu_kernel_launchers.h"
#include "cuda/gpu_routing_metadata.h"
#include "cuda_error_message.h"
#include "cudasim.h"
#include "gpu_test_util.h"
#include "host_launch.h"
#include "routing_test_cases.h"

namespace xq_test {
namespace {

template <class T>
T* device_copy(const std::vector<T>& v) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, std::max<size_t>(1, v.size()) * sizeof(T)), cudaSuccess);
  if (!v.empty()) {
    EXPECT_EQ(cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  return static_cast<T*>(p);
}
template <class T>
std::vector<T> host_copy(const T* p, size_t n) {
  std::vector<T> v(n);
  if (n > 0) {
    EXPECT_EQ(cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return v;
}

class RoutingMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cudasim::reset();
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&workspace_, size_t(1) << 22), cudaSuccess);
  }
  void TearDown() override {
    cudasim::resume_all();
    cudaFree(workspace_);
    cudaStreamDestroy(stream_);
  }
  cudaStream_t stream_ = nullptr;
  void* workspace_ = nullptr;
  HostKernels host_;
};

TEST_F(RoutingMetadataTest, CountsOffsetsTotalAndPositions) {
  XQ_SEED_TRACE();
  for (const Routing& r : routing_cases()) {
    SCOPED_TRACE(r.name);
    const std::vector<int> active = active_list(r), counts = ref_counts(r), offsets = exclusive_sum(counts);
    int* ids = device_copy(r.ids);
    xq::GpuRoutingMetadata meta =
        xq::carve_routing_metadata(workspace_, r.num_experts, int64_t(r.ids.size()), int(active.size()));
    xq::build_routing_metadata(ids, active.data(), r.num_tokens, r.top_k, &meta, stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(meta.total_rows, offsets.back());
    EXPECT_EQ(host_copy(meta.expert_counts_copy, counts.size()), counts);
    EXPECT_EQ(host_copy(meta.expert_counts, counts.size()), counts) << "the position pass's counters";
    EXPECT_EQ(host_copy(meta.expert_offsets, offsets.size()), offsets) << "offsets and the total entry";
    EXPECT_EQ(host_copy(meta.active_experts, active.size()), active);
    std::vector<int> all(size_t(r.num_experts));
    for (int e = 0; e < r.num_experts; ++e) all[size_t(e)] = e;
    expect_positions(r, host_copy(meta.token_positions, r.ids.size()), offsets, all);
    cudaFree(ids);
  }
}

// The driver's part after the metadata, through the launchers: the filtered
// position pass over rewritten offsets, the reorder into the grouped rows, and
// the weighted sum back. With the grouped rows standing in for the expert
// outputs, token t's output is its input row times the sum of the weights of
// its choices that name an active expert.
TEST_F(RoutingMetadataTest, FilteredPositionsReorderAndWeightedSum) {
  XQ_SEED_TRACE();
  const int hidden = 70;
  for (const Routing& r : routing_cases()) {
    SCOPED_TRACE(r.name);
    std::vector<int> active = active_list(r);
    const std::vector<int> counts = ref_counts(r);
    int* ids = device_copy(r.ids);
    xq::GpuRoutingMetadata meta =
        xq::carve_routing_metadata(workspace_, r.num_experts, int64_t(r.ids.size()), int(active.size()));
    xq::build_routing_metadata(ids, active.data(), r.num_tokens, r.top_k, &meta, stream_);
    // Offsets with 8-row alignment, as the driver pads.
    std::vector<int> padded(size_t(r.num_experts), 0);
    int rows = 0;
    for (int e : active) {
      padded[size_t(e)] = rows;
      rows += (counts[size_t(e)] + 7) / 8 * 8;
    }
    ASSERT_EQ(cudaMemcpyAsync(meta.expert_offsets, padded.data(), padded.size() * 4, cudaMemcpyHostToDevice, stream_),
              cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(meta.expert_counts, 0, padded.size() * 4, stream_), cudaSuccess);
    xq::launch_compute_token_positions(ids, meta.expert_offsets, meta.token_positions, meta.expert_counts,
                                       r.num_tokens, r.top_k, r.num_experts, meta.active_experts, meta.num_active,
                                       stream_);
    std::vector<__nv_bfloat16> input(size_t(r.num_tokens) * hidden);
    for (auto& v : input) v = __float2bfloat16(float(uniform_int(-8, 8)));
    std::vector<float> weights(r.ids.size());
    for (auto& w : weights) w = std::ldexp(1.0f, -uniform_int(0, 3));
    __nv_bfloat16* d_input = device_copy(input);
    float* d_weights = device_copy(weights);
    __nv_bfloat16* grouped = device_copy(std::vector<__nv_bfloat16>(size_t(std::max(rows, 1)) * hidden));
    __nv_bfloat16* out = device_copy(std::vector<__nv_bfloat16>(input.size() + 1, unwritten<__nv_bfloat16>()));
    xq::launch_moe_reorder_tokens(d_input, meta.token_positions, ids, grouped, r.num_tokens, hidden, r.top_k,
                                  stream_);
    xq::launch_moe_weighted_sum(grouped, d_weights, meta.token_positions, ids, out, r.num_tokens, hidden, r.top_k,
                                false, meta.active_experts, meta.num_active, r.num_experts, stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    expect_positions(r, host_copy(meta.token_positions, r.ids.size()), padded, active);
    const auto got = host_copy(out, input.size() + 1);
    EXPECT_EQ(bits_of(got.back()), bits_of(unwritten<__nv_bfloat16>())) << "wrote past the output";
    for (int t = 0; t < r.num_tokens; ++t) {
      float w = 0.0f;
      for (int k = 0; k < r.top_k; ++k) {
        const int id = r.ids[size_t(t) * r.top_k + k];
        if (id >= 0 && id < r.num_experts) w += weights[size_t(t) * r.top_k + k];
      }
      for (int c = 0; c < hidden; ++c)
        ASSERT_EQ(__bfloat162float(got[size_t(t) * hidden + c]),
                  __bfloat162float(__float2bfloat16(w * __bfloat162float(input[size_t(t) * hidden + c]))))
            << "token " << t << " column " << c;
    }
    for (void* p : {static_cast<void*>(ids), static_cast<void*>(d_input), static_cast<void*>(d_weights),
                    static_cast<void*>(grouped), static_cast<void*>(out)})
      cudaFree(p);
  }
}

// The first copy failing raises the metadata's CUDA error; nothing after it
// is queued.
TEST_F(RoutingMetadataTest, FirstCopyFailingRaisesTheMetadataError) {
  const Routing r = routing_cases()[0];
  const std::vector<int> active = active_list(r);
  int* ids = device_copy(r.ids);
  xq::GpuRoutingMetadata meta = xq::carve_routing_metadata(workspace_, r.num_experts, int64_t(r.ids.size()),
                                                           int(active.size()));
  cudasim::clear_log();
  cudasim::fail("cudaMemcpyAsync", cudaErrorIllegalAddress);
  std::string message;
  try {
    xq::build_routing_metadata(ids, active.data(), r.num_tokens, r.top_k, &meta, stream_);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_GT(cuda_error_line(message, "csrc/cuda/moe_v2_gpu_metadata", cudaGetErrorString(cudaErrorIllegalAddress)),
            0)
      << message;
  EXPECT_EQ(cudasim::ops("cudaMemsetAsync").size(), 0u);
  EXPECT_EQ(cudasim::ops("cudaLaunchHostFunc").size(), 0u);
  cudaFree(ids);
}

}  // namespace
}  // namespace xq_test
