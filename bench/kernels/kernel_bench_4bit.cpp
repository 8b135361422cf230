// The 4-bit weight kernels (WNA16, NVFP4, MXFP4) of the build's instruction
// set (xq::cpu_kernels), per kernel and shape, next to this machine's limits
// measured in the same run:
//  - prefill-shaped: the full row tile (5 rows for WNA16 and NVFP4, 4 for
//    MXFP4; a row pair in the 256-bit form) on one weight block kept hot in
//    L2: GFLOP/s against the single-core FMA peak;
//  - decode-shaped: one row on weights streamed from memory (rotating through
//    copies larger than the last-level cache): GB/s counted in stored bytes
//    (packed weights and scales) against single-thread read bandwidth.
// Each kernel's result is checked once against the scalar reference during
// warm-up. Targets printed with the figures.
//
// Block rows: the WNA16 and MXFP4 kernels serve blocks of exactly 32 output
// features; NVFP4 runs every block width of the shape table. A one-row call
// on a 32-feature block has only 32 accumulation chains of K fused
// multiply-adds each (2 vectors), so it cannot go faster than one pair row of
// 32 bytes per 2 FMA latencies; the line "chain bound" prints that limit.
//
// Usage: bench_kernels_kernel_bench_4bit [--quick]   (--quick: first shape and block rows only,
//                                            no FP16-activation kernels)
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "common/layer_shapes.h"
#include "common/machine_limits.h"
#include "cpu/kernels/cpu_kernels.h"
#include "kernel_bench_util.h"
#include "reference/ref_mxfp4.h"
#include "reference/ref_nvfp4.h"
#include "reference/ref_wna16.h"

