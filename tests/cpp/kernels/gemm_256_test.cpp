// The kernels only the 256-bit form has, against scalar references that model
// its summation orders bit for bit:
//  - a call of exactly one row sums in two chains added once: by input parity
//    for the 16-bit single-row tiles, by pair-row parity (both inputs of a
//    pair, in order, into one chain) for WNA16, NVFP4 and MXFP4;
//  - two rows or more, an odd last row included, keep one ascending chain per
//    output and so equal the 512-bit kernels' bits (checked in the same
//    binary where the build links both forms);
//  - the 4-bit kernels read whole scale groups only, and MXFP4 has its own
//    block rows per column tile.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <limits>
#include <utility>

#include "packed4_test_util.h"
#include "reference/ref_mxfp4.h"
#include "reference/ref_nvfp4.h"
#include "reference/ref_wna16.h"

namespace xq {
namespace test {
namespace {

// ---- 16-bit single-row tiles and drivers ------------------------------------

template <class Act, class Wt>
using Gemv256 = void (*)(const Act*, const Wt*, float*, int64_t, int64_t);

inline std::vector<float> dequant16(const BFloat16* W, int64_t K, int64_t N, int64_t ldw) {
  return ref::dequant_bf16(W, K, N, ldw);
}
inline std::vector<float> dequant16(const Float16* W, int64_t K, int64_t N, int64_t ldw) {
  return ref::dequant_f16(W, K, N, ldw);
}

// One tile from the middle of a 96-column block: W and C at column 32.
template <class Act, class Wt>
void gemv_tile_matches_two_chains(Gemv256<Act, Wt> gemv, const char* name) {
  for (int64_t K : {0, -3, 1, 2, 127, 128, 129, 300}) {
    auto rng = case_rng(static_cast<uint64_t>(K + 1000));
    const int64_t N = 96, ldw = N;
    const int64_t Kp = K > 0 ? K : 0;
    const auto A = random_elems<Act>(rng, static_cast<size_t>(Kp), Data::kRandom);
    const auto W = random_elems<Wt>(rng, static_cast<size_t>(Kp * ldw), Data::kRandom);
    std::vector<float> want(32, 0.0f);
    if (Kp > 0) {
      const auto a = ref::widen_rows(A.data(), 1, Kp, Kp);
      const auto w = dequant16(W.data() + 32, Kp, 32, ldw);
      ref::gemv_even_odd(a.data(), w.data(), want.data(), 32, Kp);
    }
    OutputRows C(1, N);
    gemv(Kp > 0 ? A.data() : nullptr, Kp > 0 ? W.data() + 32 : nullptr, C.data() + 32, K, ldw);
    EXPECT_TRUE(C.equals(want, 1, 32, 32)) << name << " K=" << K << ", " << seed_note();
  }
}

TEST(Gemv256, SingleRowTilesSumEvenAndOddInputsApart) {
  if (!cpu_runs(Form::k256)) GTEST_SKIP() << "this CPU lacks AVX2";
  gemv_tile_matches_two_chains<BFloat16, BFloat16>(avx2::gemv_bf16_bf16, "gemv_bf16_bf16");
  gemv_tile_matches_two_chains<Float16, Float16>(avx2::gemv_f16_f16, "gemv_f16_f16");
  gemv_tile_matches_two_chains<float, BFloat16>(avx2::gemv_f32_bf16, "gemv_f32_bf16");
  gemv_tile_matches_two_chains<float, Float16>(avx2::gemv_f32_f16, "gemv_f32_f16");
}

// With K = 2 the single-row tile rounds both products apart and adds them,
// the one-row tile of a larger call fuses the second: a = (x, -x) with
// x = 1 + 2^-23 and half weights w = 1 + 2^-10 give fl(x w) - fl(x w) = 0
// against fma(-x, w, fl(x w)) = -2^-33, the rounding error of x w.
TEST(Gemv256, TwoInputsRoundApartInTheSingleRowTileOnly) {
  if (!cpu_runs(Form::k256)) GTEST_SKIP() << "this CPU lacks AVX2";
  const float x = 1.0f + 0x1p-23f;
  const float A[2] = {x, -x};
  const std::vector<Float16> W(2 * 32, ref::f16_from_float(1.0f + 0x1p-10f));
  OutputRows one(1, 32), tile(1, 32);
  avx2::gemv_f32_f16(A, W.data(), one.data(), 2, 32);
  avx2::gemm_f32_f16_m1(A, W.data(), tile.data(), 2, 32);
  EXPECT_TRUE(one.equals(std::vector<float>(32, 0.0f), 1, 32));
  EXPECT_TRUE(tile.equals(std::vector<float>(32, -0x1p-33f), 1, 32));
}

// The drivers without scale arguments: one row through the single-row tiles,
// pairs and an odd last row through the one-chain tiles.
template <class T>
void driver9_matches(void (*driver)(const T*, const T*, float*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t),
                     const char* name) {
  for (int64_t M : {1, 2, 3, 5}) {
    const int64_t N = 64, K = 200, lda = K + 3, ldw = N + 32, ldc = N + 5;
    auto rng = case_rng(static_cast<uint64_t>(M * 77));
    const auto A = random_elems<T>(rng, static_cast<size_t>((M - 1) * lda + K), Data::kRandom);
    const auto W = random_elems<T>(rng, static_cast<size_t>((K - 1) * ldw + N), Data::kRandom);
    std::vector<float> want(static_cast<size_t>(M * N));
    const auto a = ref::widen_rows(A.data(), M, K, lda);
    const auto w = dequant16(W.data(), K, N, ldw);
    if (M == 1) {
      ref::gemv_even_odd(a.data(), w.data(), want.data(), N, K);
    } else {
      ref::gemm_chain(a.data(), w.data(), want.data(), M, N, K, N);
    }
    OutputRows C(M, ldc);
    driver(A.data(), W.data(), C.data(), M, N, K, M == 1 ? -7 : lda, ldw, M == 1 ? -9 : ldc);
    EXPECT_TRUE(C.equals(want, M, N)) << name << " M=" << M << ", " << seed_note();
  }
}

TEST(Gemm256, DriversWithoutScaleArgumentsPairRowsAndSplitOneRow) {
  if (!cpu_runs(Form::k256)) GTEST_SKIP() << "this CPU lacks AVX2";
  driver9_matches<BFloat16>(avx2::gemm_bf16_bf16, "gemm_bf16_bf16");
  driver9_matches<Float16>(avx2::gemm_f16_f16, "gemm_f16_f16");
}

// ---- 4-bit kernels -------------------------------------------------------------

enum class Q4 { kWna16, kNvfp4, kMxfp4Block, kMxfp4Channel };
const Q4 kAllQ4[] = {Q4::kWna16, Q4::kNvfp4, Q4::kMxfp4Block, Q4::kMxfp4Channel};

inline const char* q4_name(Q4 f) {
  switch (f) {
    case Q4::kWna16: return "wna16";
    case Q4::kNvfp4: return "nvfp4";
    case Q4::kMxfp4Block: return "mxfp4_block";
    default: return "mxfp4_channel";
  }
}
inline int64_t q4_group(Q4 f) { return f == Q4::kNvfp4 ? 16 : 32; }

// K around the groups and the 128-input block, with inputs past the last whole
// group (never read, never summed) and K below one group (zeros).
inline std::vector<int64_t> q4_table_k(Q4 f) {
  if (f == Q4::kNvfp4) return {0, 8, 16, 40, 112, 128, 144, 304};
  return {0, 16, 32, 48, 96, 128, 160, 288};
}

// Operands of one call: rows, packed block and scales, all exactly as large as
// the kernels may read them.
template <class Act>
struct Q4Operands {
  Q4 fmt;
  int64_t M, N, K, lda, ldw;
  float global_scale = 1.0f;
  std::vector<Act> A;
  std::vector<uint8_t> W, S;  // S: scale bytes (E4M3, E8M0)
  std::vector<BFloat16> S16;  // WNA16 scales

