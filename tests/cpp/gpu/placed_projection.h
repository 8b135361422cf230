// One projection of every expert, drawn at random in the caller's tensor
// layout and placed on fake NUMA nodes by the real placement code (the same
// partition and block copy the engine runs), with a scalar reference of each
// dequantised weight written from the formats' definitions.
//
// Caller layout per expert: weights [N][K] (4-bit formats [N][K / 2] bytes,
// even input in the low nibble); scales [N / groupN][K groups] (FP8 at least
// one K group), NVFP4 [N][K / 16].
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <cuda_bf16.h>
#include <cuda_fp4.h>
#include <cuda_fp8.h>

#include "cuda/gpu_weight_upload.h"
#include "formats/weight_traits.h"
#include "gpu_test_util.h"
#include "moe/node_block_layout.h"
#include "moe/numa_block.h"

namespace xq_test {

template <class W>
struct PlacedProjection {
  int E, N, K, rows, groupK, groupN, nodes;
  std::vector<uint8_t> weights, scales;  // caller's tensors
  std::vector<xq::NumaBlock> blocks;
  std::vector<xq::NodeBlockRange> ranges;  // the same placement as the upload takes it
  std::vector<std::vector<uint8_t>> weight_storage, scale_storage;
  std::vector<void*> weight_ptrs, scale_ptrs;
  size_t block_bytes = 0;

  static constexpr int kBits = W::kBitsPerWeight;
  static constexpr int kScaleBytes = W::kScaleBytes;

  int k_groups() const {
    const int kg = K / groupK;
    return std::is_same_v<W, xq::FP8WeightTraits> && kg < 1 ? 1 : kg;
  }
  int64_t scale_rows() const { return std::is_same_v<W, xq::NVFP4WeightTraits> ? N : N / groupN; }
  int64_t scale_cols() const { return std::is_same_v<W, xq::NVFP4WeightTraits> ? K / 16 : k_groups(); }

  PlacedProjection(int E_, int N_, int K_, int rows_, int groupK_, int groupN_, int nodes_)
      : E(E_), N(N_), K(K_), rows(rows_), groupK(groupK_), groupN(groupN_), nodes(nodes_) {
    weights.resize(size_t(int64_t(E) * N * K * kBits / 8));
    draw_weights();
    if constexpr (W::kHasScales) {
      scales.resize(size_t(E * scale_rows() * scale_cols() * kScaleBytes));
      draw_scales();
    }
    place();
  }

  void draw_weights() {
    for (auto& b : weights) b = uint8_t(uniform_int(0, 255));
  }
  void draw_scales() {
    const int64_t count = int64_t(scales.size()) / kScaleBytes;
    for (int64_t i = 0; i < count; ++i) {
      if constexpr (std::is_same_v<W, xq::FP8WeightTraits>) {
        const float s = std::ldexp(float(uniform_int(1, 7)), uniform_int(-12, 4));
        std::memcpy(&scales[size_t(i) * 4], &s, 4);
      } else if constexpr (std::is_same_v<W, xq::WNA16WeightTraits>) {
        const uint16_t b = bits_of(__float2bfloat16(std::ldexp(float(uniform_int(-7, 7)), uniform_int(-8, 8))));
        std::memcpy(&scales[size_t(i) * 2], &b, 2);
      } else if constexpr (std::is_same_v<W, xq::MXFP4WeightTraits>) {
        // The edges (0: 2^-127, 255: NaN, 127: 1) among ordinary exponents.
        const int pick = uniform_int(0, 19);
        scales[size_t(i)] = uint8_t(pick == 0 ? 0 : pick == 1 ? 255 : pick == 2 ? 127 : uniform_int(100, 150));
      } else {
        scales[size_t(i)] = uint8_t(uniform_int(0, 255));  // every E4M3 code, NaN and subnormals included
      }
    }
  }

