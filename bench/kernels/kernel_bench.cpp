// CPU matrix kernels of the build's instruction set (xq::cpu_kernels), per
// kernel and shape, next to this machine's limits measured in the same run:
//  - prefill-shaped: the full row tile (8 rows in the 512-bit form, 2 in the
//    256-bit form) on one weight block kept hot in L2: GFLOP/s against the
//    single-core FMA peak;
//  - decode-shaped: one row on weights streamed from memory (rotating through
//    copies larger than the last-level cache): weight GB/s, counted in stored
//    bytes (weights and scales), against single-thread read bandwidth.
// Each kernel's result is checked once against the scalar reference during
// warm-up. Targets printed with the figures.
//
// Usage: bench_kernels_kernel_bench [--quick]   (--quick: first shape and block rows only,
//                                            no FP16-activation kernels)
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/layer_shapes.h"
#include "common/machine_limits.h"
#include "cpu/kernels/cpu_kernels.h"
#include "kernel_bench_util.h"
#include "reference/reference_kernels.h"

namespace xq {
namespace bench {
namespace {

#if defined(XQ_ISA_AVX512)
constexpr int kFullRows = 8;
constexpr bool kWide = true;
#else
constexpr int kFullRows = 2;
constexpr bool kWide = false;
#endif

// Targets on this machine (see the kernels' issue): 16-bit full tiles at 70%
// of the FMA peak, 16-bit single rows at 80% of one thread's read bandwidth,
// quantised full tiles at 40% and their single rows at 60%.
constexpr double kTarget16Flops = 0.70, kTarget16Bw = 0.80, kTargetQFlops = 0.40, kTargetQBw = 0.60;

enum class Weights { kBf16, kF16, kFp8Block, kFp8Channel };

struct Kernel {
  const char* name;
  Act act;
  Weights weights;
  bool single_row_only;  // gemv: one row
  // (A, W, scales, C, M, N, K); A row stride = K, ldw = N, ldc = N.
  std::function<void(const void*, const void*, const float*, float*, int64_t, int64_t, int64_t)> run;
};

size_t weight_bytes(Weights w) { return w == Weights::kBf16 || w == Weights::kF16 ? 2 : 1; }
bool quantised(Weights w) { return w == Weights::kFp8Block || w == Weights::kFp8Channel; }
size_t scale_floats(Weights w, int64_t N, int64_t K) {
  const int64_t groups = (K + 127) / 128;
  return w == Weights::kFp8Block ? groups : w == Weights::kFp8Channel ? groups * N : 0;
}

#define XQ_K16(NAME, ACT, WT, ActT, WeightT)                                                                    \
  Kernel {                                                                                                      \
    #NAME, ACT, WT, false, [](const void* A, const void* W, const float*, float* C, int64_t M, int64_t N,      \
                              int64_t K) {                                                                      \
      cpu_kernels::NAME(static_cast<const ActT*>(A), static_cast<const WeightT*>(W), C, nullptr, M, N, K, K, N, N, \
                        1);                                                                                     \
    }                                                                                                           \
  }
#define XQ_KFP8(NAME, ACT, WT, ActT)                                                                           \
  Kernel {                                                                                                     \
    #NAME, ACT, WT, false, [](const void* A, const void* W, const float* S, float* C, int64_t M, int64_t N,   \
                              int64_t K) {                                                                     \
      cpu_kernels::NAME(static_cast<const ActT*>(A), static_cast<const uint8_t*>(W), C, S, M, N, K, K, N, N,   \
                        K % 128 == 0 ? K / 128 : 1);                                                           \
    }                                                                                                          \
  }

std::vector<Kernel> kernels() {
  std::vector<Kernel> v = {
      XQ_K16(gemm_bf16_bf16, Act::kBf16, Weights::kBf16, BFloat16, BFloat16),
      XQ_K16(gemm_f32_bf16, Act::kF32, Weights::kBf16, float, BFloat16),
      XQ_K16(gemm_f16_f16, Act::kF16, Weights::kF16, Float16, Float16),
      XQ_K16(gemm_f32_f16, Act::kF32, Weights::kF16, float, Float16),
      XQ_KFP8(gemm_bf16_fp8_block, Act::kBf16, Weights::kFp8Block, BFloat16),
      XQ_KFP8(gemm_f16_fp8_block, Act::kF16, Weights::kFp8Block, Float16),
      XQ_KFP8(gemm_f32_fp8_block, Act::kF32, Weights::kFp8Block, float),
      XQ_KFP8(gemm_bf16_fp8_channel, Act::kBf16, Weights::kFp8Channel, BFloat16),
      XQ_KFP8(gemm_f16_fp8_channel, Act::kF16, Weights::kFp8Channel, Float16),
      XQ_KFP8(gemm_f32_fp8_channel, Act::kF32, Weights::kFp8Channel, float),
  };
#if defined(XQ_ISA_AVX512)
  v.push_back({"gemv_bf16_bf16", Act::kBf16, Weights::kBf16, true,
               [](const void* A, const void* W, const float*, float* C, int64_t, int64_t N, int64_t K) {
                 cpu_kernels::gemv_bf16_bf16(static_cast<const BFloat16*>(A), static_cast<const BFloat16*>(W), C, N,
                                             K, K, N, N);
               }});
  v.push_back({"gemv_f16_f16", Act::kF16, Weights::kF16, true,
               [](const void* A, const void* W, const float*, float* C, int64_t, int64_t N, int64_t K) {
                 cpu_kernels::gemv_f16_f16(static_cast<const Float16*>(A), static_cast<const Float16*>(W), C, N, K,
                                           K, N, N);
               }});
#endif
  return v;
}

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// `bytes` of weight elements: a 64 KiB random pattern of normal values (E4M3:
// no NaN code) repeated. 64-byte aligned like the engine's node buffers: the
// row loads of a misaligned block split cache lines (an FP8 8-row tile loses
// up to 40% at an 8-byte offset).
Buffer make_weights(Weights w, size_t bytes, std::mt19937_64& rng) {
  Buffer buf(static_cast<uint8_t*>(std::aligned_alloc(64, (bytes + 63) & ~size_t{63})));
  std::vector<uint8_t> pattern(64 << 10);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (size_t i = 0; i < pattern.size(); i += weight_bytes(w)) {
    const float x = d(rng);
    const uint16_t b16 = w == Weights::kBf16 ? ref::bf16_from_float(x).bits : ref::f16_from_float(x).bits;
    if (!quantised(w)) std::memcpy(&pattern[i], &b16, 2);
    if (quantised(w)) {
      uint8_t u;
      do u = static_cast<uint8_t>(rng()); while ((u & 0x7F) == 0x7F);
      pattern[i] = u;
    }
  }
  for (size_t off = 0; off < bytes; off += pattern.size())
    std::memcpy(buf.get() + off, pattern.data(), std::min(pattern.size(), bytes - off));
  return buf;
}

template <class T>
std::vector<float> widen_any(const uint8_t* p, int64_t M, int64_t K) {
  return ref::widen_rows(reinterpret_cast<const T*>(p), M, K, K);
}

// The scalar reference of one call (ldw = N, ldc = N).
std::vector<float> reference(const Kernel& k, const uint8_t* A, const uint8_t* W, const float* S, int64_t M,
                             int64_t N, int64_t K) {
  const auto a = k.act == Act::kBf16  ? widen_any<BFloat16>(A, M, K)
                 : k.act == Act::kF16 ? widen_any<Float16>(A, M, K)
                                      : widen_any<float>(A, M, K);
  std::vector<float> w;
  const int64_t groups = K % 128 == 0 ? K / 128 : 1;
  switch (k.weights) {
    case Weights::kBf16: w = ref::dequant_bf16(reinterpret_cast<const BFloat16*>(W), K, N, N); break;
    case Weights::kF16: w = ref::dequant_f16(reinterpret_cast<const Float16*>(W), K, N, N); break;
    case Weights::kFp8Block: w = ref::dequant_fp8_block(W, S, K, N, N, groups); break;
    case Weights::kFp8Channel: w = ref::dequant_fp8_channel(W, S, K, N, N, groups); break;
  }
  std::vector<float> c(static_cast<size_t>(M * N));
  if (!kWide && M == 1 && !k.single_row_only) {
    ref::gemv_even_odd(a.data(), w.data(), c.data(), N, K);
  } else {
    ref::gemm_chain(a.data(), w.data(), c.data(), M, N, K, N);
  }
  return c;
}

bool check_once(const Kernel& k, const uint8_t* A, const uint8_t* W, const float* S, int64_t M, int64_t N, int64_t K) {
  std::vector<float> C(static_cast<size_t>(M * N), std::nanf(""));
  k.run(A, W, S, C.data(), M, N, K);
  return same_bits(k.name, C, reference(k, A, W, S, M, N, K));
}

void run_prefill(const Kernel& k, const char* proj, int64_t N, int64_t K, const MachineLimits& lim, Report& rep) {
  std::mt19937_64 rng(42);
  const int64_t M = kFullRows;
  const auto A = make_activations(k.act, M, K, rng);
  const size_t wbytes = static_cast<size_t>(N * K) * weight_bytes(k.weights);
  const auto W = make_weights(k.weights, wbytes, rng);
  std::vector<float> S(std::max<size_t>(1, scale_floats(k.weights, N, K)), 0.75f);
  std::vector<float> C(static_cast<size_t>(M * N));
  if (!check_once(k, A.data(), W.get(), S.data(), M, N, K)) ++rep.failed_checks;
  // Many short windows: on a shared machine the best one is the undisturbed one.
  const double s = best_seconds_per_call([&] { k.run(A.data(), W.get(), S.data(), C.data(), M, N, K); }, 15, 0.01);
  const double gflops = 2.0 * M * N * K / s * 1e-9;
  const double frac = gflops / lim.fma_gflops_core;
  rep.table.add(k.name, std::string(proj) + ", " + rep.shape, std::to_string(kFullRows) + "-row tile, weights hot",
                 gflops, "GFLOP/s", Limit::kFmaCore);
  const double target = quantised(k.weights) ? kTargetQFlops : kTarget16Flops;
  if (frac < target) ++rep.below_target;
  std::printf("  %-22s %-9s M=%d N=%-4lld K=%-6lld %7.1f GFLOP/s  %5.1f%% of FMA peak (target %2.0f%%)%s\n", k.name,
              proj, kFullRows, static_cast<long long>(N), static_cast<long long>(K), gflops, 100 * frac, 100 * target,
              frac < target ? "  BELOW" : "");
}

void run_decode(const Kernel& k, const char* proj, int64_t N, int64_t K, const MachineLimits& lim, Report& rep) {
  std::mt19937_64 rng(7);
  const auto A = make_activations(k.act, 1, K, rng);
  const size_t wbytes = static_cast<size_t>(N * K) * weight_bytes(k.weights);
  const size_t sfloats = scale_floats(k.weights, N, K);
  const size_t stored = wbytes + sfloats * sizeof(float);
  const size_t copies = std::max<size_t>(2, cold_bytes() / stored);
  const auto W = make_weights(k.weights, wbytes * copies, rng);
  std::vector<float> S(std::max<size_t>(1, sfloats * copies), 0.75f);
  std::vector<float> C(static_cast<size_t>(N));
  if (!check_once(k, A.data(), W.get(), S.data(), 1, N, K)) ++rep.failed_checks;
  // One call per copy, in order, so that every call finds its block cold;
  // each pass is timed in 16 chunks and the fastest chunk counts (on a shared
  // machine the best window is the undisturbed one).
  constexpr size_t kChunks = 16;
  const size_t per_chunk = std::max<size_t>(1, copies / kChunks);
  double s = 1e30;
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t c0 = 0; c0 + per_chunk <= copies; c0 += per_chunk) {
      const double t0 = now_seconds();
      for (size_t c = c0; c < c0 + per_chunk; ++c)
        k.run(A.data(), W.get() + c * wbytes, S.data() + c * sfloats, C.data(), 1, N, K);
      s = std::min(s, (now_seconds() - t0) * static_cast<double>(copies) / static_cast<double>(per_chunk));
    }
  }
  const double gbs = static_cast<double>(stored) * copies / s * 1e-9;
  const double frac = gbs / lim.read_gbs_thread;
  rep.table.add(k.name, std::string(proj) + ", " + rep.shape, "one row, weights cold", gbs, "GB/s",
                 Limit::kReadThread);
  const double target = quantised(k.weights) ? kTargetQBw : kTarget16Bw;
  if (frac < target) ++rep.below_target;
  std::printf("  %-22s %-9s M=1 N=%-4lld K=%-6lld %7.1f GB/s     %5.1f%% of read bandwidth (target %2.0f%%)%s\n", k.name,
              proj, static_cast<long long>(N), static_cast<long long>(K), gbs, 100 * frac, 100 * target,
              frac < target ? "  BELOW" : "");
}

}  // namespace
}  // namespace bench
}  // namespace xq

