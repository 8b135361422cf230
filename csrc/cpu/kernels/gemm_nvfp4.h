// NVFP4 kernels as a decoder of the GEMM frame: E2M1 codes times the E4M3
// scale byte of the weight's output feature and group of 16 inputs,
//   w = e2m1(code) * e4m3(scales[(k / 16) * ldw + n])
// one exact product (2 significant bits times 4, far inside the fp32 range),
// and the fp32 global scale multiplied once into every finished sum.
// E4M3 scale bytes are decoded as the FP8 weights are (Ops::e4m3_x2_shifted).
//
// XQ_DEFINE_NVFP4_FAMILY(Ops, act, Act) defines the exported kernels inside
// the namespace of one instruction set (see gemm_nvfp4_avx512.cpp).
//
// Kernel code only (intrinsics through simd_ops.h).
#pragma once

#include <cstdint>

#include "gemm_4bit.h"
#include "formats/weight_traits.h"

namespace xq {
namespace kernels_detail {

constexpr int kNvfp4Group = 16;  // inputs per scale row
static_assert(kNvfp4Group == NVFP4WeightTraits::kGroupK, "the kernels read the scale grid the traits declare");

template <class Ops, int NV>
struct Nvfp4Decoder {
  static constexpr int kVecs = NV;
  static constexpr int kStep = 2;
  static constexpr int kGroup = kNvfp4Group;
  using vec = typename Ops::vec;

  const uint8_t* w;              // [K/2][ldw] packed codes, at the tile's first column
  const uint8_t* scales;         // [K/16][ldw] E4M3 bytes, at the tile's first column
  int64_t ldw;                   // bytes per pair row and per scale row
  typename Ops::table16 values;  // the E2M1 table handed to the kernel (sign-symmetric), times 2^8
  vec global;                    // multiplies each finished sum
  vec s[NV];                     // the current group's scales, decoded

  // The scale bytes go through half precision two vectors at a time
  // (e4m3_x2_shifted: e4m3 * 2^-8, exact and normal) and the table holds
  // e2m1 * 2^8, so each product is the same exact e2m1 * e4m3 for about half
  // the instructions of decoding E4M3 lane by lane, which a single-row decode
  // pays once per 16 inputs next to 8 pair rows of lookups.
  static_assert(NV % 2 == 0, "scale vectors are decoded in pairs");
  XQ_INLINE void begin_group(int64_t k) {
    const uint8_t* row = scales + (k / kGroup) * ldw;
    Unroll<NV / 2>::run(
        [&](auto j) { Ops::e4m3_x2_shifted(row + 2 * j() * Ops::kLanes, s[2 * j()], s[2 * j() + 1]); });
  }
  XQ_INLINE void decode(int64_t k, vec (&out)[2][NV]) const {
    lookup_pair_row<Ops, NV, TableKind::kSignSymmetric>(values, w + (k / 2) * ldw, ldw, out);
    Unroll<NV>::run([&](auto j) {
      out[0][j()] = Ops::mul(out[0][j()], s[j()]);
      out[1][j()] = Ops::mul(out[1][j()], s[j()]);
    });
  }
  XQ_INLINE vec finish(vec acc) const { return Ops::mul(acc, global); }

  // For the single-row table tiles (gemm_pair.h): every decoded scale is
  // below 2 and every table value below 2^11, so no scale is out of bounds.
  static constexpr float kScaleBound = __builtin_inff();
};

// The tile applies col0 to the weights and the scales alike.
template <class Ops>
struct Nvfp4Factory {
  const uint8_t* w;
  const uint8_t* scales;
  int64_t ldw;
  typename Ops::table16 values;
  typename Ops::vec global;

