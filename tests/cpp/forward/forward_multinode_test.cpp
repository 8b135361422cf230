// The task bodies over a fake machine of three NUMA nodes with 2, 1 and 2
// workers: every projection's blocks dealt to the nodes as the engine deals
// them, the node buffers filled by the engine's block copy. A task that read
// another node's block, or decoded its id with the wrong node's first block,
// would compute other numbers: the results must equal the one-node engine's
// bit for bit, also when a projection has fewer blocks than there are nodes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cpu/backend/backend_numa.h"
#include "forward_fixture.h"
#include "moe/moe_task_bodies.h"
#include "moe/node_block_layout.h"
#include "moe/numa_block.h"

namespace xq {
namespace {

using Engine = MOE_V2<BF16WeightTraits, BFloat16>;
using A = BFloat16;
constexpr int kNodes = 3;

// One projection's node buffers on the fake nodes.
struct FakeProjection {
  std::vector<NumaBlock> blocks = std::vector<NumaBlock>(kNodes, NumaBlock{0, 0, 0});
  std::vector<size_t> bytes = std::vector<size_t>(kNodes, 0);
  std::vector<void*> ptrs = std::vector<void*>(kNodes, nullptr);
  std::vector<std::unique_ptr<AlignedBuffer<uint8_t>>> storage;
  uint64_t block_bytes = 0;

  // src: the caller's tensor [E][num_proj][N][cols]; this projection is proj.
  FakeProjection(const A* src, int E, int num_proj, int proj, int rows, int N, int cols) {
    const int B = N / rows;
    block_bytes = BF16WeightTraits::block_bytes(rows, cols);
    partition_blocks(B, 0, kNodes, static_cast<uint64_t>(E) * block_bytes, blocks, bytes);
    for (int node = 0; node < kNodes; ++node) {
      storage.push_back(std::make_unique<AlignedBuffer<uint8_t>>(bytes[node]));
      ptrs[node] = blocks[node].block_count > 0 ? storage.back()->data() : nullptr;
    }
    ProjectionCopy pc{blocks.data(), E, rows, cols, num_proj * B, proj * B, 1, 1, src, nullptr, ptrs.data(),
                      nullptr};
    for (int node = 0; node < kNodes; ++node)
      for (int64_t t = static_cast<int64_t>(E) * blocks[node].first_block;
           t < static_cast<int64_t>(E) * (blocks[node].first_block + blocks[node].block_count); ++t)
        copy_node_block<BlockLayout::Bits16>(pc, node, t);
  }

  ProjectionView view() const {
    return ProjectionView{blocks.data(), ptrs.data(), nullptr, block_bytes, 0, nullptr, 0, 0};
  }
};

class ForwardMultiNode : public ::testing::TestWithParam<int> {};

TEST_P(ForwardMultiNode, TaskBodiesReadOnlyTheirNodesBlocks) {
  MOEConfigV2 cfg = small_config();
  cfg.intermediate_size = GetParam();  // 192: 6 gate/up blocks; 64: 2 blocks for 3 nodes
  const int E = cfg.expert_num, R = 32;
  const int64_t H = cfg.hidden_size, I = cfg.intermediate_size;
  Layer<Engine> L(cfg, test_seed() + 40);
  auto engine = L.make_engine();

  FakeNumaMachine machine;
  machine.range = NumaInterval{0, kNodes};
  machine.workers_per_node = {2, 1, 2};
  auto backend = Backend_NUMA::create_with_fake_nodes(machine);

  FakeProjection gate(L.w13.data(), E, 2, 0, R, static_cast<int>(I), static_cast<int>(H));
  FakeProjection up(L.w13.data(), E, 2, 1, R, static_cast<int>(I), static_cast<int>(H));
  FakeProjection down(L.w2.data(), E, 1, 0, R, static_cast<int>(H), static_cast<int>(I));
  if (I == 64) {
    ASSERT_EQ(up.blocks[2].block_count, 0) << "the third node should hold no gate/up block";
  }
  LayerView view;
  view.cfg = cfg;
  view.up_rows = view.down_rows = R;
  view.w13_blocks = gate.blocks.data();
  view.gate = gate.view();
  view.up = up.view();
  view.down = down.view();

  const int qlen = 9, k = cfg.top_k;
  const Batch<A> b = random_batch<A>(qlen, k, H, E, test_seed() + 41);
  std::vector<float> want(static_cast<size_t>(qlen * H), kQNaN);
  engine->cpu_prefill(qlen, k, b.ids.data(), b.w.data(), b.x.data(), want.data());

  // Single tokens.
  AlignedFloats g(static_cast<size_t>(k * I)), u(static_cast<size_t>(k * I)), d(static_cast<size_t>(k * H));
  for (int t = 0; t < qlen; ++t) {
    std::vector<float> out(static_cast<size_t>(H), kQNaN);
    decode_layer<BF16WeightTraits, A>(*backend, view, k, b.ids.data() + t * k, b.w.data() + t * k, b.row(t, H),
                                      out.data(), DecodeRows{g.data(), u.data(), d.data()});
    EXPECT_TRUE(same_bits(out.data(), want.data() + t * H, static_cast<size_t>(H))) << "token " << t;
  }
  // The whole batch, grouped.
  const int64_t rows = static_cast<int64_t>(qlen) * k;
  AlignedBuffer<A> in_copy(static_cast<size_t>(qlen * H)), grouped(static_cast<size_t>(rows * H));
  AlignedFloats fg(static_cast<size_t>(rows * I)), fu(static_cast<size_t>(rows * I)), fd(static_cast<size_t>(rows * H));
  std::vector<float> out(want.size(), kQNaN);
  forward_layer<BF16WeightTraits, A>(*backend, view, qlen, k, b.ids.data(), b.w.data(), b.x.data(), out.data(),
                                     ForwardRows<A>{in_copy.data(), grouped.data(), fg.data(), fu.data(), fd.data()});
  EXPECT_TRUE(same_bits(out, want));
}

INSTANTIATE_TEST_SUITE_P(IntermediateSizes, ForwardMultiNode, ::testing::Values(192, 64));

}  // namespace
}  // namespace xq
