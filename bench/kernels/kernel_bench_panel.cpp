// The panel path of the quantised prefill. 512-bit form: an expert's rows
// through its gate and up blocks, every block decoded once into an fp32
// panel, either one block at a time (decode_panel_<format> and the 8-row
// tiles of gemm_bf16_panel) or the gate and up blocks of a column together
// (decode_panel_<format>_range into one panel and the 6-row tiles of
// gemm_bf16_panel_pair, K ranges as the engine takes them). One thread, 64
// bf16 rows, gate and up blocks of 32 features over 768 columns (1.5 to 11
// MB of weights, read from L2 and L3), decoding included: GFLOP/s against the
// single-core FMA peak measured in the same run. The two ways are checked
// equal bit for bit once. A third way runs the pair panel with its first row
// block decoding each range as it goes (gemm_bf16_panel_pair_<format>),
// checked equal too. Then the down projection's half: 64 activated fp32
// rows through the same number of blocks with K = intermediate, each block
// decoded whole into a panel and run by the 8-row tiles of gemm_f32_panel,
// checked once against a scalar chain over the decoded panel, and the same
// with the first row block decoding (gemm_f32_panel_<format>), checked equal.
//
// Usage: bench_kernels_kernel_bench_panel [--quick]   (--quick: the first layer shape only)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/layer_shapes.h"
#include "common/machine_limits.h"
#include "cpu/kernels/cpu_kernels.h"
#include "kernel_bench_util.h"

namespace xq {
namespace bench {
namespace {

// An expert's rows in one prefill chunk of a top-8, 128-expert layer: the
// default group_max_len cuts a prompt into chunks of 1024 tokens.
constexpr int64_t kRows = 64;
constexpr int64_t kBlockRows = 32;    // the 4-bit formats' block rows
constexpr int64_t kColumns = 768;     // gate (and up) columns per expert run

// Codes of random bytes (FP8: no NaN code) and scales near 1.
void fill(int64_t code_bytes_per_64, int64_t scale_bytes_per_64, AlignedVector<uint8_t>& W, AlignedVector<uint8_t>& S,
          std::mt19937_64& rng) {
  const bool fp8 = code_bytes_per_64 == 64;
  for (auto& b : W) {
    b = static_cast<uint8_t>(rng());
    if (fp8 && (b & 0x7F) == 0x7F) b ^= 1;
  }
  const bool wna16 = scale_bytes_per_64 == 4;
  for (size_t i = 0; i < S.size(); i += fp8 ? 4 : wna16 ? 2 : 1) {
    if (fp8) {
      const float x = 0.5f + static_cast<float>(rng() % 64) / 64.0f;
      std::memcpy(&S[i], &x, 4);
    } else if (wna16) {
      const uint16_t x = static_cast<uint16_t>(0x3F00 + rng() % 0x100);
      std::memcpy(&S[i], &x, 2);
    } else {
      S[i] = static_cast<uint8_t>(120 + rng() % 14);
    }
  }
}

// One block (no global scale) as the panel kernels take it, outputs at c.
BlockGroup block_of(const uint8_t* w, const uint8_t* s, float* c) {
  BlockGroup B;
  B.n = 1;
  B.w[0] = w;
  B.s[0] = s;
  B.g[0] = 1.0f;
  B.c[0] = c;
  return B;
}

}  // namespace
}  // namespace bench
}  // namespace xq