  template <int NV>
  XQ_INLINE Nvfp4Decoder<Ops, NV> operator()(IC<NV>, int64_t col0) const {
    Nvfp4Decoder<Ops, NV> d{w + col0, scales + col0, ldw, values, global, {}};
    Unroll<NV>::run([&](auto j) { d.s[j()] = Ops::zero(); });
    return d;
  }
};

// With K <= 0 the outputs are +0 whatever the global scale (a negative or NaN
// global scale would otherwise turn the empty sum into -0 or NaN).
template <class Ops>
XQ_INLINE Nvfp4Factory<Ops> nvfp4_factory(const uint8_t* W, const uint8_t* scales, int64_t ldw, float global_scale,
                                          int64_t K, const Fp4Table& table) {
  return Nvfp4Factory<Ops>{W, scales, ldw, Ops::mul_table16(Ops::load_table16(table.v), Ops::set1(256.0f)),
                          Ops::set1(K > 0 ? global_scale : 1.0f)};
}

// Rows in steps of 5 (10 accumulators, 4 decoded weight vectors, 2 scale
// vectors, the table and the global scale: 18 of 32 registers).
constexpr int kNvfp4RowStep = 5;

}  // namespace kernels_detail
}  // namespace xq

#define XQ_DEFINE_NVFP4_TILE(OPS, ACT, ActT, R)                                                                   \
  XQ_KERNEL_FN void gemm_##ACT##_nvfp4_m##R(const ActT* A, const uint8_t* W, float* C, const uint8_t* scales,     \
                                            float global_scale, int64_t K, int64_t lda, int64_t ldw, int64_t ldc, \
                                            int64_t col0, Fp4Table e2m1_table) {                                  \
    using namespace ::xq::kernels_detail;                                                                         \
    q4_tile<OPS, R>(A, C, K, lda, ldc, col0, nvfp4_factory<OPS>(W, scales, ldw, global_scale, K, e2m1_table));    \
  }

#define XQ_DEFINE_NVFP4_FAMILY(OPS, ACT, ActT)                                                                         \
  XQ_KERNEL_FN void gemm_##ACT##_nvfp4(const ActT* A, const uint8_t* W, float* C, const uint8_t* scales, int M, int N, \
                                       float global_scale, int K, int lda, int ldw, int ldc) {                         \
    using namespace ::xq::kernels_detail;                                                                              \
    q4_driver<OPS, kNvfp4RowStep>(A, C, M, N, K, lda, ldc,                                                             \
                                  nvfp4_factory<OPS>(W, scales, ldw, global_scale, K, ::xq::e2m1_table));              \
  }                                                                                                                    \
  XQ_KERNEL_FN void gemm_##ACT##_nvfp4_m1(const ActT* A, const uint8_t* W, float* C, const uint8_t* scales,            \
                                          float global_scale, int64_t K, int64_t ldw, int64_t col0,                    \
                                          Fp4Table e2m1_table) {                                                       \
    using namespace ::xq::kernels_detail;                                                                              \
    q4_tile<OPS, 1>(A, C, K, 0, 0, col0, nvfp4_factory<OPS>(W, scales, ldw, global_scale, K, e2m1_table));             \
  }                                                                                                                    \
  XQ_DEFINE_NVFP4_TILE(OPS, ACT, ActT, 2)                                                                              \
  XQ_DEFINE_NVFP4_TILE(OPS, ACT, ActT, 3)                                                                              \
  XQ_DEFINE_NVFP4_TILE(OPS, ACT, ActT, 4)                                                                              \
  XQ_DEFINE_NVFP4_TILE(OPS, ACT, ActT, 5)

#define XQ_DEFINE_GEMV_F32_NVFP4(OPS)                                                                        \
  XQ_KERNEL_FN void gemv_f32_nvfp4(const float* A, const uint8_t* W, float* C, const uint8_t* scales, int N, \
                                   float global_scale, int K, int, int ldw) {                                \
    using namespace ::xq::kernels_detail;                                                                    \
    q4_driver<OPS, kNvfp4RowStep>(A, C, 1, N, K, 0, 0,                                                       \
                                  nvfp4_factory<OPS>(W, scales, ldw, global_scale, K, ::xq::e2m1_table));    \
  }
