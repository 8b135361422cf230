// Pieces the kernel benchmarks share: activation rows, the bit-exact check of
// one call's result against the scalar reference, and the tally of figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/bench_table.h"
#include "reference/reference_kernels.h"

namespace xq {
namespace bench {

enum class Act { kBf16, kF16, kF32 };

// Storage on 64-byte boundaries, as the engine's node buffers, scratch rows
// and panels are: std::vector's default storage is only 16-byte aligned, so a
// 64-byte load splits a cache line three times in four and the figures
// understate the kernels (gemm_bf16_panel, K 768, one thread: 99 GFLOP/s over
// 16-byte aligned buffers, 165 over 64-byte aligned ones on the test VM).
template <class T>
struct Aligned64 {
  using value_type = T;
  Aligned64() = default;
  template <class U>
  Aligned64(const Aligned64<U>&) {}
  T* allocate(size_t n) {
    void* p = std::aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <class U>
  bool operator==(const Aligned64<U>&) const { return true; }
  template <class U>
  bool operator!=(const Aligned64<U>&) const { return false; }
};
template <class T>
using AlignedVector = std::vector<T, Aligned64<T>>;

inline size_t act_bytes(Act a) { return a == Act::kF32 ? 4 : 2; }

// Activation rows of small normal values (no denormal assists in timing).
inline AlignedVector<uint8_t> make_activations(Act act, int64_t M, int64_t K, std::mt19937_64& rng) {
  AlignedVector<uint8_t> buf(static_cast<size_t>(M * K) * act_bytes(act));
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (int64_t i = 0; i < M * K; ++i) {
    const float x = d(rng);
    if (act == Act::kF32) std::memcpy(buf.data() + 4 * i, &x, 4);
    const uint16_t b16 = act == Act::kBf16 ? ref::bf16_from_float(x).bits : ref::f16_from_float(x).bits;
    if (act != Act::kF32) std::memcpy(buf.data() + 2 * i, &b16, 2);
  }
  return buf;
}

// Whether kernel `name` produced the reference's bits; prints the first output
// that differs.
template <class Got, class Want>
bool same_bits(const char* name, const Got& got, const Want& want) {
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], 4) != 0) {
      std::printf("  CHECK FAILED: %s output %zu = %g, reference %g\n", name, i, got[i], want[i]);
      return false;
    }
  }
  return true;
}

struct Report {
  int below_target = 0;
  int failed_checks = 0;
  BenchTable table;
  std::string shape;  // of the figures being added
};

// The quick run (scripts/bench.sh) leaves out the FP16-activation kernels:
// they differ from the BF16 ones only in how a row is widened.
inline bool quick_skips(Act a, bool quick) { return quick && a == Act::kF16; }

}  // namespace bench
}  // namespace xq