#if defined(XQ_ISA_AVX512)
namespace xq {
namespace bench {
namespace {

constexpr int64_t kPairRange = 2048;  // K range of one pair panel, as the engine's

struct Format {
  const char* name;
  int64_t code_bytes_per_64;   // bytes of 64 weights
  int64_t scale_bytes_per_64;  // per column of 64 inputs
  // Whole block into a [K][32] panel; K range with row stride ldp.
  std::function<void(const uint8_t* W, const uint8_t* S, float* panel, int64_t K)> decode;
  std::function<void(const uint8_t* W, const uint8_t* S, float* panel, int64_t K, int64_t k0, int64_t k1,
                     int64_t ldp)>
      decode_range;
  // The same paths with the decoding done by the first row block: both
  // blocks' K range through the pair panel, one block's whole K through its own.
  std::function<void(const BFloat16* A, const BlockGroup& B, float* panel, int64_t M, int64_t K, int64_t k0, int64_t k1,
                     int64_t lda, int64_t ldc, bool resume, bool last)>
      decoding_pair;
  std::function<void(const float* A, const BlockGroup& B, float* panel, int64_t M, int64_t K, int64_t lda, int64_t ldc)>
      decoding_down;
};

std::vector<Format> formats() {
  auto wbs = [](const uint8_t* S) { return reinterpret_cast<const BFloat16*>(S); };
  auto fs = [](const uint8_t* S) { return reinterpret_cast<const float*>(S); };
  return {
      {"fp8 channel", 64, 2,  // one fp32 scale per 128 inputs
       [fs](const uint8_t* W, const uint8_t* S, float* P, int64_t K) {
         avx512::decode_panel_fp8_channel(W, fs(S), P, kBlockRows, K, kBlockRows, K / 128);
       },
       [fs](const uint8_t* W, const uint8_t* S, float* P, int64_t K, int64_t k0, int64_t k1, int64_t ldp) {
         avx512::decode_panel_fp8_channel_range(W, fs(S), P, kBlockRows, kBlockRows, K / 128, k0, k1, ldp);
       },
       [](const BFloat16* A, const BlockGroup& B, float* P, int64_t M, int64_t K, int64_t k0, int64_t k1, int64_t lda,
          int64_t ldc, bool resume, bool last) {
         avx512::gemm_bf16_panel_pair_fp8(A, B, true, kBlockRows, K / 128, P, M, kBlockRows, k0, k1, lda, ldc, resume,
                                          last);
       },
       [](const float* A, const BlockGroup& B, float* P, int64_t M, int64_t K, int64_t lda, int64_t ldc) {
         avx512::gemm_f32_panel_fp8(A, B, true, kBlockRows, K / 128, P, M, kBlockRows, K, lda, ldc);
       }},
      {"wna16", 32, 4,  // one bf16 scale per 32 inputs
       [wbs](const uint8_t* W, const uint8_t* S, float* P, int64_t K) {
         avx512::decode_panel_wna16(W, wbs(S), P, kBlockRows, K, kBlockRows);
       },
       [wbs](const uint8_t* W, const uint8_t* S, float* P, int64_t, int64_t k0, int64_t k1, int64_t ldp) {
         avx512::decode_panel_wna16_range(W, wbs(S), P, kBlockRows, kBlockRows, k0, k1, ldp);
       },
       [](const BFloat16* A, const BlockGroup& B, float* P, int64_t M, int64_t, int64_t k0, int64_t k1, int64_t lda,
          int64_t ldc, bool resume, bool last) {
         avx512::gemm_bf16_panel_pair_wna16(A, B, kBlockRows, P, M, kBlockRows, k0, k1, lda, ldc, resume, last);
       },
       [](const float* A, const BlockGroup& B, float* P, int64_t M, int64_t K, int64_t lda, int64_t ldc) {
         avx512::gemm_f32_panel_wna16(A, B, kBlockRows, P, M, kBlockRows, K, lda, ldc);
       }},
      {"mxfp4 channel", 32, 2,  // one E8M0 byte per 32 inputs
       [](const uint8_t* W, const uint8_t* S, float* P, int64_t K) {
         avx512::decode_panel_mxfp4(W, S, P, 32, 1, kBlockRows, K, kBlockRows);
       },
       [](const uint8_t* W, const uint8_t* S, float* P, int64_t, int64_t k0, int64_t k1, int64_t ldp) {
         avx512::decode_panel_mxfp4_range(W, S, P, 32, 1, kBlockRows, kBlockRows, k0, k1, ldp);
       },
       [](const BFloat16* A, const BlockGroup& B, float* P, int64_t M, int64_t, int64_t k0, int64_t k1, int64_t lda,
          int64_t ldc, bool resume, bool last) {
         avx512::gemm_bf16_panel_pair_mxfp4(A, B, 32, 1, kBlockRows, P, M, kBlockRows, k0, k1, lda, ldc, resume, last);
       },
       [](const float* A, const BlockGroup& B, float* P, int64_t M, int64_t K, int64_t lda, int64_t ldc) {
         avx512::gemm_f32_panel_mxfp4(A, B, 32, 1, kBlockRows, P, M, kBlockRows, K, lda, ldc);
       }},
  };
}

void run(const Format& f, int64_t K, const MachineLimits& lim, Report& rep) {
  std::mt19937_64 rng(11);
  const int64_t blocks = kColumns / kBlockRows;  // per projection
  const int64_t wbytes = kBlockRows * K * f.code_bytes_per_64 / 64, sbytes = kBlockRows * K * f.scale_bytes_per_64 / 64;
  AlignedVector<uint8_t> W(static_cast<size_t>(2 * blocks * wbytes)), S(static_cast<size_t>(2 * blocks * sbytes));
  fill(f.code_bytes_per_64, f.scale_bytes_per_64, W, S, rng);
  const auto A8 = make_activations(Act::kBf16, kRows, K, rng);
  const BFloat16* A = reinterpret_cast<const BFloat16*>(A8.data());
  AlignedVector<float> gate1(static_cast<size_t>(kRows * kColumns)), up1(gate1.size()), gate2(gate1.size()),
      up2(gate1.size()), gate3(gate1.size()), up3(gate1.size());
  // One block's whole K, or both blocks' K range.
  AlignedVector<float> panel(static_cast<size_t>(kBlockRows * std::max(K, 2 * std::min(K, kPairRange))));
  auto w = [&](int64_t proj, int64_t b) { return W.data() + (proj * blocks + b) * wbytes; };
  auto s = [&](int64_t proj, int64_t b) { return S.data() + (proj * blocks + b) * sbytes; };
  auto one_at_a_time = [&] {
    for (int64_t b = 0; b < blocks; ++b) {
      for (int64_t proj = 0; proj < 2; ++proj) {
        f.decode(w(proj, b), s(proj, b), panel.data(), K);
        avx512::gemm_bf16_panel(A, panel.data(), (proj == 0 ? gate1 : up1).data() + b * kBlockRows, kRows, kBlockRows,
                                K, K, kColumns, 1.0f);
      }
    }
  };
  auto together = [&] {
    for (int64_t b = 0; b < blocks; ++b) {
      for (int64_t k0 = 0; k0 < K; k0 += kPairRange) {
        const int64_t k1 = std::min(K, k0 + kPairRange);
        f.decode_range(w(0, b), s(0, b), panel.data(), K, k0, k1, 2 * kBlockRows);
        f.decode_range(w(1, b), s(1, b), panel.data() + kBlockRows, K, k0, k1, 2 * kBlockRows);
        avx512::gemm_bf16_panel_pair(A + k0, panel.data(), gate2.data() + b * kBlockRows, up2.data() + b * kBlockRows,
                                     kRows, kBlockRows, k1 - k0, K, kColumns, 1.0f, 1.0f, k0 > 0, k1 == K);
      }
    }
  };
  auto decoding_first = [&] {
    for (int64_t b = 0; b < blocks; ++b) {
      BlockGroup B;
      B.n = 2;
      B.w[0] = w(0, b);
      B.w[1] = w(1, b);
      B.s[0] = s(0, b);
      B.s[1] = s(1, b);
      B.g[0] = B.g[1] = 1.0f;
      B.c[0] = gate3.data() + b * kBlockRows;
      B.c[1] = up3.data() + b * kBlockRows;
      for (int64_t k0 = 0; k0 < K; k0 += kPairRange) {
        const int64_t k1 = std::min(K, k0 + kPairRange);
        f.decoding_pair(A + k0, B, panel.data(), kRows, K, k0, k1, K, kColumns, k0 > 0, k1 == K);
      }
    }
  };
  one_at_a_time();
  together();
  decoding_first();
  if (!same_bits(f.name, gate2, gate1) || !same_bits(f.name, up2, up1)) ++rep.failed_checks;
  if (!same_bits(f.name, gate3, gate1) || !same_bits(f.name, up3, up1)) ++rep.failed_checks;
  const double flops = 2.0 * 2 * kRows * kColumns * K;
  const std::function<void()> ways[] = {one_at_a_time, together, decoding_first};
  const char* const labels[] = {"blocks one at a time, 8-row tiles", "gate and up together, 6-row tiles",
                                "together, first tile decodes"};
  for (int way = 0; way < 3; ++way) {
    const double sec = best_seconds_per_call(ways[way], 7, 0.02);
    const double gf = flops / sec * 1e-9;
    const char* label = labels[way];
    rep.table.add(f.name, "K " + std::to_string(K) + ", " + std::to_string(kRows) + " bf16 rows", label, gf, "GFLOP/s",
                  Limit::kFmaCore);
    std::printf("  %-14s K=%-5lld %-34s %7.1f GFLOP/s  %5.1f%% of FMA peak\n", f.name, static_cast<long long>(K),
                label, gf, 100.0 * gf / lim.fma_gflops_core);
  }
}

// The down projection of an expert: fp32 rows (the activated up rows) through
// blocks of K = intermediate inputs, one panel per block.
void run_down(const Format& f, int64_t K, const MachineLimits& lim, Report& rep) {
  std::mt19937_64 rng(12);
  const int64_t blocks = kColumns / kBlockRows;
  const int64_t wbytes = kBlockRows * K * f.code_bytes_per_64 / 64, sbytes = kBlockRows * K * f.scale_bytes_per_64 / 64;
  AlignedVector<uint8_t> W(static_cast<size_t>(blocks * wbytes)), S(static_cast<size_t>(blocks * sbytes));
  fill(f.code_bytes_per_64, f.scale_bytes_per_64, W, S, rng);
  const auto A8 = make_activations(Act::kF32, kRows, K, rng);
  const float* A = reinterpret_cast<const float*>(A8.data());
  AlignedVector<float> C(static_cast<size_t>(kRows * kColumns)), C2(C.size()),
      panel(static_cast<size_t>(kBlockRows * K));
  auto down = [&] {
    for (int64_t b = 0; b < blocks; ++b) {
      f.decode(W.data() + b * wbytes, S.data() + b * sbytes, panel.data(), K);
      avx512::gemm_f32_panel(A, panel.data(), C.data() + b * kBlockRows, kRows, kBlockRows, K, K, kColumns, 1.0f);
    }
  };
  auto decoding_first = [&] {
    for (int64_t b = 0; b < blocks; ++b) {
      const BlockGroup B = block_of(W.data() + b * wbytes, S.data() + b * sbytes, C2.data() + b * kBlockRows);
      f.decoding_down(A, B, panel.data(), kRows, K, K, kColumns);
    }
  };
  decoding_first();
  down();
  // The last block's panel is still there: each output one fused chain in
  // ascending k from +0, as the row tiles keep it.
  std::vector<float> got, want;
  for (int64_t r = 0; r < kRows; ++r) {
    for (int64_t n = 0; n < kBlockRows; ++n) {
      float acc = 0.0f;
      for (int64_t k = 0; k < K; ++k) acc = std::fma(A[r * K + k], panel[static_cast<size_t>(k * kBlockRows + n)], acc);
      want.push_back(acc);
      got.push_back(C[static_cast<size_t>(r * kColumns + (blocks - 1) * kBlockRows + n)]);
    }
  }
  if (!same_bits(f.name, got, want) || !same_bits(f.name, C2, C)) ++rep.failed_checks;
  const std::function<void()> ways[] = {down, decoding_first};
  const char* const labels[] = {"down: f32 rows, 8-row tiles", "down, first tile decodes"};
  for (int way = 0; way < 2; ++way) {
    const double gf = 2.0 * kRows * kColumns * K / best_seconds_per_call(ways[way], 7, 0.02) * 1e-9;
    rep.table.add(f.name, "K " + std::to_string(K) + ", " + std::to_string(kRows) + " f32 rows", labels[way], gf,
                  "GFLOP/s", Limit::kFmaCore);
    std::printf("  %-14s K=%-5lld %-34s %7.1f GFLOP/s  %5.1f%% of FMA peak\n", f.name, static_cast<long long>(K),
                labels[way], gf, 100.0 * gf / lim.fma_gflops_core);
  }
}

}  // namespace
}  // namespace bench
}  // namespace xq

