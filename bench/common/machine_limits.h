// This machine's limits, measured in the same run as the benchmark that
// quotes them, so every figure reads as a fraction of what the hardware
// allows: fp32 FMA peak and read bandwidth, of one thread and of every
// hardware thread at once. Header only; compiled with the build's
// instruction-set flags (the loops use the widest vectors the build has: zmm
// in the AVX-512 build, ymm in the AVX2 build).
//
// A limit measured under other load comes out low, never high: every probe
// counts only work done inside its timed window. A figure above its limit
// therefore means the limit was disturbed (or the figure was not cold), and is
// reported as a measurement fault rather than a result.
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

#include "common/cache_size.h"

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

// Keeps a vector value alive without taking its address: the value stays in
// its register, so a loop whose accumulators end here keeps them in registers
// (an address-taking keep() lets the compiler home them in memory and store
// every accumulator on every iteration).
template <class V>
inline void keep_register(V& v) {
  asm volatile("" : "+v"(v));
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

// Runs fn(t, stop) on `threads` threads started together; fn works in small
// steps until *stop is set, and returns the work it finished before it saw
// the flag. The window is `seconds` long from the start; returns the work of
// all threads per second. Work still running when the window closes is not
// counted, so the result errs low.
template <class F>
double concurrent_rate(int threads, double seconds, F&& fn) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<double> work(static_cast<size_t>(threads), 0.0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      work[static_cast<size_t>(t)] = fn(t, stop);
    });
  while (ready.load() < threads) std::this_thread::yield();
  const double t0 = now_seconds();
  go.store(true, std::memory_order_release);
  while (now_seconds() - t0 < seconds) std::this_thread::sleep_for(std::chrono::microseconds(200));
  stop.store(true, std::memory_order_release);
  const double window = now_seconds() - t0;
  for (auto& th : pool) th.join();
  double sum = 0;
  for (double w : work) sum += w;
  return sum / window;
}

namespace limits_detail {
#if defined(__AVX512F__)
using Vf = __m512;
constexpr int kLanes = 16;
inline Vf set1(float x) { return _mm512_set1_ps(x); }
inline Vf fma(Vf a, Vf b, Vf c) { return _mm512_fmadd_ps(a, b, c); }
#else
using Vf = __m256;
constexpr int kLanes = 8;
inline Vf set1(float x) { return _mm256_set1_ps(x); }
inline Vf fma(Vf a, Vf b, Vf c) { return _mm256_fmadd_ps(a, b, c); }
#endif
constexpr int kChains = 12;  // more than FMA latency x FMA ports on current cores
constexpr int64_t kStepIters = 1 << 14;

// kStepIters iterations of 12 independent FMA chains, in registers; returns
// the flops done.
__attribute__((noinline)) inline double fma_step(int64_t iters) {
  Vf c0 = set1(0.f), c1 = set1(1.f), c2 = set1(2.f), c3 = set1(3.f), c4 = set1(4.f), c5 = set1(5.f);
  Vf c6 = set1(6.f), c7 = set1(7.f), c8 = set1(8.f), c9 = set1(9.f), c10 = set1(10.f), c11 = set1(11.f);
  Vf a = set1(0.999999f), b = set1(1e-7f);
  keep_register(a), keep_register(b);
  for (int64_t it = 0; it < iters; ++it) {
    c0 = fma(c0, a, b), c1 = fma(c1, a, b), c2 = fma(c2, a, b), c3 = fma(c3, a, b);
    c4 = fma(c4, a, b), c5 = fma(c5, a, b), c6 = fma(c6, a, b), c7 = fma(c7, a, b);
    c8 = fma(c8, a, b), c9 = fma(c9, a, b), c10 = fma(c10, a, b), c11 = fma(c11, a, b);
  }
  keep_register(c0), keep_register(c1), keep_register(c2), keep_register(c3), keep_register(c4);
  keep_register(c5), keep_register(c6), keep_register(c7), keep_register(c8), keep_register(c9);
  keep_register(c10), keep_register(c11);
  return 2.0 * kLanes * kChains * static_cast<double>(iters);
}
}  // namespace limits_detail

// Single-core fp32 FMA peak in GFLOP/s. Many short windows: on a shared
// machine the best window is the undisturbed one.
inline double fma_peak_gflops() {
  constexpr int64_t kIters = 1 << 18;
  const double s = best_seconds_per_call([] { limits_detail::fma_step(kIters); }, 15, 0.005);
  return 2.0 * limits_detail::kLanes * limits_detail::kChains * static_cast<double>(kIters) / s * 1e-9;
}

