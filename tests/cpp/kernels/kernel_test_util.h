// Shared pieces of the kernel tests: one seed for every generator (printed on
// failure), output rows pre-filled with a NaN pattern and followed by canary
// floats, bit-exact comparison against the scalar reference, and skipping a
// form whose instruction set this CPU lacks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/kernels/cpu_kernels.h"
#include "reference/reference_kernels.h"

namespace xq {
namespace test {

// ---- Forms ------------------------------------------------------------------
enum class Form { k512, k256 };

inline const char* form_name(Form f) { return f == Form::k512 ? "512-bit" : "256-bit"; }
inline const char* form_tag(Form f) { return f == Form::k512 ? "Avx512" : "Avx2"; }
inline void PrintTo(Form f, std::ostream* os) { *os << form_name(f); }

inline bool cpu_runs(Form f) {
  __builtin_cpu_init();
  if (f == Form::k512) {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma");
  }
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

// The forms this build links (the AVX2 build has no 512-bit kernels).
inline std::vector<Form> linked_forms() {
#if XQ_TEST_AVX512
  return {Form::k512, Form::k256};
#else
  return {Form::k256};
#endif
}

#define XQ_SKIP_UNLESS_CPU_RUNS(form)                                                                 \
  do {                                                                                              \
    if (!::xq::test::cpu_runs(form))                                                                \
      GTEST_SKIP() << "this CPU lacks the instruction set of the " << ::xq::test::form_name(form) \
                   << " kernels; their tests are skipped";                                         \
  } while (0)

// ---- Seed -------------------------------------------------------------------
// XQ_TEST_SEED overrides the fixed default, so a failure can be replayed.
inline uint64_t test_seed() {
  static const uint64_t seed = [] {
    const char* s = std::getenv("XQ_TEST_SEED");
    return s ? std::strtoull(s, nullptr, 0) : uint64_t{20261212};
  }();
  return seed;
}

// A generator per case, derived from the seed and the case's parameters.
inline std::mt19937_64 case_rng(uint64_t salt) { return std::mt19937_64(test_seed() * 0x9E3779B97F4A7C15ull + salt); }

inline std::string seed_note() {
  std::ostringstream os;
  os << "seed " << test_seed() << " (replay with XQ_TEST_SEED=" << test_seed() << ")";
  return os.str();
}

// ---- Bits -------------------------------------------------------------------
inline uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
inline float float_of(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}
// Equal bit for bit; two NaNs count as equal (their payloads follow operand
// order rules that the contract does not fix).
inline bool same_value(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || bits_of(a) == bits_of(b);
}

// ---- Output rows ------------------------------------------------------------
// M rows of ldc floats, every float pre-filled with a NaN pattern the kernels
// never produce, followed by canary floats of the same pattern. A kernel must
// overwrite exactly the M rows x N columns.
constexpr uint32_t kUnwrittenBits = 0x7FC0DEADu;
constexpr int64_t kCanaryFloats = 64;

struct OutputRows {
  int64_t M, ldc;
  std::vector<float> buf;

  OutputRows(int64_t m, int64_t ld) : M(m), ldc(ld) {
    buf.assign(static_cast<size_t>((m > 0 ? m : 0) * ld + kCanaryFloats), float_of(kUnwrittenBits));
  }
  float* data() { return buf.data(); }
  float at(int64_t m, int64_t n) const { return buf[m * ldc + n]; }

  // Every value outside rows < rows, columns col0 .. col0 + cols - 1 is still
  // the pattern.
  ::testing::AssertionResult untouched_outside(int64_t rows, int64_t cols, int64_t col0 = 0) const {
    for (size_t i = 0; i < buf.size(); ++i) {
      const int64_t m = static_cast<int64_t>(i) / ldc, n = static_cast<int64_t>(i) % ldc;
      const bool inside = static_cast<int64_t>(i) < M * ldc && m < rows && n >= col0 && n < col0 + cols;
      if (!inside && bits_of(buf[i]) != kUnwrittenBits) {
        return ::testing::AssertionFailure()
               << "float " << i << " (row " << m << ", column " << n << ") outside the " << rows << " x " << cols
               << " results was written" << (static_cast<int64_t>(i) >= M * ldc ? " (canary past the buffer)" : "");
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Rows < rows, columns col0 .. col0 + N - 1 equal want (dense [rows][N]) bit
  // for bit, and nothing else was written.
  ::testing::AssertionResult equals(const std::vector<float>& want, int64_t rows, int64_t N, int64_t col0 = 0) const {
    int bad = 0;
    std::ostringstream os;
    for (int64_t m = 0; m < rows; ++m) {
      for (int64_t n = 0; n < N; ++n) {
        const float got = at(m, col0 + n), exp = want[m * N + n];
        if (!same_value(got, exp)) {
          if (bad < 5) {
            os << "\n  C[" << m << "][" << col0 + n << "] = " << got << " (0x" << std::hex << bits_of(got)
               << "), want " << exp << " (0x" << bits_of(exp) << std::dec << ")";
          }
          ++bad;
        }
      }
    }
    if (bad == 0) return untouched_outside(rows, N, col0);
    return ::testing::AssertionFailure() << bad << " results differ from the reference:" << os.str();
  }
};

// ---- Kernel families ---------------------------------------------------------
// Declares families<Act>() of a test and specialises it for the three
// activation types: FAMILY is the test's family template, ADD(ACT) appends the
// families linked for the activation ACT (bf16, f16 or f32) to the vector v.
#define XQ_FAMILIES_BY_ACTIVATION(FAMILY, ADD) \
  template <class Act>                         \
  std::vector<FAMILY<Act>> families();         \
  template <>                                  \
  std::vector<FAMILY<BFloat16>> families() {   \
    std::vector<FAMILY<BFloat16>> v;           \
    ADD(bf16)                                  \
    return v;                                  \
  }                                            \
  template <>                                  \
  std::vector<FAMILY<Float16>> families() {    \
    std::vector<FAMILY<Float16>> v;            \
    ADD(f16)                                   \
    return v;                                  \
  }                                            \
  template <>                                  \
  std::vector<FAMILY<float>> families() {      \
    std::vector<FAMILY<float>> v;              \
    ADD(f32)                                   \
    return v;                                  \
  }

// ---- Data -------------------------------------------------------------------
// Exact data: small integers, so every product and partial sum is exact and a
// wrong index shows as a wrong number. Random data: full mantissas, so the
// order of the fused multiply-adds shows in the last bits.
enum class Data { kExact, kRandom };

inline float random_value(std::mt19937_64& rng, Data kind) {
  if (kind == Data::kExact) return static_cast<float>(static_cast<int>(rng() % 9) - 4);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  return d(rng);
}

template <class T>
T make_elem(float x);
template <>
inline float make_elem<float>(float x) { return x; }
template <>
inline BFloat16 make_elem<BFloat16>(float x) { return ref::bf16_from_float(x); }
template <>
inline Float16 make_elem<Float16>(float x) { return ref::f16_from_float(x); }

template <class T>
std::vector<T> random_elems(std::mt19937_64& rng, size_t count, Data kind) {
  std::vector<T> v(count);
  for (auto& e : v) e = make_elem<T>(random_value(rng, kind));
  return v;
}

// Shapes built around the tiles: rows around the 8-row and 2-row blocks, K
// around the 128-input block, N one to three column tiles.
inline const std::vector<int64_t>& table_rows() {
  static const std::vector<int64_t> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13};
  return v;
}
inline const std::vector<int64_t>& table_k() {
  static const std::vector<int64_t> v = {0, 1, 127, 128, 129, 300};
  return v;
}
inline const std::vector<int64_t>& table_n() {
  static const std::vector<int64_t> v = {32, 64, 96};
  return v;
}

inline const char* data_name(Data kind) { return kind == Data::kExact ? "exact" : "random"; }

// One case of the shape table, with strides larger than the extents (a
// stride mistaken for an extent reads or writes the wrong element) and the
// salt of the case's generator.
struct TableCase {
  Data kind;
  int64_t M, N, K, lda, ldw, ldc;
  uint64_t salt;
};
inline std::ostream& operator<<(std::ostream& os, const TableCase& c) {
  return os << "M=" << c.M << " N=" << c.N << " K=" << c.K << " " << data_name(c.kind) << " data";
}

// Runs run(case) over both kinds of data, the rows of table_rows(), the K of
// ks (the format's own K table) and the N of table_n().
template <class Run>
void for_each_table_case(const std::vector<int64_t>& ks, Run&& run) {
  for (Data kind : {Data::kExact, Data::kRandom})
    for (int64_t M : table_rows())
      for (int64_t K : ks)
        for (int64_t N : table_n())
          run(TableCase{kind, M, N, K, K + 3, N + 32, N + 5, static_cast<uint64_t>(M * 1000003 + K * 101 + N)});
}

}  // namespace test
}  // namespace xq
