// The element types of the weight formats and activations: the 16-bit
// activation types BFloat16 and Float16, and the scalar decodings of the 8-bit
// and 4-bit codes that the weight formats store (E4M3, E8M0, E2M1, the offset
// 4-bit integer). Shared by the CPU kernels and the GPU code, so it depends on
// neither.
//
// Included by C++ and by nvcc-compiled host code: plain C++17, no intrinsics.
// The vector kernels decode whole registers of codes themselves; the scalar
// functions here define the values they must produce and serve the copies and
// the tests. Nothing on the CPU side narrows fp32 to a 16-bit type.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__CUDACC__)
#define XQ_HOST_DEVICE __host__ __device__
#else
#define XQ_HOST_DEVICE
#endif

namespace xq {

namespace numeric_detail {
XQ_HOST_DEVICE inline float bits_to_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
XQ_HOST_DEVICE inline uint32_t float_to_bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}
}  // namespace numeric_detail

// The upper half of an IEEE binary32. Widening puts the 16 bits in the upper
// half of a 32-bit word, which is exact for every pattern (NaN, infinity).
struct BFloat16 {
  uint16_t bits;

  BFloat16() = default;
  XQ_HOST_DEVICE constexpr explicit BFloat16(uint16_t b) : bits(b) {}
  XQ_HOST_DEVICE static constexpr BFloat16 from_bits(uint16_t b) { return BFloat16(b); }
  XQ_HOST_DEVICE float to_float() const {
    return numeric_detail::bits_to_float(static_cast<uint32_t>(bits) << 16);
  }
};

// IEEE binary16. Widening is the IEEE half-to-single conversion (what the F16C
// instruction vcvtph2ps computes), exact for every pattern: subnormal halves
// become normal singles, NaN payloads move to the top of the single mantissa.
struct Float16 {
  uint16_t bits;

  Float16() = default;
  XQ_HOST_DEVICE constexpr explicit Float16(uint16_t b) : bits(b) {}
  XQ_HOST_DEVICE static constexpr Float16 from_bits(uint16_t b) { return Float16(b); }
  XQ_HOST_DEVICE float to_float() const {
    const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
    const uint32_t exp = (bits >> 10) & 0x1Fu;
    uint32_t mant = bits & 0x3FFu;
    uint32_t out;
    if (exp == 0x1F) {
      // Infinity or NaN; vcvtph2ps also sets the quiet bit of a signalling NaN.
      out = sign | 0x7F800000u | (mant << 13) | (mant != 0 ? 0x00400000u : 0u);
    } else if (exp != 0) {
      out = sign | ((exp + 112u) << 23) | (mant << 13);
    } else if (mant == 0) {
      out = sign;
    } else {
      // Subnormal half: normalise; every value is a normal single.
      uint32_t e = 113;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --e;
      }
      out = sign | (e << 23) | ((mant & 0x3FFu) << 13);
    }
    return numeric_detail::bits_to_float(out);
  }
};

static_assert(sizeof(BFloat16) == 2 && alignof(BFloat16) == 2, "BFloat16 is a plain 16-bit word");
static_assert(sizeof(Float16) == 2 && alignof(Float16) == 2, "Float16 is a plain 16-bit word");
static_assert(std::is_trivially_copyable<BFloat16>::value && std::is_standard_layout<BFloat16>::value,
              "arrays of BFloat16 are arrays of 16-bit words");
static_assert(std::is_trivially_copyable<Float16>::value && std::is_standard_layout<Float16>::value,
              "arrays of Float16 are arrays of 16-bit words");

// fp32 value of any activation element; float passes through.
XQ_HOST_DEVICE inline float widen(BFloat16 v) { return v.to_float(); }
XQ_HOST_DEVICE inline float widen(Float16 v) { return v.to_float(); }
XQ_HOST_DEVICE inline float widen(float v) { return v; }

// FP8 E4M3 (sign, 4 exponent bits with bias 7, 3 mantissa bits; no infinity).
// Exponent field 0 is subnormal: m * 2^-9, 0x80 is -0. 0x7F and 0xFF are the
// only NaNs. Every value is exact in fp32. One decoding for every reader on
// the CPU: FP8 weights and the scale bytes of NVFP4.
XQ_HOST_DEVICE inline float decode_e4m3(uint8_t u) {
  const uint32_t sign = static_cast<uint32_t>(u & 0x80u) << 24;
  if ((u & 0x7Fu) == 0x7Fu) return numeric_detail::bits_to_float(sign | 0x7FC00000u);
  if ((u & 0x78u) == 0) {
    // m * 2^-9, built as a normal single: m < 8 has its leading bit at 2^(p-9).
    const float mag = static_cast<float>(u & 0x07u) * 0.001953125f;  // 2^-9, exact
    return numeric_detail::bits_to_float(sign | numeric_detail::float_to_bits(mag));
  }
  const uint32_t bits = sign | ((((u & 0x78u) >> 3) + 120u) << 23) | ((u & 0x07u) << 20);
  return numeric_detail::bits_to_float(bits);
}

// E8M0: 2^(e - 127). e = 0 is the subnormal 2^-127 (bits 0x00400000) and
// e = 255 is NaN (bits 0x7F800001), in both MXFP4 scale layouts.
XQ_HOST_DEVICE inline float decode_e8m0(uint8_t e) {
  if (e == 0) return numeric_detail::bits_to_float(0x00400000u);
  if (e == 255) return numeric_detail::bits_to_float(0x7F800001u);
  return numeric_detail::bits_to_float(static_cast<uint32_t>(e) << 23);
}

// FP4 E2M1 values by code: bit 3 sign, bits 2-1 exponent (bias 1), bit 0
// mantissa. Code 8 is -0. The vector kernels hold this table in a register and
// permute it by the codes.
inline constexpr float e2m1_values[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                          -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
// The local copy of the table keeps this usable in device code, where the
// namespace-scope array is not addressable; the tests check both against the
// reference value by value.
XQ_HOST_DEVICE inline float decode_e2m1(uint8_t code) {
  constexpr float t[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                           -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
  return t[code & 0x0Fu];
}

// Unsigned 4-bit integer q standing for q - 8 (no zero point argument).
XQ_HOST_DEVICE constexpr int decode_int4(uint8_t code) { return static_cast<int>(code & 0x0Fu) - 8; }

// Two 4-bit codes per byte: input 2p in the low nibble, 2p + 1 in the high one.
XQ_HOST_DEVICE constexpr uint8_t nibble_of(uint8_t byte, int64_t k) {
  return static_cast<uint8_t>((k & 1) ? (byte >> 4) : (byte & 0x0Fu));
}

}  // namespace xq
