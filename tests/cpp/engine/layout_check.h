// Caller tensors of a small layer in any weight format, and a check of a
// projection's node blocks and scale slots against them, written from the
// layout's formulas (where input k and row i of block (node, expert, local
// block) must lie, and which caller element must be there) rather than from
// the copy's loops.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "moe/node_block_layout.h"
#include "moe/numa_block.h"

namespace engine_test {

using xq::BlockLayout;
using xq::NumaBlock;

struct LayerShape {
  BlockLayout layout;
  int scale_bytes;  // 0 for the 16-bit formats
  int E, H, I;
  bool has_gate;
  int rows;         // block rows
  int groupN, groupK;
  int P() const { return has_gate ? 2 : 1; }
  std::string describe() const;
};

// Bytes of a rows x cols weight matrix in the format.
int64_t weight_matrix_bytes(BlockLayout l, int64_t rows, int64_t cols);
// Scale elements the caller holds for one expert's projection of N outputs x cols inputs.
int64_t caller_scale_rows(const LayerShape& s, int64_t N);
int64_t caller_scale_cols(const LayerShape& s, int64_t cols);

struct LayerTensors {
  std::vector<uint8_t> w13, w2, s13, s2;  // s13, s2 at least one byte, so never null
  std::vector<float> g13, g2;             // [E][P], [E]
};
// Random bytes everywhere (every byte pattern is a legal weight or scale for
// the copy), seeded so a failure can be replayed.
LayerTensors make_layer_tensors(const LayerShape& s, uint64_t seed);

// One projection as it lies on the nodes (references to an engine's members
// or to a placement's vectors).
struct PlacedProjection {
  const std::vector<NumaBlock>& blocks;
  const std::vector<void*>& ptrs;
  const std::vector<size_t>& node_bytes;
  const std::vector<void*>& scale_ptrs;
  const std::vector<size_t>& scale_bytes;
  uint64_t block_bytes;
};

// Checks the partition of projection `proj` (of `num_proj` in the source) over
// nodes [start_node, end_node), the buffer sizes, every weight of every block
// and every scale slot (slots the copy must not write must still hold
// numa_probe::kPoison). Reports through gtest; `what` names the projection.
void expect_projection_placed(const LayerShape& s, const PlacedProjection& placed, int start_node, int end_node,
                              const uint8_t* src, const uint8_t* src_scale, int num_proj, int proj, int N,
                              int cols, const std::string& what);

}  // namespace engine_test
