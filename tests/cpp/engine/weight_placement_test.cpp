// The weight partition over several NUMA nodes, run on backends over made-up
// machines (unbound workers, one-node host): every node buffer is allocated
// by a worker of its node, and every block lands complete in the buffer of
// the node that owns it, which a copy task run on another node's worker could
// not produce (it would decode its id against the wrong node's share).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cpu/backend/backend_numa.h"
#include "cpu/backend/numa_alloc.h"
#include "engine_test_util.h"
#include "moe/weight_placement.h"
#include "numa_alloc_probe.h"

namespace engine_test {
namespace {

using xq::BlockLayout;
using xq::NumaBlock;

// Node allocations of the placement: which node was asked for, and on which
// node the asking worker ran. All memory comes from node 0 of the real machine.
struct AllocRecord {
  int node;
  int worker_node;
};
std::mutex g_alloc_mutex;
std::vector<AllocRecord> g_allocs;

void* fake_node_alloc(size_t bytes, int node) {
  {
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    g_allocs.push_back({node, Backend_NUMA::numa_node_});
  }
  return numa_alloc_aligned(bytes, 0);
}

struct Machine {
  const char* name;
  ::NumaInterval range;
  std::vector<int> workers_per_node;  // one entry per configured node
  // Nodes of the range on which the process may use no CPU; the others must
  // be consecutive.
  std::vector<int> nodes_without_cpus = {};