#else
// The 256-bit form has the one-block panel path only: the same blocks and
// rows, every block through its format's driver (rows in pairs, the block
// decoded again for each pair) against gemm_<act>_panel_<format> (decoded once,
// the rows in pairs over the panel), checked equal bit for bit once.
namespace xq {
namespace bench {
namespace {

struct Format256 {
  const char* name;
  int64_t code_bytes_per_64, scale_bytes_per_64;
  // Rows of the type Row (bf16 or fp32, row stride K) through one block.
  std::function<void(const void* A, Act act, const uint8_t* W, const uint8_t* S, float* C, int64_t K)> driver;
  std::function<void(const void* A, Act act, const BlockGroup& B, float* panel, int64_t K)> panel;
};

#define XQ_BY_ACT(act, A, CALL_BF16, CALL_F32)                                   \
  do {                                                                           \
    if ((act) == Act::kBf16) {                                                   \
      const BFloat16* a = static_cast<const BFloat16*>(A);                       \
      CALL_BF16;                                                                 \
    } else {                                                                     \
      const float* a = static_cast<const float*>(A);                             \
      CALL_F32;                                                                  \
    }                                                                            \
  } while (0)

std::vector<Format256> formats256() {
  auto fs = [](const uint8_t* S) { return reinterpret_cast<const float*>(S); };
  auto wbs = [](const uint8_t* S) { return reinterpret_cast<const BFloat16*>(S); };
  const int R = kBlockRows, lc = kColumns;
  return {
      {"fp8 channel", 64, 2,
       [=](const void* A, Act act, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
         XQ_BY_ACT(act, A, avx2::gemm_bf16_fp8_channel(a, W, C, fs(S), kRows, R, K, K, R, lc, K / 128),
                   avx2::gemm_f32_fp8_channel(a, W, C, fs(S), kRows, R, K, K, R, lc, K / 128));
       },
       [=](const void* A, Act act, const BlockGroup& B, float* P, int64_t K) {
         XQ_BY_ACT(act, A, avx2::gemm_bf16_panel_fp8(a, B, true, R, K / 128, P, kRows, R, K, K, lc),
                   avx2::gemm_f32_panel_fp8(a, B, true, R, K / 128, P, kRows, R, K, K, lc));
       }},
      {"wna16", 32, 4,
       [=](const void* A, Act act, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
         const int k = static_cast<int>(K);
         XQ_BY_ACT(act, A, avx2::gemm_bf16_wna16(a, W, C, wbs(S), kRows, R, k, k, R, lc),
                   avx2::gemm_f32_wna16(a, W, C, wbs(S), kRows, R, k, k, R, lc));
       },
       [=](const void* A, Act act, const BlockGroup& B, float* P, int64_t K) {
         XQ_BY_ACT(act, A, avx2::gemm_bf16_panel_wna16(a, B, R, P, kRows, R, K, K, lc),
                   avx2::gemm_f32_panel_wna16(a, B, R, P, kRows, R, K, K, lc));
       }},
      {"mxfp4 channel", 32, 2,
       [=](const void* A, Act act, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
         const int k = static_cast<int>(K);
         XQ_BY_ACT(act, A, avx2::gemm_bf16_mxfp4_channel(a, W, C, S, kRows, R, k, k, R, lc),
                   avx2::gemm_f32_mxfp4_channel(a, W, C, S, kRows, R, k, k, R, lc));
       },
       [=](const void* A, Act act, const BlockGroup& B, float* P, int64_t K) {
         XQ_BY_ACT(act, A, avx2::gemm_bf16_panel_mxfp4(a, B, 32, 1, R, P, kRows, R, K, K, lc),
                   avx2::gemm_f32_panel_mxfp4(a, B, 32, 1, R, P, kRows, R, K, K, lc));
       }},
  };
}
#undef XQ_BY_ACT

// kColumns / 32 blocks of K inputs, kRows rows of the type act.
void run256(const Format256& f, Act act, int64_t K, const MachineLimits& lim, Report& rep) {
  std::mt19937_64 rng(13);
  const int64_t blocks = kColumns / kBlockRows;
  const int64_t wbytes = kBlockRows * K * f.code_bytes_per_64 / 64, sbytes = kBlockRows * K * f.scale_bytes_per_64 / 64;
  AlignedVector<uint8_t> W(static_cast<size_t>(blocks * wbytes)), S(static_cast<size_t>(blocks * sbytes));
  fill(f.code_bytes_per_64, f.scale_bytes_per_64, W, S, rng);
  const auto A = make_activations(act, kRows, K, rng);
  AlignedVector<float> C1(static_cast<size_t>(kRows * kColumns)), C2(C1.size()),
      panel(static_cast<size_t>(kBlockRows * K));
  auto drivers = [&] {
    for (int64_t b = 0; b < blocks; ++b)
      f.driver(A.data(), act, W.data() + b * wbytes, S.data() + b * sbytes, C1.data() + b * kBlockRows, K);
  };
  auto panels = [&] {
    for (int64_t b = 0; b < blocks; ++b) {
      const BlockGroup B = block_of(W.data() + b * wbytes, S.data() + b * sbytes, C2.data() + b * kBlockRows);
      f.panel(A.data(), act, B, panel.data(), K);
    }
  };
  drivers();
  panels();
  if (!same_bits(f.name, C2, C1)) ++rep.failed_checks;
  const std::string rows = std::to_string(kRows) + (act == Act::kBf16 ? " bf16 rows" : " f32 rows");
  const std::function<void()> ways[] = {drivers, panels};
  const char* const labels[] = {"driver, pairs decode again", "panel, decoded once"};
  for (int way = 0; way < 2; ++way) {
    const double gf = 2.0 * kRows * kColumns * K / best_seconds_per_call(ways[way], 7, 0.02) * 1e-9;
    rep.table.add(f.name, "K " + std::to_string(K) + ", " + rows, labels[way], gf, "GFLOP/s", Limit::kFmaCore);
    std::printf("  %-14s K=%-5lld %-14s %-28s %7.1f GFLOP/s  %5.1f%% of FMA peak\n", f.name,
                static_cast<long long>(K), rows.c_str(), labels[way], gf, 100.0 * gf / lim.fma_gflops_core);
  }
}

}  // namespace
}  // namespace bench
}  // namespace xq