namespace xq {
namespace bench {
namespace {

// Targets on this machine (see the kernels' issue): quantised full tiles at
// 40% of the FMA peak, their single rows at 60% of one thread's read bandwidth.
constexpr double kTargetFlops = 0.40, kTargetBw = 0.60;

enum class Format { kWna16, kNvfp4, kMxfp4Channel, kMxfp4Block };

struct Kernel {
  const char* name;
  Act act;
  Format format;
  bool single_row_only;  // gemv: one row
  // (A, W, scales, C, M, N, K); A row stride = K, ldw = N, ldc = N.
  std::function<void(const void*, const uint8_t*, const uint8_t*, float*, int, int, int)> run;
};

#if defined(XQ_ISA_AVX512)
int full_rows(Format f) { return f == Format::kMxfp4Channel || f == Format::kMxfp4Block ? 4 : 5; }
#else
int full_rows(Format) { return 2; }  // the 256-bit kernels take rows in pairs
#endif
bool any_block_width(Format f) { return f == Format::kNvfp4; }
size_t scale_bytes(Format f, int64_t N, int64_t K) {
  switch (f) {
    case Format::kWna16:
      return static_cast<size_t>(K / 32 * N) * 2;
    case Format::kNvfp4:
      return static_cast<size_t>(K / 16 * N);
    case Format::kMxfp4Channel:
      return static_cast<size_t>(K / 32 * N);
    case Format::kMxfp4Block:
      return static_cast<size_t>(K / 32);
  }
  return 0;
}
constexpr float kGlobalScale = 0.8125f;

#define XQ_KWNA16(ACT, A_, ActT)                                                                                      \
  Kernel {                                                                                                            \
    "gemm_" #ACT "_wna16", A_, Format::kWna16, false,                                                                 \
        [](const void* A, const uint8_t* W, const uint8_t* S, float* C, int M, int N, int K) {                        \
          cpu_kernels::gemm_##ACT##_wna16(static_cast<const ActT*>(A), W, C, reinterpret_cast<const BFloat16*>(S), M, \
                                          N, K, K, N, N);                                                             \
        }                                                                                                             \
  }
#define XQ_KNVFP4(ACT, A_, ActT)                                                                                 \
  Kernel {                                                                                                       \
    "gemm_" #ACT "_nvfp4", A_, Format::kNvfp4, false,                                                            \
        [](const void* A, const uint8_t* W, const uint8_t* S, float* C, int M, int N, int K) {                   \
          cpu_kernels::gemm_##ACT##_nvfp4(static_cast<const ActT*>(A), W, C, S, M, N, kGlobalScale, K, K, N, N); \
        }                                                                                                        \
  }
// The 256-bit form has one MXFP4 kernel per layout.
#define XQ_KMXFP4_256(ACT, A_, ActT, LAYOUT, FORMAT)                                                        \
  Kernel {                                                                                                  \
    "gemm_" #ACT "_mxfp4_" #LAYOUT, A_, FORMAT, false,                                                      \
        [](const void* A, const uint8_t* W, const uint8_t* S, float* C, int M, int N, int K) {              \
          cpu_kernels::gemm_##ACT##_mxfp4_##LAYOUT(static_cast<const ActT*>(A), W, C, S, M, N, K, K, N, N); \
        }                                                                                                   \
  }
// stride 32 with groupN 1 selects the channel layout, groupN 32 the block one.
#define XQ_KMXFP4(ACT, A_, ActT, LAYOUT, GROUP_N)                                                               \
  Kernel {                                                                                                      \
    "gemm_" #ACT "_mxfp4 " #LAYOUT, A_, GROUP_N == 1 ? Format::kMxfp4Channel : Format::kMxfp4Block, false,      \
        [](const void* A, const uint8_t* W, const uint8_t* S, float* C, int M, int N, int K) {                  \
          cpu_kernels::gemm_##ACT##_mxfp4(static_cast<const ActT*>(A), W, C, S, 32, GROUP_N, M, N, K, K, N, N); \
        }                                                                                                       \
  }

std::vector<Kernel> kernels() {
  std::vector<Kernel> v;
#if defined(XQ_ISA_AVX512)
  v = {
      XQ_KWNA16(bf16, Act::kBf16, BFloat16),
      XQ_KWNA16(f16, Act::kF16, Float16),
      XQ_KWNA16(f32, Act::kF32, float),
      XQ_KNVFP4(bf16, Act::kBf16, BFloat16),
      XQ_KNVFP4(f16, Act::kF16, Float16),
      XQ_KNVFP4(f32, Act::kF32, float),
      XQ_KMXFP4(bf16, Act::kBf16, BFloat16, channel, 1),
      XQ_KMXFP4(f16, Act::kF16, Float16, channel, 1),
      XQ_KMXFP4(f32, Act::kF32, float, channel, 1),
      XQ_KMXFP4(bf16, Act::kBf16, BFloat16, block, 32),
      XQ_KMXFP4(f16, Act::kF16, Float16, block, 32),
      XQ_KMXFP4(f32, Act::kF32, float, block, 32),
  };
  v.push_back({"gemv_f32_nvfp4", Act::kF32, Format::kNvfp4, true,
               [](const void* A, const uint8_t* W, const uint8_t* S, float* C, int, int N, int K) {
                 cpu_kernels::gemv_f32_nvfp4(static_cast<const float*>(A), W, C, S, N, kGlobalScale, K, K, N);
               }});
  v.push_back({"gemv_f32_wna16", Act::kF32, Format::kWna16, true,
               [](const void* A, const uint8_t* W, const uint8_t* S, float* C, int, int N, int K) {
                 cpu_kernels::gemv_f32_wna16(static_cast<const float*>(A), W, C, reinterpret_cast<const BFloat16*>(S),
                                             N, K, 0, N);
               }});
#else
  v = {
      XQ_KWNA16(bf16, Act::kBf16, BFloat16),
      XQ_KWNA16(f16, Act::kF16, Float16),
      XQ_KWNA16(f32, Act::kF32, float),
      XQ_KNVFP4(bf16, Act::kBf16, BFloat16),
      XQ_KNVFP4(f16, Act::kF16, Float16),
      XQ_KNVFP4(f32, Act::kF32, float),
      XQ_KMXFP4_256(bf16, Act::kBf16, BFloat16, channel, Format::kMxfp4Channel),
      XQ_KMXFP4_256(f16, Act::kF16, Float16, channel, Format::kMxfp4Channel),
      XQ_KMXFP4_256(f32, Act::kF32, float, channel, Format::kMxfp4Channel),
      XQ_KMXFP4_256(bf16, Act::kBf16, BFloat16, block, Format::kMxfp4Block),
      XQ_KMXFP4_256(f16, Act::kF16, Float16, block, Format::kMxfp4Block),
      XQ_KMXFP4_256(f32, Act::kF32, float, block, Format::kMxfp4Block),
  };
  v.push_back({"gemv_f32_nvfp4", Act::kF32, Format::kNvfp4, true,
               [](const void* A, const uint8_t* W, const uint8_t* S, float* C, int, int N, int K) {
                 cpu_kernels::gemv_f32_nvfp4(static_cast<const float*>(A), W, C, S, N, kGlobalScale, K, K, N, N);
               }});
  v.push_back({"gemv_f32_wna16", Act::kF32, Format::kWna16, true,
               [](const void* A, const uint8_t* W, const uint8_t* S, float* C, int, int N, int K) {
                 cpu_kernels::gemv_f32_wna16(static_cast<const float*>(A), W, C, reinterpret_cast<const BFloat16*>(S),
                                             N, K, K, N, N);
               }});
#endif
  return v;
}

// `bytes` of a 64 KiB pattern repeated. Weights: any byte (every nibble is a
// value). Scales: moderate values of the format (no NaN code, no overflow).
std::unique_ptr<uint8_t[]> make_bytes(size_t bytes, bool scales, Format f, std::mt19937_64& rng) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes]);
  std::vector<uint8_t> pattern(64 << 10);
  std::uniform_real_distribution<float> d(0.05f, 1.0f);
  for (size_t i = 0; i < pattern.size(); i += 2) {
    uint8_t b[2] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    if (scales && f == Format::kWna16) {
      const uint16_t bits = ref::bf16_from_float(d(rng)).bits;
      std::memcpy(b, &bits, 2);
    }
    if (scales && f == Format::kNvfp4) b[0] = static_cast<uint8_t>(0x20 + rng() % 0x30), b[1] = b[0] ^ 0x80;
    if (scales && f != Format::kWna16 && f != Format::kNvfp4)
      b[0] = static_cast<uint8_t>(120 + rng() % 14), b[1] = static_cast<uint8_t>(120 + rng() % 14);
    pattern[i] = b[0];
    pattern[i + 1] = b[1];
  }
  for (size_t off = 0; off < bytes; off += pattern.size())
    std::memcpy(buf.get() + off, pattern.data(), std::min(pattern.size(), bytes - off));
  return buf;
}