  // The nodes that hold blocks: the range without the nodes without CPUs.
  ::NumaInterval work_range() const {
    ::NumaInterval w = range;
    auto idle = [&](int d) {
      return std::find(nodes_without_cpus.begin(), nodes_without_cpus.end(), d) != nodes_without_cpus.end();
    };
    while (w.start_node < w.end_node && idle(w.start_node)) ++w.start_node;
    while (w.end_node > w.start_node && idle(w.end_node - 1)) --w.end_node;
    return w;
  }
};

const std::vector<Machine>& machines() {
  static const std::vector<Machine> m = {
      {"two nodes", {0, 2}, {2, 3}},
      {"three nodes, one worker on the first", {0, 3}, {1, 2, 2}},
      {"nodes 2 to 4 of five", {2, 5}, {1, 1, 2, 1, 3}},
      {"four nodes of one worker", {0, 4}, {1, 1, 1, 1}},
      // The CPUs of one node are outside the affinity mask (a container on
      // socket 1): that node holds no block and gets no buffer.
      {"node 0 of two without CPUs", {0, 2}, {0, 3}, {0}},
      {"last node of three without CPUs", {0, 3}, {2, 1, 0}, {2}},
  };
  return m;
}

// One projection's members, as an engine holds them.
struct Projection {
  explicit Projection(int nodes)
      : blocks(nodes, NumaBlock{0, 0, 0}), ptrs(nodes, nullptr), node_bytes(nodes, 0), scale_ptrs(nodes, nullptr),
        scale_bytes(nodes, 0) {}
  ~Projection() {
    for (void* p : ptrs)
      if (p != nullptr) numa_free_aligned(p);
    for (void* p : scale_ptrs)
      if (p != nullptr) numa_free_aligned(p);
  }
  xq::ProjectionPlacement placement() { return {blocks, ptrs, node_bytes, scale_ptrs, scale_bytes}; }
  std::vector<NumaBlock> blocks;
  std::vector<void*> ptrs;
  std::vector<size_t> node_bytes;
  std::vector<void*> scale_ptrs;
  std::vector<size_t> scale_bytes;
  uint64_t block_bytes = 0;
};

template <class Traits>
void place_and_check(const Machine& mc, Backend_NUMA& backend, const LayerShape& s) {
  SCOPED_TRACE(std::string(mc.name) + ", " + s.describe());
  const int nodes = static_cast<int>(mc.workers_per_node.size());
  const LayerTensors t = make_layer_tensors(s, test_seed());
  xq::WeightPlacer<Traits> placer(backend, mc.range, s.E, s.groupN, s.groupK, &fake_node_alloc);
  Projection gate(nodes), up(nodes), down(nodes);
  auto gp = gate.placement(), upp = up.placement(), dp = down.placement();
  {
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    g_allocs.clear();
  }
  gate.block_bytes = placer.allocate(gp, s.rows, s.I, s.H);
  up.block_bytes = placer.allocate(upp, s.rows, s.I, s.H);
  down.block_bytes = placer.allocate(dp, s.rows, s.H, s.I);
  placer.copy(gp, t.w13.data(), t.s13.data(), 2, 0, s.rows, s.I, s.H);
  placer.copy(upp, t.w13.data(), t.s13.data(), 2, 1, s.rows, s.I, s.H);
  placer.copy(dp, t.w2.data(), t.s2.data(), 1, 0, s.rows, s.H, s.I);

  // Every buffer was allocated from a worker of its own node, once; a node
  // without CPUs holds nothing and allocates nothing.
  for (int node : mc.nodes_without_cpus)
    for (Projection* p : {&gate, &up, &down}) {
      EXPECT_EQ(p->blocks[node].block_count, 0) << "node " << node;
      EXPECT_EQ(p->node_bytes[node], 0u) << "node " << node;
      EXPECT_EQ(p->scale_bytes[node], 0u) << "node " << node;
    }
  std::multiset<int> expected_nodes;
  for (Projection* p : {&gate, &up, &down})
    for (int node = mc.range.start_node; node < mc.range.end_node; ++node)
      if (p->blocks[node].block_count > 0) {
        expected_nodes.insert(node);
        if (s.scale_bytes > 0) expected_nodes.insert(node);  // its scale buffer
      }
  std::multiset<int> got_nodes;
  for (const AllocRecord& a : g_allocs) {
    EXPECT_EQ(a.worker_node, a.node) << "buffer of node " << a.node << " allocated by a worker of node " << a.worker_node;
    got_nodes.insert(a.node);
  }
  EXPECT_EQ(got_nodes, expected_nodes);

  const auto view = [](const Projection& p) {
    return PlacedProjection{p.blocks, p.ptrs, p.node_bytes, p.scale_ptrs, p.scale_bytes, p.block_bytes};
  };
  const ::NumaInterval w = mc.work_range();
  expect_projection_placed(s, view(gate), w.start_node, w.end_node, t.w13.data(), t.s13.data(), 2, 0, s.I, s.H,
                           "gate");
  expect_projection_placed(s, view(up), w.start_node, w.end_node, t.w13.data(), t.s13.data(), 2, 1, s.I, s.H, "up");
  expect_projection_placed(s, view(down), w.start_node, w.end_node, t.w2.data(), t.s2.data(), 1, 0, s.H, s.I,
                           "down");
}

class WeightPlacementOnFakeNodes : public ::testing::TestWithParam<Machine> {};

TEST_P(WeightPlacementOnFakeNodes, EveryBlockLandsOnItsNode) {
  const Machine& mc = GetParam();
  std::unique_ptr<Backend_NUMA> backend =
      Backend_NUMA::create_with_fake_nodes(FakeNumaMachine{mc.range, mc.workers_per_node, 0, false, {},
                                                           mc.nodes_without_cpus, {}});
  // Block counts around the node count: fewer blocks than nodes (I = 64:
  // two blocks), uneven splits (H = 224: seven blocks), several per node.
  place_and_check<xq::BF16WeightTraits>(mc, *backend,
                                        {BlockLayout::Bits16, 0, 3, 224, 64, true, 32, 1, 1});
  place_and_check<xq::FP16WeightTraits>(mc, *backend,
                                        {BlockLayout::Bits16, 0, 2, 96, 320, true, 32, 1, 1});
  place_and_check<xq::FP8WeightTraits>(mc, *backend,
                                       {BlockLayout::FP8, 4, 2, 256, 384, true, 32, 1, 128});
  place_and_check<xq::FP8WeightTraits>(mc, *backend,
                                       {BlockLayout::FP8, 4, 2, 256, 256, true, 32, 128, 128});
  place_and_check<xq::WNA16WeightTraits>(mc, *backend,
                                         {BlockLayout::WNA16, 2, 3, 128, 224, true, 32, 1, 32});
  place_and_check<xq::NVFP4WeightTraits>(mc, *backend,
                                         {BlockLayout::NVFP4, 1, 2, 64, 160, true, 32, 1, 16});
  place_and_check<xq::MXFP4WeightTraits>(mc, *backend,
                                         {BlockLayout::MXFP4, 1, 2, 256, 256, true, 32, 128, 32});
}

INSTANTIATE_TEST_SUITE_P(Machines, WeightPlacementOnFakeNodes, ::testing::ValuesIn(machines()),
                         [](const ::testing::TestParamInfo<Machine>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Nodes without usable CPUs hold no block: the blocks go to the other nodes of
// the range in node order, and every node's first block follows the nodes
// before it.
TEST(WeightPartition, NodesWithoutCpusHoldNoBlocks) {
  std::vector<NumaBlock> blocks(6, NumaBlock{-1, -1, -1});
  std::vector<size_t> bytes(6, 99);
  xq::partition_blocks(7, 1, 5, {1, 3, 4}, 100, blocks, bytes);
  const std::vector<std::tuple<int, int, int>> want = {{1, 0, 3}, {2, 3, 0}, {3, 3, 2}, {4, 5, 2}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(blocks[1 + i].node, std::get<0>(want[i]));
    EXPECT_EQ(blocks[1 + i].first_block, std::get<1>(want[i]));
    EXPECT_EQ(blocks[1 + i].block_count, std::get<2>(want[i]));
    EXPECT_EQ(bytes[1 + i], 100u * std::get<2>(want[i]));
  }
  EXPECT_EQ(blocks[0].node, -1);  // outside the range: untouched
  EXPECT_EQ(blocks[5].node, -1);
}

TEST(WeightPartition, SevenBlocksOverNodesTwoToFour) {
  std::vector<NumaBlock> blocks(5, NumaBlock{0, 0, 0});
  std::vector<size_t> bytes(5, 0);
  xq::partition_blocks(7, 2, 5, 100, blocks, bytes);
  const std::vector<std::tuple<int, int, int>> want = {{2, 0, 3}, {3, 3, 2}, {4, 5, 2}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks[2 + i].node, std::get<0>(want[i]));
    EXPECT_EQ(blocks[2 + i].first_block, std::get<1>(want[i]));
    EXPECT_EQ(blocks[2 + i].block_count, std::get<2>(want[i]));
    EXPECT_EQ(bytes[2 + i], 100u * std::get<2>(want[i]));
  }
  EXPECT_EQ(blocks[0].block_count, 0);
  EXPECT_EQ(blocks[1].block_count, 0);
  // Node sizes are 64-bit: 2^31 bytes per block-of-all-experts times 3 blocks.
  xq::partition_blocks(3, 0, 1, uint64_t{1} << 31, blocks, bytes);
  EXPECT_EQ(bytes[0], size_t{3} << 31);
}

// With expert_num 4 and 8 blocks on two nodes, node 1 runs tasks 16 to 31 and
// task 21 copies block 5 of expert 1 into position 5 of node 1's buffer.
TEST(WeightPartition, CopyTaskDecodesItsIdAgainstItsNodesShare) {
  std::vector<NumaBlock> blocks(2, NumaBlock{0, 0, 0});
  std::vector<size_t> bytes(2, 0);
  xq::partition_blocks(8, 0, 2, 0, blocks, bytes);
  const int E = 4, R = 2, K = 2, B = 8;
  std::vector<uint16_t> src(static_cast<size_t>(E * B * R * K));
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>(i);
  std::vector<uint16_t> node1(static_cast<size_t>(E * 4 * R * K), 0xFFFF);
  void* ptrs[2] = {nullptr, node1.data()};
  void* scale_ptrs[2] = {nullptr, nullptr};
  const xq::ProjectionCopy job{blocks.data(), E, R, K, B, 0, 1, 1, src.data(), nullptr, ptrs, scale_ptrs};
  xq::copy_node_block<BlockLayout::Bits16>(job, 1, 21);
  // Position 5 = expert 1, local block 1; source block 1 * 8 + 5 = 13.
  for (int k = 0; k < K; ++k)
    for (int i = 0; i < R; ++i)
      EXPECT_EQ(node1[5 * R * K + k * R + i], src[13 * R * K + i * K + k]);
  for (size_t i = 0; i < node1.size(); ++i)
    if (i / (R * K) != 5) {
      EXPECT_EQ(node1[i], 0xFFFF) << "element " << i << " outside the task's block";
    }
}

// NVFP4 stores one scale per output feature and 16 inputs whatever the grid
// says, while the slot is sized by the grid: a grid coarser than (1, 16) gives
// slots smaller than those scales. Copying every block of a projection into
// buffers of exactly the slots' size must write nothing past them; the (1, 16)
// grid fills every slot from the caller's tensor.
TEST(WeightPartition, Nvfp4ScaleCopyStaysInsideTheSlots) {
  const int E = 2, R = 32, K = 64, B = 2;
  struct Grid {
    int groupN, groupK;
  };
  for (const Grid g : {Grid{1, 16}, Grid{2, 16}, Grid{1, 32}, Grid{4, 64}, Grid{32, 32}}) {
    SCOPED_TRACE("groupN " + std::to_string(g.groupN) + ", groupK " + std::to_string(g.groupK));
    std::vector<NumaBlock> blocks(1, NumaBlock{0, 0, 0});
    std::vector<size_t> bytes(1, 0);
    xq::partition_blocks(B, 0, 1, 0, blocks, bytes);
    const int64_t SE = xq::scale_slot_elems(R, K, g.groupN, g.groupK);
    std::vector<uint8_t> weights(size_t(E * B * R * K / 2), 0x11), node_weights(weights.size());
    // The caller's tensor holds the format's own [E][N][K / 16] scales.
    std::vector<uint8_t> scales(size_t(E * B * R * (K / 16)));
    for (size_t i = 0; i < scales.size(); ++i) scales[i] = uint8_t(i * 7 + 1);
    const size_t slots = size_t(E * B * SE), canary = 64;
    std::vector<uint8_t> node_scales(slots + canary, 0xEE);
    void* ptrs[1] = {node_weights.data()};
    void* scale_ptrs[1] = {node_scales.data()};
    const xq::ProjectionCopy job{blocks.data(), E,        R, K, B, 0, g.groupN, g.groupK, weights.data(),
                                 scales.data(), ptrs, scale_ptrs};
    for (int t = 0; t < E * B; ++t) xq::copy_node_block<BlockLayout::NVFP4>(job, 0, t);
    for (size_t i = slots; i < node_scales.size(); ++i)
      ASSERT_EQ(node_scales[i], 0xEE) << "byte " << i - slots << " past the node's scale slots";
    if (g.groupN == 1 && g.groupK == 16) {
      // Slot of (expert e, block b) at (e * B + b) * SE: [K group q][row i].
      for (int t = 0; t < E * B; ++t)
        for (int q = 0; q < K / 16; ++q)
          for (int i = 0; i < R; ++i)
            ASSERT_EQ(node_scales[size_t(t * SE + q * R + i)], scales[size_t((t * R + i) * (K / 16) + q)]);
    }
  }
}

}  // namespace
}  // namespace engine_test