#endif

int main(int argc, char** argv) {
  using namespace xq::bench;
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
#if defined(XQ_ISA_AVX512)
  std::printf("Quantised prefill through panels, 512-bit form, one thread, weights hot\n");
#else
  std::printf("Quantised prefill through panels, 256-bit form, one thread, weights hot\n");
#endif
  const MachineLimits lim = measure_and_print_limits("before the runs");
  Report rep;
  for (const LayerShape& shape : kLayerShapes) {
#if defined(XQ_ISA_AVX512)
    std::printf("\n%s: gate and up of %lld columns, K = hidden %lld\n", shape.label,
                static_cast<long long>(kColumns), static_cast<long long>(shape.hidden));
    for (const Format& f : formats()) run(f, shape.hidden, lim, rep);
    std::printf("down projection of %lld columns, K = intermediate %lld\n", static_cast<long long>(kColumns),
                static_cast<long long>(shape.intermediate));
    for (const Format& f : formats()) run_down(f, shape.intermediate, lim, rep);
#else
    std::printf("\n%s: %lld columns, K = hidden %lld (bf16 rows) and intermediate %lld (f32 rows)\n", shape.label,
                static_cast<long long>(kColumns), static_cast<long long>(shape.hidden),
                static_cast<long long>(shape.intermediate));
    for (const Format256& f : formats256()) {
      run256(f, Act::kBf16, shape.hidden, lim, rep);
      run256(f, Act::kF32, shape.intermediate, lim, rep);
    }
#endif
    if (quick) break;
  }
  std::printf("\n%d reference checks failed\n", rep.failed_checks);
  rep.table.finish(lim, measure_and_print_limits("after the runs"));
  return rep.failed_checks == 0 ? 0 : 1;
}
