// The scalar element decodings every CPU reader shares, against the reference
// written from the formulas, over every bit pattern; Float16 also against the
// processor's own half-to-single conversion.
#include <immintrin.h>

#include <cmath>

#include "kernel_test_util.h"

namespace xq {
namespace test {
namespace {

// Compiled for F16C on this one function only, so it may run only after the runtime check below
// has found f16c.
__attribute__((target("f16c"))) float hardware_half_to_single(uint16_t h) { return _cvtsh_ss(h); }

TEST(NumericTypes, WideningIsExactForEveryPattern) {
  // Fills in the CPU feature data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  const bool f16c = __builtin_cpu_supports("f16c");
  // The counter is 32-bit so that b < 65536 can end the loop; it covers every 16-bit pattern once.
  for (uint32_t b = 0; b < 65536; ++b) {
    const uint16_t h = static_cast<uint16_t>(b);
    // Widening BFloat16 must place the pattern exactly in the upper half, NaN payloads and -0
    // included: 0x3F80 becomes 0x3F800000, which is 1.0f.
    ASSERT_EQ(bits_of(BFloat16(h).to_float()), b << 16) << "BFloat16 0x" << std::hex << b;
    ASSERT_TRUE(same_value(Float16(h).to_float(), ref::f16_value(h))) << "Float16 0x" << std::hex << b;
    if (f16c) {
      // Where the processor converts halves itself, the bit patterns must match too, NaN payloads
      // included.
      ASSERT_EQ(bits_of(Float16(h).to_float()), bits_of(hardware_half_to_single(h))) << "Float16 0x" << std::hex << b;
    }
  }
  EXPECT_EQ(BFloat16(0x3F80).to_float(), 1.0f);
  EXPECT_EQ(BFloat16(0xFF80).to_float(), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(BFloat16(0x7FC0).to_float()));
  EXPECT_EQ(Float16(0x3C00).to_float(), 1.0f);
  // 0x0001 has exponent field 0 and mantissa 1, so it is the smallest subnormal, 1 * 2^-24.
  EXPECT_EQ(Float16(0x0001).to_float(), std::ldexp(1.0f, -24));
  EXPECT_EQ(Float16(0x7C00).to_float(), std::numeric_limits<float>::infinity());
}

TEST(NumericTypes, NarrowingHelpersOfTheReferenceRoundTrip) {
  for (uint32_t b = 0; b < 65536; ++b) {
    const uint16_t h = static_cast<uint16_t>(b);
    const float f = ref::f16_value(h);
    // Narrowing maps every NaN to one pattern, so NaN inputs cannot round-trip. Every bf16 NaN
    // (0x7F81 to 0x7FFF and its negatives) also reads as a half NaN, so this one skip covers them
    // too.
    if (std::isnan(f)) continue;
    ASSERT_EQ(ref::f16_from_float(f).bits, h) << std::hex << b;
    ASSERT_EQ(ref::bf16_from_float(ref::bf16_value(h)).bits, h) << std::hex << b;
  }
  // 1 + 2^-8 is 0x3F808000, exactly halfway between 0x3F80 and 0x3F81; the even 0x3F80 wins.
  EXPECT_EQ(ref::bf16_from_float(1.00390625f).bits, 0x3F80);  // tie to even
  // 2^-11 is half the half-precision ulp at 1: frexp gives 0.5 + 2^-12, times 2^11 is 1024.5, and
  // lrint returns the even 1024, giving 0x3C00.
  EXPECT_EQ(ref::f16_from_float(1.0f + std::ldexp(1.0f, -11)).bits, 0x3C00);
}

TEST(NumericTypes, E4M3DecodingOfEveryCode) {
  for (int u = 0; u < 256; ++u) {
    const float got = decode_e4m3(static_cast<uint8_t>(u)), want = ref::e4m3_value(static_cast<uint8_t>(u));
    // Only NaN-ness is required for the two NaN codes, so the decoder may return any NaN pattern
    // there.
    if (u == 0x7F || u == 0xFF) {
      EXPECT_TRUE(std::isnan(got)) << std::hex << u;
    } else {
      EXPECT_EQ(bits_of(got), bits_of(want)) << "code 0x" << std::hex << u;
    }
  }
  EXPECT_EQ(bits_of(decode_e4m3(0x00)), 0u);
  EXPECT_EQ(bits_of(decode_e4m3(0x80)), 0x80000000u);  // -0
  // 0x01 is the smallest subnormal and 0x07 the largest (m * 2^-9). 0x08 is the smallest normal,
  // 2^-6. 0x38 is e = 7, so 1. 0x7E is e = 15, m = 6, 14 * 2^5 = 448, the largest finite value.
  EXPECT_EQ(decode_e4m3(0x01), std::ldexp(1.0f, -9));
  EXPECT_EQ(decode_e4m3(0x07), 7 * std::ldexp(1.0f, -9));
  EXPECT_EQ(decode_e4m3(0x81), -std::ldexp(1.0f, -9));
  EXPECT_EQ(decode_e4m3(0x08), 0.015625f);
  EXPECT_EQ(decode_e4m3(0x38), 1.0f);
  EXPECT_EQ(decode_e4m3(0x7E), 448.0f);
  EXPECT_EQ(decode_e4m3(0xFE), -448.0f);
}

TEST(NumericTypes, E8M0AndE2M1AndInt4Decoding) {
  for (int e = 0; e < 256; ++e) {
    EXPECT_TRUE(same_value(decode_e8m0(static_cast<uint8_t>(e)), ref::e8m0_value(static_cast<uint8_t>(e)))) << e;
  }
  // Code 0 is 2^-127, a float subnormal with only mantissa bit 22 set; code 255 is pinned to the
  // NaN pattern 0x7F800001.
  EXPECT_EQ(bits_of(decode_e8m0(0)), 0x00400000u);
  EXPECT_EQ(decode_e8m0(126), 0.5f);
  EXPECT_EQ(decode_e8m0(127), 1.0f);
  EXPECT_EQ(decode_e8m0(128), 2.0f);
  EXPECT_EQ(bits_of(decode_e8m0(255)), 0x7F800001u);
  for (int c = 0; c < 16; ++c) {
    EXPECT_EQ(bits_of(decode_e2m1(static_cast<uint8_t>(c))), bits_of(ref::e2m1_value(static_cast<uint8_t>(c)))) << c;
    EXPECT_EQ(bits_of(e2m1_values[c]), bits_of(ref::e2m1_value(static_cast<uint8_t>(c)))) << c;
    EXPECT_EQ(decode_int4(static_cast<uint8_t>(c)), ref::int4_value(static_cast<uint8_t>(c)));
  }
  EXPECT_EQ(bits_of(decode_e2m1(8)), 0x80000000u);  // -0
  // Index 0 is the low nibble and index 1 the high one, the same order the references use for even
  // and odd k.
  EXPECT_EQ(nibble_of(0x21, 0), 1);
  EXPECT_EQ(nibble_of(0x21, 1), 2);
}

TEST(WeightTraits, BlockBytesAndScaleGrids) {
  // The 16-bit formats take 2 bytes per element; the 4-bit formats pack two codes per byte, so 32
  // x 4096 needs 32 x 2048 bytes.
  EXPECT_EQ(BF16WeightTraits::block_bytes(64, 7168), 64u * 7168u * 2u);
  EXPECT_EQ(FP16WeightTraits::block_bytes(32, 4096), 32u * 4096u * 2u);
  EXPECT_EQ(NVFP4WeightTraits::block_bytes(32, 4096), 32u * 2048u);
  EXPECT_EQ(MXFP4WeightTraits::block_bytes(32, 4096), 32u * 2048u);
  // NVFP4 with groupK 16 over H = 4096: 256 scale bytes per output feature.
  EXPECT_EQ(scale_count(1, 4096, 1, 16), 256u);
  EXPECT_EQ(scale_count(32, 4096, 64, 128), 32u);  // block form: one row of K groups
  // These match the reference rule stride / groupN >= 2: 32 / 1 and 32 / 16 give channel scales,
  // 32 / 17 = 1 does not.
  EXPECT_TRUE(uses_channel_scales(32, 1));
  EXPECT_TRUE(uses_channel_scales(32, 16));
  EXPECT_FALSE(uses_channel_scales(32, 17));
  static_assert(std::is_same<WNA16WeightTraits::scale_type, BFloat16>::value, "bf16 scales also for f16 activations");
}

}  // namespace
}  // namespace test
}  // namespace xq
