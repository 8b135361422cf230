// Scalar references: every value from its defining formula (ldexp of the
// fields), not from bit tricks, so that a wrong shift or bias in the vector
// code cannot hide behind the same mistake here.
#include "reference/reference_kernels.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace xq {
namespace ref {

float bf16_value(uint16_t bits) {
  // bf16 is the upper half of a binary32, so the shift is exact; memcpy reinterprets the bits
  // without aliasing problems.
  const uint32_t u = static_cast<uint32_t>(bits) << 16;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

float f16_value(uint16_t bits) {
  const int s = bits >> 15;
  const int e = (bits >> 10) & 0x1F;
  const int m = bits & 0x3FF;
  float mag;
  if (e == 0x1F) {
    if (m != 0) {
      // The payload moves to the top of the single mantissa, quiet bit set.
      const uint32_t u = (static_cast<uint32_t>(s) << 31) | 0x7FC00000u | (static_cast<uint32_t>(m) << 13);
      float f;
      std::memcpy(&f, &u, sizeof f);
      return f;
    }
    mag = std::numeric_limits<float>::infinity();
  } else if (e == 0) {
    // Subnormal halves are m * 2^-24; 0x0001 gives 2^-24.
    mag = std::ldexp(static_cast<float>(m), -24);
  } else {
    // (1024 + m) * 2^(e-25) equals (1 + m/1024) * 2^(e-15); 0x3C00 has e = 15, so 1024 * 2^-10 =
    // 1.
    mag = std::ldexp(static_cast<float>(1024 + m), e - 25);
  }
  // Negating the magnitude keeps 0x8000 as -0.
  return s ? -mag : mag;
}

float e4m3_value(uint8_t code) {
  const int s = code >> 7;
  const int e = (code >> 3) & 0xF;
  const int m = code & 0x7;
  // E4M3 has no infinities; only e = 15 with m = 7 is NaN, which leaves 0x7E = 448 as the largest
  // value.
  if (e == 0xF && m == 0x7) return std::numeric_limits<float>::quiet_NaN();
  const float mag = e == 0 ? std::ldexp(static_cast<float>(m), -9) : std::ldexp(static_cast<float>(8 + m), e - 10);
  return s ? -mag : mag;
}

float e8m0_value(uint8_t code) {
  if (code == 255) return std::numeric_limits<float>::quiet_NaN();
  return std::ldexp(1.0f, static_cast<int>(code) - 127);
}

float e2m1_value(uint8_t code) {
  const int s = (code >> 3) & 1;
  const int e = (code >> 1) & 3;
  const int m = code & 1;
  // Code 1 gives 0.5 and code 2 gives 1; e = 3, m = 1 gives 1.5 * 4 = 6, the largest value.
  const float mag = e == 0 ? 0.5f * static_cast<float>(m) : std::ldexp(1.0f + 0.5f * static_cast<float>(m), e - 1);
  return s ? -mag : mag;
}

// Codes 0 to 15 map to -8 to 7; code 8 is zero.
int int4_value(uint8_t code) { return static_cast<int>(code & 0xF) - 8; }

BFloat16 bf16_from_float(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  // Setting bit 6 of the upper half (the quiet bit) keeps a NaN whose payload lies only in the low
  // 16 bits from truncating to infinity: 0x7F800001 becomes 0x7FC0.
  if (std::isnan(x)) return BFloat16(static_cast<uint16_t>((u >> 16) | 0x40));
  // Adding 0x7FFF plus the kept half's lowest bit rounds ties to even; a carry runs into the
  // exponent, so the largest finite values can round up to infinity.
  u += 0x7FFFu + ((u >> 16) & 1u);
  return BFloat16(static_cast<uint16_t>(u >> 16));
}

Float16 f16_from_float(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
  if (std::isnan(x)) return Float16(static_cast<uint16_t>(sign | 0x7E00u));
  const float a = std::fabs(x);
  // 65504 is the largest half, with ulp 32 in its binade; 65520 is the tie above it, and its odd
  // mantissa makes the tie round up to infinity.
  if (a >= 65520.0f) return Float16(static_cast<uint16_t>(sign | 0x7C00u));
  if (a < std::ldexp(1.0f, -14)) {
    // Subnormal range: multiples of 2^-24, rounded to nearest even by rint.
    const long q = std::lrint(std::ldexp(a, 24));
    return Float16(static_cast<uint16_t>(sign | q));
  }
  int e;
  const float fr = std::frexp(a, &e);  // a = fr * 2^e, fr in [0.5, 1)
  long q = std::lrint(std::ldexp(fr, 11));  // 11 significant bits, nearest even
  // Rounding carried to 2048, so the value is renormalised into the next binade.
  if (q == 2048) {
    q = 1024;
    ++e;
  }
  // a = fr * 2^e with fr in [0.5, 1) is 1.x * 2^(e-1); adding the half bias 15 gives the exponent
  // field.
  const int be = e - 1 + 15;
  if (be >= 31) return Float16(static_cast<uint16_t>(sign | 0x7C00u));
  return Float16(static_cast<uint16_t>(sign | (be << 10) | (q - 1024)));
}

std::vector<float> dequant_bf16(const BFloat16* W, int64_t K, int64_t N, int64_t ldw) {
  std::vector<float> w(static_cast<size_t>(K * N));
  for (int64_t k = 0; k < K; ++k)
    for (int64_t n = 0; n < N; ++n) w[k * N + n] = bf16_value(W[k * ldw + n].bits);
  return w;
}

std::vector<float> dequant_f16(const Float16* W, int64_t K, int64_t N, int64_t ldw) {
  std::vector<float> w(static_cast<size_t>(K * N));
  for (int64_t k = 0; k < K; ++k)
    for (int64_t n = 0; n < N; ++n) w[k * N + n] = f16_value(W[k * ldw + n].bits);
  return w;
}

// A single group scales all of K; otherwise every 128 inputs share a scale, so k = 300 falls in
// group 2.
static int64_t fp8_group(int64_t k, int64_t num_k_groups) { return num_k_groups == 1 ? 0 : k / 128; }

std::vector<float> dequant_fp8_block(const uint8_t* W, const float* scales, int64_t K, int64_t N, int64_t ldw,
                                     int64_t num_k_groups) {
  std::vector<float> w(static_cast<size_t>(K * N));
  for (int64_t k = 0; k < K; ++k) {
    const float s = scales[fp8_group(k, num_k_groups)];
    for (int64_t n = 0; n < N; ++n) w[k * N + n] = e4m3_value(W[k * ldw + n]) * s;
  }
  return w;
}

std::vector<float> dequant_fp8_channel(const uint8_t* W, const float* scales, int64_t K, int64_t N, int64_t ldw,
                                       int64_t num_k_groups) {
  std::vector<float> w(static_cast<size_t>(K * N));
  for (int64_t k = 0; k < K; ++k) {
    // Scale row g is strided like the weight rows.
    const float* row = scales + fp8_group(k, num_k_groups) * ldw;
    for (int64_t n = 0; n < N; ++n) w[k * N + n] = e4m3_value(W[k * ldw + n]) * row[n];
  }
  return w;
}

void gemm_chain(const float* a, const float* w, float* C, int64_t M, int64_t N, int64_t K, int64_t ldc,
                bool post_scale_used, float post_scale) {
  for (int64_t m = 0; m < M; ++m) {
    for (int64_t n = 0; n < N; ++n) {
      float acc = 0.0f;
      // Each step is one fused, singly rounded operation in ascending k; with K = 0 the stored
      // value is +0.
      for (int64_t k = 0; k < K; ++k) acc = std::fmaf(a[m * K + k], w[k * N + n], acc);
      C[m * ldc + n] = post_scale_used ? acc * post_scale : acc;
    }
  }
}

void gemv_even_odd(const float* a, const float* w, float* C, int64_t N, int64_t K, int64_t step,
                   bool post_scale_used, float post_scale) {
  for (int64_t n = 0; n < N; ++n) {
    float even = 0.0f, odd = 0.0f;
    for (int64_t k = 0; k < K; ++k) {
      // With step 2, inputs 0 and 1 go to the even chain, 2 and 3 to the odd chain, 4 and 5 to the
      // even chain again.
      if ((k / step) % 2 == 0) {
        even = std::fmaf(a[k], w[k * N + n], even);
      } else {
        odd = std::fmaf(a[k], w[k * N + n], odd);
      }
    }
    // The two chains are joined by one rounded add, before the optional post-scale product.
    const float sum = even + odd;
    C[n] = post_scale_used ? sum * post_scale : sum;
  }
}

}  // namespace ref
}  // namespace xq
