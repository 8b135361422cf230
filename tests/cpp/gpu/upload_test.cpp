// The weight upload: its copy plan executed with memcpy over node buffers laid
// out by the real placement code for 1, 2 and 3 fake nodes, for every format;
// and upload_experts_to_gpu over the CUDA runtime stand-in (streams, and the
// error of a copy that fails to enqueue).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cuda/gpu_buffer_pool.h"
#include "cuda/gpu_weight_upload.h"
#include "cuda_error_message.h"
#include "cudasim.h"
#include "gpu_test_util.h"
#include "placed_projection.h"

namespace xq_test {
namespace {

struct UploadShape {
  int N, K, rows, groupK, groupN;
};

// Per format: N spans several blocks, K is not a multiple of the 32-input
// tile, and the scale grids take both layouts (per row and per block).
template <class W>
std::vector<UploadShape> upload_shapes() {
  if constexpr (std::is_same_v<W, xq::FP8WeightTraits>)
    return {{192, 44, 32, 4, 1}, {192, 44, 32, 128, 32}, {256, 40, 64, 8, 16}, {128, 44, 32, 44, 64}};
  else if constexpr (std::is_same_v<W, xq::WNA16WeightTraits>)
    return {{192, 44, 32, 4, 1}, {160, 64, 32, 32, 32}};
  else if constexpr (std::is_same_v<W, xq::NVFP4WeightTraits>)
    return {{192, 48, 32, 16, 1}, {256, 32, 64, 16, 1}};
  else if constexpr (std::is_same_v<W, xq::MXFP4WeightTraits>)
    return {{192, 96, 32, 32, 1}, {160, 64, 32, 32, 32}, {128, 64, 32, 32, 64}};
  else
    return {{192, 44, 32, 1, 1}, {256, 40, 64, 1, 1}};
}

// Runs the plan with memcpy into host staging buffers (followed by canaries).
template <class W>
void execute_plan(const std::vector<xq::UploadCopy>& plan, const PlacedProjection<W>& p, std::vector<uint8_t>& wdst,
                  std::vector<uint8_t>& sdst) {
  for (const xq::UploadCopy& c : plan) {
    const auto& bases = c.scale ? p.scale_ptrs : p.weight_ptrs;
    std::vector<uint8_t>& dst = c.scale ? sdst : wdst;
    ASSERT_LE(c.dst_offset + c.bytes, dst.size()) << "copy past the staging";
    std::memcpy(dst.data() + c.dst_offset, static_cast<const uint8_t*>(bases[size_t(c.node)]) + c.src_offset,
                size_t(c.bytes));
  }
}

template <class W>
class UploadPlanTest : public ::testing::Test {};
using Formats = ::testing::Types<xq::BF16WeightTraits, xq::FP16WeightTraits, xq::FP8WeightTraits,
                                 xq::WNA16WeightTraits, xq::NVFP4WeightTraits, xq::MXFP4WeightTraits>;
TYPED_TEST_SUITE(UploadPlanTest, Formats);

// Slot s of the staging after the upload holds expert experts[s]'s whole
// projection with its blocks in global order: exactly that expert's share of
// a one-node placement (which is one expert after the other in block order).
TYPED_TEST(UploadPlanTest, StagesEachExpertsWholeProjectionInBlockOrder) {
  using W = TypeParam;
  XQ_SEED_TRACE();
  const int E = 6;
  const std::vector<int> experts = {0, 2, 3, 5}, slots = {0, 1, 2, 3};
  for (const UploadShape& sh : upload_shapes<W>()) {
    SCOPED_TRACE("N " + std::to_string(sh.N) + " K " + std::to_string(sh.K) + " rows " + std::to_string(sh.rows) +
                 " groupK " + std::to_string(sh.groupK) + " groupN " + std::to_string(sh.groupN));
    PlacedProjection<W> one(E, sh.N, sh.K, sh.rows, sh.groupK, sh.groupN, 1);
    const xq::UploadGeometry g =
        xq::upload_geometry<W>(one.block_bytes, sh.K, sh.N, sh.groupK, sh.groupN);
    for (int nodes : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(nodes) + " nodes");
      PlacedProjection<W> p = one;
      p.nodes = nodes;
      p.place();
      const auto plan = xq::plan_expert_upload<W>(experts, slots, p.weight_ptrs, p.ranges, p.block_bytes, sh.K,
                                                  sh.N, sh.groupK, sh.groupN);
      std::vector<uint8_t> wdst(experts.size() * g.weight_slot_bytes + 64, 0xCD);
      std::vector<uint8_t> sdst(experts.size() * g.scale_slot_bytes + 64, 0xCD);
      execute_plan(plan, p, wdst, sdst);
      for (size_t j = 0; j < experts.size(); ++j) {
        const uint8_t* want = one.weight_storage[0].data() + size_t(experts[j]) * g.weight_slot_bytes;
        ASSERT_EQ(0, std::memcmp(wdst.data() + j * g.weight_slot_bytes, want, g.weight_slot_bytes))
            << "weights of slot " << j;
        if (g.scale_slot_bytes > 0) {
          const uint8_t* swant = one.scale_storage[0].data() + size_t(experts[j]) * g.scale_slot_bytes;
          ASSERT_EQ(0, std::memcmp(sdst.data() + j * g.scale_slot_bytes, swant, g.scale_slot_bytes))
              << "scales of slot " << j;
        }
      }
      for (size_t i = experts.size() * g.weight_slot_bytes; i < wdst.size(); ++i) ASSERT_EQ(wdst[i], 0xCD);
      for (size_t i = experts.size() * g.scale_slot_bytes; i < sdst.size(); ++i) ASSERT_EQ(sdst[i], 0xCD);
      // Node by node, experts in list order, weights before scales, each on
      // the stream of its expert id.
      size_t at = 0;
      for (int n = 0; n < nodes; ++n) {
        if (p.blocks[size_t(n)].block_count == 0) continue;
        for (size_t j = 0; j < experts.size(); ++j) {
          for (bool scale : {false, true}) {
            if (scale && g.scale_slot_bytes == 0) continue;
            ASSERT_LT(at, plan.size());
            EXPECT_EQ(plan[at].node, n);
            EXPECT_EQ(plan[at].scale, scale);
            EXPECT_EQ(plan[at].stream, experts[j] % 8);
            ++at;
          }
        }
      }
      EXPECT_EQ(at, plan.size());
    }
  }
}

// A node outside the range (no blocks) or without a buffer gets no copy; an
// empty expert list or node list none at all.
TEST(UploadPlan, SkipsNodesWithoutBlocksOrBuffer) {
  using W = xq::FP8WeightTraits;
  char a[1], b[1];
  const std::vector<void*> bases = {a, nullptr, b};
  const std::vector<xq::NodeBlockRange> blocks = {{0, 2}, {2, 1}, {2, 0}};
  const auto plan = xq::plan_expert_upload<W>({9}, {0}, bases, blocks, 32 * 64, 64, 96, 32, 1);
  ASSERT_EQ(plan.size(), 2u);  // node 0's weights and scales
  EXPECT_EQ(plan[0].node, 0);
  EXPECT_EQ(plan[0].stream, 1);
  EXPECT_EQ(plan[0].src_offset, 9u * 2 * 32 * 64);
  EXPECT_TRUE(xq::plan_expert_upload<W>({}, {}, bases, blocks, 32 * 64, 64, 96, 32, 1).empty());
  EXPECT_TRUE(xq::plan_expert_upload<W>({1}, {0}, {}, blocks, 32 * 64, 64, 96, 32, 1).empty());
}

using Fp8Pool = xq::GpuBufferPool<xq::FP8WeightTraits, xq::BFloat16>;

class UploadOverStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    cudasim::reset();
    Fp8Pool::instance().allocate(16, 64, 96, 4, 2, 32, 1);
  }
  void TearDown() override {
    cudasim::resume_all();
    Fp8Pool::instance().free();
  }
};

