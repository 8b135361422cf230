// This machine's limits, measured in the same run as the benchmark that
// quotes them, so every figure reads as a fraction of what the hardware
// allows: single-core fp32 FMA peak, single-thread and all-thread read
// bandwidth. Header only; compiled with the build's instruction-set flags
// (the loops use the widest vectors the build has: zmm in the AVX-512 build,
// ymm in the AVX2 build).
#pragma once

#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace xq {
namespace bench {

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Keeps a value alive so the compiler cannot drop the loop that made it.
template <class T>
inline void keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

// Best time of `reps` runs of fn(), each run repeated until it lasts at least
// min_seconds; returns seconds per call.
template <class F>
double best_seconds_per_call(F&& fn, int reps = 5, double min_seconds = 0.05) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    int64_t calls = 0;
    const double t0 = now_seconds();
    double t1 = t0;
    do {
      fn();
      ++calls;
      t1 = now_seconds();
    } while (t1 - t0 < min_seconds);
    best = std::min(best, (t1 - t0) / static_cast<double>(calls));
  }
  return best;
}

// Last-level cache bytes as the OS reports it (0 when unknown).
inline int64_t last_level_cache_bytes() {
  long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (l3 <= 0) l3 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  return l3 > 0 ? l3 : 0;
}

// Single-core fp32 FMA peak in GFLOP/s: 12 independent accumulator chains per
// iteration (more than latency x ports on current cores), 2 flops per lane.
inline double fma_peak_gflops() {
#if defined(__AVX512F__)
  using V = __m512;
  constexpr int kLanes = 16;
  auto set1 = [](float x) { return _mm512_set1_ps(x); };
  auto fma = [](V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); };
#else
  using V = __m256;
  constexpr int kLanes = 8;
  auto set1 = [](float x) { return _mm256_set1_ps(x); };
  auto fma = [](V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); };
#endif
  constexpr int kChains = 12;
  constexpr int64_t kIters = 1 << 20;
  // Twelve named accumulators: an array here would live in memory.
  auto run = [&] {
    V c0 = set1(0.f), c1 = set1(1.f), c2 = set1(2.f), c3 = set1(3.f), c4 = set1(4.f), c5 = set1(5.f);
    V c6 = set1(6.f), c7 = set1(7.f), c8 = set1(8.f), c9 = set1(9.f), c10 = set1(10.f), c11 = set1(11.f);
    const V a = set1(0.999999f), b = set1(1e-7f);
    for (int64_t it = 0; it < kIters; ++it) {
      c0 = fma(c0, a, b), c1 = fma(c1, a, b), c2 = fma(c2, a, b), c3 = fma(c3, a, b);
      c4 = fma(c4, a, b), c5 = fma(c5, a, b), c6 = fma(c6, a, b), c7 = fma(c7, a, b);
      c8 = fma(c8, a, b), c9 = fma(c9, a, b), c10 = fma(c10, a, b), c11 = fma(c11, a, b);
    }
    keep(c0), keep(c1), keep(c2), keep(c3), keep(c4), keep(c5);
    keep(c6), keep(c7), keep(c8), keep(c9), keep(c10), keep(c11);
  };
  // Many short windows, as the kernel benchmarks use: on a shared machine the
  // best window is the undisturbed one.
  const double s = best_seconds_per_call(run, 15, 0.005);
  return 2.0 * kLanes * kChains * static_cast<double>(kIters) / s * 1e-9;
}

