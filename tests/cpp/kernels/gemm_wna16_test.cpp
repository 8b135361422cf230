// WNA16 kernels (4-bit q - 8 weights, BFloat16 scales per 32 inputs) against
// the scalar reference, bit for bit: every result is the ascending-k FMA chain
// of the widened activation and fp32((q - 8) * scale).
#include <utility>

#include "packed4_test_util.h"
#include "reference/ref_wna16.h"

namespace xq {
namespace test {
namespace {

template <class Act>
struct Wna16Family {
  using Driver = void (*)(const Act*, const uint8_t*, float*, const BFloat16*, int, int, int, int, int, int);
  using Tile = void (*)(const Act*, const uint8_t*, float*, const BFloat16*, int64_t, int64_t, int64_t, int64_t,
                        int64_t);
  const char* name;
  Form form;
  Driver driver;
  std::vector<Tile> tiles;  // tiles[R - 2] computes R rows
};

#define XQ_WNA16_FAMILY_512(ACT)                                                                   \
  {                                                                                                \
    "gemm_" #ACT "_wna16", Form::k512, avx512::gemm_##ACT##_wna16, {                               \
      avx512::gemm_##ACT##_wna16_m2, avx512::gemm_##ACT##_wna16_m3, avx512::gemm_##ACT##_wna16_m4, \
          avx512::gemm_##ACT##_wna16_m5                                                            \
    }                                                                                              \
  }

#if XQ_TEST_AVX512
#define XQ_WNA16_FAMILIES(ACT) v.push_back(XQ_WNA16_FAMILY_512(ACT));
#else
#define XQ_WNA16_FAMILIES(ACT)
#endif
// The 256-bit forms, with their own interfaces and single-row order, are
// tested in gemm_256_test.cpp.
XQ_FAMILIES_BY_ACTIVATION(Wna16Family, XQ_WNA16_FAMILIES)

// Scales: exact data takes powers of two (every product and sum exact), random
// data full 8-bit mantissas of either sign.
inline std::vector<BFloat16> wna16_scales(std::mt19937_64& rng, size_t count, Data kind) {
  std::vector<BFloat16> v(count);
  std::uniform_real_distribution<float> mag(0.01f, 1.5f);
  for (auto& s : v) {
    const float sign = (rng() & 1) ? -1.0f : 1.0f;
    s = ref::bf16_from_float(kind == Data::kExact ? sign * std::ldexp(1.0f, static_cast<int>(rng() % 5) - 2)
                                                  : sign * mag(rng));
  }
  return v;
}

template <class Act>
struct Wna16Operands {
  int64_t M, N, K, lda, ldw;
  std::vector<Act> A;
  std::vector<uint8_t> W;
  std::vector<BFloat16> S;

