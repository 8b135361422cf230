// The panel kernels of the 512-bit form against each quantised format's own
// driver, bit for bit: decoding a block once into an fp32 panel and running
// the panel row tiles must give exactly what the driver gives (the drivers
// themselves are checked against the scalar reference in their own tests).
// Codes are random bytes (every E4M3 code but the NaNs, every nibble), scales
// random of either sign, so a panel entry in the wrong place or a weight
// scaled twice shows as a different number.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel_test_util.h"

namespace xq {
namespace test {
namespace {

#if XQ_TEST_AVX512

// One format: its direct driver and its panel decoding, over the same block.
// The block is K inputs by N columns with ldw = N; A has lda = K, C ldc = N.
struct Format {
  const char* name;
  int64_t k_step;  // K is a multiple of this (the format's scale group)
  float global;    // passed to gemm_<act>_panel (NVFP4: its global scale)
  // Fills the codes and scales of a block.
  std::function<void(std::mt19937_64&, int64_t N, int64_t K, std::vector<uint8_t>& W, std::vector<uint8_t>& S)> make;
  // The driver on bf16 rows and on fp32 rows.
  std::function<void(const BFloat16*, const uint8_t*, const uint8_t*, float*, int64_t M, int64_t N, int64_t K)> bf16;
  std::function<void(const float*, const uint8_t*, const uint8_t*, float*, int64_t M, int64_t N, int64_t K)> f32;
  std::function<void(const uint8_t*, const uint8_t*, float*, int64_t N, int64_t K)> decode;
};

void random_bytes(std::mt19937_64& rng, std::vector<uint8_t>& v, size_t n) {
  v.resize(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
}

template <class T>
void put(std::vector<uint8_t>& S, size_t i, T v) {
  std::memcpy(S.data() + i * sizeof(T), &v, sizeof(T));
}

int64_t groups128(int64_t K) { return K % 128 == 0 ? K / 128 : 1; }

std::vector<Format> formats() {
  auto fp8 = [](bool channel) {
    Format f;
    f.name = channel ? "fp8 channel" : "fp8 block";
    f.k_step = 1;
    f.global = 1.0f;
    f.make = [channel](std::mt19937_64& rng, int64_t N, int64_t K, std::vector<uint8_t>& W,
                       std::vector<uint8_t>& S) {
      random_bytes(rng, W, static_cast<size_t>(N * K));
      for (auto& b : W)
        if ((b & 0x7F) == 0x7F) b ^= 0x01;  // no NaN code: a NaN hides which term went wrong
      const size_t n = static_cast<size_t>(channel ? groups128(K) * N : groups128(K));
      S.resize(n * 4);
      std::uniform_real_distribution<float> d(0.25f, 2.0f);
      for (size_t i = 0; i < n; ++i) put<float>(S, i, (rng() & 1 ? -1.0f : 1.0f) * d(rng));
    };
    // The two scale layouts share every signature.
    const auto bf16 = channel ? avx512::gemm_bf16_fp8_channel : avx512::gemm_bf16_fp8_block;
    const auto f32 = channel ? avx512::gemm_f32_fp8_channel : avx512::gemm_f32_fp8_block;
    const auto decode = channel ? avx512::decode_panel_fp8_channel : avx512::decode_panel_fp8_block;
    auto s = [](const uint8_t* S) { return reinterpret_cast<const float*>(S); };
    f.bf16 = [=](const BFloat16* A, const uint8_t* W, const uint8_t* S, float* C, int64_t M, int64_t N, int64_t K) {
      bf16(A, W, C, s(S), M, N, K, K, N, N, groups128(K));
    };
    f.f32 = [=](const float* A, const uint8_t* W, const uint8_t* S, float* C, int64_t M, int64_t N, int64_t K) {
      f32(A, W, C, s(S), M, N, K, K, N, N, groups128(K));
    };
    f.decode = [=](const uint8_t* W, const uint8_t* S, float* P, int64_t N, int64_t K) {
      decode(W, s(S), P, N, K, N, groups128(K));
    };
    return f;
  };

  Format wna16;
  wna16.name = "wna16";
  wna16.k_step = 32;
  wna16.global = 1.0f;
  wna16.make = [](std::mt19937_64& rng, int64_t N, int64_t K, std::vector<uint8_t>& W, std::vector<uint8_t>& S) {
    random_bytes(rng, W, static_cast<size_t>(N * K / 2));
    const size_t n = static_cast<size_t>(K / 32 * N);
    S.resize(n * 2);
    std::uniform_real_distribution<float> d(0.01f, 1.5f);
    for (size_t i = 0; i < n; ++i) put<uint16_t>(S, i, ref::bf16_from_float((rng() & 1 ? -1 : 1) * d(rng)).bits);
  };
  auto bs = [](const uint8_t* S) { return reinterpret_cast<const BFloat16*>(S); };
  wna16.bf16 = [bs](const BFloat16* A, const uint8_t* W, const uint8_t* S, float* C, int64_t M, int64_t N, int64_t K) {
    avx512::gemm_bf16_wna16(A, W, C, bs(S), int(M), int(N), int(K), int(K), int(N), int(N));
  };
  wna16.f32 = [bs](const float* A, const uint8_t* W, const uint8_t* S, float* C, int64_t M, int64_t N, int64_t K) {
    avx512::gemm_f32_wna16(A, W, C, bs(S), int(M), int(N), int(K), int(K), int(N), int(N));
  };
  wna16.decode = [bs](const uint8_t* W, const uint8_t* S, float* P, int64_t N, int64_t K) {
    avx512::decode_panel_wna16(W, bs(S), P, N, K, N);
  };

  Format nvfp4;
  nvfp4.name = "nvfp4";
  nvfp4.k_step = 16;
  nvfp4.global = 0.8125f;
  nvfp4.make = [](std::mt19937_64& rng, int64_t N, int64_t K, std::vector<uint8_t>& W, std::vector<uint8_t>& S) {
    random_bytes(rng, W, static_cast<size_t>(N * K / 2));
    S.resize(static_cast<size_t>(K / 16 * N));
    for (auto& b : S) b = static_cast<uint8_t>((0x20 + rng() % 0x30) ^ (rng() & 0x80));
  };
  nvfp4.bf16 = [](const BFloat16* A, const uint8_t* W, const uint8_t* S, float* C, int64_t M, int64_t N, int64_t K) {
    avx512::gemm_bf16_nvfp4(A, W, C, S, int(M), int(N), 0.8125f, int(K), int(K), int(N), int(N));
  };
  nvfp4.f32 = [](const float* A, const uint8_t* W, const uint8_t* S, float* C, int64_t M, int64_t N, int64_t K) {
    avx512::gemm_f32_nvfp4(A, W, C, S, int(M), int(N), 0.8125f, int(K), int(K), int(N), int(N));
  };
  nvfp4.decode = [](const uint8_t* W, const uint8_t* S, float* P, int64_t N, int64_t K) {
    avx512::decode_panel_nvfp4(W, S, P, N, K, N);
  };

  auto mxfp4 = [](bool channel) {
    Format f;
    f.name = channel ? "mxfp4 channel" : "mxfp4 block";
    f.k_step = 32;
    f.global = 1.0f;
    // stride 32 with groupN 1 selects the channel layout, groupN 32 the block one.
    const int groupN = channel ? 1 : 32;
    f.make = [channel](std::mt19937_64& rng, int64_t N, int64_t K, std::vector<uint8_t>& W, std::vector<uint8_t>& S) {
      random_bytes(rng, W, static_cast<size_t>(N * K / 2));
      S.resize(static_cast<size_t>(channel ? K / 32 * N : K / 32));
      for (auto& b : S) b = static_cast<uint8_t>(120 + rng() % 14);
    };
    f.bf16 = [groupN](const BFloat16* A, const uint8_t* W, const uint8_t* S, float* C, int64_t M, int64_t N,
                      int64_t K) {
      avx512::gemm_bf16_mxfp4(A, W, C, S, 32, groupN, int(M), int(N), int(K), int(K), int(N), int(N));
    };
    f.f32 = [groupN](const float* A, const uint8_t* W, const uint8_t* S, float* C, int64_t M, int64_t N, int64_t K) {
      avx512::gemm_f32_mxfp4(A, W, C, S, 32, groupN, int(M), int(N), int(K), int(K), int(N), int(N));
    };
    f.decode = [groupN](const uint8_t* W, const uint8_t* S, float* P, int64_t N, int64_t K) {
      avx512::decode_panel_mxfp4(W, S, P, 32, groupN, N, K, N);
    };
    return f;
  };
  return {fp8(false), fp8(true), wna16, nvfp4, mxfp4(true), mxfp4(false)};
}

// Row counts around the 8-row blocks of the panel tiles and the 5- and 4-row
// steps of the 4-bit drivers; blocks of one, two and four column tiles; K one
// scale group, several K blocks, and (FP8) a K that is no multiple of 128.
struct Shape {
  int64_t M, N, K;
};
constexpr Shape kShapes[] = {{1, 32, 128}, {7, 32, 256},  {9, 32, 512},  {17, 64, 384},
                             {5, 128, 96}, {33, 32, 2048}, {12, 32, 300}, {129, 32, 160}};

template <class Act>
void check_format(const Format& f, const Shape& sh) {
  if (sh.K % f.k_step != 0) return;
  std::mt19937_64 rng = case_rng(static_cast<uint64_t>(sh.M * 7919 + sh.N * 131 + sh.K) ^ std::hash<std::string>{}(f.name));
  std::vector<uint8_t> W, S;
  f.make(rng, sh.N, sh.K, W, S);
  std::vector<Act> A(static_cast<size_t>(sh.M * sh.K));
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (auto& a : A) a = make_elem<Act>(d(rng));
  std::vector<float> want(static_cast<size_t>(sh.M * sh.N), std::nanf("")), got(want.size(), std::nanf(""));
  std::vector<float> panel(static_cast<size_t>(sh.N * sh.K) + 16, std::nanf(""));
  const float canary = panel.back();
  f.decode(W.data(), S.data(), panel.data(), sh.N, sh.K);
  for (size_t i = static_cast<size_t>(sh.N * sh.K); i < panel.size(); ++i)
    ASSERT_EQ(bits_of(panel[i]), bits_of(canary)) << f.name << ": panel written past N * K";
  if constexpr (std::is_same<Act, float>::value) {
    f.f32(A.data(), W.data(), S.data(), want.data(), sh.M, sh.N, sh.K);
    avx512::gemm_f32_panel(A.data(), panel.data(), got.data(), sh.M, sh.N, sh.K, sh.K, sh.N, f.global);
  } else {
    f.bf16(A.data(), W.data(), S.data(), want.data(), sh.M, sh.N, sh.K);
    avx512::gemm_bf16_panel(A.data(), panel.data(), got.data(), sh.M, sh.N, sh.K, sh.K, sh.N, f.global);
  }
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(bits_of(got[i]), bits_of(want[i]))
        << f.name << (std::is_same<Act, float>::value ? " f32" : " bf16") << " rows, M " << sh.M << " N " << sh.N
        << " K " << sh.K << ": output " << i << " = " << got[i] << ", driver " << want[i] << "; " << seed_note();
}

TEST(PanelKernels, EqualEachFormatsDriverBitForBit) {
  XQ_SKIP_UNLESS_CPU_RUNS(Form::k512);
  for (const Format& f : formats()) {
    for (const Shape& sh : kShapes) {
      check_format<BFloat16>(f, sh);
      check_format<float>(f, sh);
    }
  }
}

// The f16 rows take the same tiles as the bf16 ones but their own widening.
TEST(PanelKernels, Float16RowsEqualTheFp8Driver) {
  XQ_SKIP_UNLESS_CPU_RUNS(Form::k512);
  std::mt19937_64 rng = case_rng(77);
  const int64_t M = 11, N = 64, K = 256;
  std::vector<uint8_t> W(static_cast<size_t>(N * K));
  for (auto& b : W) b = static_cast<uint8_t>(rng() & 0x76);
  const std::vector<float> S = {0.75f, -1.25f};
  std::vector<Float16> A(static_cast<size_t>(M * K));
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (auto& a : A) a = make_elem<Float16>(d(rng));
  std::vector<float> want(static_cast<size_t>(M * N)), got(want.size()), panel(static_cast<size_t>(N * K));
  avx512::gemm_f16_fp8_block(A.data(), W.data(), want.data(), S.data(), M, N, K, K, N, N, 2);
  avx512::decode_panel_fp8_block(W.data(), S.data(), panel.data(), N, K, N, 2);
  avx512::gemm_f16_panel(A.data(), panel.data(), got.data(), M, N, K, K, N, 1.0f);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bits_of(got[i]), bits_of(want[i])) << "output " << i;
}

#endif  // XQ_TEST_AVX512

}  // namespace
}  // namespace test
}  // namespace xq
