/*
 * Builds seeded random caller tensors for a small layer in any weight format, and checks a
 * projection placed on NUMA nodes against them using the layout's own formulas. make_layer_tensors
 * sizes each tensor with weight_matrix_bytes and the caller_scale_rows/caller_scale_cols pair, so
 * the checker can recompute the same caller offsets. expect_projection_placed checks, in order,
 * the block partition and buffer sizes over the node range, every weight byte of every block, and
 * every scale slot. Failures go through a Mismatches counter, which reports the first five in
 * detail and then a total.
 */
#include "layout_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

#include "numa_alloc_probe.h"

namespace engine_test {

std::string LayerShape::describe() const {
  // Indexed by the enumerator's integer value, so this order must follow BlockLayout's
  // declaration.
  static const char* names[] = {"16-bit", "FP8", "WNA16", "NVFP4", "MXFP4"};
  std::ostringstream o;
  o << names[static_cast<int>(layout)] << " E=" << E << " H=" << H << " I=" << I << " gate=" << has_gate
    << " rows=" << rows << " groupN=" << groupN << " groupK=" << groupK;
  return o.str();
}

int64_t weight_matrix_bytes(BlockLayout l, int64_t rows, int64_t cols) {
  // 32 rows by 128 columns give 8192 bytes in 16-bit form, 4096 in FP8, and 2048 in every other
  // layout, which packs two weights per byte.
  switch (l) {
    case BlockLayout::Bits16: return rows * cols * 2;
    case BlockLayout::FP8: return rows * cols;
    default: return rows * cols / 2;
  }
}

int64_t caller_scale_rows(const LayerShape& s, int64_t N) {
  // NVFP4 keeps one scale row per output whatever groupN is. The other layouts keep one row per
  // groupN outputs, and at least one, so N = 64 with groupN = 128 still gives 1.
  if (s.layout == BlockLayout::NVFP4) return N;
  return std::max<int64_t>(1, N / s.groupN);
}

int64_t caller_scale_cols(const LayerShape& s, int64_t cols) {
  // NVFP4 always groups 16 inputs. Only FP8 is clamped to one group, so WNA16 with groupK = 32
  // over 16 columns gives 0 columns.
  switch (s.layout) {
    case BlockLayout::NVFP4: return cols / 16;
    case BlockLayout::FP8: return std::max<int64_t>(1, cols / s.groupK);  // one group when groupK covers K
    default: return cols / s.groupK;
  }
}

LayerTensors make_layer_tensors(const LayerShape& s, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Every tensor gets at least one byte, so data() is never null, even for the zero-byte scales of
  // 16-bit layouts.
  auto fill = [&](std::vector<uint8_t>& v, int64_t bytes) {
    v.resize(static_cast<size_t>(std::max<int64_t>(bytes, 1)));
    for (auto& b : v) b = static_cast<uint8_t>(rng());
  };
  // All six tensors draw from one generator in a fixed order, so the same shape and seed replay
  // the same bytes. Reordering the fills changes every later tensor.
  LayerTensors t;
  const int64_t E = s.E, P = s.P(), H = s.H, I = s.I;
  fill(t.w13, E * P * weight_matrix_bytes(s.layout, I, H));
  fill(t.w2, E * weight_matrix_bytes(s.layout, H, I));
  const int64_t S = s.scale_bytes;
  fill(t.s13, E * P * caller_scale_rows(s, I) * caller_scale_cols(s, H) * S);
  fill(t.s2, E * caller_scale_rows(s, H) * caller_scale_cols(s, I) * S);
  // Global scales lie in [0.25, 4).
  std::uniform_real_distribution<float> g(0.25f, 4.0f);
  t.g13.resize(static_cast<size_t>(E * P));
  t.g2.resize(static_cast<size_t>(E));
  for (auto& x : t.g13) x = g(rng);
  for (auto& x : t.g2) x = g(rng);
  return t;
}

namespace {

// Mismatch reporting: the first few in detail, then a count.
struct Mismatches {
  std::string what;
  int64_t count = 0;
  void add(const std::string& where) {
    // The count keeps rising past five, so the destructor can report the total when the checker
    // returns.
    if (++count <= 5) ADD_FAILURE() << what << ": " << where;
  }
  ~Mismatches() {
    if (count > 5) ADD_FAILURE() << what << ": " << count << " mismatches in all";
  }
};

}  // namespace

void expect_projection_placed(const LayerShape& s, const PlacedProjection& placed, int start_node, int end_node,
                              const uint8_t* src, const uint8_t* src_scale, int num_proj, int proj, int N,
                              int cols, const std::string& what) {
  SCOPED_TRACE(what + " of " + s.describe());
  const int64_t E = s.E, R = s.rows, K = cols;
  // B is the number of blocks in the projection, for example N = 224 with 32 rows gives 7.
  const int64_t B = N / s.rows;
  // An empty or reversed range is still checked as the single node start_node.
  const int nodes = std::max(1, end_node - start_node);
  const bool scaled = s.layout != BlockLayout::Bits16;

  // Partition: contiguous runs in node order, the first B % nodes nodes one more.
  ASSERT_EQ(placed.block_bytes, static_cast<uint64_t>(weight_matrix_bytes(s.layout, R, K)));
  int64_t next = 0;
  for (int r = 0; r < nodes; ++r) {
    const int node = start_node + r;
    const NumaBlock nb = placed.blocks[node];
    EXPECT_EQ(nb.node, node);
    EXPECT_EQ(nb.first_block, next) << "node " << node;
    // Seven blocks over three nodes give counts 3, 2, 2 with first blocks 0, 3, 5.
    EXPECT_EQ(nb.block_count, B / nodes + (r < B % nodes ? 1 : 0)) << "node " << node;
    next += nb.block_count;
    // A node's buffer holds its blocks once for each expert.
    EXPECT_EQ(placed.node_bytes[node], static_cast<size_t>(E * nb.block_count) * placed.block_bytes);
    EXPECT_EQ(placed.ptrs[node] == nullptr, nb.block_count == 0) << "node " << node;
    if (nb.block_count != 0) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(placed.ptrs[node]) % 64, 0u) << "node " << node;
    }
  }
  EXPECT_EQ(next, B);
  // Nodes outside the range must hold no blocks and no buffer.
  for (int node = 0; node < static_cast<int>(placed.blocks.size()); ++node) {
    if (node >= start_node && node < start_node + nodes) continue;
    EXPECT_EQ(placed.blocks[node].block_count, 0) << "node " << node << " lies outside the range";
    EXPECT_EQ(placed.ptrs[node], nullptr) << "node " << node << " lies outside the range";
  }

  const int64_t Rg = R / s.groupN, KG = K / s.groupK;
  // Each (expert, block) scale slot has SE elements: grid rows times grid columns, each at least
  // one, for example R = 32 with groupN = 128 gives Rg = 0, counted as 1.
  const int64_t SE = scaled ? std::max<int64_t>(1, Rg) * std::max<int64_t>(1, KG) : 0;
  const int64_t S = s.scale_bytes;
  const int64_t src_scale_rows = scaled ? caller_scale_rows(s, N) : 0;
  const int64_t src_scale_cols = scaled ? caller_scale_cols(s, K) : 0;

  Mismatches bad{what};
  for (int r = 0; r < nodes; ++r) {
    const int node = start_node + r;
    const NumaBlock nb = placed.blocks[node];
    if (nb.block_count == 0) continue;
    const int64_t c = nb.block_count;
    const uint8_t* buf = static_cast<const uint8_t*>(placed.ptrs[node]);
    const uint8_t* sbuf = scaled ? static_cast<const uint8_t*>(placed.scale_ptrs[node]) : nullptr;
    if (scaled) {
      ASSERT_NE(sbuf, nullptr) << "node " << node;
      EXPECT_EQ(placed.scale_bytes[node], static_cast<size_t>(SE * E * c * S)) << "node " << node;
    }
    for (int64_t e = 0; e < E; ++e) {
      for (int64_t j = 0; j < c; ++j) {
        const int64_t g = nb.first_block + j;
        // Blocks and slots on a node are expert-major: local position L = e * c + j.
        const int64_t L = e * c + j;
        const uint8_t* blk = buf + L * static_cast<int64_t>(placed.block_bytes);
        // The caller's matrix of this expert and projection: N rows of K inputs.
        const int64_t mat = (e * num_proj + proj);
        auto where = [&](int64_t k, int64_t i) {
          std::ostringstream o;
          o << "node " << node << " expert " << e << " block " << g << " input " << k << " row " << i;
          return o.str();
        };
        for (int64_t k = 0; k < K; ++k) {
          for (int64_t i = 0; i < R; ++i) {
            // n is the caller's output row, that is, the feature this block row holds.
            const int64_t n = g * R + i;
            bool ok;
            switch (s.layout) {
              case BlockLayout::Bits16:
                // The block stores inputs by row ([k][i]), while the caller stores rows by input
                // ([n][k]), so each weight is compared across a transpose.
                ok = std::memcmp(blk + 2 * (k * R + i), src + 2 * ((mat * N + n) * K + k), 2) == 0;
                break;
              case BlockLayout::FP8:
                ok = blk[k * R + i] == src[(mat * N + n) * K + k];
                break;
              default:
                // In the packed layouts the block holds byte k / 2 at [k / 2][i], so only even k
                // is compared.
                if (k % 2) continue;  // one byte holds inputs k and k + 1
                ok = blk[(k / 2) * R + i] == src[(mat * N + n) * (K / 2) + k / 2];
            }
            if (!ok) bad.add(where(k, i));
          }
        }
        if (!scaled) continue;

        const uint8_t* slot = sbuf + L * SE * S;
        const uint8_t* src_mat = src_scale + mat * src_scale_rows * src_scale_cols * S;
        auto src_elem = [&](int64_t row, int64_t q) { return src_mat + (row * src_scale_cols + q) * S; };
        auto expect_elem = [&](int64_t idx, const uint8_t* from, const std::string& desc) {
          if (std::memcmp(slot + idx * S, from, static_cast<size_t>(S)) != 0) bad.add(where(-1, -1) + " " + desc);
        };
        // Slot elements the copy must leave alone still hold the probe's poison from allocation.
        auto expect_poison = [&](int64_t idx) {
          for (int64_t b = 0; b < S; ++b)
            if (slot[idx * S + b] != numa_probe::kPoison)
              bad.add(where(-1, -1) + " slot element " + std::to_string(idx) + " was written");
        };
        if (s.layout == BlockLayout::NVFP4) {
          // [K group of 16][row]: the scale of feature g * R + i, inputs 16q .. 16q + 15.
          if (K < 16) {
            // With K < 16, NVFP4 has no whole input group, so no slot element may be written.
            for (int64_t idx = 0; idx < SE; ++idx) expect_poison(idx);
            continue;
          }
          for (int64_t q = 0; q < K / 16; ++q)
            for (int64_t i = 0; i < R; ++i)
              expect_elem(q * R + i, src_elem(g * R + i, q), "scale q=" + std::to_string(q) + " i=" + std::to_string(i));
          continue;
        }
        // Only FP8 forces one K group; a zero KG in other layouts leaves the whole slot unwritten.
        const int64_t Q = s.layout == BlockLayout::FP8 ? std::max<int64_t>(1, KG) : KG;
        if (Q == 0) {
          for (int64_t idx = 0; idx < SE; ++idx) expect_poison(idx);
          continue;
        }
        // The caller's row of output group (g * R) / groupN holds this block's
        // first feature; blocks of one wide group share it.
        const int64_t first_group = g * R / s.groupN;
        // When a block covers at most one output group, the slot holds one scale per K group;
        // otherwise it holds [q][output group].
        if (Rg <= 1) {
          for (int64_t q = 0; q < Q; ++q)
            expect_elem(q, src_elem(first_group, q), "block-form scale q=" + std::to_string(q));
        } else {
          for (int64_t q = 0; q < Q; ++q)
            for (int64_t sg = 0; sg < Rg; ++sg)
              expect_elem(q * Rg + sg, src_elem(first_group + sg, q),
                          "channel scale q=" + std::to_string(q) + " group=" + std::to_string(sg));
        }
      }
    }
  }
}

}  // namespace engine_test
