// The task bodies over a fake machine of three NUMA nodes with 2, 1 and 2
// workers: every projection's blocks dealt to the nodes as the engine deals
// them, the node buffers filled by the engine's block copy. A task that read
// another node's block, or decoded its id with the wrong node's first block,
// would compute other numbers: the results must equal the scalar reference
// bit for bit, also when a projection has fewer blocks than there are nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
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
  // The blocks go to `work_nodes`.
  FakeProjection(const A* src, int E, int num_proj, int proj, int rows, int N, int cols,
                 const std::vector<int>& work_nodes) {
    const int B = N / rows;
    block_bytes = BF16WeightTraits::block_bytes(rows, cols);
    partition_blocks(B, 0, kNodes, work_nodes, static_cast<uint64_t>(E) * block_bytes, blocks, bytes);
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

// An engine of `cfg` (the reference) and the same layer's blocks dealt over
// a fake machine of three nodes with 2, 1 and 2 workers (or `workers`, with
// the nodes `without_cpus` left out of the work).
struct MultiNodeLayer {
  MOEConfigV2 cfg;
  int E, R = 32;
  int64_t H, I;
  Layer<Engine> L;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Backend_NUMA> backend;
  FakeProjection gate, up, down;
  LayerView view;

  MultiNodeLayer(const MOEConfigV2& c, uint64_t seed, std::function<void()> after_each_job = {},
                 std::vector<int> workers = {2, 1, 2}, std::vector<int> without_cpus = {})
      : cfg(c),
        E(c.expert_num),
        H(c.hidden_size),
        I(c.intermediate_size),
        L(c, seed),
        engine(L.make_engine()),
        backend(Backend_NUMA::create_with_fake_nodes(
            machine(std::move(after_each_job), std::move(workers), std::move(without_cpus)))),
        gate(L.w13.data(), E, 2, 0, R, static_cast<int>(I), static_cast<int>(H), backend->work_nodes()),
        up(L.w13.data(), E, 2, 1, R, static_cast<int>(I), static_cast<int>(H), backend->work_nodes()),
        down(L.w2.data(), E, 1, 0, R, static_cast<int>(H), static_cast<int>(I), backend->work_nodes()) {
    view.cfg = cfg;
    view.up_rows = view.down_rows = R;
    view.w13_blocks = gate.blocks.data();
    view.gate = gate.view();
    view.up = up.view();
    view.down = down.view();
  }

  static FakeNumaMachine machine(std::function<void()> after_each_job, std::vector<int> workers,
                                 std::vector<int> without_cpus) {
    FakeNumaMachine m;
    m.range = NumaInterval{0, kNodes};
    m.workers_per_node = std::move(workers);
    m.after_each_job = std::move(after_each_job);
    m.nodes_without_cpus = std::move(without_cpus);
    return m;
  }

  // Token t alone through decode_layer, with the given routing. The scratch
  // rows start as NaN, so a block no task or piece computed shows in the
  // output.
  std::vector<float> decode(const int32_t* ids, const float* w, const A* x) {
    const int k = cfg.top_k;
    AlignedFloats g(static_cast<size_t>(k * I)), u(static_cast<size_t>(k * I)), d(static_cast<size_t>(k * H));
    std::fill(g.data(), g.data() + k * I, kQNaN);
    std::fill(u.data(), u.data() + k * I, kQNaN);
    std::fill(d.data(), d.data() + k * H, kQNaN);
    std::vector<float> out(static_cast<size_t>(H), kQNaN);
    decode_layer<BF16WeightTraits, A>(*backend, view, k, ids, w, x, out.data(),
                                      DecodeRows{g.data(), u.data(), d.data()});
    return out;
  }

  // qlen tokens through forward_layer, grouped by expert.
  std::vector<float> forward(int qlen, const int32_t* ids, const float* w, const A* x) {
    const int k = cfg.top_k;
    const int64_t rows = static_cast<int64_t>(qlen) * k;
    AlignedBuffer<A> in_copy(static_cast<size_t>(qlen * H)), grouped(static_cast<size_t>(rows * H));
    AlignedFloats fg(static_cast<size_t>(rows * I)), fu(static_cast<size_t>(rows * I)),
        fd(static_cast<size_t>(rows * H));
    std::vector<float> out(static_cast<size_t>(qlen * H), kQNaN);
    forward_layer<BF16WeightTraits, A>(*backend, view, qlen, k, ids, w, x, out.data(),
                                       ForwardRows<A>{in_copy.data(), grouped.data(), fg.data(), fu.data(),
                                                      fd.data()});
    return out;
  }
};

class ForwardMultiNode : public ::testing::TestWithParam<int> {};

TEST_P(ForwardMultiNode, TaskBodiesReadOnlyTheirNodesBlocks) {
  MOEConfigV2 cfg = small_config();
  cfg.intermediate_size = GetParam();  // 192: 6 gate/up blocks; 64: 2 blocks for 3 nodes
  MultiNodeLayer m(cfg, test_seed() + 40);
  if (m.I == 64) {
    ASSERT_EQ(m.up.blocks[2].block_count, 0) << "the third node should hold no gate/up block";
  }
  const int qlen = 9, k = cfg.top_k;
  const int64_t H = m.H;
  const Batch<A> b = random_batch<A>(qlen, k, H, m.E, test_seed() + 41);

  for (int t = 0; t < qlen; ++t) {
    const std::vector<float> out = m.decode(b.ids.data() + t * k, b.w.data() + t * k, b.row(t, H));
    const TokenReference r = reference_token(m.L, b.row(t, H), k, b.ids.data() + t * k, b.w.data() + t * k);
    EXPECT_TRUE(same_bits(out, r.out)) << "token " << t;
  }
  EXPECT_TRUE(same_bits(m.forward(qlen, b.ids.data(), b.w.data(), b.x.data()), reference_batch(m.L, b, qlen)));
}

// A node on which the process may use no CPU holds no block and runs no task;
// the other nodes hold the whole layer and compute what one node computes.
TEST(ForwardNodeWithoutCpus, IsLeftOutAndResultsStayTheSame) {
  const struct {
    std::vector<int> workers, without_cpus;
  } machines[] = {{{0, 2, 3}, {0}}, {{2, 0, 1}, {1}}, {{1, 2, 0}, {2}}, {{0, 3, 0}, {0, 2}}};
  for (const auto& mc : machines) {
    for (const int intermediate : {192, 64}) {
      SCOPED_TRACE("node without CPUs " + std::to_string(mc.without_cpus[0]) + ", intermediate_size " +
                   std::to_string(intermediate));
      MOEConfigV2 cfg = small_config();
      cfg.intermediate_size = intermediate;
      MultiNodeLayer m(cfg, test_seed() + 46, {}, mc.workers, mc.without_cpus);
      for (int node : mc.without_cpus)
        for (const FakeProjection* p : {&m.gate, &m.up, &m.down}) EXPECT_EQ(p->blocks[node].block_count, 0);
      const int qlen = 5, k = cfg.top_k;
      const Batch<A> b = random_batch<A>(qlen, k, m.H, m.E, test_seed() + 47);
      for (int t = 0; t < qlen; ++t) {
        const std::vector<float> out = m.decode(b.ids.data() + t * k, b.w.data() + t * k, b.row(t, m.H));
        const TokenReference r = reference_token(m.L, b.row(t, m.H), k, b.ids.data() + t * k, b.w.data() + t * k);
        EXPECT_TRUE(same_bits(out, r.out)) << "token " << t;
      }
      EXPECT_TRUE(same_bits(m.forward(qlen, b.ids.data(), b.w.data(), b.x.data()), reference_batch(m.L, b, qlen)));
    }
  }
}

// The caller's ids and weights change after the first job of a call (another
// thread writing them, an unfinished copy into a pinned buffer): every phase
// must still use what the call read at its start. Each rewrite hits the
// phases that read routing after the first: an empty slot becoming routed
// (its grouped row does not exist), a routed slot becoming empty or another
// expert, an id far out of range, NaN weights.
TEST(ForwardRoutingSnapshot, PhasesAfterTheFirstDoNotRereadTheCallersRouting) {
  const MOEConfigV2 cfg = small_config();
  const int qlen = 9, k = cfg.top_k;
  std::vector<int32_t> ids;
  std::vector<float> w;
  int jobs = 0;
  auto rewrite = [&] {
    if (jobs++ != 0) return;
    for (size_t i = 0; i < ids.size(); ++i) {
      const int32_t old = ids[i];
      ids[i] = !is_routed_expert(old, cfg.expert_num) ? static_cast<int32_t>(i % cfg.expert_num)
               : i % 3 == 0                            ? -1
               : i % 3 == 1                            ? (old + 1) % cfg.expert_num
                                                       : 1 << 30;
    }
    std::fill(w.begin(), w.end(), kQNaN);
  };
  MultiNodeLayer m(cfg, test_seed() + 42, rewrite);
  const int64_t H = m.H;
  const Batch<A> b = random_batch<A>(qlen, k, H, m.E, test_seed() + 43);
  ASSERT_TRUE(std::any_of(b.ids.begin(), b.ids.end(), [&](int32_t e) { return !is_routed_expert(e, m.E); }))
      << "the batch should hold empty slots";

  for (int t = 0; t < qlen; ++t) {
    SCOPED_TRACE("token " + std::to_string(t));
    ids.assign(b.ids.begin() + t * k, b.ids.begin() + (t + 1) * k);
    w.assign(b.w.begin() + t * k, b.w.begin() + (t + 1) * k);
    jobs = 0;
    const std::vector<float> out = m.decode(ids.data(), w.data(), b.row(t, H));
    EXPECT_GT(jobs, 1);
    const TokenReference r = reference_token(m.L, b.row(t, H), k, b.ids.data() + t * k, b.w.data() + t * k);
    EXPECT_TRUE(same_bits(out, r.out));
  }
  ids = b.ids;
  w = b.w;
  jobs = 0;
  const std::vector<float> out = m.forward(qlen, ids.data(), w.data(), b.x.data());
  EXPECT_GT(jobs, 1);
  EXPECT_TRUE(same_bits(out, reference_batch(m.L, b, qlen)));
}

INSTANTIATE_TEST_SUITE_P(IntermediateSizes, ForwardMultiNode, ::testing::Values(192, 64));

// A decode job's tail: the pieces of a node name every (tail block, part)
// exactly once, the tail is the node's last blocks and never more than it
// holds, and it holds about one piece per worker.
TEST(DecodeTail, PiecesCoverTheLastBlocksOnce) {
  struct Case {
    int block_count, per_block, workers;
  };
  const Case cases[] = {
      {24, 8, 8}, {64, 2, 8},  // 2048x768, top-8: gate/up slots, down groups
      {90, 1, 7},              // top-4 down: one group, a piece per block
      {7, 3, 5},  {3, 2, 8},   // odd counts; more pieces wanted than blocks
      {5, 4, 1},  {1, 1, 1},   // one worker
      {0, 2, 4},               // a node without blocks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.block_count) + " blocks, " + std::to_string(c.per_block) + " per block, " +
                 std::to_string(c.workers) + " workers");
    const NumaBlock p{0, 3, c.block_count};
    const DecodeTail t = decode_tail(c.block_count, c.per_block, c.workers);
    EXPECT_EQ(t.blocks, std::min(c.block_count, (c.workers + c.per_block - 1) / c.per_block));
    std::vector<int> seen(static_cast<size_t>(c.block_count * c.per_block), 0);
    for (int i = 0; i < t.pieces(); ++i) {
      const int b = t.local_block(p, i), part = t.part(i);
      ASSERT_TRUE(b >= 0 && b < c.block_count && part >= 0 && part < c.per_block) << "piece " << i;
      EXPECT_TRUE(t.in_tail(p, b)) << "piece " << i;
      ++seen[static_cast<size_t>(b * c.per_block + part)];
    }
    for (int b = 0; b < c.block_count; ++b)
      for (int part = 0; part < c.per_block; ++part)
        EXPECT_EQ(seen[static_cast<size_t>(b * c.per_block + part)], t.in_tail(p, b) ? 1 : 0)
            << "block " << b << " part " << part;
  }
}

