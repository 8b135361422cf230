// 16-bit-weight GEMM and GEMV kernels against the scalar reference, bit for
// bit, in both forms: every result is the ascending-k FMA chain, except the
// 256-bit driver with one row (even chain + odd chain).
#include <functional>
#include <limits>

#include "kernel_test_util.h"

namespace xq {
namespace test {
namespace {

template <class Act, class Wt>
struct Family16 {
  using Driver = void (*)(const Act*, const Wt*, float*, const void*, int64_t, int64_t, int64_t, int64_t, int64_t,
                          int64_t, int64_t);
  using Tile = void (*)(const Act*, const Wt*, float*, const void*, int64_t, int64_t, int64_t, int64_t);
  const char* name;
  Form form;
  Driver driver;
  std::vector<Tile> tiles;  // tiles[R - 1] computes R rows
};

#define XQ_TILES_512(P) {P##_m1, P##_m2, P##_m3, P##_m4, P##_m5, P##_m6, P##_m7, P##_m8}
#define XQ_TILES_256(P) {P##_m1, P##_m2}

template <class Act, class Wt>
std::vector<Family16<Act, Wt>> families();

template <>
std::vector<Family16<BFloat16, BFloat16>> families() {
  std::vector<Family16<BFloat16, BFloat16>> v;
#if XQ_TEST_AVX512
  v.push_back({"gemm_bf16_bf16", Form::k512, avx512::gemm_bf16_bf16, XQ_TILES_512(avx512::gemm_bf16_bf16)});
#endif
  v.push_back({"gemm_bf16_bf16", Form::k256, avx2::gemm_bf16_bf16, XQ_TILES_256(avx2::gemm_bf16_bf16)});
  return v;
}
template <>
std::vector<Family16<float, BFloat16>> families() {
  std::vector<Family16<float, BFloat16>> v;
#if XQ_TEST_AVX512
  v.push_back({"gemm_f32_bf16", Form::k512, avx512::gemm_f32_bf16, XQ_TILES_512(avx512::gemm_f32_bf16)});
#endif
  v.push_back({"gemm_f32_bf16", Form::k256, avx2::gemm_f32_bf16, XQ_TILES_256(avx2::gemm_f32_bf16)});
  return v;
}
template <>
std::vector<Family16<Float16, Float16>> families() {
  std::vector<Family16<Float16, Float16>> v;
#if XQ_TEST_AVX512
  v.push_back({"gemm_f16_f16", Form::k512, avx512::gemm_f16_f16, XQ_TILES_512(avx512::gemm_f16_f16)});
#endif
  v.push_back({"gemm_f16_f16", Form::k256, avx2::gemm_f16_f16, XQ_TILES_256(avx2::gemm_f16_f16)});
  return v;
}
template <>
std::vector<Family16<float, Float16>> families() {
  std::vector<Family16<float, Float16>> v;
#if XQ_TEST_AVX512
  v.push_back({"gemm_f32_f16", Form::k512, avx512::gemm_f32_f16, XQ_TILES_512(avx512::gemm_f32_f16)});
#endif
  v.push_back({"gemm_f32_f16", Form::k256, avx2::gemm_f32_f16, XQ_TILES_256(avx2::gemm_f32_f16)});
  return v;
}

inline std::vector<float> dequant(const BFloat16* W, int64_t K, int64_t N, int64_t ldw) {
  return ref::dequant_bf16(W, K, N, ldw);
}
inline std::vector<float> dequant(const Float16* W, int64_t K, int64_t N, int64_t ldw) {
  return ref::dequant_f16(W, K, N, ldw);
}

// One product's operands, each buffer exactly as large as the kernel may read
// (AddressSanitizer catches a read past it).
template <class Act, class Wt>
struct Operands16 {
  int64_t M, N, K, lda, ldw;
  std::vector<Act> A;
  std::vector<Wt> W;

