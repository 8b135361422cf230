// The panel and pair kernels of the 512-bit form against each quantised
// format's own driver, bit for bit: decoding a block once into an fp32 panel
// and running the panel row tiles, or running one row through two blocks in
// one loop, must give exactly what the driver gives (the drivers themselves
// are checked against the scalar reference in their own tests).
// Codes are random bytes (every E4M3 code but the NaNs, every nibble), scales
// random of either sign, so a panel entry in the wrong place or a weight
// scaled twice shows as a different number.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "kernel_test_util.h"

namespace xq {
namespace test {
namespace {

#if XQ_TEST_AVX512

// Row types of the kernels whose first row block decodes the panel.
enum class RowType { kBf16, kF16, kF32 };

// Calls gemm_<act>_<NAME>(A as the row type, ARGS...); the pair kernels
// exist for activation rows only.
#define XQ_BY_ROW(row, A, NAME, ...)                                                                \
  do {                                                                                              \
    if ((row) == RowType::kBf16)                                                                    \
      avx512::gemm_bf16_##NAME(static_cast<const BFloat16*>(A), __VA_ARGS__);                       \
    else if ((row) == RowType::kF16)                                                                \
      avx512::gemm_f16_##NAME(static_cast<const Float16*>(A), __VA_ARGS__);                         \
    else                                                                                            \
      XQ_ROW_F32_##NAME(A, __VA_ARGS__);                                                            \
  } while (0)
#define XQ_ROW_F32_panel_fp8(A, ...) avx512::gemm_f32_panel_fp8(static_cast<const float*>(A), __VA_ARGS__)
#define XQ_ROW_F32_panel_wna16(A, ...) avx512::gemm_f32_panel_wna16(static_cast<const float*>(A), __VA_ARGS__)
#define XQ_ROW_F32_panel_nvfp4(A, ...) avx512::gemm_f32_panel_nvfp4(static_cast<const float*>(A), __VA_ARGS__)
#define XQ_ROW_F32_panel_mxfp4(A, ...) avx512::gemm_f32_panel_mxfp4(static_cast<const float*>(A), __VA_ARGS__)
#define XQ_ROW_F32_panel_pair_fp8(A, ...) FAIL() << "no fp32 pair kernel decodes"
#define XQ_ROW_F32_panel_pair_wna16(A, ...) FAIL() << "no fp32 pair kernel decodes"
#define XQ_ROW_F32_panel_pair_nvfp4(A, ...) FAIL() << "no fp32 pair kernel decodes"
#define XQ_ROW_F32_panel_pair_mxfp4(A, ...) FAIL() << "no fp32 pair kernel decodes"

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
  // Inputs k0 .. k1 - 1 of a block of K inputs, panel row stride ldp.
  std::function<void(const uint8_t*, const uint8_t*, float*, int64_t N, int64_t K, int64_t k0, int64_t k1,
                     int64_t ldp)>
      decode_range;
  // One bf16 row through blocks (W0, S0) and (W1, S1) of 32 columns each.
  std::function<void(const BFloat16*, const uint8_t* W0, const uint8_t* S0, const uint8_t* W1, const uint8_t* S1,
                     float* C0, float* C1, int64_t K)>
      pair;
  // The driver on one f16 row (M = 1, N = 32), and the group kernels: one
  // bf16 or f16 row through every block, or fp32 row A[b] through block b.
  std::function<void(const Float16*, const uint8_t*, const uint8_t*, float*, int64_t K)> f16_one;
  std::function<void(const BFloat16*, const BlockGroup&, int64_t K)> group_bf16;
  std::function<void(const Float16*, const BlockGroup&, int64_t K)> group_f16;
  std::function<void(const float* const*, const BlockGroup&, int64_t K)> group_f32;
  // The paths whose first row block decodes: one block B.w[0] (whole K), or
  // the gate and up blocks B.w[0], B.w[1] over inputs k0 .. k1 - 1 of K (A at
  // k0); blocks of N columns with ldw = N, B.c the outputs.
  std::function<void(RowType, const void* A, const BlockGroup& B, float* panel, int64_t M, int64_t N, int64_t K,
                     int64_t lda, int64_t ldc)>
      decoding_one;
  std::function<void(RowType, const void* A, const BlockGroup& B, float* panel, int64_t M, int64_t N, int64_t K,
                     int64_t k0, int64_t k1, int64_t lda, int64_t ldc, bool resume, bool last)>
      decoding_pair;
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
    const auto pair = channel ? avx512::gemv_pair_bf16_fp8_channel : avx512::gemv_pair_bf16_fp8_block;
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
    const auto decode_range = channel ? avx512::decode_panel_fp8_channel_range : avx512::decode_panel_fp8_block_range;
    f.decode_range = [=](const uint8_t* W, const uint8_t* S, float* P, int64_t N, int64_t K, int64_t k0, int64_t k1,
                         int64_t ldp) { decode_range(W, s(S), P, N, N, groups128(K), k0, k1, ldp); };
    f.pair = [=](const BFloat16* A, const uint8_t* W0, const uint8_t* S0, const uint8_t* W1, const uint8_t* S1,
                 float* C0, float* C1, int64_t K) { pair(A, W0, s(S0), W1, s(S1), C0, C1, K, groups128(K)); };
    const auto f16 = channel ? avx512::gemm_f16_fp8_channel : avx512::gemm_f16_fp8_block;
    const auto g16 = channel ? avx512::gemv_group_bf16_fp8_channel : avx512::gemv_group_bf16_fp8_block;
    const auto gh = channel ? avx512::gemv_group_f16_fp8_channel : avx512::gemv_group_f16_fp8_block;
    const auto g32 = channel ? avx512::gemv_group_f32_fp8_channel : avx512::gemv_group_f32_fp8_block;
    f.f16_one = [=](const Float16* A, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
      f16(A, W, C, s(S), 1, 32, K, K, 32, 32, groups128(K));
    };
    f.group_bf16 = [=](const BFloat16* A, const BlockGroup& B, int64_t K) { g16(A, B, K, groups128(K)); };
    f.group_f16 = [=](const Float16* A, const BlockGroup& B, int64_t K) { gh(A, B, K, groups128(K)); };
    f.group_f32 = [=](const float* const* A, const BlockGroup& B, int64_t K) { g32(A, B, K, groups128(K)); };
    f.decoding_one = [channel](RowType row, const void* A, const BlockGroup& B, float* P, int64_t M, int64_t N,
                               int64_t K, int64_t lda, int64_t ldc) {
      XQ_BY_ROW(row, A, panel_fp8, B, channel, N, groups128(K), P, M, N, K, lda, ldc);
    };
    f.decoding_pair = [channel](RowType row, const void* A, const BlockGroup& B, float* P, int64_t M, int64_t N,
                                int64_t K, int64_t k0, int64_t k1, int64_t lda, int64_t ldc, bool resume, bool last) {
      XQ_BY_ROW(row, A, panel_pair_fp8, B, channel, N, groups128(K), P, M, N, k0, k1, lda, ldc, resume, last);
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
  wna16.decode_range = [bs](const uint8_t* W, const uint8_t* S, float* P, int64_t N, int64_t, int64_t k0, int64_t k1,
                            int64_t ldp) { avx512::decode_panel_wna16_range(W, bs(S), P, N, N, k0, k1, ldp); };
  wna16.pair = [bs](const BFloat16* A, const uint8_t* W0, const uint8_t* S0, const uint8_t* W1, const uint8_t* S1,
                    float* C0, float* C1, int64_t K) {
    avx512::gemv_pair_bf16_wna16(A, W0, bs(S0), W1, bs(S1), C0, C1, K);
  };
  wna16.f16_one = [bs](const Float16* A, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
    avx512::gemm_f16_wna16(A, W, C, bs(S), 1, 32, int(K), int(K), 32, 32);
  };
  wna16.group_bf16 = [](const BFloat16* A, const BlockGroup& B, int64_t K) { avx512::gemv_group_bf16_wna16(A, B, K); };
  wna16.group_f16 = [](const Float16* A, const BlockGroup& B, int64_t K) { avx512::gemv_group_f16_wna16(A, B, K); };
  wna16.group_f32 = [](const float* const* A, const BlockGroup& B, int64_t K) {
    avx512::gemv_group_f32_wna16(A, B, K);
  };
  wna16.decoding_one = [](RowType row, const void* A, const BlockGroup& B, float* P, int64_t M, int64_t N, int64_t K,
                          int64_t lda, int64_t ldc) { XQ_BY_ROW(row, A, panel_wna16, B, N, P, M, N, K, lda, ldc); };
  wna16.decoding_pair = [](RowType row, const void* A, const BlockGroup& B, float* P, int64_t M, int64_t N, int64_t,
                           int64_t k0, int64_t k1, int64_t lda, int64_t ldc, bool resume, bool last) {
    XQ_BY_ROW(row, A, panel_pair_wna16, B, N, P, M, N, k0, k1, lda, ldc, resume, last);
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
  nvfp4.decode_range = [](const uint8_t* W, const uint8_t* S, float* P, int64_t N, int64_t, int64_t k0, int64_t k1,
                          int64_t ldp) { avx512::decode_panel_nvfp4_range(W, S, P, N, N, k0, k1, ldp); };
  // Both blocks at the driver's global scale, so one driver reference serves.
  nvfp4.pair = [](const BFloat16* A, const uint8_t* W0, const uint8_t* S0, const uint8_t* W1, const uint8_t* S1,
                  float* C0, float* C1, int64_t K) {
    avx512::gemv_pair_bf16_nvfp4(A, W0, S0, W1, S1, C0, C1, K, 0.8125f, 0.8125f);
  };
  nvfp4.f16_one = [](const Float16* A, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
    avx512::gemm_f16_nvfp4(A, W, C, S, 1, 32, 0.8125f, int(K), int(K), 32, 32);
  };
  nvfp4.group_bf16 = [](const BFloat16* A, const BlockGroup& B, int64_t K) { avx512::gemv_group_bf16_nvfp4(A, B, K); };
  nvfp4.group_f16 = [](const Float16* A, const BlockGroup& B, int64_t K) { avx512::gemv_group_f16_nvfp4(A, B, K); };
  nvfp4.group_f32 = [](const float* const* A, const BlockGroup& B, int64_t K) {
    avx512::gemv_group_f32_nvfp4(A, B, K);
  };
  nvfp4.decoding_one = [](RowType row, const void* A, const BlockGroup& B, float* P, int64_t M, int64_t N, int64_t K,
                          int64_t lda, int64_t ldc) { XQ_BY_ROW(row, A, panel_nvfp4, B, N, P, M, N, K, lda, ldc); };
  nvfp4.decoding_pair = [](RowType row, const void* A, const BlockGroup& B, float* P, int64_t M, int64_t N, int64_t,
                           int64_t k0, int64_t k1, int64_t lda, int64_t ldc, bool resume, bool last) {
    XQ_BY_ROW(row, A, panel_pair_nvfp4, B, N, P, M, N, k0, k1, lda, ldc, resume, last);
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
    f.decode_range = [groupN](const uint8_t* W, const uint8_t* S, float* P, int64_t N, int64_t, int64_t k0,
                              int64_t k1, int64_t ldp) {
      avx512::decode_panel_mxfp4_range(W, S, P, 32, groupN, N, N, k0, k1, ldp);
    };
    f.pair = [groupN](const BFloat16* A, const uint8_t* W0, const uint8_t* S0, const uint8_t* W1, const uint8_t* S1,
                      float* C0, float* C1, int64_t K) {
      avx512::gemv_pair_bf16_mxfp4(A, W0, S0, W1, S1, C0, C1, K, 32, groupN);
    };
    f.f16_one = [groupN](const Float16* A, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
      avx512::gemm_f16_mxfp4(A, W, C, S, 32, groupN, 1, 32, int(K), int(K), 32, 32);
    };
    f.group_bf16 = [groupN](const BFloat16* A, const BlockGroup& B, int64_t K) {
      avx512::gemv_group_bf16_mxfp4(A, B, K, 32, groupN);
    };
    f.group_f16 = [groupN](const Float16* A, const BlockGroup& B, int64_t K) {
      avx512::gemv_group_f16_mxfp4(A, B, K, 32, groupN);
    };
    f.group_f32 = [groupN](const float* const* A, const BlockGroup& B, int64_t K) {
      avx512::gemv_group_f32_mxfp4(A, B, K, 32, groupN);
    };
    f.decoding_one = [groupN](RowType row, const void* A, const BlockGroup& B, float* P, int64_t M, int64_t N,
                              int64_t K, int64_t lda, int64_t ldc) {
      XQ_BY_ROW(row, A, panel_mxfp4, B, 32, groupN, N, P, M, N, K, lda, ldc);
    };
    f.decoding_pair = [groupN](RowType row, const void* A, const BlockGroup& B, float* P, int64_t M, int64_t N,
                               int64_t, int64_t k0, int64_t k1, int64_t lda, int64_t ldc, bool resume, bool last) {
      XQ_BY_ROW(row, A, panel_pair_mxfp4, B, 32, groupN, N, P, M, N, k0, k1, lda, ldc, resume, last);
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
  const std::vector<Act> A = random_elems<Act>(rng, static_cast<size_t>(sh.M * sh.K), Data::kRandom);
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

// An expert's gate and up blocks decoded side by side and run together, in K
// ranges (each output's chain carried in its output from one range to the
// next), equal one driver call per block. Row counts 1 .. 15 and around the
// near-equal row blocks of at most 6 (17, 23, 33, 130); one and two column
// tiles; ranges of 128 and 256 inputs and the whole K (FP8: a K no multiple
// of 128 too). Outputs have 16 columns more than N per row, left NaN, so a
// store past a block's columns shows.
struct GateUpCase {
  int64_t M, N, K, range;
};
constexpr GateUpCase kGateUpCases[] = {
    {1, 32, 128, 128},  {2, 32, 256, 128},  {3, 32, 96, 96},    {4, 64, 384, 256}, {5, 32, 512, 128},
    {6, 32, 160, 160},  {7, 32, 256, 256},  {8, 64, 128, 128},  {9, 32, 640, 256}, {10, 32, 320, 128},
    {11, 32, 64, 64},   {12, 32, 256, 128}, {13, 64, 96, 96},   {14, 32, 512, 512}, {15, 32, 384, 128},
    {17, 32, 2048, 256}, {23, 64, 288, 128}, {33, 32, 1024, 1024}, {130, 32, 384, 128}, {19, 32, 300, 128}};

// K and every range but a whole-K one must hold whole scale groups.
bool fits(const Format& f, const GateUpCase& c) {
  return c.K % f.k_step == 0 && (c.range == c.K || c.range % f.k_step == 0);
}

// A gate-and-up case's gate and up blocks and its M rows, drawn in that order
// from one generator per case, format and salt; output rows of ldc = N + 16
// floats.
template <class Act>
struct GateUpOperands {
  std::vector<uint8_t> Wg, Sg, Wu, Su;
  std::vector<Act> A;
  int64_t ldc;

  GateUpOperands(const Format& f, const GateUpCase& c, uint64_t salt) : ldc(c.N + 16) {
    std::mt19937_64 rng = case_rng((static_cast<uint64_t>(c.M * 7919 + c.N * 131 + c.K * 3 + c.range) + salt) ^
                                   std::hash<std::string>{}(f.name));
    f.make(rng, c.N, c.K, Wg, Sg);
    f.make(rng, c.N, c.K, Wu, Su);
    A = random_elems<Act>(rng, static_cast<size_t>(c.M * c.K), Data::kRandom);
  }
  // Inputs k0 .. k1 - 1 of both blocks side by side, gate first, into panel
  // rows of 2 N floats.
  void decode_range(const Format& f, const GateUpCase& c, float* panel, int64_t k0, int64_t k1) const {
    f.decode_range(Wg.data(), Sg.data(), panel, c.N, c.K, k0, k1, 2 * c.N);
    f.decode_range(Wu.data(), Su.data(), panel + c.N, c.N, c.K, k0, k1, 2 * c.N);
  }
};

template <class Act>
void check_gate_up(const Format& f, const GateUpCase& c, float global_up) {
  if (!fits(f, c)) return;
  const GateUpOperands<Act> op(f, c, 0);
  const auto& [Wg, Sg, Wu, Su, A, ldc] = op;
  std::vector<float> want_g(static_cast<size_t>(c.M * c.N)), want_u(want_g.size());
  std::vector<float> got_g(static_cast<size_t>(c.M * ldc), std::nanf("")), got_u(got_g.size(), std::nanf(""));
  if constexpr (std::is_same<Act, float>::value) {
    f.f32(A.data(), Wg.data(), Sg.data(), want_g.data(), c.M, c.N, c.K);
    f.f32(A.data(), Wu.data(), Su.data(), want_u.data(), c.M, c.N, c.K);
  } else {
    f.bf16(A.data(), Wg.data(), Sg.data(), want_g.data(), c.M, c.N, c.K);
    f.bf16(A.data(), Wu.data(), Su.data(), want_u.data(), c.M, c.N, c.K);
  }
  // The drivers apply f.global; the up block's own global scale is checked
  // against the driver's sums times global_up / f.global (a power of two).
  for (float& v : want_u) v = v * (global_up / f.global);
  std::vector<float> panel(static_cast<size_t>(2 * c.N * c.range) + 16, std::nanf(""));
  for (int64_t k0 = 0; k0 < c.K; k0 += c.range) {
    const int64_t k1 = std::min(c.K, k0 + c.range);
    op.decode_range(f, c, panel.data(), k0, k1);
    for (size_t i = static_cast<size_t>(2 * c.N * c.range); i < panel.size(); ++i)
      ASSERT_TRUE(std::isnan(panel[i])) << f.name << ": panel written past its range";
    const bool resume = k0 > 0, last = k1 == c.K;
    if constexpr (std::is_same<Act, float>::value)
      avx512::gemm_f32_panel_pair(A.data() + k0, panel.data(), got_g.data(), got_u.data(), c.M, c.N, k1 - k0, c.K,
                                  ldc, f.global, global_up, resume, last);
    else
      avx512::gemm_bf16_panel_pair(A.data() + k0, panel.data(), got_g.data(), got_u.data(), c.M, c.N, k1 - k0, c.K,
                                   ldc, f.global, global_up, resume, last);
  }
  for (int64_t m = 0; m < c.M; ++m) {
    for (int64_t n = 0; n < ldc; ++n) {
      const size_t g = static_cast<size_t>(m * ldc + n);
      if (n >= c.N) {
        ASSERT_TRUE(std::isnan(got_g[g]) && std::isnan(got_u[g])) << f.name << ": column " << n << " written";
        continue;
      }
      const size_t w = static_cast<size_t>(m * c.N + n);
      ASSERT_EQ(bits_of(got_g[g]), bits_of(want_g[w]))
          << f.name << " gate, M " << c.M << " N " << c.N << " K " << c.K << " range " << c.range << ": row " << m
          << " column " << n << "; " << seed_note();
      ASSERT_EQ(bits_of(got_u[g]), bits_of(want_u[w]))
          << f.name << " up, M " << c.M << " N " << c.N << " K " << c.K << " range " << c.range << ": row " << m
          << " column " << n << "; " << seed_note();
    }
  }
}

TEST(PanelKernels, GateAndUpTogetherEqualTwoDriverCallsBitForBit) {
  XQ_SKIP_UNLESS_CPU_RUNS(Form::k512);
  for (const Format& f : formats()) {
    // NVFP4: the up block's global scale differs from the gate's.
    const float global_up = f.global == 1.0f ? 1.0f : 2.0f * f.global;
    for (const GateUpCase& c : kGateUpCases) {
      check_gate_up<BFloat16>(f, c, global_up);
      check_gate_up<float>(f, c, global_up);
    }
  }
}

// The paths whose first row block decodes the panel as it runs its rows: the
// outputs are the driver's (bf16 and fp32 rows) or the decode-then-panel
// path's (f16 rows), and the panel the later row blocks read is the one
// decode_panel_<format> writes, all bit for bit. Row counts 1 .. 9 (the first
// row block alone, and it with a short rest), 17, 23, 129; one to four column
// tiles, three of them no multiple of 64 columns; K one scale group, several
// K blocks, and (FP8) a K that is no multiple of 128. Output rows have 16
// NaN columns past N, the panel 16 NaN floats past its end.
struct DecodingCase {
  int64_t M, N, K;
};
constexpr DecodingCase kDecodingCases[] = {{1, 32, 128}, {2, 96, 256},  {3, 32, 96},   {4, 64, 160},
                                           {5, 32, 512}, {6, 96, 128},  {7, 32, 300},  {8, 128, 256},
                                           {9, 96, 384}, {17, 32, 640}, {23, 64, 288}, {129, 32, 160}};

template <class Act>
constexpr RowType row_type() {
  return std::is_same<Act, BFloat16>::value ? RowType::kBf16
                                            : std::is_same<Act, Float16>::value ? RowType::kF16 : RowType::kF32;
}

template <class Act>
void check_decoding_one(const Format& f, const DecodingCase& c) {
  if (c.K % f.k_step != 0) return;
  std::mt19937_64 rng = case_rng(static_cast<uint64_t>(c.M * 7919 + c.N * 131 + c.K * 5 + sizeof(Act)) ^
                                 std::hash<std::string>{}(f.name));
  std::vector<uint8_t> W, S;
  f.make(rng, c.N, c.K, W, S);
  const std::vector<Act> A = random_elems<Act>(rng, static_cast<size_t>(c.M * c.K), Data::kRandom);
  std::vector<float> want(static_cast<size_t>(c.M * c.N)), want_panel(static_cast<size_t>(c.N * c.K));
  f.decode(W.data(), S.data(), want_panel.data(), c.N, c.K);
  if constexpr (std::is_same<Act, float>::value)
    f.f32(A.data(), W.data(), S.data(), want.data(), c.M, c.N, c.K);
  else if constexpr (std::is_same<Act, BFloat16>::value)
    f.bf16(A.data(), W.data(), S.data(), want.data(), c.M, c.N, c.K);
  else
    avx512::gemm_f16_panel(A.data(), want_panel.data(), want.data(), c.M, c.N, c.K, c.K, c.N, f.global);
  const int64_t ldc = c.N + 16;
  std::vector<float> got(static_cast<size_t>(c.M * ldc), std::nanf("")), panel(want_panel.size() + 16, std::nanf(""));
  BlockGroup B;
  B.n = 1;
  B.w[0] = W.data();
  B.s[0] = S.data();
  B.g[0] = f.global;
  B.c[0] = got.data();
  f.decoding_one(row_type<Act>(), A.data(), B, panel.data(), c.M, c.N, c.K, c.K, ldc);
  const std::string what = std::string(f.name) + ", " + std::to_string(sizeof(Act)) + "-byte rows, M " +
                           std::to_string(c.M) + " N " + std::to_string(c.N) + " K " + std::to_string(c.K);
  for (size_t i = 0; i < panel.size(); ++i) {
    if (i < want_panel.size()) {
      ASSERT_EQ(bits_of(panel[i]), bits_of(want_panel[i])) << what << ": panel float " << i << "; " << seed_note();
    } else {
      ASSERT_TRUE(std::isnan(panel[i])) << what << ": panel written past N * K";
    }
  }
  for (int64_t m = 0; m < c.M; ++m) {
    for (int64_t n = 0; n < ldc; ++n) {
      const float g = got[static_cast<size_t>(m * ldc + n)];
      if (n >= c.N) {
        ASSERT_TRUE(std::isnan(g)) << what << ": row " << m << " column " << n << " written";
        continue;
      }
      ASSERT_EQ(bits_of(g), bits_of(want[static_cast<size_t>(m * c.N + n)]))
          << what << ": row " << m << " column " << n << "; " << seed_note();
    }
  }
}

TEST(PanelKernels, FirstRowBlockDecodingOneBlockEqualsTheDriverAndItsPanel) {
  XQ_SKIP_UNLESS_CPU_RUNS(Form::k512);
  for (const Format& f : formats()) {
    for (const DecodingCase& c : kDecodingCases) {
      check_decoding_one<BFloat16>(f, c);
      check_decoding_one<Float16>(f, c);
      check_decoding_one<float>(f, c);
    }
  }
}

// The gate and up pair with the first row block decoding each K range: what
// decode_panel_<format>_range of both blocks and gemm_<act>_panel_pair store,
// outputs and panel, range by range (which the test above ties to the
// drivers), with the up block's NVFP4 global scale differing from the gate's.
// The gate-and-up cases, and three columns tiles (no multiple of 64 columns).
template <class Act>
void check_decoding_pair(const Format& f, const GateUpCase& c, float global_up) {
  if (!fits(f, c)) return;
  const GateUpOperands<Act> op(f, c, sizeof(Act));
  const auto& [Wg, Sg, Wu, Su, A, ldc] = op;
  const size_t outs = static_cast<size_t>(c.M * ldc), floats = static_cast<size_t>(2 * c.N * c.range);
  std::vector<float> want_g(outs, std::nanf("")), want_u(outs, std::nanf("")), got_g(outs, std::nanf("")),
      got_u(outs, std::nanf(""));
  std::vector<float> want_panel(floats), panel(floats + 16, std::nanf(""));
  BlockGroup B;
  B.n = 2;
  B.w[0] = Wg.data(), B.w[1] = Wu.data();
  B.s[0] = Sg.data(), B.s[1] = Su.data();
  B.g[0] = f.global, B.g[1] = global_up;
  B.c[0] = got_g.data(), B.c[1] = got_u.data();
  const std::string what = std::string(f.name) + ", " + std::to_string(sizeof(Act)) + "-byte rows, M " +
                           std::to_string(c.M) + " N " + std::to_string(c.N) + " K " + std::to_string(c.K) +
                           " range " + std::to_string(c.range);
  for (int64_t k0 = 0; k0 < c.K; k0 += c.range) {
    const int64_t k1 = std::min(c.K, k0 + c.range);
    const bool resume = k0 > 0, last = k1 == c.K;
    op.decode_range(f, c, want_panel.data(), k0, k1);
    if constexpr (std::is_same<Act, BFloat16>::value)
      avx512::gemm_bf16_panel_pair(A.data() + k0, want_panel.data(), want_g.data(), want_u.data(), c.M, c.N, k1 - k0,
                                   c.K, ldc, f.global, global_up, resume, last);
    else
      avx512::gemm_f16_panel_pair(A.data() + k0, want_panel.data(), want_g.data(), want_u.data(), c.M, c.N, k1 - k0,
                                  c.K, ldc, f.global, global_up, resume, last);
    f.decoding_pair(row_type<Act>(), A.data() + k0, B, panel.data(), c.M, c.N, c.K, k0, k1, c.K, ldc, resume, last);
    const size_t used = static_cast<size_t>(2 * c.N * (k1 - k0));
    for (size_t i = 0; i < panel.size(); ++i) {
      if (i < used) {
        ASSERT_EQ(bits_of(panel[i]), bits_of(want_panel[i]))
            << what << ": range from " << k0 << ", panel float " << i << "; " << seed_note();
      } else if (i >= floats) {
        ASSERT_TRUE(std::isnan(panel[i])) << what << ": panel written past its range";
      }
    }
  }
  for (size_t i = 0; i < outs; ++i) {
    ASSERT_EQ(bits_of(got_g[i]), bits_of(want_g[i]))
        << what << " gate: row " << i / ldc << " column " << i % ldc << "; " << seed_note();
    ASSERT_EQ(bits_of(got_u[i]), bits_of(want_u[i]))
        << what << " up: row " << i / ldc << " column " << i % ldc << "; " << seed_note();
  }
}

TEST(PanelKernels, FirstRowBlockDecodingGateAndUpEqualsDecodeThenPanel) {
  XQ_SKIP_UNLESS_CPU_RUNS(Form::k512);
  std::vector<GateUpCase> cases(std::begin(kGateUpCases), std::end(kGateUpCases));
  for (const GateUpCase& c : {GateUpCase{3, 96, 256, 128}, GateUpCase{8, 96, 320, 128}, GateUpCase{31, 96, 300, 300}})
    cases.push_back(c);
  for (const Format& f : formats()) {
    const float global_up = f.global == 1.0f ? 1.0f : 2.0f * f.global;
    for (const GateUpCase& c : cases) {
      check_decoding_pair<BFloat16>(f, c, global_up);
      check_decoding_pair<Float16>(f, c, global_up);
    }
  }
}

// The 16-bit formats' gate and up blocks widened side by side into one panel
// and run together, in K ranges, equal their drivers (each block alone):
// BFloat16 rows and weights, Float16 rows and weights; rows around the 6-row
// blocks, K one range and several (the last one short). Both ways: widening
// each range first (decode_panel_<bf16|f16>_range), and widening it in the
// first row block (gemm_<act>_panel_pair_<bf16|f16>), which also leaves the
// same panel.
template <class T>
void check_gate_up_16(int64_t M, int64_t N, int64_t K, int64_t range) {
  std::mt19937_64 rng = case_rng(static_cast<uint64_t>(M * 7919 + N * 131 + K * 3 + range + sizeof(T)));
  const std::vector<T> A = random_elems<T>(rng, static_cast<size_t>(M * K), Data::kRandom);
  const std::vector<T> Wg = random_elems<T>(rng, static_cast<size_t>(K * N), Data::kRandom);
  const std::vector<T> Wu = random_elems<T>(rng, Wg.size(), Data::kRandom);
  const int64_t ldc = N + 16;
  std::vector<float> want_g(static_cast<size_t>(M * N)), want_u(want_g.size());
  std::vector<float> got_g(static_cast<size_t>(M * ldc), std::nanf("")), got_u(got_g.size(), std::nanf(""));
  std::vector<float> got2_g(got_g.size(), std::nanf("")), got2_u(got_g.size(), std::nanf(""));
  std::vector<float> panel(static_cast<size_t>(2 * N * range), std::nanf("")), panel2(panel.size() + 16, std::nanf(""));
  BlockGroup B;
  B.n = 2;
  B.w[0] = reinterpret_cast<const uint8_t*>(Wg.data());
  B.w[1] = reinterpret_cast<const uint8_t*>(Wu.data());
  B.g[0] = B.g[1] = 1.0f;
  B.c[0] = got2_g.data();
  B.c[1] = got2_u.data();
  for (int64_t k0 = 0; k0 < K; k0 += range) {
    const int64_t k1 = std::min(K, k0 + range);
    if constexpr (std::is_same<T, BFloat16>::value) {
      avx512::decode_panel_bf16_range(Wg.data(), panel.data(), N, N, k0, k1, 2 * N);
      avx512::decode_panel_bf16_range(Wu.data(), panel.data() + N, N, N, k0, k1, 2 * N);
      avx512::gemm_bf16_panel_pair(A.data() + k0, panel.data(), got_g.data(), got_u.data(), M, N, k1 - k0, K, ldc,
                                   1.0f, 1.0f, k0 > 0, k1 == K);
      avx512::gemm_bf16_panel_pair_bf16(A.data() + k0, B, N, panel2.data(), M, N, k0, k1, K, ldc, k0 > 0, k1 == K);
    } else {
      avx512::decode_panel_f16_range(Wg.data(), panel.data(), N, N, k0, k1, 2 * N);
      avx512::decode_panel_f16_range(Wu.data(), panel.data() + N, N, N, k0, k1, 2 * N);
      avx512::gemm_f16_panel_pair(A.data() + k0, panel.data(), got_g.data(), got_u.data(), M, N, k1 - k0, K, ldc,
                                  1.0f, 1.0f, k0 > 0, k1 == K);
      avx512::gemm_f16_panel_pair_f16(A.data() + k0, B, N, panel2.data(), M, N, k0, k1, K, ldc, k0 > 0, k1 == K);
    }
    for (size_t i = 0; i < panel2.size(); ++i) {
      if (i < static_cast<size_t>(2 * N * (k1 - k0))) {
        ASSERT_EQ(bits_of(panel2[i]), bits_of(panel[i])) << sizeof(T) << "-byte panel float " << i << ", range from "
                                                         << k0 << "; " << seed_note();
      } else if (i >= panel.size()) {
        ASSERT_TRUE(std::isnan(panel2[i])) << "panel written past its range";
      }
    }
  }
  if constexpr (std::is_same<T, BFloat16>::value) {
    avx512::gemm_bf16_bf16(A.data(), Wg.data(), want_g.data(), nullptr, M, N, K, K, N, N, 1);
    avx512::gemm_bf16_bf16(A.data(), Wu.data(), want_u.data(), nullptr, M, N, K, K, N, N, 1);
  } else {
    avx512::gemm_f16_f16(A.data(), Wg.data(), want_g.data(), nullptr, M, N, K, K, N, N, 1);
    avx512::gemm_f16_f16(A.data(), Wu.data(), want_u.data(), nullptr, M, N, K, K, N, N, 1);
  }
  for (int64_t m = 0; m < M; ++m) {
    for (int64_t n = 0; n < ldc; ++n) {
      const size_t g = static_cast<size_t>(m * ldc + n), w = static_cast<size_t>(m * N + n);
      if (n >= N) {
        ASSERT_TRUE(std::isnan(got_g[g]) && std::isnan(got_u[g])) << "column " << n << " written";
        continue;
      }
      ASSERT_EQ(bits_of(got_g[g]), bits_of(want_g[w])) << sizeof(T) << "-byte gate, M " << M << " N " << N << " K "
                                                       << K << ": row " << m << " column " << n << "; " << seed_note();
      ASSERT_EQ(bits_of(got_u[g]), bits_of(want_u[w])) << sizeof(T) << "-byte up, M " << M << " N " << N << " K "
                                                       << K << ": row " << m << " column " << n << "; " << seed_note();
    }
  }
  for (size_t i = 0; i < got_g.size(); ++i) {
    ASSERT_EQ(bits_of(got2_g[i]), bits_of(got_g[i])) << sizeof(T) << "-byte gate, first row block widening, M " << M
                                                     << " N " << N << " K " << K << ": float " << i;
    ASSERT_EQ(bits_of(got2_u[i]), bits_of(got_u[i])) << sizeof(T) << "-byte up, first row block widening, M " << M
                                                     << " N " << N << " K " << K << ": float " << i;
  }
}

TEST(PanelKernels, SixteenBitGateAndUpTogetherEqualTheDrivers) {
  XQ_SKIP_UNLESS_CPU_RUNS(Form::k512);
  for (const GateUpCase& c : {GateUpCase{1, 32, 64, 64}, GateUpCase{7, 64, 300, 128}, GateUpCase{13, 32, 256, 256},
                              GateUpCase{64, 32, 384, 128}, GateUpCase{65, 96, 129, 128}}) {
    check_gate_up_16<BFloat16>(c.M, c.N, c.K, c.range);
    check_gate_up_16<Float16>(c.M, c.N, c.K, c.range);
  }
}

// One row through two different blocks in one loop equals one driver call per
// block; K from one scale group to a layer's hidden size, and K = 0 (+0).
TEST(PairKernels, EqualOneDriverCallPerBlockBitForBit) {
  XQ_SKIP_UNLESS_CPU_RUNS(Form::k512);
  for (const Format& f : formats()) {
    for (int64_t K : {0, 32, 128, 160, 300, 2048, 7168}) {
      if (K % f.k_step != 0) continue;
      std::mt19937_64 rng = case_rng(static_cast<uint64_t>(K) ^ std::hash<std::string>{}(f.name));
      std::vector<uint8_t> W0, S0, W1, S1;
      f.make(rng, 32, K, W0, S0);
      f.make(rng, 32, K, W1, S1);
      // Non-empty buffers even for K = 0, which must read nothing.
      W0.resize(W0.size() + 64), W1.resize(W1.size() + 64), S0.resize(S0.size() + 64), S1.resize(S1.size() + 64);
      const std::vector<BFloat16> A = random_elems<BFloat16>(rng, static_cast<size_t>(K) + 1, Data::kRandom);
      std::vector<float> want(64, std::nanf("")), got(64, std::nanf(""));
      f.bf16(A.data(), W0.data(), S0.data(), want.data(), 1, 32, K);
      f.bf16(A.data(), W1.data(), S1.data(), want.data() + 32, 1, 32, K);
      f.pair(A.data(), W0.data(), S0.data(), W1.data(), S1.data(), got.data(), got.data() + 32, K);
      for (size_t i = 0; i < 64; ++i)
        ASSERT_EQ(bits_of(got[i]), bits_of(want[i])) << f.name << ", K " << K << ": block " << i / 32 << " output "
                                                     << i % 32 << " = " << got[i] << ", driver " << want[i] << "; "
                                                     << seed_note();
    }
  }
}

// Every group size through one shared bf16 or f16 row and through one fp32 row
// per block equals one driver call per block; each block has its own codes
// and scales, its 32 outputs lie between NaN canaries, K runs from 0 (+0,
// nothing read) over one scale group and its neighbours to a layer's size.
// edit_scales(b, S) and edit_row(A) may then plant values in block b's
// scales and in the rows.
template <class Row>
void check_groups(const Format& f, int64_t K, int n,
                  const std::function<void(int, std::vector<uint8_t>&)>& edit_scales = {},
                  const std::function<void(std::vector<Row>&)>& edit_row = {}, const std::string& what = "") {
  std::mt19937_64 rng = case_rng(static_cast<uint64_t>(K * 8 + n) ^ std::hash<std::string>{}(f.name));
  const char* row = std::is_same<Row, float>::value ? "f32" : std::is_same<Row, Float16>::value ? "f16" : "bf16";
  std::vector<uint8_t> W[BlockGroup::kMaxBlocks], S[BlockGroup::kMaxBlocks];
  std::vector<Row> A[BlockGroup::kMaxBlocks];
  for (int b = 0; b < n; ++b) {
    f.make(rng, 32, K, W[b], S[b]);
    if (edit_scales) edit_scales(b, S[b]);
    W[b].resize(W[b].size() + 64), S[b].resize(S[b].size() + 64);  // K = 0 must read nothing
    A[b] = random_elems<Row>(rng, static_cast<size_t>(K) + 1, Data::kRandom);
    if (edit_row) edit_row(A[b]);
  }
  // Block b writes floats [48 b + 8, 48 b + 40); the rest must stay NaN.
  constexpr int kStride = 48, kLead = 8;
  std::vector<float> want(static_cast<size_t>(kStride * n), std::nanf("")), got(want.size(), std::nanf(""));
  BlockGroup B;
  B.n = n;
  const float* rows[BlockGroup::kMaxBlocks];
  for (int b = 0; b < n; ++b) {
    B.w[b] = W[b].data();
    B.s[b] = S[b].data();
    B.g[b] = f.global;
    B.c[b] = got.data() + kStride * b + kLead;
    float* c = want.data() + kStride * b + kLead;
    if constexpr (std::is_same<Row, float>::value) {
      rows[b] = A[b].data();
      f.f32(A[b].data(), W[b].data(), S[b].data(), c, 1, 32, K);
    } else if constexpr (std::is_same<Row, Float16>::value) {
      f.f16_one(A[0].data(), W[b].data(), S[b].data(), c, K);
    } else {
      f.bf16(A[0].data(), W[b].data(), S[b].data(), c, 1, 32, K);
    }
  }
  if constexpr (std::is_same<Row, float>::value) f.group_f32(rows, B, K);
  if constexpr (std::is_same<Row, Float16>::value) f.group_f16(A[0].data(), B, K);
  if constexpr (std::is_same<Row, BFloat16>::value) f.group_bf16(A[0].data(), B, K);
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(bits_of(got[i]), bits_of(want[i]))
        << f.name << ", " << row << " rows" << what << ", " << n << " blocks, K " << K << ": block " << i / kStride
        << " float "
        << i % kStride - kLead << " = " << got[i] << ", driver " << want[i] << "; " << seed_note();
}

TEST(GroupKernels, EqualOneDriverCallPerBlockBitForBit) {
  XQ_SKIP_UNLESS_CPU_RUNS(Form::k512);
  for (const Format& f : formats()) {
    for (int64_t K : {0, 16, 32, 96, 128, 160, 256, 300, 2048}) {
      if (K % f.k_step != 0) continue;
      for (int n = 1; n <= BlockGroup::kMaxBlocks; ++n) {
        check_groups<BFloat16>(f, K, n);
        check_groups<Float16>(f, K, n);
        check_groups<float>(f, K, n);
      }
    }
  }
}

// A 16-bit row goes through the 4-bit blocks with per-column scales by
// scaling the code table with each activation instead of each weight with its
// scale, which is the same value only while neither product overflows and no
// factor is infinite or NaN; outside that the call must still equal the
// driver bit for bit, NaN payloads included. One activation or one scale at
// a time is set to a value at, above or just below those limits, or
// infinite, NaN, subnormal or -0, late in K (after K blocks that are fine)
// or early, in the middle block of three; every format takes the same values.
TEST(GroupKernels, ExtremeActivationsAndScalesEqualTheDriver) {
  XQ_SKIP_UNLESS_CPU_RUNS(Form::k512);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  const float bf16_rows[] = {0x1p116f, 0x1.fep115f, -0x1p127f, 0x1.fep127f, inf, -inf, nan,
                             0x1p-133f, 0x1p-127f, -0.0f};
  const float f16_rows[] = {inf, -inf, nan, 0x1p-24f, 65504.0f, -0.0f};
  const float float_scales[] = {0x1p124f, 0x1.fep124f, 0x1p125f, -0x1.fep127f, inf, nan, 0x1p-133f, -0.0f};
  const uint8_t code_scales[] = {0x00, 0x01, 0x7E, 0x7F, 0x80, 0xFC, 0xFD, 0xFE, 0xFF};
  constexpr int64_t K = 256;
  constexpr int n = 3;
  for (const Format& f : formats()) {
    const std::string name = f.name;
    const size_t scale_bytes = name.rfind("fp8", 0) == 0 ? 4 : name == "wna16" ? 2 : 1;
    for (const int64_t at : {int64_t{3}, K - 5}) {
      for (float x : bf16_rows) {
        check_groups<BFloat16>(f, K, n, {}, [&](std::vector<BFloat16>& A) { A[at] = make_elem<BFloat16>(x); },
                               " (a[" + std::to_string(at) + "] = " + std::to_string(x) + ")");
      }
      for (float x : f16_rows) {
        check_groups<Float16>(f, K, n, {}, [&](std::vector<Float16>& A) { A[at] = make_elem<Float16>(x); },
                              " (a[" + std::to_string(at) + "] = " + std::to_string(x) + ")");
      }
    }
    auto plant = [&](uint32_t value, const std::string& what) {
      for (const bool late : {false, true}) {
        auto edit = [&](int b, std::vector<uint8_t>& S) {
          if (b != 1) return;
          const size_t count = S.size() / scale_bytes;
          const size_t i = late ? (count > 16 ? count - 15 : count - 1) : 0;
          std::memcpy(S.data() + i * scale_bytes, &value, scale_bytes);
        };
        check_groups<BFloat16>(f, K, n, edit, {}, what);
        check_groups<Float16>(f, K, n, edit, {}, what);
      }
    };
    if (scale_bytes == 1) {
      for (uint8_t c : code_scales) plant(c, " (scale code " + std::to_string(c) + ")");
    } else {
      for (float x : float_scales) {
        const uint32_t v = scale_bytes == 4 ? bits_of(x) : make_elem<BFloat16>(x).bits;
        plant(v, " (scale " + std::to_string(x) + ")");
      }
    }
  }
}

// Each block of a group takes its own global scale and its own row.
TEST(GroupKernels, Nvfp4BlocksKeepTheirGlobalScales) {
  XQ_SKIP_UNLESS_CPU_RUNS(Form::k512);
  std::mt19937_64 rng = case_rng(92);
  const int K = 256, n = BlockGroup::kMaxBlocks;
  const float globals[] = {0.75f, -1.5f, 1.0f, 3.0f};
  static_assert(n <= 4, "one global scale per block");
  std::vector<uint8_t> W[n], S[n];
  std::vector<float> A[n];
  std::vector<float> want(32 * n), got(32 * n, std::nanf(""));
  BlockGroup B;
  B.n = n;
  const float* rows[n];
  for (int b = 0; b < n; ++b) {
    W[b].resize(32 * K / 2), S[b].resize(K / 16 * 32);
    random_bytes(rng, W[b], W[b].size());
    for (auto& x : S[b]) x = static_cast<uint8_t>(0x20 + rng() % 0x30);
    A[b] = random_elems<float>(rng, K, Data::kRandom);
    avx512::gemm_f32_nvfp4(A[b].data(), W[b].data(), want.data() + 32 * b, S[b].data(), 1, 32, globals[b], K, K, 32,
                           32);
    B.w[b] = W[b].data(), B.s[b] = S[b].data(), B.g[b] = globals[b], B.c[b] = got.data() + 32 * b, rows[b] = A[b].data();
  }
  avx512::gemv_group_f32_nvfp4(rows, B, K);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bits_of(got[i]), bits_of(want[i])) << "output " << i;
}

// Each block of a pair takes its own global scale.
TEST(PairKernels, Nvfp4BlocksKeepTheirGlobalScales) {
  XQ_SKIP_UNLESS_CPU_RUNS(Form::k512);
  std::mt19937_64 rng = case_rng(91);
  const int K = 256;
  std::vector<uint8_t> W0(32 * K / 2), W1(32 * K / 2), S0(K / 16 * 32), S1(K / 16 * 32);
  for (auto* v : {&W0, &W1}) random_bytes(rng, *v, v->size());
  for (auto* v : {&S0, &S1})
    for (auto& b : *v) b = static_cast<uint8_t>(0x20 + rng() % 0x30);
  const std::vector<BFloat16> A = random_elems<BFloat16>(rng, K, Data::kRandom);
  std::vector<float> want(64), got(64);
  avx512::gemm_bf16_nvfp4(A.data(), W0.data(), want.data(), S0.data(), 1, 32, 0.75f, K, K, 32, 32);
  avx512::gemm_bf16_nvfp4(A.data(), W1.data(), want.data() + 32, S1.data(), 1, 32, -1.5f, K, K, 32, 32);
  avx512::gemv_pair_bf16_nvfp4(A.data(), W0.data(), S0.data(), W1.data(), S1.data(), got.data(), got.data() + 32, K,
                               0.75f, -1.5f);
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(bits_of(got[i]), bits_of(want[i])) << "output " << i;
}

// The f16 rows take the same tiles as the bf16 ones but their own widening.
TEST(PanelKernels, Float16RowsEqualTheFp8Driver) {
  XQ_SKIP_UNLESS_CPU_RUNS(Form::k512);
  std::mt19937_64 rng = case_rng(77);
  const int64_t M = 11, N = 64, K = 256;
  std::vector<uint8_t> W(static_cast<size_t>(N * K));
  for (auto& b : W) b = static_cast<uint8_t>(rng() & 0x76);
  const std::vector<float> S = {0.75f, -1.25f};
  const std::vector<Float16> A = random_elems<Float16>(rng, static_cast<size_t>(M * K), Data::kRandom);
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