template <class T>
void reference_as(const Kernel& k, const uint8_t* A, const uint8_t* W, const uint8_t* S, float* C, int64_t M, int64_t N,
                  int64_t K) {
  const T* a = reinterpret_cast<const T*>(A);
#if !defined(XQ_ISA_AVX512)
  if (M == 1) {
    // The 256-bit single row: alternate pair rows in two chains, added once.
    // (The bench's MXFP4 blocks are one tile with scale bytes 120 .. 133.)
    std::vector<float> w;
    switch (k.format) {
      case Format::kWna16: w = ref::dequant_wna16(W, reinterpret_cast<const BFloat16*>(S), K, N, N); break;
      case Format::kNvfp4: w = ref::dequant_nvfp4(W, S, K, N, N); break;
      case Format::kMxfp4Channel: w = ref::dequant_mxfp4_channel(W, S, K, N, N); break;
      case Format::kMxfp4Block: w = ref::dequant_mxfp4_block_per_tile(W, S, K, N, N); break;
    }
    const auto x = ref::widen_rows(a, 1, K, K);
    ref::gemv_even_odd(x.data(), w.data(), C, N, K, 2, k.format == Format::kNvfp4, kGlobalScale);
    return;
  }
#endif
  switch (k.format) {
    case Format::kWna16:
      ref::gemm_wna16(a, W, C, reinterpret_cast<const BFloat16*>(S), M, N, K, K, N, N);
      break;
    case Format::kNvfp4:
      ref::gemm_nvfp4(a, W, C, S, M, N, kGlobalScale, K, K, N, N);
      break;
    case Format::kMxfp4Channel:
      ref::gemm_mxfp4(a, W, C, S, 32, 1, M, N, K, K, N, N);
      break;
    case Format::kMxfp4Block:
      ref::gemm_mxfp4(a, W, C, S, 32, 32, M, N, K, K, N, N);
      break;
  }
}