  void place() {
    const int B = N / rows;
    blocks.assign(size_t(nodes), xq::NumaBlock{0, 0, 0});
    std::vector<size_t> bytes(size_t(nodes), 0);
    block_bytes = size_t(W::block_bytes(uint64_t(rows), uint64_t(K)));
    xq::partition_blocks(B, 0, nodes, uint64_t(E) * block_bytes, blocks, bytes);
    ranges.clear();
    for (const xq::NumaBlock& nb : blocks) ranges.push_back({nb.first_block, nb.block_count});
    const int64_t slot_scales = xq::scale_slot_elems(rows, K, groupN, groupK);
    weight_storage.assign(size_t(nodes), {});
    scale_storage.assign(size_t(nodes), {});
    weight_ptrs.assign(size_t(nodes), nullptr);
    scale_ptrs.assign(size_t(nodes), nullptr);
    for (int n = 0; n < nodes; ++n) {
      if (blocks[size_t(n)].block_count == 0) continue;
      weight_storage[size_t(n)].assign(bytes[size_t(n)] + 64, 0xEE);
      weight_ptrs[size_t(n)] = weight_storage[size_t(n)].data();
      if constexpr (W::kHasScales) {
        scale_storage[size_t(n)].assign(size_t(slot_scales * kScaleBytes * E * blocks[size_t(n)].block_count) + 64,
                                        0xEE);
        scale_ptrs[size_t(n)] = scale_storage[size_t(n)].data();
      }
    }
    xq::ProjectionCopy job{blocks.data(), E, rows, K, B, 0, groupN, groupK, weights.data(),
                           W::kHasScales ? scales.data() : nullptr, weight_ptrs.data(), scale_ptrs.data()};
    for (int n = 0; n < nodes; ++n) {
      const xq::NumaBlock nb = blocks[size_t(n)];
      for (int64_t t = int64_t(E) * nb.first_block; t < int64_t(E) * (nb.first_block + nb.block_count); ++t)
        xq::copy_node_block<xq::NodeBlockFormat<W>::layout>(job, n, t);
    }
  }

  int code(int e, int n, int k) const {
    const size_t at = size_t((int64_t(e) * N + n) * K + k);
    if constexpr (kBits == 4) {
      const uint8_t b = weights[at / 2];
      return k % 2 == 0 ? b & 0xF : b >> 4;
    } else if constexpr (kBits == 8) {
      return weights[at];
    } else {
      return weights[2 * at] | weights[2 * at + 1] << 8;  // the element's bits
    }
  }

  // The reference's fp32 value of weight (e, n, k) with its scales applied
  // (the 16-bit formats: the raw bits, see code()); global: NVFP4's factor.
  float value(int e, int n, int k, float global) const {
    const int64_t srow = std::is_same_v<W, xq::NVFP4WeightTraits> ? n : n / groupN;
    const int64_t scol = std::is_same_v<W, xq::NVFP4WeightTraits> ? k / 16 : std::min(k / groupK, k_groups() - 1);
    const size_t si = size_t((e * scale_rows() + srow) * scale_cols() + scol);
    if constexpr (std::is_same_v<W, xq::FP8WeightTraits>) {
      __nv_fp8_e4m3 w;
      w.__x = uint8_t(code(e, n, k));
      float s;
      std::memcpy(&s, &scales[si * 4], 4);
      return ref_mul(float(w), s);
    } else if constexpr (std::is_same_v<W, xq::WNA16WeightTraits>) {
      uint16_t b;
      std::memcpy(&b, &scales[si * 2], 2);
      return ref_mul(__bfloat162float(from_bits<__nv_bfloat16>(b)), float(code(e, n, k) - 8));
    } else if constexpr (std::is_same_v<W, xq::NVFP4WeightTraits>) {
      __nv_fp4_e2m1 w;
      w.__x = uint8_t(code(e, n, k));
      __nv_fp8_e4m3 s;
      s.__x = scales[si];
      return ref_mul(ref_mul(float(w), float(s)), global);
    } else {
      __nv_fp4_e2m1 w;
      w.__x = uint8_t(code(e, n, k));
      __nv_fp8_e8m0 s;
      s.__x = scales[si];
      return ref_mul(float(w), float(s));
    }
  }
};

}  // namespace xq_test