// The tail pieces through the task bodies: one worker per node (every piece
// left to the worker's own epilogue), many workers on a node of few blocks
// (the whole node as pieces), odd block counts per node (7 gate/up blocks
// over 3 nodes), and slot counts that leave a slot group part-filled.
TEST(DecodeTail, DecodeMatchesTheReferenceOnEveryMachine) {
  const std::vector<int> machines[] = {{1, 1, 1}, {4, 3, 1}, {8, 2, 5}};
  for (const std::vector<int>& workers : machines) {
    for (const int k : {1, 3, 5, 6}) {
      SCOPED_TRACE("workers {" + std::to_string(workers[0]) + ", " + std::to_string(workers[1]) + ", " +
                   std::to_string(workers[2]) + "}, k " + std::to_string(k));
      MOEConfigV2 cfg = small_config();
      cfg.intermediate_size = 224;
      cfg.top_k = k;
      MultiNodeLayer m(cfg, test_seed() + 44, {}, workers);
      const int qlen = 3;
      const Batch<A> b = random_batch<A>(qlen, k, m.H, m.E, test_seed() + 45 + k);
      for (int t = 0; t < qlen; ++t) {
        const std::vector<float> out = m.decode(b.ids.data() + t * k, b.w.data() + t * k, b.row(t, m.H));
        const TokenReference r = reference_token(m.L, b.row(t, m.H), k, b.ids.data() + t * k, b.w.data() + t * k);
        EXPECT_TRUE(same_bits(out, r.out)) << "token " << t;
      }
    }
  }
}

}  // namespace
}  // namespace xq