bool check_once(const Kernel& k, const uint8_t* A, const uint8_t* W, const uint8_t* S, int64_t M, int64_t N,
                int64_t K) {
  std::vector<float> C(static_cast<size_t>(M * N), std::nanf("")), want(C.size());
  k.run(A, W, S, C.data(), static_cast<int>(M), static_cast<int>(N), static_cast<int>(K));
  if (k.act == Act::kBf16) reference_as<BFloat16>(k, A, W, S, want.data(), M, N, K);
  if (k.act == Act::kF16) reference_as<Float16>(k, A, W, S, want.data(), M, N, K);
  if (k.act == Act::kF32) reference_as<float>(k, A, W, S, want.data(), M, N, K);
  return same_bits(k.name, C, want);
}

void run_prefill(const Kernel& k, const char* proj, int64_t N, int64_t K, const MachineLimits& lim, Report& rep) {
  std::mt19937_64 rng(42);
  const int64_t M = full_rows(k.format);
  const auto A = make_activations(k.act, M, K, rng);
  const auto W = make_bytes(static_cast<size_t>(N * K / 2), false, k.format, rng);
  const auto S = make_bytes(std::max<size_t>(1, scale_bytes(k.format, N, K)), true, k.format, rng);
  std::vector<float> C(static_cast<size_t>(M * N));
  if (!check_once(k, A.data(), W.get(), S.get(), M, N, K)) ++rep.failed_checks;
  const double s = best_seconds_per_call([&] {
    k.run(A.data(), W.get(), S.get(), C.data(), static_cast<int>(M), static_cast<int>(N), static_cast<int>(K));
  });
  const double gflops = 2.0 * M * N * K / s * 1e-9;
  const double frac = gflops / lim.fma_gflops_core;
  rep.table.add(k.name, std::string(proj) + ", " + rep.shape, std::to_string(M) + "-row tile, weights hot",
                 gflops, "GFLOP/s", Limit::kFmaCore);
  if (frac < kTargetFlops) ++rep.below_target;
  std::printf("  %-24s %-8s M=%lld N=%-4lld K=%-5lld %7.1f GFLOP/s  %5.1f%% of FMA peak (target %2.0f%%)%s\n", k.name,
              proj, static_cast<long long>(M), static_cast<long long>(N), static_cast<long long>(K), gflops, 100 * frac,
              100 * kTargetFlops, frac < kTargetFlops ? "  BELOW" : "");
}

