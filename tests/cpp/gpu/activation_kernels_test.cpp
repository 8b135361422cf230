// The padding fill and the three fused activations' thread bodies over whole
// grids. Clamps, NaN handling, zeros and overflow are checked exactly; values
// that go through exp and a division within one step of T (the device's
// approximate exp and division are a few fp32 ulp off the exact values the
// reference uses, which can move the final rounding to T by one step).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cuda/activation_kernels.h"
#include "gpu_test_util.h"

namespace xq_test {
namespace {

template <class T>
void fill_case(int cols, unsigned block_y) {
  SCOPED_TRACE(std::string(element_name<T>()) + " cols " + std::to_string(cols) + " block y " +
               std::to_string(block_y));
  const int64_t rows = 40, begin = 13, end = 35;  // more rows than one 16-thread block clears
  std::vector<T> buf(size_t(rows * cols), unwritten<T>());
  run_grid(dim3(unsigned((end - begin + 15) / 16)), dim3(16, block_y), [&](const xq::GridPoint& p) {
    xq::gpu::fill_padding_rows_thread(p, buf.data(), cols, begin, end);
  });
  for (int64_t r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      ASSERT_EQ(bits_of(buf[size_t(r * cols + c)]), r >= begin && r < end ? 0u : bits_of(unwritten<T>()))
          << "row " << r << " column " << c;
}

TEST(ActivationKernelBodies, FillPaddingRowsClearsExactlyTheRange) {
  for (int cols : {1, 5, 64})
    for (unsigned y : {1u, 3u}) {
      fill_case<__nv_bfloat16>(cols, y);
      fill_case<__half>(cols, y);
    }
}

enum class Act { SwiGluOai, SiluGlu, Relu2 };
const char* act_name(Act a) { return a == Act::SwiGluOai ? "swigluoai" : a == Act::SiluGlu ? "silu" : "relu2"; }

// The activation in double from the definitions, with the same clamps.
double reference(Act a, double g, double u, double alpha, float limit) {
  const bool clamp = limit > 0.0f;
  const double L = limit;
  auto both = [&](double x) { return std::fmin(std::fmax(x, -L), L); };
  switch (a) {
    case Act::SwiGluOai:
      if (clamp) g = std::fmin(g, L), u = both(u);
      return g / (1.0 + std::exp(-(alpha * g))) * (u + 1.0);
    case Act::SiluGlu:
      if (clamp) g = both(g), u = both(u);
      return u * (g / (1.0 + std::exp(-g)));
    case Act::Relu2:
      if (clamp) u = both(u);
      return std::fmax(u, 0.0) * std::fmax(u, 0.0);
  }
  return 0.0;
}

template <class T>
std::vector<T> run_activation(Act a, const std::vector<T>& gate, const std::vector<T>& up, float alpha, float limit) {
  std::vector<T> out(up.size() + 1, unwritten<T>());  // one canary past n
  const int64_t n = int64_t(up.size());
  run_grid(dim3(unsigned((n + 255) / 256)), dim3(256), [&](const xq::GridPoint& p) {
    if (a == Act::SwiGluOai) xq::gpu::moe_swigluoai_fuse_thread(p, gate.data(), up.data(), out.data(), n, alpha, limit);
    if (a == Act::SiluGlu) xq::gpu::moe_silu_fuse_thread(p, gate.data(), up.data(), out.data(), n, limit);
    if (a == Act::Relu2) xq::gpu::moe_relu2_fuse_thread(p, up.data(), out.data(), n, limit);
  });
  EXPECT_EQ(bits_of(out.back()), bits_of(unwritten<T>())) << "wrote past n";
  out.pop_back();
  return out;
}

// One step of T at the magnitude of x.
template <class T>
double t_step(double x) {
  const int mant = std::is_same_v<T, __half> ? 10 : 7;
  int e;
  std::frexp(std::fabs(x), &e);
  return std::ldexp(1.0, std::max(e - 1 - mant, std::is_same_v<T, __half> ? -24 : -133));
}

template <class T>
void random_inputs_case(Act a, float limit) {
  SCOPED_TRACE(std::string(element_name<T>()) + " " + act_name(a) + " limit " + std::to_string(limit));
  const float alpha = 1.702f;
  std::vector<T> gate(777), up(777);  // not a multiple of the 256-thread block
  for (size_t i = 0; i < gate.size(); ++i) {
    gate[i] = xq::gpu::from_float<T>(float(uniform_int(-4000, 4000)) / 256.0f);
    up[i] = xq::gpu::from_float<T>(float(uniform_int(-4000, 4000)) / 256.0f);
  }
  const std::vector<T> out = run_activation(a, gate, up, alpha, limit);
  for (size_t i = 0; i < out.size(); ++i) {
    const double want = reference(a, xq::gpu::to_float(gate[i]), xq::gpu::to_float(up[i]), alpha, limit);
    const double got = xq::gpu::to_float(out[i]);
    if (a == Act::Relu2) {
      ASSERT_EQ(bits_of(out[i]), bits_of(xq::gpu::from_float<T>(float(want)))) << "element " << i;
    } else {
      ASSERT_LE(std::fabs(got - want), t_step<T>(want)) << "element " << i << ": " << got << " vs " << want;
    }
  }
}

TEST(ActivationKernelBodies, RandomInputsAgainstTheDefinitions) {
  XQ_SEED_TRACE();
  for (Act a : {Act::SwiGluOai, Act::SiluGlu, Act::Relu2})
    for (float limit : {0.0f, 7.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
      random_inputs_case<__nv_bfloat16>(a, limit);
      random_inputs_case<__half>(a, limit);
    }
}

// Edge cases with exact results: (activation, gate, up, limit) -> expected bits
// of the fp32 result before rounding to T, or NaN.
struct Edge {
  Act act;
  float gate, up, limit, want;
};

template <class T>
void edge_cases() {
  SCOPED_TRACE(element_name<T>());
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<Edge> cases = {
      {Act::Relu2, 0, nan, 0.0f, 0.0f},        // max with 0 replaces the NaN
      {Act::Relu2, 0, nan, 7.0f, 0.0f},        // clamped to -7 first, then 0
      {Act::Relu2, 0, -3, 0.0f, 0.0f},
      {Act::Relu2, 0, 3, 2.0f, 4.0f},          // clamped to 2
      {Act::Relu2, 0, 0, 0.0f, 0.0f},
      {Act::SiluGlu, -1000, 2, 0.0f, -0.0f},   // exp overflows: s = -0, not NaN
      {Act::SwiGluOai, -200, 3, 0.0f, -0.0f},
      {Act::SiluGlu, 0, 0, 0.0f, 0.0f},        // padding rows stay zero
      {Act::SwiGluOai, 0, 0, 0.0f, 0.0f},
      {Act::SiluGlu, 3, nan, 0.0f, nan},       // no clamp: NaN flows through
      {Act::SwiGluOai, nan, 1, 0.0f, nan},
      {Act::SiluGlu, -inf, 1, 0.0f, nan},      // -inf / inf
  };
  for (const Edge& c : cases) {
    const std::vector<T> gate = {xq::gpu::from_float<T>(c.gate)}, up = {xq::gpu::from_float<T>(c.up)};
    const T got = run_activation(c.act, gate, up, 1.702f, c.limit)[0];
    SCOPED_TRACE(std::string(act_name(c.act)) + " gate " + std::to_string(c.gate) + " up " + std::to_string(c.up));
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(xq::gpu::to_float(got)));
    } else {
      EXPECT_EQ(bits_of(got), bits_of(xq::gpu::from_float<T>(c.want)));
    }
  }
  // Clamped NaN inputs become their bounds: SwiGLU-OAI's gate min(NaN, 7) = 7,
  // SiLU's min(max(NaN, -7), 7) = -7; and the limit-7 examples.
  const float alpha = 1.702f;
  const std::vector<std::pair<Edge, double>> clamped = {
      {{Act::SwiGluOai, nan, 0, 7.0f, 0}, 7.0 / (1.0 + std::exp(-alpha * 7.0))},
      {{Act::SiluGlu, nan, 1, 7.0f, 0}, 1.0 * (-7.0 / (1.0 + std::exp(7.0)))},
      {{Act::SiluGlu, 1, nan, 7.0f, 0}, -7.0 * (1.0 / (1.0 + std::exp(-1.0)))},
      {{Act::SwiGluOai, 10, 10, 7.0f, 0}, 7.0 / (1.0 + std::exp(-alpha * 7.0)) * 8.0},
      {{Act::SwiGluOai, -10, -10, 7.0f, 0}, -10.0 / (1.0 + std::exp(alpha * 10.0)) * -6.0},
      {{Act::SiluGlu, 1, 2, 0.0f, 0}, 2.0 * (1.0 / (1.0 + std::exp(-1.0)))},
  };
  for (const auto& [c, want] : clamped) {
    const std::vector<T> gate = {xq::gpu::from_float<T>(c.gate)}, up = {xq::gpu::from_float<T>(c.up)};
    const double got = xq::gpu::to_float(run_activation(c.act, gate, up, alpha, c.limit)[0]);
    EXPECT_LE(std::fabs(got - want), t_step<T>(want)) << act_name(c.act) << " " << c.gate << " " << c.up;
  }
}

TEST(ActivationKernelBodies, ClampsNaNsZerosAndOverflow) {
  edge_cases<__nv_bfloat16>();
  edge_cases<__half>();
}

}  // namespace
}  // namespace xq_test