// The copies go on the pool's stream of each expert id, asynchronously, from
// the pinned node buffers into the leased staging.
TEST_F(UploadOverStandIn, CopiesGoOnTheExpertsStreams) {
  XQ_SEED_TRACE();
  PlacedProjection<xq::FP8WeightTraits> p(12, 96, 64, 32, 32, 1, 2);
  Fp8Pool& pool = Fp8Pool::instance();
  auto lease = pool.acquire();
  void* const* view = lease.view();
  cudasim::clear_log();
  xq::upload_experts_to_gpu<xq::FP8WeightTraits, xq::BFloat16>({3, 11}, {0, 1}, view[4], view[5], p.weight_ptrs,
                                                                p.scale_ptrs, p.ranges, p.block_bytes, 64, 96, 32, 1);
  const auto copies = cudasim::ops("cudaMemcpyAsync");
  ASSERT_EQ(copies.size(), 8u);  // 2 nodes x 2 experts x (weights, scales)
  for (const auto& c : copies) {
    EXPECT_EQ(c.stream, pool.stream(3)) << "experts 3 and 11 share stream 3";
    EXPECT_EQ(c.kind, int(cudaMemcpyHostToDevice));
  }
  for (int i = 0; i < 8; ++i) ASSERT_EQ(cudaStreamSynchronize(pool.stream(i)), cudaSuccess);
  const auto g = xq::upload_geometry<xq::FP8WeightTraits>(p.block_bytes, 64, 96, 32, 1);
  PlacedProjection<xq::FP8WeightTraits> one = p;
  one.nodes = 1;
  one.place();
  EXPECT_EQ(0, std::memcmp(static_cast<uint8_t*>(view[4]) + g.weight_slot_bytes,
                           one.weight_storage[0].data() + 11 * g.weight_slot_bytes, g.weight_slot_bytes));
}

// The first copy failing raises the pool's CUDA error with its source path and
// no further copy is made; the lease, held by the caller's scope, is free
// again after the unwinding.
TEST_F(UploadOverStandIn, FirstCopyFailingRaisesAndTheLeaseIsFreed) {
  XQ_SEED_TRACE();
  PlacedProjection<xq::FP8WeightTraits> p(4, 96, 64, 32, 32, 1, 1);
  Fp8Pool& pool = Fp8Pool::instance();
  cudasim::clear_log();
  cudasim::fail("cudaMemcpyAsync", cudaErrorInvalidValue);
  std::string message;
  try {
    auto lease = pool.acquire();
    xq::upload_experts_to_gpu<xq::FP8WeightTraits, xq::BFloat16>({0, 1}, {0, 1}, lease.view()[4], lease.view()[5],
                                                                  p.weight_ptrs, p.scale_ptrs, p.ranges,
                                                                  p.block_bytes, 64, 96, 32, 1);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_GT(cuda_error_line(message, "csrc/cuda/moe_v2_gpu_memory", cudaGetErrorString(cudaErrorInvalidValue)), 0)
      << message;
  EXPECT_EQ(cudasim::ops("cudaMemcpyAsync").size(), 1u) << "copies went on after the failure";
  std::thread other([&] { auto again = pool.acquire(); });  // would wait forever if the lease were still held
  other.join();
}

}  // namespace
}  // namespace xq_test
