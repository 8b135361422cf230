// FP8 (E4M3) GEMM kernels with block and channel scales against the scalar
// reference, bit for bit, in both forms: w' = fp32(e4m3 * scale) per weight,
// then the ascending-k FMA chain (even + odd chains for one row in the 256-bit
// driver).
#include <cmath>

#include "kernel_test_util.h"

namespace xq {
namespace test {
namespace {

enum class Scales { kBlock, kChannel };

template <class Act>
struct FamilyFp8 {
  using Driver = void (*)(const Act*, const uint8_t*, float*, const float*, int64_t, int64_t, int64_t, int64_t,
                          int64_t, int64_t, int64_t);
  using Tile = void (*)(const Act*, const uint8_t*, float*, const float*, int64_t, int64_t, int64_t, int64_t, int64_t);
  const char* name;
  Form form;
  Scales scales;
  Driver driver;
  std::vector<Tile> tiles;  // tiles[R - 1]
};

#define XQ_TILES_512(P) {P##_m1, P##_m2, P##_m3, P##_m4, P##_m5, P##_m6, P##_m7, P##_m8}
#define XQ_TILES_256(P) {P##_m1, P##_m2}
#if XQ_TEST_AVX512
#define XQ_FP8_512(ACT, FORM, S) v.push_back({"gemm_" #ACT "_fp8_" #FORM, Form::k512, S, avx512::gemm_##ACT##_fp8_##FORM, XQ_TILES_512(avx512::gemm_##ACT##_fp8_##FORM)});
#else
#define XQ_FP8_512(ACT, FORM, S)
#endif
#define XQ_FP8_FAMILIES(ACT)                                                                                   \
  XQ_FP8_512(ACT, block, Scales::kBlock)                                                                       \
  XQ_FP8_512(ACT, channel, Scales::kChannel)                                                                   \
  v.push_back({"gemm_" #ACT "_fp8_block", Form::k256, Scales::kBlock, avx2::gemm_##ACT##_fp8_block,           \
               XQ_TILES_256(avx2::gemm_##ACT##_fp8_block)});                                                   \
  v.push_back({"gemm_" #ACT "_fp8_channel", Form::k256, Scales::kChannel, avx2::gemm_##ACT##_fp8_channel,     \
               XQ_TILES_256(avx2::gemm_##ACT##_fp8_channel)});

XQ_FAMILIES_BY_ACTIVATION(FamilyFp8, XQ_FP8_FAMILIES)

inline int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Scale entries a call may read: one per K block (or one) in the block form,
// that many rows of ldw floats in the channel form. Buffers are exactly this
// large, so AddressSanitizer catches a scale read beyond them.
inline int64_t scale_rows(int64_t K, int64_t groups) { return groups == 1 ? 1 : ceil_div(K, 128); }

// A random E4M3 code that is not NaN; the exact kind keeps to codes whose
// values are small dyadic numbers (exponent fields 5 to 9).
inline uint8_t random_code(std::mt19937_64& rng, Data kind) {
  for (;;) {
    uint8_t u = static_cast<uint8_t>(rng());
    if (kind == Data::kExact) u = static_cast<uint8_t>((u & 0x87) | ((5 + rng() % 5) << 3));
    if ((u & 0x7F) != 0x7F) return u;
  }
}

inline float random_scale(std::mt19937_64& rng, Data kind) {
  if (kind == Data::kExact) return std::ldexp(1.0f, static_cast<int>(rng() % 7) - 3);
  std::uniform_real_distribution<float> d(0.01f, 3.0f);
  return d(rng);
}

template <class Act>
struct OperandsFp8 {
  int64_t M, N, K, lda, ldw, groups;
  Scales form;
  std::vector<Act> A;
  std::vector<uint8_t> W;
  std::vector<float> S;

  OperandsFp8(int64_t m, int64_t n, int64_t k, int64_t lda_, int64_t ldw_, int64_t groups_, Scales f, Data kind,
              uint64_t salt)
      : M(m), N(n), K(k), lda(lda_), ldw(ldw_), groups(groups_), form(f) {
    auto rng = case_rng(salt);
    A = random_elems<Act>(rng, static_cast<size_t>(k > 0 ? (m - 1) * lda + k : 0), kind);
    W.resize(static_cast<size_t>(k > 0 ? (k - 1) * ldw + n : 0));
    for (auto& u : W) u = random_code(rng, kind);
    S.resize(static_cast<size_t>(k > 0 ? scale_rows(k, groups) * (f == Scales::kChannel ? ldw : 1) : 0));
    for (auto& s : S) s = random_scale(rng, kind);
  }
  const Act* a() const { return A.empty() ? nullptr : A.data(); }
  const uint8_t* w() const { return W.empty() ? nullptr : W.data(); }
  const float* s() const { return S.empty() ? nullptr : S.data(); }

  std::vector<float> chain(int64_t row0, int64_t rows, int64_t col0, int64_t cols, bool even_odd = false) const {
    std::vector<float> want(static_cast<size_t>(rows * cols));
    if (K <= 0) return want;
    const auto a = ref::widen_rows(A.data() + row0 * lda, rows, K, lda);
    const auto w = form == Scales::kBlock ? ref::dequant_fp8_block(W.data() + col0, S.data(), K, cols, ldw, groups)
                                          : ref::dequant_fp8_channel(W.data() + col0, S.data() + col0, K, cols, ldw,
                                                                     groups);
    if (even_odd) {
      ref::gemv_even_odd(a.data(), w.data(), want.data(), cols, K);
    } else {
      ref::gemm_chain(a.data(), w.data(), want.data(), rows, cols, K, cols);
    }
    return want;
  }
};

struct KCase {
  int64_t K, groups;
};

// The frame's K table with the engine's group count K / 128 (one group when
// K < 128 or not a multiple), plus two scale groups over K = 130 and 256 and
// one scale for three K blocks (K = 300).
inline std::vector<KCase> fp8_k_table() {
  std::vector<KCase> v;
  for (int64_t K : table_k()) v.push_back({K, K % 128 == 0 && K > 0 ? K / 128 : 1});
  v.push_back({130, 2});
  v.push_back({256, 2});
  v.push_back({300, 3});
  return v;
}

// Every test runs once per linked form and skips, saying why, where this CPU
// lacks the form's instruction set.
class GemmFp8 : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override { XQ_SKIP_UNLESS_CPU_RUNS(GetParam()); }
};

template <class Act>
void drivers_match_reference(Form form) {
  for (const auto& fam : families<Act>()) {
    if (fam.form != form) continue;
    for (Data kind : {Data::kExact, Data::kRandom}) {
      for (int64_t M : table_rows()) {
        for (const KCase& kc : fp8_k_table()) {
          for (int64_t N : table_n()) {
            const int64_t lda = kc.K + 3, ldw = N + 32, ldc = N + 5;
            const OperandsFp8<Act> op(M, N, kc.K, lda, ldw, kc.groups, fam.scales, kind,
                                      M * 1000003 + kc.K * 101 + N + kc.groups * 7);
            OutputRows C(M, ldc);
            fam.driver(op.a(), op.w(), C.data(), op.s(), M, N, kc.K, lda, ldw, ldc, kc.groups);
            EXPECT_TRUE(C.equals(op.chain(0, M, 0, N, fam.form == Form::k256 && M == 1), M, N))
                << fam.name << " " << form_name(fam.form) << " M=" << M << " N=" << N << " K=" << kc.K
                << " groups=" << kc.groups << (kind == Data::kExact ? " exact" : " random") << " data, "
                << seed_note();
          }
        }
      }
    }
  }
}

TEST_P(GemmFp8, DriversMatchTheChainOverTheShapeTable) {
  drivers_match_reference<BFloat16>(GetParam());
  drivers_match_reference<Float16>(GetParam());
  drivers_match_reference<float>(GetParam());
}

// Short row blocks run several column tiles interleaved (four for one row,
// two for two or three rows in the 512-bit form) with a remainder tile after
// them: blocks of five and eight tiles exercise both.
TEST_P(GemmFp8, InterleavedColumnTilesMatchTheChain) {
  for (const auto& fam : families<BFloat16>()) {
    if (fam.form != GetParam()) continue;
    for (int64_t M : {1, 2, 3, 4}) {
      for (int64_t N : {160, 256}) {
        const int64_t K = 260, groups = 1, ldw = N + 32, ldc = N + 3;
        const OperandsFp8<BFloat16> op(M, N, K, K, ldw, groups, fam.scales, Data::kRandom, M * 31 + N);
        OutputRows C(M, ldc);
        fam.driver(op.a(), op.w(), C.data(), op.s(), M, N, K, K, ldw, ldc, groups);
        EXPECT_TRUE(C.equals(op.chain(0, M, 0, N, fam.form == Form::k256 && M == 1), M, N))
            << fam.name << " " << form_name(fam.form) << " M=" << M << " N=" << N << ", " << seed_note();
      }
    }
  }
}

// Each row tile on the middle column tile of a 96-column block: W, C and (for
// channel scales) the scales start at the tile's first column.
template <class Act>
void tiles_match_reference(Form form) {
  for (const auto& fam : families<Act>()) {
    if (fam.form != form) continue;
    for (size_t r = 1; r <= fam.tiles.size(); ++r) {
      const int64_t R = static_cast<int64_t>(r);
      for (const KCase& kc : std::vector<KCase>{{0, 1}, {1, 1}, {130, 2}, {300, 1}}) {
        const int64_t N = 96, lda = kc.K + 1, ldw = N, ldc = N + 7;
        const OperandsFp8<Act> op(R, N, kc.K, lda, ldw, kc.groups, fam.scales, Data::kRandom, R * 7919 + kc.K);
        OutputRows C(R, ldc);
        const uint8_t* w = op.w() ? op.w() + 32 : nullptr;
        const float* s = op.s() && fam.scales == Scales::kChannel ? op.s() + 32 : op.s();
        fam.tiles[r - 1](op.a(), w, C.data() + 32, s, kc.K, lda, ldw, ldc, kc.groups);
        EXPECT_TRUE(C.equals(op.chain(0, R, 32, 32), R, 32, 32))
            << fam.name << "_m" << R << " " << form_name(fam.form) << " K=" << kc.K << ", " << seed_note();
      }
    }
  }
}

TEST_P(GemmFp8, RowTilesComputeTheirRowsOfOneColumnTile) {
  tiles_match_reference<BFloat16>(GetParam());
  tiles_match_reference<Float16>(GetParam());
  tiles_match_reference<float>(GetParam());
}

// All 256 codes through the vector decoder: one weight row holding every code
// (N = 256, eight column tiles), a = 1, K = 1, so C[n] = fp32(e4m3(n) * s) + 0.
// The NaN codes give NaN; every other value must match exactly.
TEST_P(GemmFp8, DecodesEveryE4M3Code) {
  std::vector<uint8_t> W(256);
  for (int u = 0; u < 256; ++u) W[u] = static_cast<uint8_t>(u);
  const std::vector<float> A(3, 1.0f);
  for (float scale : {1.0f, 0.125f, 3.0f}) {
    const std::vector<float> block_scale(1, scale), channel_scales(256, scale);
    std::vector<float> want(256);
    for (int u = 0; u < 256; ++u) want[u] = std::fmaf(1.0f, ref::e4m3_value(static_cast<uint8_t>(u)) * scale, 0.0f);
    for (const auto& fam : families<float>()) {
      if (fam.form != GetParam()) continue;
      for (int64_t M : {1, 3}) {
        OutputRows C(M, 256);
        const float* s = fam.scales == Scales::kBlock ? block_scale.data() : channel_scales.data();
        fam.driver(A.data(), W.data(), C.data(), s, M, 256, 1, 1, 256, 256, 1);
        std::vector<float> want_rows;
        for (int64_t m = 0; m < M; ++m) want_rows.insert(want_rows.end(), want.begin(), want.end());
        EXPECT_TRUE(C.equals(want_rows, M, 256)) << fam.name << " " << form_name(fam.form) << " scale " << scale;
      }
    }
  }
}

// One NaN code at (k, n) makes column n NaN in every row and nothing else; a
// column of 0x80 (-0) gives +0.
TEST_P(GemmFp8, NanCodePoisonsOnlyItsColumn) {
  const int64_t M = 9, N = 64, K = 200;
  for (const auto& fam : families<BFloat16>()) {
    if (fam.form != GetParam()) continue;
    OperandsFp8<BFloat16> op(M, N, K, K, N, 2, fam.scales, Data::kExact, 99);
    for (int64_t k = 0; k < K; ++k) op.W[k * N + 40] = 0x80;
    op.W[150 * N + 17] = 0x7F;
    OutputRows C(M, N);
    fam.driver(op.a(), op.w(), C.data(), op.s(), M, N, K, K, N, N, 2);
    for (int64_t m = 0; m < M; ++m) {
      for (int64_t n = 0; n < N; ++n) {
        if (n == 17) {
          EXPECT_TRUE(std::isnan(C.at(m, n))) << fam.name << " " << form_name(fam.form) << " row " << m;
        } else if (n == 40) {
          EXPECT_EQ(bits_of(C.at(m, n)), 0u) << fam.name << " " << form_name(fam.form) << " row " << m;
        } else {
          EXPECT_FALSE(std::isnan(C.at(m, n))) << fam.name << " " << form_name(fam.form) << " " << m << "," << n;
        }
      }
    }
  }
}

// Channel scales move with the column tile: weights all 1.0 (0x38), a = 1 and
// a distinct power-of-two scale per column make C[n] = K * scale[n] exactly; a
// kernel that reads the first tile's scales for every tile fails here.
TEST_P(GemmFp8, ChannelScalesFollowTheColumnTile) {
  const int64_t N = 96, K = 256, groups = 2;
  const std::vector<uint8_t> W(K * N, 0x38);
  const std::vector<float> A(2 * K, 1.0f);
  std::vector<float> S(groups * N);
  for (int64_t g = 0; g < groups; ++g)
    for (int64_t n = 0; n < N; ++n) S[g * N + n] = std::ldexp(1.0f, static_cast<int>(n % 11) - 5 + static_cast<int>(g));
  for (const auto& fam : families<float>()) {
    if (fam.form != GetParam() || fam.scales != Scales::kChannel) continue;
    for (int64_t M : {1, 2}) {
      OutputRows C(M, N);
      fam.driver(A.data(), W.data(), C.data(), S.data(), M, N, K, K, N, N, groups);
      std::vector<float> want(M * N);
      for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < N; ++n) want[m * N + n] = 128 * S[n] + 128 * S[N + n];
      EXPECT_TRUE(C.equals(want, M, N)) << fam.name << " " << form_name(fam.form) << " M=" << M;
    }
  }
}

// Scaling each weight before its multiply-add differs in the last bits from
// scaling the block sums; with num_k_groups == 1 only scales[0] is read (the
// buffer holds one entry, so a read of scales[1] fails under ASan).
TEST_P(GemmFp8, ScaleAppliesPerWeightAndOneGroupServesAllBlocks) {
  const int64_t M = 2, N = 32, K = 300;
  for (const auto& fam : families<float>()) {
    if (fam.form != GetParam() || fam.scales != Scales::kBlock) continue;
    const OperandsFp8<float> op(M, N, K, K, N, 1, Scales::kBlock, Data::kRandom, 1234);
    ASSERT_EQ(op.S.size(), 1u);
    OutputRows C(M, N);
    fam.driver(op.a(), op.w(), C.data(), op.s(), M, N, K, K, N, N, 1);
    EXPECT_TRUE(C.equals(op.chain(0, M, 0, N), M, N)) << fam.name << " " << form_name(fam.form);
    // The same data scaled after the sum: must differ somewhere, or this
    // test could not tell the two orders apart.
    const auto a = ref::widen_rows(op.A.data(), M, K, K);
    std::vector<float> plain(K * N);
    for (int64_t i = 0; i < K * N; ++i) plain[i] = ref::e4m3_value(op.W[i]);
    std::vector<float> sums(M * N);
    ref::gemm_chain(a.data(), plain.data(), sums.data(), M, N, K, N, true, op.S[0]);
    EXPECT_FALSE(C.equals(sums, M, N)) << "the data does not separate per-weight from per-sum scaling";
  }
}

// Scales of 2^120 and more cannot absorb the decode's 2^8 without
// overflowing and take the two-multiplication path; the results must still be
// fp32(e4m3 * s) per weight. Small codes keep every product finite.
TEST_P(GemmFp8, HugeScalesStayExact) {
  const int64_t N = 64, K = 300;
  for (const auto& fam : families<float>()) {
    if (fam.form != GetParam()) continue;
    for (int64_t M : {1, 3}) {
      OperandsFp8<float> op(M, N, K, K, N, 3, fam.scales, Data::kRandom, 4242 + M);
      auto rng = case_rng(17);
      for (auto& u : op.W) u = static_cast<uint8_t>((u & 0x87) | ((rng() % 4) << 3));  // exponent fields 0..3
      for (size_t i = 0; i < op.S.size(); ++i) op.S[i] = std::ldexp(1.0f + 0.25f * static_cast<float>(i % 3), 110);
      op.S[1] = std::ldexp(1.5f, 121);    // one big entry: its group (block) or row (channel) goes the long way
      op.S.back() = -std::ldexp(1.0f, 120);
      OutputRows C(M, N);
      fam.driver(op.a(), op.w(), C.data(), op.s(), M, N, K, K, N, N, 3);
      EXPECT_TRUE(C.equals(op.chain(0, M, 0, N, fam.form == Form::k256 && M == 1), M, N))
          << fam.name << " " << form_name(fam.form) << " M=" << M << ", " << seed_note();
    }
  }
}

TEST_P(GemmFp8, DegenerateSizes) {
  for (const auto& fam : families<Float16>()) {
    if (fam.form != GetParam()) continue;
    const OperandsFp8<Float16> op(3, 64, 40, 40, 64, 1, fam.scales, Data::kExact, 5);
    for (auto [M, N] : std::vector<std::pair<int64_t, int64_t>>{{0, 64}, {-2, 64}, {3, 0}, {3, -1}}) {
      OutputRows C(3, 64);
      fam.driver(op.a(), op.w(), C.data(), op.s(), M, N, 40, 40, 64, 64, 1);
      EXPECT_TRUE(C.untouched_outside(0, 0)) << fam.name << " " << form_name(fam.form) << " M=" << M << " N=" << N;
    }
    // K <= 0: zeros, and neither A, W nor the scales are read (all null).
    for (int64_t M : {1, 2, 9}) {
      for (int64_t K : {0, -3}) {
        OutputRows C(M, 65);
        fam.driver(nullptr, nullptr, C.data(), nullptr, M, 64, K, 0, 64, 65, 1);
        EXPECT_TRUE(C.equals(std::vector<float>(M * 64, 0.0f), M, 64))
            << fam.name << " " << form_name(fam.form) << " M=" << M << " K=" << K;
      }
    }
  }
}

// With every channel scale equal to the block scale of its group, the two
// families give identical results.
TEST_P(GemmFp8, ChannelWithEqualScalesEqualsBlock) {
  const int64_t M = 5, N = 64, K = 384, groups = 3;
  {
    const Form form = GetParam();
    const OperandsFp8<BFloat16> op(M, N, K, K, N, groups, Scales::kBlock, Data::kRandom, 77);
    std::vector<float> channel(groups * N);
    for (int64_t g = 0; g < groups; ++g)
      for (int64_t n = 0; n < N; ++n) channel[g * N + n] = op.S[g];
    OutputRows Cb(M, N), Cc(M, N);
    for (const auto& fam : families<BFloat16>()) {
      if (fam.form != form) continue;
      if (fam.scales == Scales::kBlock) {
        fam.driver(op.a(), op.w(), Cb.data(), op.s(), M, N, K, K, N, N, groups);
      } else {
        fam.driver(op.a(), op.w(), Cc.data(), channel.data(), M, N, K, K, N, N, groups);
      }
    }
    EXPECT_TRUE(Cc.equals(std::vector<float>(Cb.buf.begin(), Cb.buf.begin() + M * N), M, N)) << form_name(form);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, GemmFp8, ::testing::ValuesIn(linked_forms()),
                         [](const ::testing::TestParamInfo<Form>& i) { return form_tag(i.param); });

}  // namespace
}  // namespace test
}  // namespace xq
