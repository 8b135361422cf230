// The GPU decoders against the CUDA headers' own host conversions, for every
// code.
#include <gtest/gtest.h>

#include <cuda_fp4.h>
#include <cuda_fp8.h>

#include "cuda/gpu_numerics.h"
#include "gpu_test_util.h"

namespace {

using xq_test::bits_of;

void expect_same(float got, float want, int code) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << "code " << code;
  } else {
    EXPECT_EQ(bits_of(got), bits_of(want)) << "code " << code << ": " << got << " vs " << want;
  }
}

// Every code of the CUDA type Cuda (codes below `codes`) decodes alike.
template <class Cuda>
void expect_every_code_as(float (*decode)(uint8_t), int codes) {
  for (int c = 0; c < codes; ++c) {
    Cuda v;
    v.__x = static_cast<decltype(v.__x)>(c);
    expect_same(decode(uint8_t(c)), static_cast<float>(v), c);
  }
}

TEST(GpuDecoders, E4M3EveryCodeAsTheCudaType) {
  expect_every_code_as<__nv_fp8_e4m3>(&xq::gpu::decode_e4m3, 256);
  // The cases the format's edges rest on.
  EXPECT_TRUE(std::isnan(xq::gpu::decode_e4m3(0x7F)));
  EXPECT_TRUE(std::isnan(xq::gpu::decode_e4m3(0xFF)));
  EXPECT_EQ(bits_of(xq::gpu::decode_e4m3(0x80)), 0x80000000u);
  EXPECT_EQ(xq::gpu::decode_e4m3(0x01), 0x1p-9f);
  EXPECT_EQ(xq::gpu::decode_e4m3(0x7E), 448.0f);
}

TEST(GpuDecoders, E2M1EveryCodeAsTheCudaType) {
  expect_every_code_as<__nv_fp4_e2m1>(&xq::gpu::decode_e2m1, 16);
  EXPECT_EQ(bits_of(xq::gpu::decode_e2m1(8)), 0x80000000u);
  EXPECT_EQ(xq::gpu::decode_e2m1(7), 6.0f);
  EXPECT_EQ(xq::gpu::decode_e2m1(15), -6.0f);
}

TEST(GpuDecoders, E8M0EveryCodeAsTheCudaType) {
  expect_every_code_as<__nv_fp8_e8m0>(&xq::gpu::decode_e8m0, 256);
  EXPECT_TRUE(std::isnan(xq::gpu::decode_e8m0(255)));
  EXPECT_EQ(xq::gpu::decode_e8m0(0), 0x1p-127f);
  EXPECT_EQ(xq::gpu::decode_e8m0(127), 1.0f);
}

// The host side of the fast-math arithmetic flushes like the device does.
TEST(GpuDecoders, HostArithmeticFlushesSubnormals) {
  const float tiny = 0x1p-127f;
  EXPECT_EQ(bits_of(xq::gpu::fm_mul(tiny, 1.0f)), 0u);
  EXPECT_EQ(bits_of(xq::gpu::fm_mul(-0x1p-70f, 0x1p-70f)), 0x80000000u);
  EXPECT_EQ(xq::gpu::fm_add(tiny, 1.0f), 1.0f);
  EXPECT_EQ(bits_of(xq::gpu::fm_fma(0x1p-70f, 0x1p-70f, 0.0f)), 0u);
  EXPECT_EQ(xq::gpu::fm_mul(3.0f, 0.5f), 1.5f);
  EXPECT_EQ(bits_of(xq::gpu::fm_div(-5.0f, INFINITY)), 0x80000000u);
  EXPECT_EQ(bits_of(xq::gpu::fm_div(5.0f, 0x1p127f)), 0u);
}

}  // namespace