// fp32 FMA peak of `threads` threads running at once, in GFLOP/s: the flops
// all of them finished in a common window, best of several windows. (Not the
// slowest thread times the count: a vCPU that runs at half rate for a while
// costs its own share, not everyone's.)
inline double fma_peak_all_gflops(int threads, int windows = 5, double seconds = 0.05) {
  double best = 0;
  for (int w = 0; w < windows; ++w) {
    best = std::max(best, concurrent_rate(threads, seconds, [](int, const std::atomic<bool>& stop) {
      double flops = 0;
      while (!stop.load(std::memory_order_relaxed)) flops += limits_detail::fma_step(limits_detail::kStepIters);
      return flops;
    }));
  }
  return best * 1e-9;
}

// Sums 64-bit words of [p, p + bytes) with vector loads; the result is kept.
// With prefetch_ahead > 0 each 256-byte step also prefetches that many bytes
// ahead. With q non-null the same bytes of q are read in the same steps, two
// streams side by side (as the decode reads the gate and up blocks of an
// expert): on this machine one thread's best pattern varies, so the limit
// quoted is the best of plain, prefetched and two-stream passes.
inline void read_pass(const uint8_t* p, size_t bytes, size_t prefetch_ahead = 0, const uint8_t* q = nullptr) {
#if defined(__AVX512F__)
  __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0;
  if (q != nullptr) {
    for (size_t i = 0; i + 128 <= bytes; i += 128) {
      if (prefetch_ahead) {
        asm volatile("prefetcht0 %0" : : "m"(p[i + prefetch_ahead]));
        asm volatile("prefetcht0 %0" : : "m"(p[i + prefetch_ahead + 64]));
        asm volatile("prefetcht0 %0" : : "m"(q[i + prefetch_ahead]));
        asm volatile("prefetcht0 %0" : : "m"(q[i + prefetch_ahead + 64]));
      }
      s0 = _mm512_add_epi64(s0, _mm512_load_si512(p + i));
      s1 = _mm512_add_epi64(s1, _mm512_load_si512(p + i + 64));
      s2 = _mm512_add_epi64(s2, _mm512_load_si512(q + i));
      s3 = _mm512_add_epi64(s3, _mm512_load_si512(q + i + 64));
    }
  } else {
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
  }
#else
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  const uint8_t* r = q != nullptr ? q : p + 64;  // two streams, or one read as two halves of each step
  const size_t step = q != nullptr ? 64 : 128;
  for (size_t i = 0; i + step <= bytes; i += step) {
    if (prefetch_ahead) {
      asm volatile("prefetcht0 %0" : : "m"(p[i + prefetch_ahead]));
      asm volatile("prefetcht0 %0" : : "m"(r[i + prefetch_ahead]));
    }
    s0 = _mm256_add_epi64(s0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    s1 = _mm256_add_epi64(s1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    s2 = _mm256_add_epi64(s2, _mm256_load_si256(reinterpret_cast<const __m256i*>(r + i)));
    s3 = _mm256_add_epi64(s3, _mm256_load_si256(reinterpret_cast<const __m256i*>(r + i + 32)));
  }
#endif
  keep_register(s0), keep_register(s1), keep_register(s2), keep_register(s3);
}

// Bytes a memory-bound loop must stream to be cold: four times the last-level
// cache, at least 512 MiB, at most 2 GiB. (Twice was not enough on a VM with a
// 480 MiB L3: the cache's replacement keeps part of a cyclic stream only twice
// its size, and cold figures came out above the read limit.)
inline size_t cold_bytes() {
  const int64_t llc = last_level_cache_bytes();
  int64_t b = std::max<int64_t>(4 * llc, int64_t{512} << 20);
  return static_cast<size_t>(std::min<int64_t>(b, int64_t{2} << 30));
}

// Read bandwidth in GB/s with `threads` threads, each streaming its own part
// (first touched by itself) of a buffer of `bytes` bytes, over and over, in
// steps of 256 KiB; a window counts the bytes of the steps all threads
// finished inside it, so the threads' passes overlap by construction. Best of
// several windows, cycling through plain loads, loads with software prefetch
// 4 KiB ahead, and two streams (the two halves of the part) with prefetch.
// One thread gets many short windows, as the kernel benchmarks time a single
// row: on a shared machine the best short window is the undisturbed one, and a
// limit from fewer, longer windows than its figure reads low. All threads get
// 18 windows: with 9, decodes that run at the limit (BF16 and FP8 at
// 7168x2048) came out 0.1-0.7% above it, within the probe's own spread.
inline double read_bandwidth_gbs(int threads, size_t bytes) {
  const int windows = threads == 1 ? 36 : 18;
  const double seconds = threads == 1 ? 0.01 : 0.05;
  constexpr size_t kStep = 256 << 10, kAhead = 4096;
  // Each part a whole, even number of steps, plus the prefetch reach past its end.
  const size_t part = std::max<size_t>(2 * kStep, (bytes / static_cast<size_t>(threads)) / (2 * kStep) * (2 * kStep));
  std::vector<uint8_t*> bufs(static_cast<size_t>(threads));
  concurrent_rate(threads, 0.0, [&](int t, const std::atomic<bool>&) {
    uint8_t* p = static_cast<uint8_t*>(std::aligned_alloc(64, part + kAhead + 256));
    std::memset(p, t + 1, part + kAhead + 256);
    bufs[static_cast<size_t>(t)] = p;
    return 0.0;
  });
  std::vector<size_t> pos(static_cast<size_t>(threads), 0);
  double best = 0;
  for (int w = 0; w < windows; ++w) {
    const int kind = w % 3;  // 0 plain, 1 prefetched, 2 two streams prefetched
    const size_t ahead = kind == 0 ? 0 : kAhead;
    best = std::max(best, concurrent_rate(threads, seconds, [&](int t, const std::atomic<bool>& stop) {
      const uint8_t* p = bufs[static_cast<size_t>(t)];
      size_t& at = pos[static_cast<size_t>(t)];
      double done = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (kind == 2) {
          // Half a step from each half of the part: at / 2 walks each half once per pass.
          const size_t half = part / 2;
          read_pass(p + at / 2, kStep / 2, ahead, p + half + at / 2);
        } else {
          read_pass(p + at, kStep, ahead);
        }
        at = at + kStep == part ? 0 : at + kStep;
        done += kStep;
      }
      return done;
    }));
  }
  for (uint8_t* p : bufs) std::free(p);
  return best * 1e-9;
}

struct MachineLimits {
  double fma_gflops_core;  // one core, fp32 FMA
  double fma_gflops_all;   // every hardware thread at once
  double read_gbs_thread;  // one thread, streamed from memory
  double read_gbs_all;     // every hardware thread at once
  int threads;
};

inline MachineLimits measure_machine_limits() {
  MachineLimits m{};
  m.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  m.fma_gflops_core = fma_peak_gflops();
  m.fma_gflops_all = fma_peak_all_gflops(m.threads);
  m.read_gbs_thread = read_bandwidth_gbs(1, cold_bytes());
  m.read_gbs_all = read_bandwidth_gbs(m.threads, cold_bytes());
  return m;
}

// The better of two measurements of each limit: interference only lowers a
// limit, so the higher one is nearer the truth.
inline MachineLimits best_of(const MachineLimits& a, const MachineLimits& b) {
  MachineLimits m = a;
  m.fma_gflops_core = std::max(a.fma_gflops_core, b.fma_gflops_core);
  m.fma_gflops_all = std::max(a.fma_gflops_all, b.fma_gflops_all);
  m.read_gbs_thread = std::max(a.read_gbs_thread, b.read_gbs_thread);
  m.read_gbs_all = std::max(a.read_gbs_all, b.read_gbs_all);
  return m;
}

inline void print_machine_limits(const MachineLimits& m, const char* when = "") {
  std::printf("machine%s%s: fp32 FMA peak (%s) %.1f GFLOP/s one core, %.1f GFLOP/s %d threads; read bandwidth "
              "%.1f GB/s one thread, %.1f GB/s %d threads; last-level cache %lld MiB\n",
              *when ? " " : "", when,
#if defined(__AVX512F__)
              "512-bit",
#else
              "256-bit",
#endif
              m.fma_gflops_core, m.fma_gflops_all, m.threads, m.read_gbs_thread, m.read_gbs_all, m.threads,
              static_cast<long long>(last_level_cache_bytes() >> 20));
  std::fflush(stdout);
}

}  // namespace bench
}  // namespace xq
