// Thread bodies of the dequantise-and-reorder kernels: one slot's staged
// weights (row blocks, K-major inside a block, in the stored format) become an
// N x K row-major matrix of T, one thread per output element (slot, n, k).
//
// Staged weight (n, k) of a slot, b = n / block_rows, r = n mod block_rows:
//   16-bit and FP8: element (b * K + k) * block_rows + r;
//   4-bit formats:  byte (b * (K / 2) + k / 2) * block_rows + r, even k in
//                   bits 0-3, odd k in bits 4-7.
// Offsets inside one expert fit 32 bits (N * K < 2^31); slot bases are 64-bit.
#pragma once

#include <cstdint>

#include <cuda_bf16.h>
#include <cuda_fp8.h>

#include "cuda/gpu_launch.h"
#include "cuda/gpu_numerics.h"

namespace xq {
namespace gpu {

// The output element a thread owns: x along one axis, y along the other, the
// grid's z the slot.
struct DequantElement {
  int64_t slot;
  int n, k;
};

// Dequantise kernels: x runs over n (a warp reads 32 consecutive bytes of a
// K-major block), y over k.
XQ_GPU_HD inline DequantElement dequant_element(const GridPoint& p) {
  return {p.block.z, static_cast<int>(p.block.x * p.block_dim.x + p.thread.x),
          static_cast<int>(p.block.y * p.block_dim.y + p.thread.y)};
}

XQ_GPU_HD inline int64_t out_index(const DequantElement& e, int K, int N) {
  return (e.slot * N + e.n) * K + e.k;
}

XQ_GPU_HD inline int64_t packed4_byte(int n, int k, int K, int block_rows) {
  return (static_cast<int64_t>(n / block_rows) * (K / 2) + k / 2) * block_rows + n % block_rows;
}

XQ_GPU_HD inline uint8_t nibble(uint8_t byte, int k) { return (k & 1) != 0 ? byte >> 4 : byte & 0xF; }

// Index of the FP8 / WNA16 scale of (n, k) inside a slot: kg = max(K / groupK,
// 1) groups along K, ng = block_rows / groupN row groups per block; a block
// with fewer than two row groups has one scale per K group.
XQ_GPU_HD inline int64_t group_scale_index(int n, int k, int K, int block_rows, int groupK, int groupN) {
  const int64_t kg = K / groupK > 1 ? K / groupK : 1;
  const int64_t ng = block_rows / groupN;
  const int64_t b = n / block_rows;
  if (ng > 1) return (b * kg + k / groupK) * ng + (n % block_rows) / groupN;
  return b * kg + k / groupK;
}

// Launch: block (32, 8), x over k (writes along an output row are
// contiguous), y over n.
template <class T>
XQ_GPU_HD inline void reorder_weight_thread(const GridPoint& p, const T* src, T* dst, int K, int N,
                                            int block_rows, int64_t expert_stride) {
  const int64_t slot = p.block.z;
  const int k = static_cast<int>(p.block.x * p.block_dim.x + p.thread.x);
  const int n = static_cast<int>(p.block.y * p.block_dim.y + p.thread.y);
  if (k >= K || n >= N) return;
  dst[(slot * N + n) * K + k] =
      src[slot * expert_stride + (static_cast<int64_t>(n / block_rows) * K + k) * block_rows + n % block_rows];
}

template <class T>
XQ_GPU_HD inline void fp8_dequant_reorder_thread(const GridPoint& p, const __nv_fp8_e4m3* w, const float* scales,
                                                 T* out, int K, int N, int block_rows, int groupK, int groupN,
                                                 uint64_t w_stride, uint64_t scale_stride) {
  const DequantElement e = dequant_element(p);
  if (e.k >= K || e.n >= N) return;
  const uint8_t code =
      w[e.slot * w_stride + (static_cast<int64_t>(e.n / block_rows) * K + e.k) * block_rows + e.n % block_rows].__x;
  const float scale = scales[e.slot * scale_stride + group_scale_index(e.n, e.k, K, block_rows, groupK, groupN)];
  out[out_index(e, K, N)] = from_float<T>(fm_mul(decode_e4m3(code), scale));
}

template <class T>
XQ_GPU_HD inline void wna16_dequant_reorder_thread(const GridPoint& p, const unsigned char* w,
                                                   const __nv_bfloat16* scales, T* out, int K, int N,
                                                   int block_rows, int groupK, int groupN, uint64_t w_stride,
                                                   uint64_t scale_stride) {
  const DequantElement e = dequant_element(p);
  if (e.k >= K || e.n >= N) return;
  const int q = nibble(w[e.slot * w_stride + packed4_byte(e.n, e.k, K, block_rows)], e.k);
  const float scale =
      to_float(scales[e.slot * scale_stride + group_scale_index(e.n, e.k, K, block_rows, groupK, groupN)]);
  out[out_index(e, K, N)] = from_float<T>(fm_mul(scale, static_cast<float>(q - 8)));
}

// NVFP4: E2M1 codes, an E4M3 scale per row and 16 inputs (stored [K / 16]
// rows of block_rows bytes per block), and a global fp32 factor per expert and
// projection at global_scales[slot_expert[slot] * gs_stride + gs_offset]
// (factor 1 without a table).
template <class T>
XQ_GPU_HD inline void nvfp4_dequant_reorder_thread(const GridPoint& p, const unsigned char* w,
                                                   const __nv_fp8_e4m3* block_scales, const float* global_scales,
                                                   const int* slot_expert, T* out, int K, int N, int block_rows,
                                                   int gs_stride, int gs_offset, uint64_t w_stride,
                                                   uint64_t scale_stride) {
  const DequantElement e = dequant_element(p);
  if (e.k >= K || e.n >= N) return;
  const float weight = decode_e2m1(nibble(w[e.slot * w_stride + packed4_byte(e.n, e.k, K, block_rows)], e.k));
  const int64_t si =
      (static_cast<int64_t>(e.n / block_rows) * (K / 16) + e.k / 16) * block_rows + e.n % block_rows;
  const float block_scale = decode_e4m3(block_scales[e.slot * scale_stride + si].__x);
  const float global =
      global_scales == nullptr ? 1.0f
                               : global_scales[static_cast<int64_t>(slot_expert[e.slot]) * gs_stride + gs_offset];
  out[out_index(e, K, N)] = from_float<T>(fm_mul(fm_mul(weight, block_scale), global));
}

// MXFP4: E2M1 codes in 32-row blocks, an E8M0 scale per 32 inputs, either per
// row (per_row_scales 1: [K / 32] rows of 32 bytes per block) or per block.
template <class T>
XQ_GPU_HD inline void mxfp4_dequant_reorder_thread(const GridPoint& p, const unsigned char* w,
                                                   const __nv_fp8_e8m0* scales, T* out, int K, int N,
                                                   int per_row_scales, uint64_t w_stride, uint64_t scale_stride) {
  const DequantElement e = dequant_element(p);
  if (e.k >= K || e.n >= N) return;
  const float weight = decode_e2m1(nibble(w[e.slot * w_stride + packed4_byte(e.n, e.k, K, 32)], e.k));
  const int64_t group = static_cast<int64_t>(e.n / 32) * (K / 32) + e.k / 32;
  const int64_t si = per_row_scales == 1 ? group * 32 + e.n % 32 : group;
  out[out_index(e, K, N)] = from_float<T>(fm_mul(weight, decode_e8m0(scales[e.slot * scale_stride + si].__x)));
}

}  // namespace gpu
}  // namespace xq
