// The single-token decode's task shapes on one thread, weights cold: n blocks
// of 32 output features of one quantised format per call, against one driver
// call per block (n = 1). Gate/up: n blocks through one BF16 row (K = hidden
// size); down: n blocks, each through its own fp32 row (K = intermediate
// size). GB/s counted in stored bytes (weights and scales) against one
// thread's read bandwidth. Every group's result is checked once against one
// driver call per block, bit for bit.
//
// Block i of a call follows block i of the call before it in memory, as a
// decode worker's consecutive tasks take each slot's expert one column block
// further: the kernels prefetch past a block's end into the block that comes
// next, so calls over unrelated blocks would meet the first kilobytes of
// every block cold, which the decode does not. Calls that took the next n
// blocks of one run understated the short down blocks: WNA16 down, K 768,
// 4 blocks per call, 9.7-9.8 GB/s against 11.9-12.2 with each block walking
// its own run (gate/up, K 2048, 3-6% apart; 8-core AVX-512 Xeon test VM).
//
// Usage: bench_kernels_kernel_bench_group [--quick]   (--quick: first shape,
//                                                     1 and 4 blocks per call)
#if defined(XQ_ISA_AVX512)
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

namespace xq {
namespace bench {
namespace {

constexpr int kCols = 32;
constexpr float kGlobalScale = 0.8125f;

struct Format {
  const char* name;
  size_t (*weight_bytes)(int64_t K);
  size_t (*scale_bytes)(int64_t K);
  uint8_t (*scale_byte)(std::mt19937_64&, size_t i);  // the i-th byte of a scale block
  // One block through the driver (M = 1, N = ldw = 32).
  std::function<void(const BFloat16*, const uint8_t*, const uint8_t*, float*, int64_t K)> act_one;
  std::function<void(const float*, const uint8_t*, const uint8_t*, float*, int64_t K)> f32_one;
  std::function<void(const BFloat16*, const BlockGroup&, int64_t K)> act_group;
  std::function<void(const float* const*, const BlockGroup&, int64_t K)> f32_group;
};

size_t fp8_weights(int64_t K) { return static_cast<size_t>(K) * kCols; }
size_t q4_weights(int64_t K) { return static_cast<size_t>(K / 2) * kCols; }
int64_t fp8_groups(int64_t K) { return K % 128 == 0 ? K / 128 : 1; }

uint8_t float_scale_byte(std::mt19937_64& rng, size_t i) {
  // Little-endian floats in [0.5, 1): bytes 0-1 random, byte 2 high bit set, byte 3 0x3F.
  switch (i % 4) {
    case 2: return static_cast<uint8_t>(0x80 | rng());
    case 3: return 0x3F;
    default: return static_cast<uint8_t>(rng());
  }
}

std::vector<Format> formats() {
  std::vector<Format> v;
  auto fp8 = [](bool channel) {
    Format f;
    f.name = channel ? "fp8 channel" : "fp8 block";
    f.weight_bytes = fp8_weights;
    f.scale_bytes = channel ? +[](int64_t K) { return static_cast<size_t>(fp8_groups(K)) * kCols * 4; }
                            : +[](int64_t K) { return static_cast<size_t>(fp8_groups(K)) * 4; };
    f.scale_byte = float_scale_byte;
    const auto one = channel ? avx512::gemm_bf16_fp8_channel : avx512::gemm_bf16_fp8_block;
    const auto f32 = channel ? avx512::gemm_f32_fp8_channel : avx512::gemm_f32_fp8_block;
    const auto grp = channel ? avx512::gemv_group_bf16_fp8_channel : avx512::gemv_group_bf16_fp8_block;
    const auto grp32 = channel ? avx512::gemv_group_f32_fp8_channel : avx512::gemv_group_f32_fp8_block;
    auto s = [](const uint8_t* p) { return reinterpret_cast<const float*>(p); };
    f.act_one = [=](const BFloat16* A, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
      one(A, W, C, s(S), 1, kCols, K, K, kCols, kCols, fp8_groups(K));
    };
    f.f32_one = [=](const float* A, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
      f32(A, W, C, s(S), 1, kCols, K, K, kCols, kCols, fp8_groups(K));
    };
    f.act_group = [=](const BFloat16* A, const BlockGroup& B, int64_t K) { grp(A, B, K, fp8_groups(K)); };
    f.f32_group = [=](const float* const* A, const BlockGroup& B, int64_t K) { grp32(A, B, K, fp8_groups(K)); };
    return f;
  };
  v.push_back(fp8(false));
  v.push_back(fp8(true));

  Format w;
  w.name = "wna16";
  w.weight_bytes = q4_weights;
  w.scale_bytes = [](int64_t K) { return static_cast<size_t>(K / 32) * kCols * 2; };
  w.scale_byte = [](std::mt19937_64& rng, size_t i) -> uint8_t {
    return i % 2 ? 0x3F : static_cast<uint8_t>(rng());  // bf16 in [0.5, 1)
  };
  auto bs = [](const uint8_t* p) { return reinterpret_cast<const BFloat16*>(p); };
  w.act_one = [bs](const BFloat16* A, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
    avx512::gemm_bf16_wna16(A, W, C, bs(S), 1, kCols, int(K), int(K), kCols, kCols);
  };
  w.f32_one = [bs](const float* A, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
    avx512::gemm_f32_wna16(A, W, C, bs(S), 1, kCols, int(K), int(K), kCols, kCols);
  };
  w.act_group = [](const BFloat16* A, const BlockGroup& B, int64_t K) { avx512::gemv_group_bf16_wna16(A, B, K); };
  w.f32_group = [](const float* const* A, const BlockGroup& B, int64_t K) { avx512::gemv_group_f32_wna16(A, B, K); };
  v.push_back(w);

  Format n;
  n.name = "nvfp4";
  n.weight_bytes = q4_weights;
  n.scale_bytes = [](int64_t K) { return static_cast<size_t>(K / 16) * kCols; };
  n.scale_byte = [](std::mt19937_64& rng, size_t) { return static_cast<uint8_t>(0x20 + rng() % 0x30); };
  n.act_one = [](const BFloat16* A, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
    avx512::gemm_bf16_nvfp4(A, W, C, S, 1, kCols, kGlobalScale, int(K), int(K), kCols, kCols);
  };
  n.f32_one = [](const float* A, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
    avx512::gemm_f32_nvfp4(A, W, C, S, 1, kCols, kGlobalScale, int(K), int(K), kCols, kCols);
  };
  n.act_group = [](const BFloat16* A, const BlockGroup& B, int64_t K) { avx512::gemv_group_bf16_nvfp4(A, B, K); };
  n.f32_group = [](const float* const* A, const BlockGroup& B, int64_t K) { avx512::gemv_group_f32_nvfp4(A, B, K); };
  v.push_back(n);

  auto mx = [](bool channel) {
    Format f;
    f.name = channel ? "mxfp4 channel" : "mxfp4 block";
    const int groupN = channel ? 1 : 32;
    f.weight_bytes = q4_weights;
    f.scale_bytes = channel ? +[](int64_t K) { return static_cast<size_t>(K / 32) * kCols; }
                            : +[](int64_t K) { return static_cast<size_t>(K / 32); };
    f.scale_byte = [](std::mt19937_64& rng, size_t) { return static_cast<uint8_t>(120 + rng() % 14); };
    f.act_one = [groupN](const BFloat16* A, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
      avx512::gemm_bf16_mxfp4(A, W, C, S, 32, groupN, 1, kCols, int(K), int(K), kCols, kCols);
    };
    f.f32_one = [groupN](const float* A, const uint8_t* W, const uint8_t* S, float* C, int64_t K) {
      avx512::gemm_f32_mxfp4(A, W, C, S, 32, groupN, 1, kCols, int(K), int(K), kCols, kCols);
    };
    f.act_group = [groupN](const BFloat16* A, const BlockGroup& B, int64_t K) {
      avx512::gemv_group_bf16_mxfp4(A, B, K, 32, groupN);
    };
    f.f32_group = [groupN](const float* const* A, const BlockGroup& B, int64_t K) {
      avx512::gemv_group_f32_mxfp4(A, B, K, 32, groupN);
    };
    return f;
  };
  v.push_back(mx(true));
  v.push_back(mx(false));
  return v;
}

// Memory the cold blocks of every format are carved from, allocated and
// written once (each format's own allocation of four times the cache cost
// more time in page faults than its measurement): weights of random bytes
// (every byte is a code; E4M3 NaN codes are harmless, the check compares the
// bits of the same operations) and room for the scales, which take at most
// an eighth of a block's weight bytes in every format.
struct Pool {
  size_t bytes;
  std::unique_ptr<uint8_t[]> w, s;
};

Pool make_pool(std::mt19937_64& rng) {
  Pool p{cold_bytes(), nullptr, nullptr};
  p.w.reset(new uint8_t[p.bytes]);
  p.s.reset(new uint8_t[p.bytes / 8]);
  std::vector<uint8_t> pattern(64 << 10);
  for (auto& x : pattern) x = static_cast<uint8_t>(rng());
  for (size_t off = 0; off < p.bytes; off += pattern.size())
    std::memcpy(p.w.get() + off, pattern.data(), std::min(pattern.size(), p.bytes - off));
  return p;
}

// Cold blocks of one format and K: `count` weight blocks and their scales,
// each block's bytes contiguous.
struct Blocks {
  size_t wbytes, sbytes, count;
  const uint8_t* w;
  const uint8_t* s;
  const uint8_t* weights(size_t i) const { return w + i * wbytes; }
  const uint8_t* scales(size_t i) const { return s + i * sbytes; }
};

// The scales: 16 blocks' worth drawn from the format's values, repeated.
Blocks make_blocks(Pool& pool, const Format& f, int64_t K, std::mt19937_64& rng) {
  Blocks b{f.weight_bytes(K), f.scale_bytes(K), 0, pool.w.get(), pool.s.get()};
  if (8 * b.sbytes > b.wbytes) {
    std::fprintf(stderr, "%s: scales of K %lld outgrow the pool's scale room\n", f.name, static_cast<long long>(K));
    std::exit(1);
  }
  b.count = pool.bytes / b.wbytes;
  std::vector<uint8_t> pattern(16 * b.sbytes);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = f.scale_byte(rng, i % b.sbytes);
  for (size_t off = 0; off < b.sbytes * b.count; off += pattern.size())
    std::memcpy(pool.s.get() + off, pattern.data(), std::min(pattern.size(), b.sbytes * b.count - off));
  return b;
}

// The blocks are cut into n runs of consecutive blocks, one per block of a
// call: call c takes block c of each run.
size_t block_of(const Blocks& bl, size_t call, int n, int i) {
  const size_t run = bl.count / static_cast<size_t>(n);
  return static_cast<size_t>(i) * run + call % run;
}

BlockGroup group_at(const Blocks& bl, size_t call, int n, float* C) {
  BlockGroup g;
  g.n = n;
  for (int i = 0; i < n; ++i) {
    const size_t at = block_of(bl, call, n, i);
    g.w[i] = bl.weights(at);
    g.s[i] = bl.scales(at);
    g.g[i] = kGlobalScale;
    g.c[i] = C + i * kCols;
  }
  return g;
}

struct Run {
  double gbs;
  bool ok;
};

// down == false: n blocks through one BF16 row; true: each through its own fp32 row.
Run run(const Format& f, const Blocks& bl, int64_t K, int n, bool down, const std::vector<BFloat16>& a,
        const std::vector<float>& rows) {
  std::vector<float> C(static_cast<size_t>(BlockGroup::kMaxBlocks * kCols), std::nanf(""));
  std::vector<float> want(C.size(), std::nanf(""));
  const float* row_ptrs[BlockGroup::kMaxBlocks];
  for (int i = 0; i < BlockGroup::kMaxBlocks; ++i) row_ptrs[i] = rows.data() + i * K;
  auto one = [&](size_t at, float* c, int i) {
    if (down)
      f.f32_one(row_ptrs[i], bl.weights(at), bl.scales(at), c, K);
    else
      f.act_one(a.data(), bl.weights(at), bl.scales(at), c, K);
  };
  auto call = [&](size_t c) {
    if (n == 1) return one(block_of(bl, c, 1, 0), C.data(), 0);
    const BlockGroup g = group_at(bl, c, n, C.data());
    if (down)
      f.f32_group(row_ptrs, g, K);
    else
      f.act_group(a.data(), g, K);
  };
  call(3);
  for (int i = 0; i < n; ++i) one(block_of(bl, 3, n, i), want.data() + i * kCols, i);
  const bool ok = std::memcmp(C.data(), want.data(), static_cast<size_t>(n * kCols) * 4) == 0;
  const size_t calls = bl.count / static_cast<size_t>(n);
  const double s = best_seconds_per_call(
      [&] {
        for (size_t c = 0; c < calls; ++c) call(c);
      },
      3, 0.0);
  return {static_cast<double>((bl.wbytes + bl.sbytes) * calls * static_cast<size_t>(n)) / s * 1e-9, ok};
}

}  // namespace
}  // namespace bench
}  // namespace xq

