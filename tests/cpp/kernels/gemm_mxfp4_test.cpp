// MXFP4 kernels (E2M1 weights, E8M0 scales per 32 inputs, channel or block
// layout) against the scalar reference, bit for bit: every result is the
// ascending-k FMA chain of the widened activation and e2m1 * e8m0.
#include <cmath>
#include <utility>

#include "packed4_test_util.h"
#include "reference/ref_mxfp4.h"

namespace xq {
namespace test {
namespace {

template <class Act>
struct Mxfp4Family {
  using Entry = void (*)(const Act*, const uint8_t*, float*, const uint8_t*, int, int, int, int, int, int, int, int);
  using Tile = void (*)(const Act*, const uint8_t*, float*, const uint8_t*, int64_t, int64_t, int64_t, int64_t, int64_t,
                        Fp4Table);
  const char* name;
  Form form;
  Entry entry;
  std::vector<Tile> block_tiles;    // [R - 2] computes R rows
  std::vector<Tile> channel_tiles;  // [R - 2] computes R rows
};

#define XQ_MXFP4_FAMILY_512(ACT)                                                    \
  {                                                                                 \
    "gemm_" #ACT "_mxfp4", Form::k512, avx512::gemm_##ACT##_mxfp4,                  \
        {avx512::gemm_##ACT##_mxfp4_block_m2, avx512::gemm_##ACT##_mxfp4_block_m3,  \
         avx512::gemm_##ACT##_mxfp4_block_m4},                                      \
    {                                                                               \
      avx512::gemm_##ACT##_mxfp4_channel_m2, avx512::gemm_##ACT##_mxfp4_channel_m3, \
          avx512::gemm_##ACT##_mxfp4_channel_m4                                     \
    }                                                                               \
  }

#if XQ_TEST_AVX512
#define XQ_MXFP4_FAMILIES(ACT) v.push_back(XQ_MXFP4_FAMILY_512(ACT));
#else
#define XQ_MXFP4_FAMILIES(ACT)
#endif
// The 256-bit forms, with their own interfaces and single-row order, are
// tested in gemm_256_test.cpp.
XQ_FAMILIES_BY_ACTIVATION(Mxfp4Family, XQ_MXFP4_FAMILIES)

// The two layouts as an engine with stride 32 selects them.
enum class Layout { kChannel, kBlock };
constexpr int kStride = 32;
inline int group_n_of(Layout l) { return l == Layout::kChannel ? 1 : 32; }
inline const char* layout_name(Layout l) { return l == Layout::kChannel ? "channel" : "block"; }

// E8M0 bytes around 127 (1.0): 2^-3 .. 2^3 for exact data, 2^-17 .. 2^13 for
// random data.
inline std::vector<uint8_t> mxfp4_scales(std::mt19937_64& rng, size_t count, Data kind) {
  std::vector<uint8_t> v(count);
  for (auto& s : v) s = static_cast<uint8_t>(kind == Data::kExact ? 124 + rng() % 7 : 110 + rng() % 31);
  return v;
}

template <class Act>
struct Mxfp4Operands {
  int64_t M, N, K, lda, ldw;
  Layout layout;
  std::vector<Act> A;
  std::vector<uint8_t> W, S;

  Mxfp4Operands(Layout l, int64_t m, int64_t n, int64_t k, int64_t lda_, int64_t ldw_, Data kind, uint64_t salt)
      : M(m), N(n), K(k), lda(lda_), ldw(ldw_), layout(l) {
    auto rng = case_rng(salt);
    A = activation_rows<Act>(rng, m, k, lda, kind);
    W = packed_block(rng, k, n, ldw);
    S = mxfp4_scales(rng, l == Layout::kChannel ? strided_extent(k / 32, n, ldw) : static_cast<size_t>(k / 32), kind);
  }
  // The reference in the layout chosen by the test (not by the reference's
  // own layout rule, which a separate test checks against the kernels).
  std::vector<float> want(int64_t row0, int64_t rows) const {
    std::vector<float> out(static_cast<size_t>(rows * N));
    if (K <= 0) return out;
    const auto a = ref::widen_rows(A.data() + row0 * lda, rows, K, lda);
    const auto w = layout == Layout::kChannel ? ref::dequant_mxfp4_channel(W.data(), S.data(), K, N, ldw)
                                              : ref::dequant_mxfp4_block(W.data(), S.data(), K, N, ldw);
    ref::gemm_chain(a.data(), w.data(), out.data(), rows, N, K, N);
    return out;
  }
};

template <class Act>
void entries_match_reference() {
  for (const auto& fam : families<Act>()) {
    if (!cpu_runs(fam.form)) continue;
    for (Layout layout : {Layout::kChannel, Layout::kBlock}) {
      for_each_table_case(table_k_group32(), [&](const TableCase& c) {
        const Mxfp4Operands<Act> op(layout, c.M, c.N, c.K, c.lda, c.ldw, c.kind, c.salt);
        OutputRows C(c.M, c.ldc);
        fam.entry(data_or_null(op.A), data_or_null(op.W), C.data(), data_or_null(op.S), kStride, group_n_of(layout),
                  int(c.M), int(c.N), int(c.K), int(c.lda), int(c.ldw), int(c.ldc));
        EXPECT_TRUE(C.equals(op.want(0, c.M), c.M, c.N))
            << fam.name << " " << form_name(fam.form) << " " << layout_name(layout) << " " << c << ", " << seed_note();
      });
    }
  }
}

TEST(GemmMxfp4, EntriesMatchTheReferenceOverTheShapeTable) {
  entries_match_reference<BFloat16>();
  entries_match_reference<Float16>();
  entries_match_reference<float>();
}

// A row tile computes its R rows of the 32 columns from col0, reading the
// block's weights (and channel scales) from that column itself: run each on
// the middle tile of a 96-column block.
template <class Act>
void tiles_match_reference() {
  for (const auto& fam : families<Act>()) {
    if (!cpu_runs(fam.form)) continue;
    for (Layout layout : {Layout::kChannel, Layout::kBlock}) {
      const auto& tiles = layout == Layout::kChannel ? fam.channel_tiles : fam.block_tiles;
      for (size_t i = 0; i < tiles.size(); ++i) {
        const int64_t R = static_cast<int64_t>(i) + 2;
        for (int64_t K : {0, 32, 160}) {
          const int64_t N = 96, lda = K + 1, ldw = N, ldc = N + 7, col0 = 32;
          const Mxfp4Operands<Act> op(layout, R, N, K, lda, ldw, Data::kRandom, R * 7919 + K);
          OutputRows C(R, ldc);
          tiles[i](data_or_null(op.A), data_or_null(op.W), C.data() + col0, data_or_null(op.S), K, lda, ldw, ldc, col0,
                   e2m1_table);
          EXPECT_TRUE(C.equals(columns_of(op.want(0, R), R, N, col0, 32), R, 32, col0))
              << fam.name << "_" << layout_name(layout) << "_m" << R << " " << form_name(fam.form) << " K=" << K << ", "
              << seed_note();
        }
      }
    }
  }
}

TEST(GemmMxfp4, RowTilesComputeTheirRowsOfTheTileAtCol0) {
  tiles_match_reference<BFloat16>();
  tiles_match_reference<Float16>();
  tiles_match_reference<float>();
}

// With stride 32 the layout is channel for groupN 1 .. 16 and block from 17
// on. The same scale bytes read in the two layouts give different products,
// so the result shows which layout ran.
TEST(GemmMxfp4, LayoutFollowsStrideOverGroupN) {
  const int64_t M = 3, K = 64, N = 32;
  for (const auto& fam : families<float>()) {
    if (!cpu_runs(fam.form)) continue;
    const Mxfp4Operands<float> op(Layout::kChannel, M, N, K, K, N, Data::kRandom, 99);
    Mxfp4Operands<float> as_block = op;
    as_block.layout = Layout::kBlock;
    for (int groupN : {1, 2, 16, 17, 32, 64, 1000}) {
      const bool channel = groupN <= 16;
      EXPECT_EQ(ref::mxfp4_channel_layout(kStride, groupN), channel) << "groupN " << groupN;
      OutputRows C(M, N);
      fam.entry(op.A.data(), op.W.data(), C.data(), op.S.data(), kStride, groupN, M, N, K, K, N, N);
      EXPECT_TRUE(C.equals(channel ? op.want(0, M) : as_block.want(0, M), M, N))
          << fam.name << " " << form_name(fam.form) << " groupN " << groupN << " should run the "
          << (channel ? "channel" : "block") << " layout";
    }
  }
}

// Channel rows that repeat the block scale of their group give the block
// layout's results: both form the same product e2m1 * scale.
TEST(GemmMxfp4, LayoutsAgreeOnEqualScales) {
  const int64_t M = 5, K = 160, N = 32;
  for (const auto& fam : families<BFloat16>()) {
    if (!cpu_runs(fam.form)) continue;
    Mxfp4Operands<BFloat16> op(Layout::kBlock, M, N, K, K, N, Data::kRandom, 7);
    std::vector<uint8_t> rows(static_cast<size_t>(K / 32 * N));
    for (int64_t g = 0; g < K / 32; ++g)
      for (int64_t n = 0; n < N; ++n) rows[g * N + n] = op.S[g];
    OutputRows Cb(M, N), Cc(M, N);
    fam.entry(op.A.data(), op.W.data(), Cb.data(), op.S.data(), kStride, 32, M, N, K, K, N, N);
    fam.entry(op.A.data(), op.W.data(), Cc.data(), rows.data(), kStride, 1, M, N, K, K, N, N);
    const std::vector<float> want = op.want(0, M);
    EXPECT_TRUE(Cb.equals(want, M, N)) << fam.name << " block";
    EXPECT_TRUE(Cc.equals(want, M, N)) << fam.name << " channel";
  }
}

// E8M0 specials: 127 is 1, 126 is 1/2, 128 is 2, 0 is 2^-127 (a subnormal:
// 6 * 2^-127 = 3 * 2^-126 exactly), 254 is 2^127 (6 * 2^127 overflows to
// +inf, in the block layout's scaled table as in a product per weight) and
// 255 is NaN. Input 0 holds the code 7
// (6.0) in every column; a one-hot row picks it. Channel layout: the special
// sits in column j alone, so only that column changes (a NaN stays in its
// column); block layout: the special scales all 32 columns.
TEST(GemmMxfp4, E8M0SpecialsInBothLayouts) {
  const int64_t K = 64, N = 32;
  constexpr int kCodes = 6;
  const uint8_t codes[kCodes] = {0, 126, 127, 128, 254, 255};
  const float values[kCodes] = {std::ldexp(3.0f, -126), 3.0f, 6.0f, 12.0f, INFINITY, NAN};
  std::vector<uint8_t> W(K / 2 * N, 0x00);
  for (int64_t n = 0; n < N; ++n) W[n] = 0x07;  // input 0: code 7 (6.0); input 1: code 0
  std::vector<float> A(K, 0.0f);
  A[0] = 1.0f;
  for (const auto& fam : families<float>()) {
    if (!cpu_runs(fam.form)) continue;
    std::vector<uint8_t> channel(K / 32 * N, 127);
    for (int j = 0; j < kCodes; ++j) channel[j] = codes[j];
    std::vector<float> want(N, 6.0f);
    for (int j = 0; j < kCodes; ++j) want[j] = values[j];
    OutputRows Cc(1, N);
    fam.entry(A.data(), W.data(), Cc.data(), channel.data(), kStride, 1, 1, N, K, K, N, N);
    EXPECT_TRUE(Cc.equals(want, 1, N)) << fam.name << " channel";
    for (int j = 0; j < kCodes; ++j) {
      const uint8_t block[2] = {codes[j], 127};
      OutputRows Cb(2, N);
      std::vector<float> A2(2 * K, 0.0f);
      A2[0] = A2[K] = 1.0f;
      fam.entry(A2.data(), W.data(), Cb.data(), block, kStride, 32, 2, N, K, K, N, N);
      EXPECT_TRUE(Cb.equals(std::vector<float>(2 * N, values[j]), 2, N))
          << fam.name << " block, scale byte " << int(codes[j]);
    }
  }
}

// Input 2p is the low nibble: 0x72 gives input 2p the code 2 (1.0) and input
// 2p + 1 the code 7 (6.0); 0x08 gives input 2p the code 8 (-0), a zero.
TEST(GemmMxfp4, NibbleOrder) {
  const int64_t K = 32, N = 32;
  std::vector<uint8_t> W(K / 2 * N, 0x00);
  W[5 * N + 0] = 0x72;
  W[5 * N + 1] = 0x08;
  const uint8_t scale[1] = {128};  // 2.0
  std::vector<float> A(2 * K, 0.0f);
  A[10] = 1.0f;      // row 0: input 10, the low nibbles of pair row 5
  A[K + 11] = 1.0f;  // row 1: input 11, the high nibbles
  std::vector<float> want(2 * N, 0.0f);
  want[0] = 2.0f;
  want[N + 0] = 12.0f;
  for (const auto& fam : families<float>()) {
    if (!cpu_runs(fam.form)) continue;
    OutputRows C(2, N);
    fam.entry(A.data(), W.data(), C.data(), scale, kStride, 32, 2, N, K, K, N, N);
    EXPECT_TRUE(C.equals(want, 2, N)) << fam.name << " " << form_name(fam.form);
  }
}

// M < 1 or N < 1 writes nothing; K <= 0 stores zeros and reads neither A, W
// nor the scales (all null here).
TEST(GemmMxfp4, DegenerateSizes) {
  for (const auto& fam : families<BFloat16>()) {
    if (!cpu_runs(fam.form)) continue;
    const Mxfp4Operands<BFloat16> op(Layout::kChannel, 3, 64, 64, 64, 64, Data::kExact, 5);
    for (auto [M, N] : std::vector<std::pair<int, int>>{{0, 64}, {-1, 64}, {3, 0}, {3, -32}}) {
      OutputRows C(3, 64);
      fam.entry(op.A.data(), op.W.data(), C.data(), op.S.data(), kStride, 1, M, N, 64, 64, 64, 64);
      EXPECT_TRUE(C.untouched_outside(0, 0)) << fam.name << " " << form_name(fam.form) << " M=" << M << " N=" << N;
    }
    for (Layout layout : {Layout::kChannel, Layout::kBlock}) {
      for (int M : {1, 5, 7}) {
        for (int K : {0, -32}) {
          OutputRows C(M, 70);
          fam.entry(nullptr, nullptr, C.data(), nullptr, kStride, group_n_of(layout), M, 64, K, 0, 64, 70);
          EXPECT_TRUE(C.equals(std::vector<float>(M * 64, 0.0f), M, 64))
              << fam.name << " " << layout_name(layout) << " M=" << M << " K=" << K;
        }
      }
      const auto& tiles = layout == Layout::kChannel ? fam.channel_tiles : fam.block_tiles;
      for (size_t i = 0; i < tiles.size(); ++i) {
        const int64_t R = static_cast<int64_t>(i) + 2;
        OutputRows C(R, 40);
        tiles[i](nullptr, nullptr, C.data(), nullptr, 0, 0, 32, 40, 0, e2m1_table);
        EXPECT_TRUE(C.equals(std::vector<float>(R * 32, 0.0f), R, 32))
            << fam.name << "_" << layout_name(layout) << "_m" << R;
      }
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace xq