  Q4Operands(Q4 f, int64_t m, int64_t n, int64_t k, int64_t lda_, int64_t ldw_, Data kind, uint64_t salt)
      : fmt(f), M(m), N(n), K(k), lda(lda_), ldw(ldw_) {
    auto rng = case_rng(salt);
    A = activation_rows<Act>(rng, m, k, lda, kind);
    W = packed_block(rng, k, n, ldw);
    const int64_t groups = k / q4_group(f);
    const bool exact = kind == Data::kExact;
    switch (f) {
      case Q4::kWna16:
        for (size_t i = 0; i < strided_extent(groups, n, ldw); ++i) {
          const float sign = (rng() & 1) ? -1.0f : 1.0f;
          const float mag = exact ? std::ldexp(1.0f, static_cast<int>(rng() % 5) - 2)
                                  : std::uniform_real_distribution<float>(0.01f, 1.5f)(rng);
          S16.push_back(ref::bf16_from_float(sign * mag));
        }
        break;
      case Q4::kNvfp4:
        // Exact data: powers of two 2^-2 .. 2^2; random data any code.
        S = random_bytes(rng, strided_extent(groups, n, ldw));
        if (exact)
          for (auto& s : S) s = static_cast<uint8_t>((s & 0x80) | ((5 + rng() % 5) << 3));
        global_scale = exact ? 0.5f : 0.7371f;
        break;
      default: {
        const size_t count = f == Q4::kMxfp4Block ? static_cast<size_t>(groups * ((n + 31) / 32))
                                                  : strided_extent(groups, n, ldw);
        S.resize(count);
        for (auto& s : S) s = static_cast<uint8_t>(exact ? 124 + rng() % 7 : 110 + rng() % 31);
      }
    }
  }

