// Arithmetic and number decoding of the GPU kernels, for the device and for
// host runs of the same thread bodies.
//
// The device code is compiled with fast math: fp32 additions, multiplications
// and fused multiply-adds flush subnormal inputs and results to signed zero,
// exp is the approximate base-2 exponential and division is approximate. On
// the host the same functions flush explicitly and compute exp and the
// quotient exactly, so a host run matches the device bit for bit except for
// exp and division (the approximations are within a few ulp).
//
// The decoders follow the OCP formats: E4M3 with subnormals and S.1111.111 as
// NaN, E2M1, and E8M0 with 255 as NaN and 0 as 2^-127.
#pragma once

#include <cmath>
#include <cstdint>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include "formats/numeric_types.h"
#include "cuda/gpu_launch.h"

namespace xq {
namespace gpu {

// The bit casts the CPU side uses, host and device.
using numeric_detail::bits_to_float;
using numeric_detail::float_to_bits;

// Subnormal to signed zero (what the device's .ftz arithmetic does).
XQ_GPU_HD inline float ftz(float x) {
  const uint32_t b = float_to_bits(x);
  return (b & 0x7F800000u) == 0 ? bits_to_float(b & 0x80000000u) : x;
}

XQ_GPU_HD inline float fm_mul(float a, float b) {
#if defined(__CUDA_ARCH__)
  return a * b;
#else
  return ftz(ftz(a) * ftz(b));
#endif
}

XQ_GPU_HD inline float fm_add(float a, float b) {
#if defined(__CUDA_ARCH__)
  return a + b;
#else
  return ftz(ftz(a) + ftz(b));
#endif
}

XQ_GPU_HD inline float fm_fma(float a, float b, float c) {
#if defined(__CUDA_ARCH__)
  return fmaf(a, b, c);
#else
  return ftz(std::fma(ftz(a), ftz(b), ftz(c)));
#endif
}

// exp(-x) as the hardware's approximate 2^y of y = x * -log2(e), the product
// rounded to fp32.
XQ_GPU_HD inline float fm_exp_neg(float x) {
  const float y = fm_mul(x, -1.44269502f);
#if defined(__CUDA_ARCH__)
  return exp2f(y);
#else
  return ftz(std::exp2(y));
#endif
}

// The approximate quotient: a denominator beyond 2^126 in magnitude gives a
// signed zero for a finite numerator.
XQ_GPU_HD inline float fm_div(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fdividef(a, b);
#else
  a = ftz(a);
  b = ftz(b);
  if (std::fabs(b) > 0x1p126f && std::isfinite(a)) return std::signbit(a) != std::signbit(b) ? -0.0f : 0.0f;
  return ftz(a / b);
#endif
}

// IEEE minNum / maxNum: a NaN operand yields the other one.
XQ_GPU_HD inline float fm_min(float a, float b) { return fminf(a, b); }
XQ_GPU_HD inline float fm_max(float a, float b) { return fmaxf(a, b); }

// The two 16-bit element types: exact widening, one rounding to nearest even.
XQ_GPU_HD inline float to_float(__nv_bfloat16 v) { return __bfloat162float(v); }
XQ_GPU_HD inline float to_float(__half v) { return __half2float(v); }
template <class T>
XQ_GPU_HD inline T from_float(float v);
template <>
XQ_GPU_HD inline __nv_bfloat16 from_float<__nv_bfloat16>(float v) {
  return __float2bfloat16_rn(v);
}
template <>
XQ_GPU_HD inline __half from_float<__half>(float v) {
  return __float2half_rn(v);
}

// FP8 E4M3: sign bit 7, exponent bits 6-3 (bias 7), mantissa bits 2-0;
// exponent 0 holds the subnormals m/8 * 2^-6; S.1111.111 is NaN.
XQ_GPU_HD inline float decode_e4m3(uint8_t c) {
  const uint32_t sign = static_cast<uint32_t>(c & 0x80u) << 24;
  const uint32_t e = (c >> 3) & 0xFu, m = c & 0x7u;
  if (e == 0xF && m == 0x7) return bits_to_float(sign | 0x7FC00000u);
  if (e == 0) {
    // m * 2^-9, exact in fp32 (a normal number).
    const float mag = static_cast<float>(m) * 0x1p-9f;
    return sign != 0 ? -mag : mag;
  }
  return bits_to_float(sign | ((e + 120u) << 23) | (m << 20));
}

// FP4 E2M1 (the low nibble of c): sign bit 3, exponent bits 2-1 (bias 1),
// mantissa bit 0.
XQ_GPU_HD inline float decode_e2m1(uint8_t c) {
  const uint32_t sign = static_cast<uint32_t>(c & 0x8u) << 28;
  const uint32_t e = (c >> 1) & 0x3u, m = c & 0x1u;
  if (e == 0) return bits_to_float(sign | (m != 0 ? 0x3F000000u : 0u));  // 0 or 0.5
  return bits_to_float(sign | ((e + 126u) << 23) | (m << 22));
}

// E8M0 scale byte: 2^(e - 127); 255 is NaN; 0 is 2^-127, a subnormal.
XQ_GPU_HD inline float decode_e8m0(uint8_t e) {
  if (e == 0xFF) return bits_to_float(0x7FC00000u);
  if (e == 0) return bits_to_float(0x00400000u);
  return bits_to_float(static_cast<uint32_t>(e) << 23);
}

}  // namespace gpu
}  // namespace xq
