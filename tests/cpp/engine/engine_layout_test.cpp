// Every node block and scale slot of engines of the ten types, read back
// against the caller's tensors through the layout's formulas.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cudasim.h"
#include "engine_test_util.h"
#include "moe/scale_grid_check.h"
#include "numa_alloc_probe.h"

namespace engine_test {

// Reads XQ_TEST_SEED only on the first call, through a function-local static, so every test in the
// process shares one seed; strtoull with base 0 accepts decimal, 0x-prefixed hex or 0-prefixed
// octal, text that does not parse gives 0, and an unset variable falls back to the fixed default.
uint64_t test_seed() {
  static const uint64_t seed = [] {
    const char* s = std::getenv("XQ_TEST_SEED");
    return s != nullptr ? std::strtoull(s, nullptr, 0) : uint64_t{20260512};
  }();
  return seed;
}

namespace {

using xq::BlockLayout;
using xq::MOEConfigV2;

struct LayoutCase {
  const char* why;
  int E, H, I;
  bool gate;
  int stride, groupN, groupK;
};

// Shapes around the block and tile sizes and each format's scale grids.
std::vector<LayoutCase> layout_cases(BlockLayout l) {
  // Each case picks sizes relative to stride and the groups; a layout not listed falls through to
  // the empty list, and the typed test then checks nothing for it.
  switch (l) {
    case BlockLayout::Bits16:
      // 16-bit layouts set groupN and groupK to 1; the edge case uses stride 20 with H 100 and I
      // 60, sizes that are not multiples of the usual 32.
      return {{"blocks of 32 rows", 3, 128, 192, true, 32, 1, 1},
              {"blocks of 64 rows", 3, 128, 192, true, 64, 1, 1},
              {"no gate projection", 2, 128, 64, false, 32, 1, 1},
              {"tiles cut at both edges (20 rows, 100 and 60 inputs)", 2, 100, 60, true, 20, 1, 1}};
    case BlockLayout::FP8:
      // With stride 32 and groupN 128, 128 / 32 = 4 consecutive blocks read one scale row; groupK
      // 512 above K 256 gives ceil(256 / 512) = 1 group per row.
      return {{"channel scales, groupK 128", 3, 256, 384, true, 32, 1, 128},
              {"block scales, groupN 128: four blocks share a source row", 2, 256, 256, true, 32, 128, 128},
              {"groupK above K: one K group", 2, 256, 128, false, 32, 1, 512}};
    case BlockLayout::WNA16:
      return {{"groupN 1, groupK 32", 3, 128, 192, true, 32, 1, 32},
              {"groupN equal to the block rows: one row per slot", 2, 128, 64, false, 32, 32, 32},
              {"groupK above K: slots stay unwritten", 2, 128, 64, true, 32, 1, 512}};
    case BlockLayout::NVFP4:
      // H 8 is below groupK 16, so the gate and up inputs fill no complete group.
      return {{"groupN 1, groupK 16", 3, 64, 96, true, 32, 1, 16},
              {"gate and up with 8 inputs: no scale written", 2, 8, 16, true, 8, 1, 16}};
    case BlockLayout::MXFP4:
      return {{"channel scales", 3, 128, 192, true, 32, 1, 32},
              {"block scales shared by four blocks", 2, 256, 256, true, 32, 128, 32},
              {"groupK above K: slots stay unwritten", 2, 64, 64, false, 32, 1, 512}};
  }
  return {};
}

template <class Engine>
class EngineLayoutTest : public ::testing::Test {};
// Instantiates the test once for each type in AllEngineTypes, named by EngineTypeNames.
TYPED_TEST_SUITE(EngineLayoutTest, AllEngineTypes, EngineTypeNames);

TYPED_TEST(EngineLayoutTest, EveryBlockAndScaleSlotMatchesTheCallersTensors) {
  using Engine = TypeParam;
  // Each case starts again from small_config and overrides only the shape fields, so the other
  // settings stay at their defaults.
  for (const LayoutCase& lc : layout_cases(Engine::kLayout)) {
    SCOPED_TRACE(std::string(lc.why) + ", seed " + std::to_string(test_seed()));
    MOEConfigV2 c = small_config<Engine>();
    c.expert_num = lc.E;
    c.hidden_size = lc.H;
    c.intermediate_size = lc.I;
    c.has_gate_proj = lc.gate;
    c.stride = lc.stride;
    c.groupN = lc.groupN;
    c.groupK = lc.groupK;
    const size_t live_before = numa_probe::live_count();
    {
      auto built = build_engine<Engine>(c, test_seed());
      const Engine& m = *built.engine;
      const LayerTensors& t = built.tensors;
      const LayerShape s = shape_of<Engine>(c);
      // Nodes from start_node up to end_node, exclusive, are the ones the engine fills; the checks
      // below walk only these.
      const ::NumaInterval r = Backend_NUMA::curr_process_numa_;

      EXPECT_EQ(m.up_block_rows_, lc.stride);
      EXPECT_EQ(m.down_block_rows_, lc.stride);
      EXPECT_EQ(m.num_w13_proj_, lc.gate ? 2 : 1);
      // The per-node vectors are sized by the machine's node count, not by the process interval.
      for (auto* v : {&m.gate_node_ptrs_, &m.up_node_ptrs_, &m.down_node_ptrs_, &m.gate_scale_ptrs_,
                      &m.up_scale_ptrs_, &m.down_scale_ptrs_})
        EXPECT_EQ(v->size(), static_cast<size_t>(Backend_NUMA::num_numa_nodes_));

      // Gate takes w13 projection 0 and up takes projection P - 1, so without a gate up is the
      // only projection.
      const int P = s.P();
      if (lc.gate) {
        expect_projection_placed(s, {m.gate_blocks_, m.gate_node_ptrs_, m.gate_node_bytes_, m.gate_scale_ptrs_,
                                     m.gate_scale_bytes_, m.gate_block_bytes_},
                                 r.start_node, r.end_node, t.w13.data(), t.s13.data(), P, 0, lc.I, lc.H, "gate");
      } else {
        // Without a gate projection, every node has zero gate blocks and null gate weight and
        // scale buffers.
        for (const xq::NumaBlock& nb : m.gate_blocks_) EXPECT_EQ(nb.block_count, 0);
        for (void* p : m.gate_node_ptrs_) EXPECT_EQ(p, nullptr);
        for (void* p : m.gate_scale_ptrs_) EXPECT_EQ(p, nullptr);
      }
      expect_projection_placed(s, {m.up_blocks_, m.up_node_ptrs_, m.up_node_bytes_, m.up_scale_ptrs_,
                                   m.up_scale_bytes_, m.up_block_bytes_},
                               r.start_node, r.end_node, t.w13.data(), t.s13.data(), P, P - 1, lc.I, lc.H, "up");
      expect_projection_placed(s, {m.down_blocks_, m.down_node_ptrs_, m.down_node_bytes_, m.down_scale_ptrs_,
                                   m.down_scale_bytes_, m.down_block_bytes_},
                               r.start_node, r.end_node, t.w2.data(), t.s2.data(), 1, 0, lc.H, lc.I, "down");

      // scale_ptr: the slot of (node, expert, local block) in the node's
      // scale buffer, or null without scales.
      for (int node = r.start_node; node < r.end_node; ++node) {
        // A node's slots run expert-major: expert e, local block j is slot e * count + j.
        const int c_up = m.up_blocks_[node].block_count, c_down = m.down_blocks_[node].block_count;
        for (int e = 0; e < lc.E; ++e) {
          for (int j = 0; j < c_up; ++j) {
            const uint8_t* p = m.scale_ptr(m.up_scale_ptrs_, node, e, c_up, j, lc.stride, lc.H);
            if (!Engine::kHasScales) {
              EXPECT_EQ(p, nullptr);
              continue;
            }
            // E.g. expert 1, local block 2, with three up blocks on the node, is slot 1 * 3 + 2 =
            // 5, so the pointer lies 5 * se * kScaleBytes bytes past the node's base.
            const int64_t se = xq::scale_slot_elems(lc.stride, lc.H, lc.groupN, lc.groupK);
            EXPECT_EQ(p, static_cast<uint8_t*>(m.up_scale_ptrs_[node]) + (e * c_up + j) * se * Engine::kScaleBytes);
          }
          // Unlike the up loop, down skips scaleless engines entirely instead of checking for
          // null.
          for (int j = 0; j < c_down && Engine::kHasScales; ++j) {
            const int64_t se = xq::scale_slot_elems(lc.stride, lc.I, lc.groupN, lc.groupK);
            EXPECT_EQ(m.scale_ptr(m.down_scale_ptrs_, node, e, c_down, j, lc.stride, lc.I),
                      static_cast<uint8_t*>(m.down_scale_ptrs_[node]) + (e * c_down + j) * se * Engine::kScaleBytes);
          }
        }
        // Each node buffer lies on its node and is pinned whole.
        for (auto [ptrs, bytes] : {std::pair{&m.gate_node_ptrs_, &m.gate_node_bytes_},
                                   std::pair{&m.up_node_ptrs_, &m.up_node_bytes_},
                                   std::pair{&m.down_node_ptrs_, &m.down_node_bytes_},
                                   std::pair{&m.gate_scale_ptrs_, &m.gate_scale_bytes_},
                                   std::pair{&m.up_scale_ptrs_, &m.up_scale_bytes_},
                                   std::pair{&m.down_scale_ptrs_, &m.down_scale_bytes_}}) {
          void* p = (*ptrs)[node];
          // Null entries, such as the gate buffers without a gate or the scale buffers of 16-bit
          // engines, have nothing to place or pin.
          if (p == nullptr) continue;
          EXPECT_EQ(numa_probe::node_of_block(p), node);
          // The allocator must have been asked for exactly the byte count the engine records for
          // that node.
          EXPECT_EQ(numa_probe::requested_bytes_of_block(p), (*bytes)[node]);
          EXPECT_TRUE(cudasim::is_pinned(p, (*bytes)[node])) << "node buffer of " << (*bytes)[node] << " bytes";
        }
      }
    }
    // built has been destroyed here, so any node block still live came from this engine.
    EXPECT_EQ(numa_probe::live_count(), live_before) << "node memory left after the engine";
  }
}

// The placement of the whole default-sized block: a BF16 block of 32 rows
// and 4096 inputs takes 262144 bytes, its last element is output 31, input
// 4095 of its block.
TEST(EngineLayout, LargeBf16BlockEndsWithTheLastInputOfItsLastRow) {
  using Engine = xq::MOE_V2<xq::BF16WeightTraits, xq::BFloat16>;
  // With H 4096 and the default 32-row blocks, one up block holds 32 * 4096 elements.
  MOEConfigV2 c = small_config<Engine>();
  c.expert_num = 1;
  c.hidden_size = 4096;
  c.intermediate_size = 64;
  auto built = build_engine<Engine>(c, test_seed());
  const Engine& m = *built.engine;
  // 32 rows * 4096 inputs * 2 bytes per BF16 value = 262144.
  ASSERT_EQ(m.up_block_bytes_, 262144u);
  const int node = Backend_NUMA::curr_process_numa_.start_node;
  const int c_up = m.up_blocks_[node].block_count;
  ASSERT_GE(c_up, 1);
  const int j = c_up - 1, g = m.up_blocks_[node].first_block + j;
  const auto* blk = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(m.up_node_ptrs_[node]) +
                                                      static_cast<size_t>(j) * m.up_block_bytes_);
  const auto* src = reinterpret_cast<const uint16_t*>(built.tensors.w13.data());
  // Up is projection 1 of [E][2][64][4096].
  const size_t src_index = (static_cast<size_t>(1) * 64 + static_cast<size_t>(g) * 32 + 31) * 4096 + 4095;
  // Index 4096 * 32 - 1 = 131071 is row 31, input 4095 of the block; in the source that is row g *
  // 32 + 31 of projection 1, e.g. g = 1 gives (64 + 63) * 4096 + 4095.
  EXPECT_EQ(blk[4096 * 32 - 1], src[src_index]);
}

// The construction's check of the scale copies against the caller's grid of
// ceil(N / groupN) x ceil(K / groupK) scales per expert and projection.
TEST(ScaleGridCheck, RefusesExactlyTheGridsTheCopiesWouldLeave) {
  using xq::ScaleGridShape;
  // The caller's grid has ceil(N / groupN) x ceil(K / groupK) scales; e.g. the first FP8 case has
  // 384 x ceil(256 / 128) = 384 x 2 per expert and projection.
  const struct {
    const char* why;
    BlockLayout layout;
    ScaleGridShape shape;  // experts, num_proj, N, K, rows, groupN, groupK
    bool refused;
  } cases[] = {
      {"FP8 channel scales", BlockLayout::FP8, {3, 2, 384, 256, 32, 1, 128}, false},
      {"FP8 block scales over four blocks", BlockLayout::FP8, {2, 2, 256, 256, 32, 128, 128}, false},
      {"FP8 groupK above K", BlockLayout::FP8, {2, 1, 128, 256, 32, 1, 512}, false},
      {"FP8 groupN of 1.5 blocks: a third row group of two", BlockLayout::FP8, {1, 2, 192, 192, 64, 96, 128}, true},
      {"FP8 groupN above N: the up blocks read the gate's row", BlockLayout::FP8, {2, 2, 384, 256, 32, 512, 128},
       true},
      {"FP8 groupN not dividing N: blocks past the last group", BlockLayout::FP8, {1, 2, 384, 256, 32, 256, 128},
       true},
      {"WNA16 groupN 1, groupK 32", BlockLayout::WNA16, {3, 2, 192, 128, 32, 1, 32}, false},
      {"WNA16 groupN equal to the rows", BlockLayout::WNA16, {2, 1, 64, 128, 32, 32, 32}, false},
      {"NVFP4 groupN 1, groupK 16", BlockLayout::NVFP4, {3, 2, 96, 64, 32, 1, 16}, false},
      {"NVFP4 groupK 8: slots twice the caller's rows", BlockLayout::NVFP4, {2, 2, 128, 256, 32, 1, 8}, true},
      {"MXFP4 block scales over four blocks", BlockLayout::MXFP4, {2, 2, 256, 256, 32, 128, 32}, false},
      {"MXFP4 groupN 48: groups across blocks", BlockLayout::MXFP4, {2, 2, 128, 256, 32, 48, 32}, true},
      // Products past 2^63 are formed without wrapping, and the check stays
      // short for tensors far larger than any memory.
      {"huge but consistent", BlockLayout::FP8, {INT32_MAX, 2, INT32_MAX - 31, INT32_MAX, 32, 1, 128}, false},
      {"huge and drifting", BlockLayout::FP8, {INT32_MAX, 2, INT32_MAX - 31, INT32_MAX, 32, 1 << 30, 128}, true},
      {"16-bit weights have no scales", BlockLayout::Bits16, {1, 2, 192, 192, 64, 96, 128}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string problem;
    // scale_grid_problem takes the layout as a template argument, so the runtime layout of each
    // case is mapped to the matching instantiation.
    switch (c.layout) {
      case BlockLayout::Bits16: problem = xq::scale_grid_problem<BlockLayout::Bits16>(c.shape); break;
      case BlockLayout::FP8: problem = xq::scale_grid_problem<BlockLayout::FP8>(c.shape); break;
      case BlockLayout::WNA16: problem = xq::scale_grid_problem<BlockLayout::WNA16>(c.shape); break;
      case BlockLayout::NVFP4: problem = xq::scale_grid_problem<BlockLayout::NVFP4>(c.shape); break;
      case BlockLayout::MXFP4: problem = xq::scale_grid_problem<BlockLayout::MXFP4>(c.shape); break;
    }
    // A non-empty problem string means refusal; on a mismatch the string itself is printed, which
    // shows why a grid was refused.
    EXPECT_EQ(!problem.empty(), c.refused) << problem;
  }
}

}  // namespace
}  // namespace engine_test