int main(int argc, char** argv) {
  using namespace xq;
  using namespace xq::bench;
  const bool quick = (argc > 1 && std::strcmp(argv[1], "--quick") == 0) || std::getenv("XQ_BENCH_QUICK") != nullptr;
  std::printf("Decode task groups, one thread, weights cold, 512-bit form: n blocks of 32 features per call\n");
  const MachineLimits lim = measure_and_print_limits("before the runs");
  Report rep;
  int failed = 0;
  std::mt19937_64 rng(11);
  Pool pool = make_pool(rng);
  // The quick run: one block per call against the decode's largest group.
  const std::vector<int> ns = quick ? std::vector<int>{1, BlockGroup::kMaxBlocks} : std::vector<int>{1, 2, 3, 4};
  // The small layer of the layer benchmarks' decode, then a large one.
  const LayerShape shapes[] = {{"hidden 2048, intermediate 768", 2048, 768}, {"hidden 7168, intermediate 2048", 7168, 2048}};
  for (const LayerShape& shape : shapes) {
    std::printf("\n%s, block rows 32 (GB/s; n = 1 is one driver call per block)\n", shape.label);
    std::printf("  %-14s %-8s", "format", "job");
    for (int n : ns) std::printf("   n=%d ", n);
    std::printf("\n");
    std::vector<BFloat16> a(static_cast<size_t>(shape.hidden));
    std::vector<float> rows(static_cast<size_t>(BlockGroup::kMaxBlocks * shape.intermediate));
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto& x : a) x = BFloat16{ref::bf16_from_float(d(rng)).bits};
    for (auto& x : rows) x = d(rng);
    for (const Format& f : formats()) {
      for (bool down : {false, true}) {
        const int64_t K = down ? shape.intermediate : shape.hidden;
        const Blocks bl = make_blocks(pool, f, K, rng);
        std::printf("  %-14s %-8s", f.name, down ? "down" : "gate/up");
        for (int n : ns) {
          const Run r = run(f, bl, K, n, down, a, rows);
          failed += r.ok ? 0 : 1;
          std::printf(" %6.1f%s", r.gbs, r.ok ? " " : "!");
          rep.table.add(f.name,
                        std::to_string(shape.hidden) + "x" + std::to_string(shape.intermediate) + ", block rows 32",
                        std::string(down ? "down" : "gate/up") + ", " + std::to_string(n) +
                            " blocks per call, one thread, cold",
                        r.gbs, "GB/s", Limit::kReadThread);
        }
        std::printf("\n");
      }
    }
    if (quick) break;
  }
  std::printf("\none thread's read bandwidth %.1f GB/s\n", lim.read_gbs_thread);
  if (failed) std::printf("%d CHECK(S) FAILED: a group differs from one driver call per block\n", failed);
  rep.table.finish(lim, measure_and_print_limits("after the runs"));
  return failed ? 1 : 0;
}
#else
#include <cstdio>
int main() {
  std::printf("Decode task groups: the group kernels exist in the 512-bit form only\n");
  return 0;
}
#endif
