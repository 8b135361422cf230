// Pieces the kernel benchmarks share: activation rows, the bit-exact check of
// one call's result against the scalar reference, and the tally of figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/bench_table.h"
#include "reference/reference_kernels.h"

namespace xq {
namespace bench {

enum class Act { kBf16, kF16, kF32 };

inline size_t act_bytes(Act a) { return a == Act::kF32 ? 4 : 2; }

// Activation rows of small normal values (no denormal assists in timing).
inline std::vector<uint8_t> make_activations(Act act, int64_t M, int64_t K, std::mt19937_64& rng) {
  std::vector<uint8_t> buf(static_cast<size_t>(M * K) * act_bytes(act));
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
inline bool same_bits(const char* name, const std::vector<float>& got, const std::vector<float>& want) {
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
