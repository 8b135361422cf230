// Thread bodies of the padding fill and of the fused activations that turn
// the gate and up GEMM outputs into the down GEMM's input.
//
// Element arithmetic is fp32 with the device's fast math (gpu_numerics.h);
// each result is rounded once to T. Clamping uses minNum / maxNum, so a NaN
// that is clamped becomes the bound, and only a limit > 0 clamps (0, negative
// and NaN limits do not). Indices are 64-bit: I x rows passes 2^31 elements on
// large batches.
#pragma once

#include <cstdint>

#include "cuda/gpu_launch.h"
#include "cuda/gpu_numerics.h"

namespace xq {
namespace gpu {

// Launch: block (256, 1, 1) clears one row of cols elements per thread; a
// block with y threads splits each row's columns between them.
template <class T>
XQ_GPU_HD inline void fill_padding_rows_thread(const GridPoint& p, T* buf, int cols, int64_t row_begin,
                                               int64_t row_end) {
  const int64_t row = row_begin + static_cast<int64_t>(p.block.x) * p.block_dim.x + p.thread.x;
  if (row >= row_end || static_cast<int64_t>(p.thread.y) >= cols) return;
  for (int64_t c = p.thread.y; c < cols; c += p.block_dim.y) buf[row * cols + c] = from_float<T>(0.0f);
}

XQ_GPU_HD inline float clamp_both(float x, float limit) { return fm_min(fm_max(x, -limit), limit); }

// g / (1 + exp(-(alpha * g))) * (u + 1); the gate is clamped from above only.
XQ_GPU_HD inline float swigluoai(float g, float u, float alpha, float limit) {
  if (limit > 0.0f) {
    g = fm_min(g, limit);
    u = clamp_both(u, limit);
  }
  const float s = fm_div(g, fm_add(1.0f, fm_exp_neg(fm_mul(alpha, g))));
  return fm_mul(s, fm_add(u, 1.0f));
}

// u * (g / (1 + exp(-g))).
XQ_GPU_HD inline float silu_glu(float g, float u, float limit) {
  if (limit > 0.0f) {
    g = clamp_both(g, limit);
    u = clamp_both(u, limit);
  }
  const float s = fm_div(g, fm_add(1.0f, fm_exp_neg(g)));
  return fm_mul(u, s);
}

// max(x, 0)^2.
XQ_GPU_HD inline float relu2(float x, float limit) {
  if (limit > 0.0f) x = clamp_both(x, limit);
  const float y = fm_max(x, 0.0f);
  return fm_mul(y, y);
}

// One element each; out may be up (or in): every thread reads its element
// before writing it.
XQ_GPU_HD inline int64_t element_index(const GridPoint& p) {
  return static_cast<int64_t>(p.block.x) * p.block_dim.x + p.thread.x;
}

template <class T>
XQ_GPU_HD inline void moe_swigluoai_fuse_thread(const GridPoint& p, const T* gate, const T* up, T* out, int64_t n,
                                                float alpha, float limit) {
  const int64_t i = element_index(p);
  if (i >= n) return;
  out[i] = from_float<T>(swigluoai(to_float(gate[i]), to_float(up[i]), alpha, limit));
}

template <class T>
XQ_GPU_HD inline void moe_silu_fuse_thread(const GridPoint& p, const T* gate, const T* up, T* out, int64_t n,
                                           float limit) {
  const int64_t i = element_index(p);
  if (i >= n) return;
  out[i] = from_float<T>(silu_glu(to_float(gate[i]), to_float(up[i]), limit));
}

template <class T>
XQ_GPU_HD inline void moe_relu2_fuse_thread(const GridPoint& p, const T* in, T* out, int64_t n, float limit) {
  const int64_t i = element_index(p);
  if (i >= n) return;
  out[i] = from_float<T>(relu2(to_float(in[i]), limit));
}

}  // namespace gpu
}  // namespace xq