int main(int argc, char** argv) {
  using namespace xq::bench;
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  std::printf("CPU matrix kernels, %s form (xq::cpu_kernels)\n", kWide ? "512-bit" : "256-bit");
  const MachineLimits lim = measure_and_print_limits("before the runs");
  Report rep;
  for (const LayerShape& shape : kLayerShapes) {
    for (int64_t N : kBlockRows) {
      std::printf("\n%s, block rows %lld\n", shape.label, static_cast<long long>(N));
      rep.shape = std::to_string(shape.hidden) + "x" + std::to_string(shape.intermediate) + ", block rows " +
                  std::to_string(N);
      std::printf(" prefill-shaped (full row tile, block hot in L2):\n");
      for (const Kernel& k : kernels()) {
        if (k.single_row_only || quick_skips(k.act, quick)) continue;
        run_prefill(k, "gate/up", N, shape.hidden, lim, rep);
        if (k.act == Act::kF32) run_prefill(k, "down", N, shape.intermediate, lim, rep);
      }
      std::printf(" decode-shaped (one row, weights streamed from memory):\n");
      for (const Kernel& k : kernels()) {
        // In the AVX-512 build one row of 16-bit weights goes through gemv;
        // the AVX2 build runs its drivers' even/odd single-row scheme.
        if (kWide && !quantised(k.weights) && !k.single_row_only && k.act != Act::kF32) continue;
        if (quick_skips(k.act, quick)) continue;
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