  Operands16(int64_t m, int64_t n, int64_t k, int64_t lda_, int64_t ldw_, Data kind, uint64_t salt)
      : M(m), N(n), K(k), lda(lda_), ldw(ldw_) {
    auto rng = case_rng(salt);
    A = random_elems<Act>(rng, static_cast<size_t>(k > 0 ? (m - 1) * lda + k : 0), kind);
    W = random_elems<Wt>(rng, static_cast<size_t>(k > 0 ? (k - 1) * ldw + n : 0), kind);
  }
  const Act* a() const { return A.empty() ? nullptr : A.data(); }
  const Wt* w() const { return W.empty() ? nullptr : W.data(); }

  // The reference for rows row0 .. row0 + rows - 1 and columns col0 .. col0 + cols - 1.
  std::vector<float> chain(int64_t row0, int64_t rows, int64_t col0, int64_t cols, bool even_odd = false) const {
    std::vector<float> want(static_cast<size_t>(rows * cols));
    if (K <= 0) return want;  // zeros
    const auto a = ref::widen_rows(A.data() + row0 * lda, rows, K, lda);
    const auto w = dequant(W.data() + col0, K, cols, ldw);
    if (even_odd) {
      ref::gemv_even_odd(a.data(), w.data(), want.data(), cols, K);
    } else {
      ref::gemm_chain(a.data(), w.data(), want.data(), rows, cols, K, cols);
    }
    return want;
  }
};

// Every test runs once per linked form and skips, saying why, where this CPU
// lacks the form's instruction set.
class Gemm16Bit : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override { XQ_SKIP_UNLESS_CPU_RUNS(GetParam()); }
};

template <class Act, class Wt>
void drivers_match_reference(Form form) {
  for (const auto& fam : families<Act, Wt>()) {
    if (fam.form != form) continue;
    for_each_table_case(table_k(), [&](const TableCase& c) {
      const Operands16<Act, Wt> op(c.M, c.N, c.K, c.lda, c.ldw, c.kind, c.salt);
      OutputRows C(c.M, c.ldc);
      fam.driver(op.a(), op.w(), C.data(), nullptr, c.M, c.N, c.K, c.lda, c.ldw, c.ldc, 1);
      const bool even_odd = fam.form == Form::k256 && c.M == 1;
      EXPECT_TRUE(C.equals(op.chain(0, c.M, 0, c.N, even_odd), c.M, c.N))
          << fam.name << " " << form_name(fam.form) << " " << c << ", " << seed_note();
    });
  }
}

TEST_P(Gemm16Bit, DriversMatchTheChainOverTheShapeTable) {
  drivers_match_reference<BFloat16, BFloat16>(GetParam());
  drivers_match_reference<float, BFloat16>(GetParam());
  drivers_match_reference<Float16, Float16>(GetParam());
  drivers_match_reference<float, Float16>(GetParam());
}

// Short row blocks run several column tiles interleaved (four for one row,
// two for two or three rows in the 512-bit form) with a remainder tile after
// them: blocks of five and eight tiles exercise both.
TEST_P(Gemm16Bit, InterleavedColumnTilesMatchTheChain) {
  for (const auto& fam : families<Float16, Float16>()) {
    if (fam.form != GetParam()) continue;
    for (int64_t M : {1, 2, 3, 4}) {
      for (int64_t N : {160, 256}) {
        const int64_t K = 260, ldw = N + 32, ldc = N + 3;
        const Operands16<Float16, Float16> op(M, N, K, K, ldw, Data::kRandom, M * 31 + N);
        OutputRows C(M, ldc);
        fam.driver(op.a(), op.w(), C.data(), nullptr, M, N, K, K, ldw, ldc, 1);
        EXPECT_TRUE(C.equals(op.chain(0, M, 0, N, fam.form == Form::k256 && M == 1), M, N))
            << fam.name << " " << form_name(fam.form) << " M=" << M << " N=" << N << ", " << seed_note();
      }
    }
  }
}

// A row tile computes exactly its R rows of one column tile, addressed from
// the tile's first column: run each on the middle tile of a 96-column block.
template <class Act, class Wt>
void tiles_match_reference(Form form) {
  for (const auto& fam : families<Act, Wt>()) {
    if (fam.form != form) continue;
    for (size_t r = 1; r <= fam.tiles.size(); ++r) {
      const int64_t R = static_cast<int64_t>(r);
      for (int64_t K : {0, 1, 129, 300}) {
        const int64_t N = 96, lda = K + 1, ldw = N, ldc = N + 7;
        const Operands16<Act, Wt> op(R, N, K, lda, ldw, Data::kRandom, R * 7919 + K);
        OutputRows C(R, ldc);
        const Wt* w = op.w() ? op.w() + 32 : nullptr;
        fam.tiles[r - 1](op.a(), w, C.data() + 32, nullptr, K, lda, ldw, ldc);
        EXPECT_TRUE(C.equals(op.chain(0, R, 32, 32), R, 32, 32))
            << fam.name << "_m" << R << " " << form_name(fam.form) << " K=" << K << ", " << seed_note();
      }
    }
  }
}

TEST_P(Gemm16Bit, RowTilesComputeTheirRowsOfOneColumnTile) {
  tiles_match_reference<BFloat16, BFloat16>(GetParam());
  tiles_match_reference<float, BFloat16>(GetParam());
  tiles_match_reference<Float16, Float16>(GetParam());
  tiles_match_reference<float, Float16>(GetParam());
}

// The tile signatures without the unused scale argument are the same tiles.
TEST_P(Gemm16Bit, TilesWithoutScaleArgumentAreTheSameTiles) {
  const int64_t K = 200, N = 32, lda = K, ldw = N, ldc = N;
  const Operands16<BFloat16, BFloat16> op(2, N, K, lda, ldw, Data::kRandom, 11);
  {
    const Form form = GetParam();
    OutputRows C2(2, ldc), C1(1, ldc);
    if (form == Form::k256) {
      avx2::gemm_bf16_bf16_m2(op.a(), op.w(), C2.data(), K, lda, ldw, ldc);
      avx2::gemm_bf16_bf16_m1(op.a(), op.w(), C1.data(), K, ldw);
    } else {
#if XQ_TEST_AVX512
      avx512::gemm_bf16_bf16_m2(op.a(), op.w(), C2.data(), K, lda, ldw, ldc);
      avx512::gemm_bf16_bf16_m1(op.a(), op.w(), C1.data(), K, ldw);
#endif
    }
    EXPECT_TRUE(C2.equals(op.chain(0, 2, 0, N), 2, N)) << form_name(form) << ", " << seed_note();
    EXPECT_TRUE(C1.equals(op.chain(0, 1, 0, N), 1, N)) << form_name(form) << ", " << seed_note();
  }
}

// M < 1 or N < 1 writes nothing; K <= 0 stores zeros and reads neither A nor W
// (both null here).
TEST_P(Gemm16Bit, DegenerateSizes) {
  for (const auto& fam : families<BFloat16, BFloat16>()) {
    if (fam.form != GetParam()) continue;
    const Operands16<BFloat16, BFloat16> op(3, 64, 40, 40, 64, Data::kExact, 5);
    for (auto [M, N] : std::vector<std::pair<int64_t, int64_t>>{{0, 64}, {-1, 64}, {3, 0}, {3, -32}}) {
      OutputRows C(3, 64);
      fam.driver(op.a(), op.w(), C.data(), nullptr, M, N, 40, 40, 64, 64, 1);
      EXPECT_TRUE(C.untouched_outside(0, 0)) << fam.name << " " << form_name(fam.form) << " M=" << M << " N=" << N;
    }
    for (int64_t M : {1, 3, 9}) {
      for (int64_t K : {0, -5}) {
        OutputRows C(M, 70);
        fam.driver(nullptr, nullptr, C.data(), nullptr, M, 64, K, 0, 64, 70, 1);
        EXPECT_TRUE(C.equals(std::vector<float>(M * 64, 0.0f), M, 64))
            << fam.name << " " << form_name(fam.form) << " M=" << M << " K=" << K;
      }
    }
  }
  for (const auto& fam : families<float, Float16>()) {
    if (fam.form != GetParam()) continue;
    for (size_t r = 1; r <= fam.tiles.size(); ++r) {
      OutputRows C(static_cast<int64_t>(r), 40);
      fam.tiles[r - 1](nullptr, nullptr, C.data(), nullptr, 0, 0, 32, 40);
      EXPECT_TRUE(C.equals(std::vector<float>(r * 32, 0.0f), static_cast<int64_t>(r), 32)) << fam.name << "_m" << r;
    }
  }
}

// With a = 1 and w = (2^24, 1, -2^24) the single chain absorbs the 1
// (2^24 + 1 rounds to 2^24) and ends at 0, while the even/odd scheme keeps it
// in the odd chain and ends at 1: the 256-bit driver uses the split for one
// row only, the 512-bit form never.
TEST_P(Gemm16Bit, OnlyThe256BitSingleRowSplitsEvenAndOddInputs) {
  const int64_t K = 3, N = 32;
  std::vector<float> A(3 * K, 1.0f);
  std::vector<BFloat16> W(K * N);
  for (int64_t n = 0; n < N; ++n) {
    W[0 * N + n] = ref::bf16_from_float(16777216.0f);
    W[1 * N + n] = ref::bf16_from_float(1.0f);
    W[2 * N + n] = ref::bf16_from_float(-16777216.0f);
  }
  {
    const Form form = GetParam();
    for (int64_t M : {1, 3}) {
      OutputRows C(M, N);
      if (form == Form::k256) {
        avx2::gemm_f32_bf16(A.data(), W.data(), C.data(), nullptr, M, N, K, K, N, N, 1);
      } else {
#if XQ_TEST_AVX512
        avx512::gemm_f32_bf16(A.data(), W.data(), C.data(), nullptr, M, N, K, K, N, N, 1);
#endif
      }
      const float want = form == Form::k256 && M == 1 ? 1.0f : 0.0f;
      EXPECT_TRUE(C.equals(std::vector<float>(M * N, want), M, N)) << form_name(form) << " M=" << M;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, Gemm16Bit, ::testing::ValuesIn(linked_forms()),
                         [](const ::testing::TestParamInfo<Form>& i) { return form_tag(i.param); });

#if XQ_TEST_AVX512
template <class T>
using Gemv16 = void (*)(const T*, const T*, float*, int64_t, int64_t, int64_t, int64_t, int64_t);

// One chain per output over every column tile, including block widths where
// four tiles run interleaved and a remainder follows (160, 256).
template <class T>
void gemv_matches_reference(Gemv16<T> gemv, const char* name) {
  XQ_SKIP_UNLESS_CPU_RUNS(Form::k512);
  for (int64_t N : {32, 64, 96, 160, 256}) {
    for (int64_t K : table_k()) {
      const Operands16<T, T> op(1, N, K, K, N, Data::kRandom, N * 31 + K);
      OutputRows C(1, N + 3);
      // lda and ldc are not read: pass nonsense.
      gemv(op.a(), op.w(), C.data(), N, K, -77, N, -99);
      EXPECT_TRUE(C.equals(op.chain(0, 1, 0, N), 1, N)) << name << " N=" << N << " K=" << K << ", " << seed_note();
    }
  }
  OutputRows C(1, 64);
  gemv(nullptr, nullptr, C.data(), 0, 10, 10, 64, 64);
  EXPECT_TRUE(C.untouched_outside(0, 0)) << name << " N=0";
  gemv(nullptr, nullptr, C.data(), 64, 0, 0, 64, 0);
  EXPECT_TRUE(C.equals(std::vector<float>(64, 0.0f), 1, 64)) << name << " K=0";
}

TEST(Gemv16Bit, Bf16MatchesTheChain) { gemv_matches_reference<BFloat16>(avx512::gemv_bf16_bf16, "gemv_bf16_bf16"); }
TEST(Gemv16Bit, F16MatchesTheChain) { gemv_matches_reference<Float16>(avx512::gemv_f16_f16, "gemv_f16_f16"); }
#endif

}  // namespace
}  // namespace test
}  // namespace xq