  Wna16Operands(int64_t m, int64_t n, int64_t k, int64_t lda_, int64_t ldw_, Data kind, uint64_t salt)
      : M(m), N(n), K(k), lda(lda_), ldw(ldw_) {
    auto rng = case_rng(salt);
    A = activation_rows<Act>(rng, m, k, lda, kind);
    W = packed_block(rng, k, n, ldw);
    S = wna16_scales(rng, strided_extent(k / 32, n, ldw), kind);
  }
  // The reference for all N columns of rows row0 .. row0 + rows - 1, dense.
  std::vector<float> want(int64_t row0, int64_t rows) const {
    std::vector<float> out(static_cast<size_t>(rows * N));
    ref::gemm_wna16(data_or_null(A) ? A.data() + row0 * lda : nullptr, W.data(), out.data(), S.data(), rows, N, K, lda,
                    ldw, N);
    return out;
  }
};

template <class Act>
void drivers_match_reference() {
  for (const auto& fam : families<Act>()) {
    if (!cpu_runs(fam.form)) continue;
    for_each_table_case(table_k_group32(), [&](const TableCase& c) {
      const Wna16Operands<Act> op(c.M, c.N, c.K, c.lda, c.ldw, c.kind, c.salt);
      OutputRows C(c.M, c.ldc);
      fam.driver(data_or_null(op.A), data_or_null(op.W), C.data(), data_or_null(op.S), int(c.M), int(c.N), int(c.K),
                 int(c.lda), int(c.ldw), int(c.ldc));
      EXPECT_TRUE(C.equals(op.want(0, c.M), c.M, c.N))
          << fam.name << " " << form_name(fam.form) << " " << c << ", " << seed_note();
    });
  }
}

TEST(GemmWna16, DriversMatchTheReferenceOverTheShapeTable) {
  drivers_match_reference<BFloat16>();
  drivers_match_reference<Float16>();
  drivers_match_reference<float>();
}

// A row tile computes its R rows of the 32 columns from col0, reading the
// block's weights and scales from that column itself: run each on the middle
// tile of a 96-column block.
template <class Act>
void tiles_match_reference() {
  for (const auto& fam : families<Act>()) {
    if (!cpu_runs(fam.form)) continue;
    for (size_t i = 0; i < fam.tiles.size(); ++i) {
      const int64_t R = static_cast<int64_t>(i) + 2;
      for (int64_t K : {0, 32, 160}) {
        const int64_t N = 96, lda = K + 1, ldw = N, ldc = N + 7, col0 = 32;
        const Wna16Operands<Act> op(R, N, K, lda, ldw, Data::kRandom, R * 7919 + K);
        OutputRows C(R, ldc);
        fam.tiles[i](data_or_null(op.A), data_or_null(op.W), C.data() + col0, data_or_null(op.S), K, lda, ldw, ldc,
                     col0);
        EXPECT_TRUE(C.equals(columns_of(op.want(0, R), R, N, col0, 32), R, 32, col0))
            << fam.name << "_m" << R << " " << form_name(fam.form) << " K=" << K << ", " << seed_note();
      }
    }
  }
}

TEST(GemmWna16, RowTilesComputeTheirRowsOfTheTileAtCol0) {
  tiles_match_reference<BFloat16>();
  tiles_match_reference<Float16>();
  tiles_match_reference<float>();
}

// Input 2p is the low nibble, q stands for q - 8, and each column takes its
// own scale: one-hot activation rows pick single inputs out of known bytes.
TEST(GemmWna16, NibbleOrderOffsetAndColumnScales) {
  const int64_t K = 32, N = 32;
  std::vector<uint8_t> W(K / 2 * N, 0x88);  // q = 8 in both nibbles: weight 0
  const uint8_t bytes[5] = {0x80, 0x08, 0x88, 0x21, 0xF0};
  for (int j = 0; j < 5; ++j) W[3 * N + j] = bytes[j];  // pair row 3: inputs 6 and 7
  std::vector<BFloat16> S(N);
  for (int j = 0; j < N; ++j) S[j] = ref::bf16_from_float(static_cast<float>(j + 1));
  std::vector<float> A(2 * K, 0.0f);
  A[6] = 1.0f;      // row 0: input 6, the low nibbles
  A[K + 7] = 1.0f;  // row 1: input 7, the high nibbles
  std::vector<float> want(2 * N, 0.0f);
  const float low[5] = {-8, 0, 0, -7, -8}, high[5] = {0, -8, 0, -6, 7};
  for (int j = 0; j < 5; ++j) {
    want[j] = low[j] * static_cast<float>(j + 1);
    want[N + j] = high[j] * static_cast<float>(j + 1);
  }
  for (const auto& fam : families<float>()) {
    if (!cpu_runs(fam.form)) continue;
    OutputRows C(2, N);
    fam.driver(A.data(), W.data(), C.data(), S.data(), 2, N, K, K, N, N);
    EXPECT_TRUE(C.equals(want, 2, N)) << fam.name << " " << form_name(fam.form);
  }
}

// M < 1 or N < 1 writes nothing; K <= 0 stores zeros and reads neither A, W
// nor the scales (all null here).
TEST(GemmWna16, DegenerateSizes) {
  for (const auto& fam : families<BFloat16>()) {
    if (!cpu_runs(fam.form)) continue;
    const Wna16Operands<BFloat16> op(3, 64, 64, 64, 64, Data::kExact, 5);
    for (auto [M, N] : std::vector<std::pair<int, int>>{{0, 64}, {-1, 64}, {3, 0}, {3, -32}}) {
      OutputRows C(3, 64);
      fam.driver(op.A.data(), op.W.data(), C.data(), op.S.data(), M, N, 64, 64, 64, 64);
      EXPECT_TRUE(C.untouched_outside(0, 0)) << fam.name << " " << form_name(fam.form) << " M=" << M << " N=" << N;
    }
    for (int M : {1, 6, 11}) {
      for (int K : {0, -32}) {
        OutputRows C(M, 70);
        fam.driver(nullptr, nullptr, C.data(), nullptr, M, 64, K, 0, 64, 70);
        EXPECT_TRUE(C.equals(std::vector<float>(M * 64, 0.0f), M, 64))
            << fam.name << " " << form_name(fam.form) << " M=" << M << " K=" << K;
      }
    }
    for (size_t i = 0; i < fam.tiles.size(); ++i) {
      const int64_t R = static_cast<int64_t>(i) + 2;
      OutputRows C(R, 40);
      fam.tiles[i](nullptr, nullptr, C.data(), nullptr, 0, 0, 32, 40, 0);
      EXPECT_TRUE(C.equals(std::vector<float>(R * 32, 0.0f), R, 32)) << fam.name << "_m" << R;
    }
  }
}

#if XQ_TEST_AVX512
// The one-row product over every column tile: 224 columns run four tiles
// interleaved, then two, then one.
TEST(GemvWna16, F32MatchesTheReference) {
  if (!cpu_runs(Form::k512)) GTEST_SKIP() << "this CPU lacks AVX-512; the 512-bit kernels are skipped";
  for (int64_t N : {32, 64, 96, 160, 224}) {
    for (int64_t K : table_k_group32()) {
      const Wna16Operands<float> op(1, N, K, K, N, Data::kRandom, N * 31 + K);
      OutputRows C(1, N + 3);
      avx512::gemv_f32_wna16(data_or_null(op.A), data_or_null(op.W), C.data(), data_or_null(op.S), int(N), int(K), -77,
                             int(N));
      EXPECT_TRUE(C.equals(op.want(0, 1), 1, N)) << "gemv_f32_wna16 N=" << N << " K=" << K << ", " << seed_note();
    }
  }
}
#endif

}  // namespace
}  // namespace test
}  // namespace xq