  // Dense [Kr][N] weights over the whole groups Kr the kernels read.
  int64_t k_read() const { return K > 0 ? K / q4_group(fmt) * q4_group(fmt) : 0; }
  std::vector<float> dense() const {
    const int64_t Kr = k_read();
    switch (fmt) {
      case Q4::kWna16: return ref::dequant_wna16(W.data(), S16.data(), Kr, N, ldw);
      case Q4::kNvfp4: return ref::dequant_nvfp4(W.data(), S.data(), Kr, N, ldw);
      case Q4::kMxfp4Block: return ref::dequant_mxfp4_block_per_tile(W.data(), S.data(), Kr, N, ldw);
      default: return ref::dequant_mxfp4_channel(W.data(), S.data(), Kr, N, ldw);
    }
  }
  // The 256-bit model: one row in two chains by pair-row parity, more rows one
  // chain each; NVFP4's global scale once on the finished sum.
  std::vector<float> want() const {
    std::vector<float> out(static_cast<size_t>(M * N), 0.0f);
    const int64_t Kr = k_read();
    if (Kr == 0) return out;
    const auto a = ref::widen_rows(A.data(), M, Kr, lda);
    const auto w = dense();
    const bool post = fmt == Q4::kNvfp4;
    if (M == 1) {
      ref::gemv_even_odd(a.data(), w.data(), out.data(), N, Kr, 2, post, global_scale);
    } else {
      ref::gemm_chain(a.data(), w.data(), out.data(), M, N, Kr, N, post, global_scale);
    }
    return out;
  }
  const Act* a() const { return data_or_null(A); }
  const uint8_t* w() const { return data_or_null(W); }
  const void* s() const { return fmt == Q4::kWna16 ? static_cast<const void*>(data_or_null(S16)) : data_or_null(S); }
};

// The 256-bit kernel of a format and activation type, in one call shape.
#define XQ_RUN_256(ACT, ActT)                                                                                        \
  inline void run256(Q4 f, const ActT* A, const uint8_t* W, float* C, const void* S, int M, int N, float g, int K,   \
                     int lda, int ldw, int ldc) {                                                                    \
    const auto* sb = static_cast<const uint8_t*>(S);                                                                \
    switch (f) {                                                                                                     \
      case Q4::kWna16:                                                                                               \
        return avx2::gemm_##ACT##_wna16(A, W, C, static_cast<const BFloat16*>(S), M, N, K, lda, ldw, ldc);           \
      case Q4::kNvfp4: return avx2::gemm_##ACT##_nvfp4(A, W, C, sb, M, N, g, K, lda, ldw, ldc);                      \
      case Q4::kMxfp4Block: return avx2::gemm_##ACT##_mxfp4_block(A, W, C, sb, M, N, K, lda, ldw, ldc);              \
      case Q4::kMxfp4Channel: return avx2::gemm_##ACT##_mxfp4_channel(A, W, C, sb, M, N, K, lda, ldw, ldc);          \
    }                                                                                                                \
  }
XQ_RUN_256(bf16, BFloat16)
XQ_RUN_256(f16, Float16)
XQ_RUN_256(f32, float)
#undef XQ_RUN_256

template <class Act>
void run256(const Q4Operands<Act>& op, OutputRows& C, int64_t ldc) {
  run256(op.fmt, op.a(), op.w(), C.data(), op.s(), int(op.M), int(op.N), op.global_scale, int(op.K), int(op.lda),
         int(op.ldw), int(ldc));
}

template <class Act>
void q4_kernels_match_model() {
  for (Q4 f : kAllQ4) {
    for (Data kind : {Data::kExact, Data::kRandom}) {
      for (int64_t M : {1, 2, 3, 4, 5, 7}) {
        for (int64_t K : q4_table_k(f)) {
          for (int64_t N : table_n()) {
            const int64_t lda = K + 3, ldw = N + 32, ldc = N + 5;
            const Q4Operands<Act> op(f, M, N, K, lda, ldw, kind, M * 1000003 + K * 101 + N);
            OutputRows C(M, ldc);
            run256(op, C, ldc);
            EXPECT_TRUE(C.equals(op.want(), M, N)) << q4_name(f) << " M=" << M << " N=" << N << " K=" << K << " "
                                                   << data_name(kind) << " data, " << seed_note();
          }
        }
      }
    }
  }
}

TEST(Gemm256Q4, KernelsMatchTheTwoChainAndPairModel) {
  if (!cpu_runs(Form::k256)) GTEST_SKIP() << "this CPU lacks AVX2";
  q4_kernels_match_model<BFloat16>();
  q4_kernels_match_model<Float16>();
  q4_kernels_match_model<float>();
}

// The one-row down kernels equal the fp32 kernels with M = 1 and read neither
// lda nor ldc.
TEST(Gemm256Q4, GemvEqualsTheKernelOfOneRow) {
  if (!cpu_runs(Form::k256)) GTEST_SKIP() << "this CPU lacks AVX2";
  for (Q4 f : {Q4::kWna16, Q4::kNvfp4}) {
    for (int64_t N : {32, 64}) {
      for (int64_t K : q4_table_k(f)) {
        const Q4Operands<float> op(f, 1, N, K, K, N, Data::kRandom, N * 31 + K);
        OutputRows C(1, N + 3);
        if (f == Q4::kWna16) {
          avx2::gemv_f32_wna16(op.a(), op.w(), C.data(), static_cast<const BFloat16*>(op.s()), int(N), int(K), -77,
                               int(N), -99);
        } else {
          avx2::gemv_f32_nvfp4(op.a(), op.w(), C.data(), static_cast<const uint8_t*>(op.s()), int(N),
                               op.global_scale, int(K), -77, int(N), -99);
        }
        EXPECT_TRUE(C.equals(op.want(), 1, N)) << "gemv_f32_" << q4_name(f) << " N=" << N << " K=" << K << ", "
                                               << seed_note();
      }
    }
  }
}

// M < 1 or N < 1 writes nothing; K below one group stores +0 (NVFP4 whatever
// its global scale) and reads nothing (null operands).
TEST(Gemm256Q4, DegenerateSizes) {
  if (!cpu_runs(Form::k256)) GTEST_SKIP() << "this CPU lacks AVX2";
  for (Q4 f : kAllQ4) {
    const Q4Operands<BFloat16> op(f, 3, 64, 64, 64, 64, Data::kExact, 5);
    for (auto [M, N] : std::vector<std::pair<int, int>>{{0, 64}, {-1, 64}, {3, 0}, {3, -32}}) {
      OutputRows C(3, 64);
      run256(f, op.a(), op.w(), C.data(), op.s(), M, N, 1.0f, 64, 64, 64, 64);
      EXPECT_TRUE(C.untouched_outside(0, 0)) << q4_name(f) << " M=" << M << " N=" << N;
    }
    for (int M : {1, 2, 5}) {
      for (int K : {0, -32, int(q4_group(f)) - 1}) {
        OutputRows C(M, 70);
        run256(f, static_cast<const BFloat16*>(nullptr), nullptr, C.data(), nullptr, M, 64, -3.0f, K, 0, 64, 70);
        EXPECT_TRUE(C.equals(std::vector<float>(M * 64, 0.0f), M, 64)) << q4_name(f) << " M=" << M << " K=" << K;
      }
    }
  }
}

// MXFP4 scale bytes 0 and 255 in the 256-bit decodes, the same in both
// layouts: 0 is 2^-127 (a subnormal, not 2^-126) and 255 NaN (not +infinity).
// Every code is 1 (0.5) and every activation 1, so each output is
// 32 * 0.5 * scale, exactly.
TEST(Gemm256Q4, Mxfp4ScaleBytesZeroAndMaxByLayout) {
  if (!cpu_runs(Form::k256)) GTEST_SKIP() << "this CPU lacks AVX2";
  const int K = 32, N = 32;
  const std::vector<uint8_t> W(K / 2 * N, 0x11);
  const std::vector<float> A(2 * K, 1.0f);
  struct Case {
    Q4 layout;
    uint8_t byte;
    float want;
  };
  const Case cases[] = {{Q4::kMxfp4Block, 0, 0x1p-123f},
                        {Q4::kMxfp4Block, 255, std::numeric_limits<float>::quiet_NaN()},
                        {Q4::kMxfp4Channel, 0, 0x1p-123f},
                        {Q4::kMxfp4Channel, 255, std::numeric_limits<float>::quiet_NaN()}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> S(c.layout == Q4::kMxfp4Block ? 1 : N, c.byte);
    for (int M : {1, 2}) {
      OutputRows C(M, N);
      run256(c.layout, A.data(), W.data(), C.data(), S.data(), M, N, 1.0f, K, K, N, N);
      EXPECT_TRUE(C.equals(std::vector<float>(M * N, c.want), M, N)) << q4_name(c.layout) << " byte " << int(c.byte);
    }
  }
}

// ---- one-block panel path -----------------------------------------------------

// The panel kernels decode a block once and run every row over the panel:
// bit for bit the format's driver for two rows or more, and for a single row
// (no two-chain split there) the driver's first row of that row twice.
// Nothing is written past the N columns of a row or past the panel's N x K
// floats. Every format and row type, row counts around the pairs, one and
// three column tiles, K of one and of several scale groups and K blocks.
struct PanelCall {
  std::function<void(const void* A, int64_t M, int64_t lda, float* C, int64_t ldc)> driver;
  std::function<void(const void* A, int64_t M, int64_t lda, float* C, int64_t ldc, float* panel)> panel;
};

inline BlockGroup one_block_group(const uint8_t* W, const void* S, float g, float* C) {
  BlockGroup B;
  B.n = 1;
  B.w[0] = W;
  B.s[0] = S;
  B.g[0] = g;
  B.c[0] = C;
  return B;
}

#define XQ_PANEL_CALL_4BIT(ACT, ActT)                                                                               \
  inline PanelCall panel_call(const Q4Operands<ActT>& op) {                                                         \
    PanelCall c;                                                                                                    \
    c.driver = [&op](const void* A, int64_t M, int64_t lda, float* C, int64_t ldc) {                                \
      run256(op.fmt, static_cast<const ActT*>(A), op.w(), C, op.s(), int(M), int(op.N), op.global_scale, int(op.K), \
             int(lda), int(op.ldw), int(ldc));                                                                      \
    };                                                                                                              \
    c.panel = [&op](const void* Av, int64_t M, int64_t lda, float* C, int64_t ldc, float* P) {                      \
      const auto* A = static_cast<const ActT*>(Av);                                                                 \
      const BlockGroup B = one_block_group(op.w(), op.s(), op.global_scale, C);                                     \
      switch (op.fmt) {                                                                                             \
        case Q4::kWna16: return avx2::gemm_##ACT##_panel_wna16(A, B, op.ldw, P, M, op.N, op.K, lda, ldc);           \
        case Q4::kNvfp4: return avx2::gemm_##ACT##_panel_nvfp4(A, B, op.ldw, P, M, op.N, op.K, lda, ldc);           \
        case Q4::kMxfp4Block:                                                                                       \
          return avx2::gemm_##ACT##_panel_mxfp4(A, B, 32, 32, op.ldw, P, M, op.N, op.K, lda, ldc);                  \
        case Q4::kMxfp4Channel:                                                                                     \
          return avx2::gemm_##ACT##_panel_mxfp4(A, B, 32, 1, op.ldw, P, M, op.N, op.K, lda, ldc);                   \
      }                                                                                                             \
    };                                                                                                              \
    return c;                                                                                                       \
  }
XQ_PANEL_CALL_4BIT(bf16, BFloat16)
XQ_PANEL_CALL_4BIT(f16, Float16)
XQ_PANEL_CALL_4BIT(f32, float)
#undef XQ_PANEL_CALL_4BIT

// FP8 blocks of K x N codes (ldw = N) and their scales.
#define XQ_PANEL_CALL_FP8(ACT, ActT)                                                                              \
  inline PanelCall panel_call_fp8(const ActT*, bool channel, const std::vector<uint8_t>& W,                       \
                                  const std::vector<float>& S, int64_t N, int64_t K, int64_t groups) {            \
    PanelCall c;                                                                                                  \
    c.driver = [=, &W, &S](const void* A, int64_t M, int64_t lda, float* C, int64_t ldc) {                        \
      (channel ? avx2::gemm_##ACT##_fp8_channel : avx2::gemm_##ACT##_fp8_block)(                                  \
          static_cast<const ActT*>(A), W.data(), C, S.data(), M, N, K, lda, N, ldc, groups);                      \
    };                                                                                                            \
    c.panel = [=, &W, &S](const void* A, int64_t M, int64_t lda, float* C, int64_t ldc, float* P) {               \
      const BlockGroup B = one_block_group(W.data(), S.data(), 1.0f, C);                                          \
      avx2::gemm_##ACT##_panel_fp8(static_cast<const ActT*>(A), B, channel, N, groups, P, M, N, K, lda, ldc);     \
    };                                                                                                            \
    return c;                                                                                                     \
  }
XQ_PANEL_CALL_FP8(bf16, BFloat16)
XQ_PANEL_CALL_FP8(f16, Float16)
XQ_PANEL_CALL_FP8(f32, float)
#undef XQ_PANEL_CALL_FP8

// A (M rows, row stride lda) through both paths of one call.
template <class Act>
void check_panel_call(const PanelCall& call, const std::vector<Act>& A, int64_t M, int64_t N, int64_t K, int64_t lda,
                      const std::string& what) {
  const int64_t ldc = N + 5;
  std::vector<float> want(static_cast<size_t>(M * N));
  if (M == 1) {
    std::vector<Act> twice(static_cast<size_t>(lda + K));
    std::copy(A.begin(), A.begin() + K, twice.begin());
    std::copy(A.begin(), A.begin() + K, twice.begin() + lda);
    OutputRows D(2, ldc);
    call.driver(twice.data(), 2, lda, D.data(), ldc);
    for (int64_t n = 0; n < N; ++n) want[n] = D.at(0, n);
  } else {
    OutputRows D(M, ldc);
    call.driver(A.data(), M, lda, D.data(), ldc);
    for (int64_t m = 0; m < M; ++m)
      for (int64_t n = 0; n < N; ++n) want[m * N + n] = D.at(m, n);
  }
  OutputRows C(M, ldc);
  const size_t used = static_cast<size_t>(N * K);
  std::vector<float> panel(used + 16, std::nanf(""));
  call.panel(A.data(), M, lda, C.data(), ldc, panel.data());
  EXPECT_TRUE(C.equals(want, M, N)) << what << ", " << seed_note();
  for (size_t i = used; i < panel.size(); ++i)
    ASSERT_TRUE(std::isnan(panel[i])) << what << ": panel written past N * K";
}

template <class Act>
void panel_matches_driver() {
  const Act* tag = nullptr;
  for (int64_t M : {1, 2, 3, 4, 7}) {
    for (int64_t N : {32, 96}) {
      for (Q4 f : kAllQ4) {
        if (f == Q4::kMxfp4Block && N != 32) continue;  // the engine's block-scale blocks are one tile
        for (int64_t K : {q4_group(f), int64_t{128}, int64_t{288}}) {
          const int64_t lda = K + 3;
          const Q4Operands<Act> op(f, M, N, K, lda, N, Data::kRandom, M * 7919 + N * 131 + K);
          check_panel_call(panel_call(op), op.A, M, N, K, lda,
                           std::string(q4_name(f)) + " M=" + std::to_string(M) + " N=" + std::to_string(N) +
                               " K=" + std::to_string(K));
        }
      }
      // FP8 codes without the NaN code (a NaN hides which term went wrong),
      // scales of either sign, one per K block or per K block and column.
      for (bool channel : {false, true}) {
        for (int64_t K : {int64_t{1}, int64_t{128}, int64_t{300}, int64_t{384}}) {
          auto rng = case_rng(static_cast<uint64_t>(M * 104729 + N * 31 + K + (channel ? 7 : 0)));
          const int64_t lda = K + 2, groups = K % 128 == 0 ? K / 128 : 1;
          const auto A = random_elems<Act>(rng, static_cast<size_t>((M - 1) * lda + K), Data::kRandom);
          auto W = random_bytes(rng, static_cast<size_t>(K * N));
          for (auto& b : W)
            if ((b & 0x7F) == 0x7F) b ^= 0x01;
          std::vector<float> S(static_cast<size_t>(channel ? groups * N : groups));
          for (auto& s : S) s = ((rng() & 1) ? -1.0f : 1.0f) * std::uniform_real_distribution<float>(0.25f, 2.0f)(rng);
          check_panel_call(panel_call_fp8(tag, channel, W, S, N, K, groups), A, M, N, K, lda,
                           std::string(channel ? "fp8 channel" : "fp8 block") + " M=" + std::to_string(M) +
                               " N=" + std::to_string(N) + " K=" + std::to_string(K));
        }
      }
    }
  }
}

TEST(Gemm256Panel, PanelPathEqualsTheDriverAndSplitsNoSingleRow) {
  if (!cpu_runs(Form::k256)) GTEST_SKIP() << "this CPU lacks AVX2";
  panel_matches_driver<BFloat16>();
  panel_matches_driver<Float16>();
  panel_matches_driver<float>();
}

#if XQ_TEST_AVX512
// ---- Two rows or more: the 512-bit kernels' bits ------------------------------

#define XQ_RUN_512(ACT, ActT)                                                                                        \
  inline void run512(Q4 f, const ActT* A, const uint8_t* W, float* C, const void* S, int M, int N, float g, int K,   \
                     int lda, int ldw, int ldc) {                                                                    \
    const auto* sb = static_cast<const uint8_t*>(S);                                                                \
    switch (f) {                                                                                                     \
      case Q4::kWna16:                                                                                               \
        return avx512::gemm_##ACT##_wna16(A, W, C, static_cast<const BFloat16*>(S), M, N, K, lda, ldw, ldc);         \
      case Q4::kNvfp4: return avx512::gemm_##ACT##_nvfp4(A, W, C, sb, M, N, g, K, lda, ldw, ldc);                    \
      case Q4::kMxfp4Block: return avx512::gemm_##ACT##_mxfp4(A, W, C, sb, 32, 32, M, N, K, lda, ldw, ldc);          \
      case Q4::kMxfp4Channel: return avx512::gemm_##ACT##_mxfp4(A, W, C, sb, 32, 1, M, N, K, lda, ldw, ldc);         \
    }                                                                                                                \
  }
XQ_RUN_512(bf16, BFloat16)
XQ_RUN_512(f16, Float16)
XQ_RUN_512(f32, float)
#undef XQ_RUN_512

// MXFP4 channel scale bytes 0 and 255 in random operands. Column 1 takes
// byte 0 in every group: its sums are those of 2^-127 * a * w, subnormal, so
// reading the byte as 2^-126 doubles them. Column 2 takes byte 255 in the
// last group, where its codes are nonzero and positive and every row's
// inputs positive: reading the byte as +infinity would leave +infinity there,
// not the NaN of products of mixed signs.
template <class Act>
void plant_channel_scale_bytes_zero_and_max(Q4Operands<Act>& op) {
  const int64_t group = q4_group(op.fmt), groups = op.K / group;
  if (groups == 0) return;
  auto rng = case_rng(static_cast<uint64_t>(op.K * 31 + op.N));
  for (int64_t g = 0; g < groups; ++g) op.S[g * op.ldw + 1] = 0;
  const int64_t last = groups - 1;
  op.S[last * op.ldw + 2] = 255;
  for (int64_t k = last * group; k < groups * group; k += 2)
    op.W[(k / 2) * op.ldw + 2] = static_cast<uint8_t>((1 + rng() % 7) | ((1 + rng() % 7) << 4));
  for (int64_t m = 0; m < op.M; ++m)
    for (int64_t k = last * group; k < groups * group; ++k)
      op.A[m * op.lda + k] = make_elem<Act>(0.25f + static_cast<float>(rng() % 8) * 0.25f);
}

// The formats' decodes agree between the forms for the scale bytes 1 .. 254
// the operands use and, in the MXFP4 channel layout, for 0 and 255 too; the
// block layout's per-tile rows coincide with the 512-bit single row on one
// tile (N = 32, the engine's blocks).
template <class Act>
void q4_pairs_equal_512() {
  for (Q4 f : kAllQ4) {
    for (int64_t M : {2, 3, 5, 6, 9}) {
      for (int64_t K : q4_table_k(f)) {
        if (K % q4_group(f) != 0) continue;  // the 512-bit kernels take whole groups
        for (int64_t N : {32, 64}) {
          if (f == Q4::kMxfp4Block && N != 32) continue;
          const int64_t lda = K + 1, ldw = N, ldc = N + 2;
          Q4Operands<Act> op(f, M, N, K, lda, ldw, Data::kRandom, M * 7 + K * 13 + N);
          if (f == Q4::kMxfp4Channel) plant_channel_scale_bytes_zero_and_max(op);
          OutputRows C256(M, ldc), C512(M, ldc);
          run256(op, C256, ldc);
          run512(f, op.a(), op.w(), C512.data(), op.s(), int(M), int(N), op.global_scale, int(K), int(lda), int(ldw),
                 int(ldc));
          std::vector<float> want(static_cast<size_t>(M * N));
          for (int64_t m = 0; m < M; ++m)
            for (int64_t n = 0; n < N; ++n) want[m * N + n] = C512.at(m, n);
          EXPECT_TRUE(C256.equals(want, M, N)) << q4_name(f) << " M=" << M << " N=" << N << " K=" << K << ", "
                                               << seed_note();
        }
      }
    }
  }
}

TEST(Gemm256Q4, TwoOrMoreRowsGiveThe512BitBits) {
  if (!cpu_runs(Form::k256) || !cpu_runs(Form::k512)) GTEST_SKIP() << "this CPU lacks AVX-512";
  q4_pairs_equal_512<BFloat16>();
  q4_pairs_equal_512<Float16>();
  q4_pairs_equal_512<float>();
}

// The 16-bit and FP8 drivers of both forms, two rows or more.
TEST(Gemm256, SixteenBitAndFp8PairsGiveThe512BitBits) {
  if (!cpu_runs(Form::k256) || !cpu_runs(Form::k512)) GTEST_SKIP() << "this CPU lacks AVX-512";
  for (int64_t M : {2, 3, 5, 9}) {
    for (int64_t K : {1, 129, 300}) {
      const int64_t N = 64, lda = K + 2, ldw = N + 32, ldc = N + 1;
      auto rng = case_rng(static_cast<uint64_t>(M * 1009 + K));
      const auto A16 = random_elems<BFloat16>(rng, static_cast<size_t>((M - 1) * lda + K), Data::kRandom);
      const auto W16 = random_elems<BFloat16>(rng, static_cast<size_t>((K - 1) * ldw + N), Data::kRandom);
      const auto A32 = random_elems<float>(rng, static_cast<size_t>((M - 1) * lda + K), Data::kRandom);
      const auto W8 = random_bytes(rng, static_cast<size_t>((K - 1) * ldw + N));
      std::vector<float> scales(static_cast<size_t>(3 * ldw));
      for (auto& s : scales) s = std::uniform_real_distribution<float>(0.01f, 2.0f)(rng);
      const int64_t groups = K >= 128 ? (K + 127) / 128 : 1;
      auto same = [&](auto run256, auto run512, const char* what) {
        OutputRows a(M, ldc), b(M, ldc);
        run256(a.data());
        run512(b.data());
        std::vector<float> want(static_cast<size_t>(M * N));
        for (int64_t m = 0; m < M; ++m)
          for (int64_t n = 0; n < N; ++n) want[m * N + n] = b.at(m, n);
        EXPECT_TRUE(a.equals(want, M, N)) << what << " M=" << M << " K=" << K << ", " << seed_note();
      };
      same([&](float* C) { avx2::gemm_bf16_bf16(A16.data(), W16.data(), C, nullptr, M, N, K, lda, ldw, ldc, 1); },
           [&](float* C) { avx512::gemm_bf16_bf16(A16.data(), W16.data(), C, nullptr, M, N, K, lda, ldw, ldc, 1); },
           "gemm_bf16_bf16");
      same([&](float* C) { avx2::gemm_f32_bf16(A32.data(), W16.data(), C, nullptr, M, N, K, lda, ldw, ldc, 1); },
           [&](float* C) { avx512::gemm_f32_bf16(A32.data(), W16.data(), C, nullptr, M, N, K, lda, ldw, ldc, 1); },
           "gemm_f32_bf16");
      same([&](float* C) { avx2::gemm_bf16_fp8_block(A16.data(), W8.data(), C, scales.data(), M, N, K, lda, ldw, ldc,
                                                     groups); },
           [&](float* C) { avx512::gemm_bf16_fp8_block(A16.data(), W8.data(), C, scales.data(), M, N, K, lda, ldw,
                                                       ldc, groups); },
           "gemm_bf16_fp8_block");
      same([&](float* C) { avx2::gemm_f32_fp8_channel(A32.data(), W8.data(), C, scales.data(), M, N, K, lda, ldw,
                                                      ldc, groups); },
           [&](float* C) { avx512::gemm_f32_fp8_channel(A32.data(), W8.data(), C, scales.data(), M, N, K, lda, ldw,
                                                        ldc, groups); },
           "gemm_f32_fp8_channel");
    }
  }
}
#endif

}  // namespace
}  // namespace test
}  // namespace xq