void run_decode(const Kernel& k, const char* proj, int64_t N, int64_t K, const MachineLimits& lim, Report& rep) {
  std::mt19937_64 rng(7);
  const auto A = make_activations(k.act, 1, K, rng);
  const size_t wbytes = static_cast<size_t>(N * K / 2);
  const size_t sbytes = scale_bytes(k.format, N, K);
  const size_t stored = wbytes + sbytes;
  const size_t copies = std::max<size_t>(2, cold_bytes() / stored);
  const auto W = make_bytes(wbytes * copies, false, k.format, rng);
  const auto S = make_bytes(std::max<size_t>(1, sbytes * copies), true, k.format, rng);
  std::vector<float> C(static_cast<size_t>(N));
  if (!check_once(k, A.data(), W.get(), S.get(), 1, N, K)) ++rep.failed_checks;
  size_t next = 0;
  // One call per copy, in order: every call finds its block cold.
  const double s = best_seconds_per_call(
      [&] {
        for (size_t c = 0; c < copies; ++c, next = (next + 1) % copies)
          k.run(A.data(), W.get() + next * wbytes, S.get() + next * sbytes, C.data(), 1, static_cast<int>(N),
                static_cast<int>(K));
      },
      3, 0.0);
  const double gbs = static_cast<double>(stored) * copies / s * 1e-9;
  const double frac = gbs / lim.read_gbs_thread;
  rep.table.add(k.name, std::string(proj) + ", " + rep.shape, "one row, weights cold", gbs, "GB/s",
                 Limit::kReadThread);
  if (frac < kTargetBw) ++rep.below_target;
  std::printf("  %-24s %-8s M=1 N=%-4lld K=%-5lld %7.1f GB/s     %5.1f%% of read bandwidth (target %2.0f%%)%s\n",
              k.name, proj, static_cast<long long>(N), static_cast<long long>(K), gbs, 100 * frac, 100 * kTargetBw,
              frac < kTargetBw ? "  BELOW" : "");
}

// One fp32 FMA chain: its latency in ns, from which the one-row limit of a
// 32-feature block follows (32 packed bytes per two chained FMAs per vector).
double fma_latency_ns() {
  float x = 1.0f;
  const float a = 0.9999999f, b = 1e-7f;
  constexpr int64_t kIters = 1 << 22;
  const double s = best_seconds_per_call(
      [&] {
        float y = x;
        for (int64_t i = 0; i < kIters; ++i) asm volatile("vfmadd132ss %2, %1, %0" : "+x"(y) : "x"(b), "x"(a));
        x = y;
      },
      3, 0.02);
  keep(x);
  return s / static_cast<double>(kIters) * 1e9;
}

}  // namespace
}  // namespace bench
}  // namespace xq

int main(int argc, char** argv) {
  using namespace xq::bench;
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  std::printf("4-bit weight kernels, %s form (xq::cpu_kernels)\n",
#if defined(XQ_ISA_AVX512)
              "512-bit"
#else
              "256-bit"
#endif
  );
  const MachineLimits lim = measure_and_print_limits("before the runs");
  const double lat = fma_latency_ns();
  std::printf("FMA latency %.2f ns: chain bound of one row on a 32-feature block %.1f GB/s of packed weights\n", lat,
              32.0 / (2.0 * lat));
  Report rep;
  for (const LayerShape& shape : kLayerShapes) {
    for (int64_t N : kBlockRows) {
      std::printf("\n%s, block rows %lld\n", shape.label, static_cast<long long>(N));
      rep.shape = std::to_string(shape.hidden) + "x" + std::to_string(shape.intermediate) + ", block rows " +
                  std::to_string(N);
      std::printf(" prefill-shaped (full row tile, block hot in L2):\n");
      for (const Kernel& k : kernels()) {
        if (k.single_row_only || quick_skips(k.act, quick) || (N != 32 && !any_block_width(k.format))) continue;
        run_prefill(k, "gate/up", N, shape.hidden, lim, rep);
        if (k.act == Act::kF32) run_prefill(k, "down", N, shape.intermediate, lim, rep);
      }
      std::printf(" decode-shaped (one row, weights streamed from memory):\n");
      for (const Kernel& k : kernels()) {
        if (quick_skips(k.act, quick) || (N != 32 && !any_block_width(k.format))) continue;
        // The fp32 single row is the down projection; the engine's one-row
        // down path is the gemv, the drivers' M = 1 is measured for gate/up.
        if (k.act == Act::kF32 && !k.single_row_only) continue;
        run_decode(k, k.act == Act::kF32 ? "down" : "gate/up", N,
                   k.act == Act::kF32 ? shape.intermediate : shape.hidden, lim, rep);
      }
      if (quick) break;
    }
    if (quick) break;
  }
  std::printf("\n%d figures below target, %d reference checks failed\n", rep.below_target, rep.failed_checks);
  rep.table.finish(lim, measure_and_print_limits("after the runs"));
  return rep.failed_checks == 0 ? 0 : 1;
}
