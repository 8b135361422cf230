// NVFP4 kernels (E2M1 weights, E4M3 scales per 16 inputs, a global scale)
// against the scalar reference, bit for bit: every result is
// fl(global_scale * chain), the chain being the ascending-k FMA chain of the
// widened activation and the exact product e2m1 * e4m3.
#include <cmath>
#include <limits>
#include <utility>

#include "packed4_test_util.h"
#include "reference/ref_nvfp4.h"

namespace xq {
namespace test {
namespace {

template <class Act>
struct Nvfp4Family {
  using Driver = void (*)(const Act*, const uint8_t*, float*, const uint8_t*, int, int, float, int, int, int, int);
  using Tile1 = void (*)(const Act*, const uint8_t*, float*, const uint8_t*, float, int64_t, int64_t, int64_t,
                         Fp4Table);
  using Tile = void (*)(const Act*, const uint8_t*, float*, const uint8_t*, float, int64_t, int64_t, int64_t, int64_t,
                        int64_t, Fp4Table);
  const char* name;
  Form form;
  Driver driver;
  Tile1 tile1;
  std::vector<Tile> tiles;  // tiles[R - 2] computes R rows
};

#define XQ_NVFP4_FAMILY_512(ACT)                                                                    \
  {                                                                                                 \
    "gemm_" #ACT "_nvfp4", Form::k512, avx512::gemm_##ACT##_nvfp4, avx512::gemm_##ACT##_nvfp4_m1, { \
      avx512::gemm_##ACT##_nvfp4_m2, avx512::gemm_##ACT##_nvfp4_m3, avx512::gemm_##ACT##_nvfp4_m4,  \
          avx512::gemm_##ACT##_nvfp4_m5                                                             \
    }                                                                                               \
  }

#if XQ_TEST_AVX512
#define XQ_NVFP4_FAMILIES(ACT) v.push_back(XQ_NVFP4_FAMILY_512(ACT));
#else
#define XQ_NVFP4_FAMILIES(ACT)
#endif
// The 256-bit forms, with their own interfaces and single-row order, are
// tested in gemm_256_test.cpp.
XQ_FAMILIES_BY_ACTIVATION(Nvfp4Family, XQ_NVFP4_FAMILIES)

// E4M3 scale bytes: exact data takes powers of two 2^-2 .. 2^2 (mantissa 0),
// random data any code but the two NaNs.
inline std::vector<uint8_t> nvfp4_scales(std::mt19937_64& rng, size_t count, Data kind) {
  std::vector<uint8_t> v(count);
  for (auto& s : v) {
    if (kind == Data::kExact) {
      s = static_cast<uint8_t>(((rng() & 1) << 7) | ((5 + rng() % 5) << 3));
    } else {
      do s = static_cast<uint8_t>(rng() & 0xFF);
      while ((s & 0x7F) == 0x7F);
    }
  }
  return v;
}

template <class Act>
struct Nvfp4Operands {
  int64_t M, N, K, lda, ldw;
  float global_scale;
  std::vector<Act> A;
  std::vector<uint8_t> W, S;