// Sums 64-bit words of [p, p + bytes) with vector loads; the result is kept.
// With prefetch_ahead > 0 each 256-byte step also prefetches that many bytes
// ahead (a single thread on this machine streams faster with it, so the limit
// quoted is the better of both).
inline void read_pass(const uint8_t* p, size_t bytes, size_t prefetch_ahead = 0) {
#if defined(__AVX512F__)
  __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0;
  for (size_t i = 0; i + 256 <= bytes; i += 256) {
    if (prefetch_ahead) {
      asm volatile("prefetcht0 %0" : : "m"(p[i + prefetch_ahead]));
      asm volatile("prefetcht0 %0" : : "m"(p[i + prefetch_ahead + 64]));
      asm volatile("prefetcht0 %0" : : "m"(p[i + prefetch_ahead + 128]));
      asm volatile("prefetcht0 %0" : : "m"(p[i + prefetch_ahead + 192]));
    }
    s0 = _mm512_add_epi64(s0, _mm512_load_si512(p + i));
    s1 = _mm512_add_epi64(s1, _mm512_load_si512(p + i + 64));
    s2 = _mm512_add_epi64(s2, _mm512_load_si512(p + i + 128));
    s3 = _mm512_add_epi64(s3, _mm512_load_si512(p + i + 192));
  }
  keep(s0), keep(s1), keep(s2), keep(s3);
#else
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  for (size_t i = 0; i + 128 <= bytes; i += 128) {
    if (prefetch_ahead) {
      asm volatile("prefetcht0 %0" : : "m"(p[i + prefetch_ahead]));
      asm volatile("prefetcht0 %0" : : "m"(p[i + prefetch_ahead + 64]));
    }
    s0 = _mm256_add_epi64(s0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    s1 = _mm256_add_epi64(s1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    s2 = _mm256_add_epi64(s2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    s3 = _mm256_add_epi64(s3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  keep(s0), keep(s1), keep(s2), keep(s3);
#endif
}

// Bytes a memory-bound loop must stream to be cold: twice the last-level
// cache, at least 512 MiB, at most 2 GiB.
inline size_t cold_bytes() {
  const int64_t llc = last_level_cache_bytes();
  int64_t b = std::max<int64_t>(2 * llc, int64_t{512} << 20);
  return static_cast<size_t>(std::min<int64_t>(b, int64_t{2} << 30));
}

// Read bandwidth in GB/s with `threads` threads, each streaming its own part
// (first touched by itself) of a buffer of `bytes` bytes; best of 3 passes of
// each: plain loads, and loads with software prefetch 4 KiB ahead.
inline double read_bandwidth_gbs(int threads, size_t bytes) {
  constexpr int kPasses = 6;  // alternating plain and prefetching
  const size_t part = (bytes / static_cast<size_t>(threads)) & ~size_t{255};
  std::vector<uint8_t*> bufs(threads);
  std::vector<double> best(threads, 1e30);
  std::atomic<int> ready{0}, go{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      uint8_t* p = static_cast<uint8_t*>(std::aligned_alloc(64, part));
      std::memset(p, t + 1, part);
      bufs[t] = p;
      for (int pass = 0; pass < kPasses; ++pass) {
        ready.fetch_add(1);
        while (go.load() <= pass) std::this_thread::yield();
        // One thread: the pass in 16 timed chunks, the fastest counting (the
        // undisturbed window on a shared machine). Several threads: the
        // whole pass, since their best windows need not coincide.
        const size_t chunks = threads == 1 ? 16 : 1;
        const size_t chunk = (part / chunks) & ~size_t{255};
        for (size_t c = 0; c < chunks; ++c) {
          const uint8_t* q = p + c * chunk;
          const double t0 = now_seconds();
          // The prefetches reach up to 4 KiB + 256 bytes ahead: the
          // prefetching passes stop that much short of the part's end.
          const size_t n = pass % 2 == 0 || c + 1 < chunks ? chunk : chunk - 8192;
          read_pass(q, n, pass % 2 == 0 ? 0 : 4096);
          const double dt = now_seconds() - t0;
          best[t] = std::min(best[t], dt * static_cast<double>(part) / static_cast<double>(n));
        }
      }
      std::free(p);
    });
  }
  for (int pass = 0; pass < kPasses; ++pass) {
    while (ready.load() < threads * (pass + 1)) std::this_thread::yield();
    go.store(pass + 1);
  }
  for (auto& th : pool) th.join();
  // All threads together: bytes over the slowest thread's best pass.
  const double slowest = *std::max_element(best.begin(), best.end());
  return static_cast<double>(part) * threads / slowest * 1e-9;
}

struct MachineLimits {
  double fma_gflops_core;  // one core, fp32 FMA
  double read_gbs_thread;  // one thread, streamed from memory
  double read_gbs_all;     // every hardware thread
  int threads;
};

inline MachineLimits measure_machine_limits() {
  MachineLimits m{};
  m.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  m.fma_gflops_core = fma_peak_gflops();
  m.read_gbs_thread = read_bandwidth_gbs(1, cold_bytes());
  m.read_gbs_all = read_bandwidth_gbs(m.threads, cold_bytes());
  return m;
}

inline void print_machine_limits(const MachineLimits& m) {
  std::printf("machine: fp32 FMA peak %.1f GFLOP/s per core (%s); read bandwidth %.1f GB/s one thread, %.1f GB/s %d threads; "
              "last-level cache %lld MiB\n",
              m.fma_gflops_core,
#if defined(__AVX512F__)
              "512-bit",
#else
              "256-bit",
#endif
              m.read_gbs_thread, m.read_gbs_all, m.threads, static_cast<long long>(last_level_cache_bytes() >> 20));
  std::fflush(stdout);
}

}  // namespace bench
}  // namespace xq