  Nvfp4Operands(int64_t m, int64_t n, int64_t k, int64_t lda_, int64_t ldw_, Data kind, uint64_t salt)
      : M(m), N(n), K(k), lda(lda_), ldw(ldw_) {
    auto rng = case_rng(salt);
    A = activation_rows<Act>(rng, m, k, lda, kind);
    W = packed_block(rng, k, n, ldw);
    S = nvfp4_scales(rng, strided_extent(k / 16, n, ldw), kind);
    // Not a power of two in random data, so scaling the weights instead of
    // the finished sum shows in the last bits.
    global_scale = kind == Data::kExact ? 0.5f : 0.7371f;
  }
  std::vector<float> want(int64_t row0, int64_t rows) const {
    std::vector<float> out(static_cast<size_t>(rows * N));
    ref::gemm_nvfp4(data_or_null(A) ? A.data() + row0 * lda : nullptr, W.data(), out.data(), S.data(), rows, N,
                    global_scale, K, lda, ldw, N);
    return out;
  }
};

template <class Act>
void drivers_match_reference() {
  for (const auto& fam : families<Act>()) {
    if (!cpu_runs(fam.form)) continue;
    for_each_table_case(table_k_group16(), [&](const TableCase& c) {
      const Nvfp4Operands<Act> op(c.M, c.N, c.K, c.lda, c.ldw, c.kind, c.salt);
      OutputRows C(c.M, c.ldc);
      fam.driver(data_or_null(op.A), data_or_null(op.W), C.data(), data_or_null(op.S), int(c.M), int(c.N),
                 op.global_scale, int(c.K), int(c.lda), int(c.ldw), int(c.ldc));
      EXPECT_TRUE(C.equals(op.want(0, c.M), c.M, c.N))
          << fam.name << " " << form_name(fam.form) << " " << c << ", " << seed_note();
    });
  }
}

TEST(GemmNvfp4, DriversMatchTheReferenceOverTheShapeTable) {
  drivers_match_reference<BFloat16>();
  drivers_match_reference<Float16>();
  drivers_match_reference<float>();
}

// A row tile reads the block's weights and scales from column col0 itself and
// writes from C, which the caller has put at that column: run each on the
// middle tile of a 96-column block.
template <class Act>
void tiles_match_reference() {
  for (const auto& fam : families<Act>()) {
    if (!cpu_runs(fam.form)) continue;
    for (int64_t R = 1; R <= 5; ++R) {
      for (int64_t K : {0, 16, 144}) {
        const int64_t N = 96, lda = K + 1, ldw = N, ldc = N + 7, col0 = 32;
        const Nvfp4Operands<Act> op(R, N, K, lda, ldw, Data::kRandom, R * 7919 + K);
        OutputRows C(R, ldc);
        if (R == 1) {
          fam.tile1(data_or_null(op.A), data_or_null(op.W), C.data() + col0, data_or_null(op.S), op.global_scale, K,
                    ldw, col0, e2m1_table);
        } else {
          fam.tiles[R - 2](data_or_null(op.A), data_or_null(op.W), C.data() + col0, data_or_null(op.S), op.global_scale,
                           K, lda, ldw, ldc, col0, e2m1_table);
        }
        EXPECT_TRUE(C.equals(columns_of(op.want(0, R), R, N, col0, 32), R, 32, col0))
            << fam.name << "_m" << R << " " << form_name(fam.form) << " K=" << K << ", " << seed_note();
      }
    }
  }
}

TEST(GemmNvfp4, RowTilesComputeTheirRowsOfTheTileAtCol0) {
  tiles_match_reference<BFloat16>();
  tiles_match_reference<Float16>();
  tiles_match_reference<float>();
}

// The table the kernels permute: entry i is the E2M1 value of code i, and
// entry 8 is -0 (sign bit set), not +0.
TEST(GemmNvfp4, E2M1TableHoldsTheSixteenCodes) {
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(bits_of(e2m1_table.v[i]), bits_of(ref::e2m1_value(static_cast<uint8_t>(i)))) << "code " << i;
  }
  EXPECT_TRUE(std::signbit(e2m1_table.v[8]) && e2m1_table.v[8] == 0.0f);
  EXPECT_EQ(e2m1_table.v[7], 6.0f);
  EXPECT_EQ(e2m1_table.v[15], -6.0f);
}

// Input 2p is the low nibble and each column takes its own E4M3 scale; the
// global scale multiplies the finished sums: one-hot activation rows pick
// single inputs out of known bytes (0x21: codes 1 and 2; 0xF8: -0 and -6).
TEST(GemmNvfp4, NibbleOrderColumnScalesAndGlobalScale) {
  const int64_t K = 16, N = 32;
  std::vector<uint8_t> W(K / 2 * N, 0x00);
  const uint8_t bytes[3] = {0x21, 0xF8, 0x07};
  for (int j = 0; j < 3; ++j) W[3 * N + j] = bytes[j];  // pair row 3: inputs 6 and 7
  std::vector<uint8_t> S(N, 0x38);                      // 1.0
  S[1] = 0x40;                                          // 2.0
  S[2] = 0x30;                                          // 0.5
  std::vector<float> A(2 * K, 0.0f);
  A[6] = 1.0f;      // row 0: input 6, the low nibbles
  A[K + 7] = 1.0f;  // row 1: input 7, the high nibbles
  const float low[3] = {0.5f, 0.0f, 3.0f}, high[3] = {1.0f, -12.0f, 0.0f};
  for (const auto& fam : families<float>()) {
    if (!cpu_runs(fam.form)) continue;
    for (float g : {1.0f, 2.0f}) {
      std::vector<float> want(2 * N, 0.0f);
      for (int j = 0; j < 3; ++j) {
        want[j] = g * low[j];
        want[N + j] = g * high[j];
      }
      OutputRows C(2, N);
      fam.driver(A.data(), W.data(), C.data(), S.data(), 2, N, g, K, K, N, N);
      EXPECT_TRUE(C.equals(want, 2, N)) << fam.name << " " << form_name(fam.form) << " global scale " << g;
    }
  }
}

// Every E4M3 code as a scale: scale row g of a 128-input block holds the codes
// 32g .. 32g + 31, so column 31 meets 0x7F and 0xFF (NaN) and column 0 meets
// 0x00 and 0x80 (zeros); every other column stays finite.
TEST(GemmNvfp4, EveryE4M3CodeAsAScale) {
  const int64_t M = 3, K = 128, N = 32;
  for (const auto& fam : families<BFloat16>()) {
    if (!cpu_runs(fam.form)) continue;
    Nvfp4Operands<BFloat16> op(M, N, K, K, N, Data::kRandom, 256);
    for (int64_t g = 0; g < K / 16; ++g)
      for (int64_t n = 0; n < N; ++n) op.S[g * N + n] = static_cast<uint8_t>(g * N + n);
    OutputRows C(M, N);
    fam.driver(op.A.data(), op.W.data(), C.data(), op.S.data(), int(M), int(N), op.global_scale, int(K), int(K), int(N),
               int(N));
    EXPECT_TRUE(C.equals(op.want(0, M), M, N)) << fam.name << " " << form_name(fam.form) << ", " << seed_note();
    for (int64_t m = 0; m < M; ++m) {
      for (int64_t n = 0; n < N; ++n) EXPECT_EQ(std::isnan(C.at(m, n)), n == 31) << "row " << m << " column " << n;
    }
  }
}

// M < 1 or N < 1 writes nothing; K <= 0 stores +0 whatever the global scale
// (negative, NaN) and reads neither A, W nor the scales (all null here).
TEST(GemmNvfp4, DegenerateSizes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& fam : families<BFloat16>()) {
    if (!cpu_runs(fam.form)) continue;
    const Nvfp4Operands<BFloat16> op(3, 64, 64, 64, 64, Data::kExact, 5);
    for (auto [M, N] : std::vector<std::pair<int, int>>{{0, 64}, {-1, 64}, {3, 0}, {3, -32}}) {
      OutputRows C(3, 64);
      fam.driver(op.A.data(), op.W.data(), C.data(), op.S.data(), M, N, 1.0f, 64, 64, 64, 64);
      EXPECT_TRUE(C.untouched_outside(0, 0)) << fam.name << " " << form_name(fam.form) << " M=" << M << " N=" << N;
    }
    for (int M : {1, 6, 11}) {
      for (int K : {0, -16}) {
        for (float g : {1.0f, -3.0f, nan}) {
          OutputRows C(M, 70);
          fam.driver(nullptr, nullptr, C.data(), nullptr, M, 64, g, K, 0, 64, 70);
          EXPECT_TRUE(C.equals(std::vector<float>(M * 64, 0.0f), M, 64))
              << fam.name << " " << form_name(fam.form) << " M=" << M << " K=" << K << " global scale " << g;
        }
      }
    }
    OutputRows C1(1, 40);
    fam.tile1(nullptr, nullptr, C1.data(), nullptr, -1.0f, 0, 32, 0, e2m1_table);
    EXPECT_TRUE(C1.equals(std::vector<float>(32, 0.0f), 1, 32)) << fam.name << "_m1";
    for (int64_t R = 2; R <= 5; ++R) {
      OutputRows C(R, 40);
      fam.tiles[R - 2](nullptr, nullptr, C.data(), nullptr, -1.0f, 0, 0, 32, 40, 0, e2m1_table);
      EXPECT_TRUE(C.equals(std::vector<float>(R * 32, 0.0f), R, 32)) << fam.name << "_m" << R;
    }
  }
}

#if XQ_TEST_AVX512
// The one-row fp32 product over every column tile equals the driver with M = 1;
// 224 columns run four tiles interleaved, then two, then one.
TEST(GemvNvfp4, F32MatchesTheReference) {
  if (!cpu_runs(Form::k512)) GTEST_SKIP() << "this CPU lacks AVX-512; the 512-bit kernels are skipped";
  for (int64_t N : {32, 64, 96, 160, 224}) {
    for (int64_t K : table_k_group16()) {
      const Nvfp4Operands<float> op(1, N, K, K, N, Data::kRandom, N * 31 + K);
      OutputRows C(1, N + 3);
      avx512::gemv_f32_nvfp4(data_or_null(op.A), data_or_null(op.W), C.data(), data_or_null(op.S), int(N),
                             op.global_scale, int(K), -77, int(N));
      EXPECT_TRUE(C.equals(op.want(0, 1), 1, N)) << "gemv_f32_nvfp4 N=" << N << " K=" << K << ", " << seed_note();
    }
  }
}
#endif

}  // namespace
}  // namespace test
}  // namespace xq
