// One small struct of vector operations per instruction set, with the same
// member names, so that every kernel family is written once as a template over
// it: Avx512Ops (16 fp32 lanes, AVX-512F/BW/VL + F16C) and Avx2Ops (8 fp32
// lanes, AVX2 + FMA + F16C). Each struct only exists in translation units
// compiled with its instruction set; an AVX2 object never sees a zmm register.
//
// Conventions of every member:
//  - "lanes" is kLanes; a member that reads memory reads exactly kLanes
//    elements (or n of them for *_partial) and needs no alignment;
//  - widening of BFloat16 / Float16 is exact (16-bit shift / vcvtph2ps);
//  - byte members zero-extend kLanes bytes to 32-bit lanes (ivec);
//  - no member reads or writes MXCSR-dependent state: conversions of codes
//    are integer arithmetic, so they hold under any denormal mode.
//
// Kernel code only: this header uses intrinsics and is never included by the
// engine or by nvcc-compiled code.
#pragma once

// GCC 12 reports -Wmaybe-uninitialized, and depending on how a kernel
// inlines them -Wuninitialized, inside its own AVX-512 intrinsic headers (the
// _mm512_undefined_* idiom: `__m512 __Y = __Y;`); the warnings are located in
// those lines, so they are silenced for them alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

#include "formats/numeric_types.h"

#define XQ_INLINE inline __attribute__((always_inline))
// On an exported kernel: inline everything it calls, including the lambdas of
// the compile-time loops, so that register tiles stay in registers.
#define XQ_KERNEL_FN __attribute__((flatten))

namespace xq {

// What a 16-entry table holds, for the forms whose lookup can use it: any
// values; entries 8-15 the negations of entries 0-7 (E2M1 codes, bit 3 the
// sign, and any such table times one scale); or float(q - 8) by code q (the
// WNA16 values). A lookup of either special kind gives the plain lookup's
// value (NaN table entries excepted, whose sign may differ).
enum class TableKind { kAny, kSignSymmetric, kInt4 };

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__F16C__)
struct Avx512Ops {
  using vec = __m512;
  using ivec = __m512i;
  using table16 = __m512;  // 16 fp32 entries, selected by the low 4 bits of a lane
  static constexpr int kLanes = 16;

  static XQ_INLINE vec zero() { return _mm512_setzero_ps(); }
  static XQ_INLINE vec set1(float x) { return _mm512_set1_ps(x); }
  static XQ_INLINE vec load(const float* p) { return _mm512_loadu_ps(p); }
  static XQ_INLINE void store(float* p, vec v) { _mm512_storeu_ps(p, v); }
  static XQ_INLINE vec broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static XQ_INLINE vec fmadd(vec a, vec b, vec c) { return _mm512_fmadd_ps(a, b, c); }
  static XQ_INLINE vec mul(vec a, vec b) { return _mm512_mul_ps(a, b); }
  static XQ_INLINE vec add(vec a, vec b) { return _mm512_add_ps(a, b); }
  // Into L1. Volatile asm: GCC treats __builtin_prefetch as free of side
  // effects and deletes it together with a lambda that holds nothing else.
  static XQ_INLINE void prefetch(const void* p) {
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
  }

  // Activation and weight widening, kLanes consecutive elements.
  static XQ_INLINE vec widen_bf16(const BFloat16* p) {
    const __m512i w = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    return _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
  }
  // The all-ones zero-masking form is the plain vcvtph2ps; it avoids GCC's
  // spurious maybe-uninitialized warning on _mm512_cvtph_ps.
  static XQ_INLINE vec widen_f16(const Float16* p) {
    return _mm512_maskz_cvtph_ps(static_cast<__mmask16>(0xFFFF),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static XQ_INLINE vec widen(const BFloat16* p) { return widen_bf16(p); }
  static XQ_INLINE vec widen(const Float16* p) { return widen_f16(p); }
  static XQ_INLINE vec widen(const float* p) { return load(p); }
  // The first n (0 < n < kLanes) elements, the other lanes zero; reads only n.
  static XQ_INLINE vec widen_partial(const BFloat16* p, int n) {
    const __m256i h = _mm256_maskz_loadu_epi16(static_cast<__mmask16>((1u << n) - 1u), p);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
  static XQ_INLINE vec widen_partial(const Float16* p, int n) {
    return _mm512_maskz_cvtph_ps(static_cast<__mmask16>(0xFFFF),
                                 _mm256_maskz_loadu_epi16(static_cast<__mmask16>((1u << n) - 1u), p));
  }
  static XQ_INLINE vec widen_partial(const float* p, int n) {
    return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1u), p);
  }

  // 2 * kLanes BFloat16 split by parity with one load and one operation per
  // vector: even = elements 0, 2, 4, ..., odd = elements 1, 3, 5, ... (a
  // 32-bit lane holds element 2i in its low half, 2i + 1 in its high half).
  static XQ_INLINE void widen_bf16_pairs(const BFloat16* p, vec& even, vec& odd) {
    const __m512i x = _mm512_loadu_si512(p);
    even = _mm512_castsi512_ps(_mm512_slli_epi32(x, 16));
    odd = _mm512_castsi512_ps(_mm512_and_si512(x, _mm512_set1_epi32(static_cast<int>(0xFFFF0000u))));
  }
  // Stores 2 * kLanes floats in element order from that split: p[2i] = even[i],
  // p[2i + 1] = odd[i].
  static XQ_INLINE void store_interleaved(float* p, vec even, vec odd) {
    const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    _mm512_storeu_ps(p, _mm512_permutex2var_ps(even, lo, odd));
    _mm512_storeu_ps(p + 16, _mm512_permutex2var_ps(even, hi, odd));
  }

  // Bytes and nibbles.
  static XQ_INLINE ivec load_u8(const uint8_t* p) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static XQ_INLINE ivec low_nibble(ivec b) { return _mm512_and_si512(b, _mm512_set1_epi32(0x0F)); }
  static XQ_INLINE ivec high_nibble(ivec b) { return _mm512_srli_epi32(b, 4); }
  static XQ_INLINE vec cvt_i32(ivec v) { return _mm512_cvtepi32_ps(v); }
  static XQ_INLINE ivec add_i32(ivec a, int32_t c) { return _mm512_add_epi32(a, _mm512_set1_epi32(c)); }
  static XQ_INLINE table16 load_table16(const float* t) { return _mm512_loadu_ps(t); }
  static XQ_INLINE table16 mul_table16(table16 t, vec s) { return _mm512_mul_ps(t, s); }
  static XQ_INLINE vec lookup16(table16 t, ivec idx) { return _mm512_permutexvar_ps(idx, t); }
  // One permute whatever the table holds: what it holds (TableKind) does not
  // matter here, and lookup16 serves every kind.
  static constexpr bool kLookup16OfAnyKind = true;

  // E4M3 codes of kLanes bytes. The bit rule gives sign | (e + 120) << 23 |
  // m << 20; the codes it gets wrong (exponent field 0: m * 2^-9, and the NaN
  // codes 0x7F / 0xFF) take their magnitude from a 16-entry register table
  // indexed by the low code bits, selected per lane by a mask.
  static XQ_INLINE vec e4m3(const uint8_t* p) {
    const __m512i u = load_u8(p);
    const __m512i s24 = _mm512_slli_epi32(u, 24);                  // sign at bit 31
    const __m512i mag = _mm512_add_epi32(                           // |code| << 20, rebiased
        _mm512_and_si512(_mm512_srli_epi32(s24, 4), _mm512_set1_epi32(0x07F00000)),
        _mm512_set1_epi32(120 << 23));
    // (u + 1) & 0x7F <= 8 exactly for |code| in 0..7 and |code| == 0x7F.
    const __mmask16 special = _mm512_cmple_epu32_mask(
        _mm512_and_si512(_mm512_add_epi32(u, _mm512_set1_epi32(1)), _mm512_set1_epi32(0x7F)),
        _mm512_set1_epi32(8));
    const __m512 table = _mm512_setr_ps(0.0f, 0x1p-9f, 0x2p-9f, 0x3p-9f, 0x4p-9f, 0x5p-9f, 0x6p-9f, 0x7p-9f,
                                        0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, __builtin_nanf(""));
    const __m512i fixed =
        _mm512_mask_permutexvar_epi32(mag, special, u, _mm512_castps_si512(table));
    // Put the sign back: fixed | (s24 & 0x80000000).
    return _mm512_castsi512_ps(
        _mm512_ternarylogic_epi32(fixed, s24, _mm512_set1_epi32(INT32_MIN), 0xF8));
  }

  // E4M3 codes of 2 * kLanes bytes into two vectors (lo: the first kLanes),
  // through half precision, half the work of two e4m3 calls: |code| << 7 is
  // the half-precision pattern of e4m3 * 2^-8 for every finite code (exponent
  // field 0 lands on the half subnormals, which vcvtph2ps widens exactly and
  // regardless of the denormal mode), and * 256 restores the value exactly.
  // The NaN codes (|code| 0x7F -> 0x3F80) get exponent 31 by adding the carry
  // of + 0x80 into bit 14, which no other code produces.
  // e4m3_x2_shifted yields e4m3 * 2^-8 (exact, normal), for callers that fold
  // the 2^8 into a factor of their own.
  //
  // The bytes are sign-extended, so s = code << 7 holds the sign in bit 15
  // (and a copy in bit 14, masked off) and |code| in bits 13-7 at once; only
  // bit 14 comes from elsewhere: the carry of |code| << 7 + 0x80, set for the
  // NaN codes alone. Four integer operations per 32 codes, where the port
  // budget of a one-row decode is spent: the single-row FP8 kernels are
  // bound by these operations, not by FMA latency.
  static XQ_INLINE void e4m3_x2_shifted(const uint8_t* p, vec& lo, vec& hi) {
    const __m512i b = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    const __m512i s = _mm512_slli_epi16(b, 7);
    const __m512i nan = _mm512_add_epi16(_mm512_and_si512(s, _mm512_set1_epi16(0x3F80)), _mm512_set1_epi16(0x80));
    // Bits 15 and 13-7 from s, bit 14 (and the zero bits 6-0) from nan.
    const __m512i h = _mm512_ternarylogic_epi32(_mm512_set1_epi16(static_cast<short>(0xBF80)), s, nan, 0xCA);
    lo = _mm512_maskz_cvtph_ps(static_cast<__mmask16>(0xFFFF), _mm512_castsi512_si256(h));
    hi = _mm512_maskz_cvtph_ps(static_cast<__mmask16>(0xFFFF), _mm512_extracti64x4_epi64(h, 1));
  }
  static XQ_INLINE void e4m3_x2(const uint8_t* p, vec& lo, vec& hi) {
    e4m3_x2_shifted(p, lo, hi);
    lo = _mm512_mul_ps(lo, _mm512_set1_ps(256.0f));
    hi = _mm512_mul_ps(hi, _mm512_set1_ps(256.0f));
  }
  // Whether any lane has |v| >= bound (NaN lanes do not count).
  static XQ_INLINE bool any_abs_ge(vec v, float bound) {
    return _mm512_cmp_ps_mask(_mm512_abs_ps(v), _mm512_set1_ps(bound), _CMP_GE_OQ) != 0;
  }
  // Lane masks: m with the lanes where |v| < bound cleared if not so (NaN
  // lanes are not below any bound); one masked compare, so a loop can fold
  // many vectors into one mask and test it once.
  using mask = __mmask16;
  static constexpr mask kAllLanes = 0xFFFF;
  static XQ_INLINE mask and_abs_lt(mask m, vec v, float bound) {
    return _mm512_mask_cmp_ps_mask(m, _mm512_abs_ps(v), _mm512_set1_ps(bound), _CMP_LT_OQ);
  }

  // E8M0 exponents of kLanes bytes: e << 23, with 0 -> 2^-127 and 255 -> NaN.
  static XQ_INLINE vec e8m0(const uint8_t* p) {
    const __m512i e = load_u8(p);
    __m512i bits = _mm512_slli_epi32(e, 23);
    bits = _mm512_mask_mov_epi32(bits, _mm512_cmpeq_epi32_mask(e, _mm512_setzero_si512()),
                                 _mm512_set1_epi32(0x00400000));
    bits = _mm512_mask_mov_epi32(bits, _mm512_cmpeq_epi32_mask(e, _mm512_set1_epi32(255)),
                                 _mm512_set1_epi32(0x7F800001));
    return _mm512_castsi512_ps(bits);
  }
};
#endif  // AVX-512

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
struct Avx2Ops {
  using vec = __m256;
  using ivec = __m256i;
  struct table16 {
    __m256 lo, hi;  // entries 0-7 and 8-15
    // Entries 0-7 with their index i xored into bits 28-30 of the float: one
    // permute by a code and one xor with the code shifted to bits 28-31 give
    // entry i with the code's bit 3 as its sign (see lookup16_of).
    __m256 tagged;
  };
  static XQ_INLINE __m256 tag_entries(__m256 lo) {
    return _mm256_xor_ps(lo, _mm256_castsi256_ps(_mm256_setr_epi32(0, 1 << 28, 2 << 28, 3 << 28, 4 << 28, 5 << 28,
                                                                    6 << 28, 7 << 28)));
  }
  static constexpr int kLanes = 8;

  static XQ_INLINE vec zero() { return _mm256_setzero_ps(); }
  static XQ_INLINE vec set1(float x) { return _mm256_set1_ps(x); }
  static XQ_INLINE vec load(const float* p) { return _mm256_loadu_ps(p); }
  static XQ_INLINE void store(float* p, vec v) { _mm256_storeu_ps(p, v); }
  static XQ_INLINE vec broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  static XQ_INLINE vec fmadd(vec a, vec b, vec c) { return _mm256_fmadd_ps(a, b, c); }
  static XQ_INLINE vec mul(vec a, vec b) { return _mm256_mul_ps(a, b); }
  static XQ_INLINE vec add(vec a, vec b) { return _mm256_add_ps(a, b); }
  // Into L1. Volatile asm: GCC treats __builtin_prefetch as free of side
  // effects and deletes it together with a lambda that holds nothing else.
  static XQ_INLINE void prefetch(const void* p) {
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
  }

  static XQ_INLINE vec widen_bf16(const BFloat16* p) {
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
  }
  static XQ_INLINE vec widen_f16(const Float16* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static XQ_INLINE vec widen(const BFloat16* p) { return widen_bf16(p); }
  static XQ_INLINE vec widen(const Float16* p) { return widen_f16(p); }
  static XQ_INLINE vec widen(const float* p) { return load(p); }
  // AVX2 has no 16-bit masked load: gather the n elements through a zeroed
  // stack copy so that nothing past element n - 1 is read.
  template <class T>
  static XQ_INLINE vec widen_partial(const T* p, int n) {
    alignas(32) T tmp[kLanes] = {};
    for (int i = 0; i < n; ++i) tmp[i] = p[i];
    return widen(tmp);
  }

  // As in Avx512Ops: 2 * kLanes BFloat16 split by parity, and the store that
  // puts such a pair back in element order.
  static XQ_INLINE void widen_bf16_pairs(const BFloat16* p, vec& even, vec& odd) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    even = _mm256_castsi256_ps(_mm256_slli_epi32(x, 16));
    odd = _mm256_castsi256_ps(_mm256_and_si256(x, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))));
  }
  static XQ_INLINE void store_interleaved(float* p, vec even, vec odd) {
    const __m256 lo = _mm256_unpacklo_ps(even, odd);  // e0 o0 e1 o1 | e4 o4 e5 o5
    const __m256 hi = _mm256_unpackhi_ps(even, odd);  // e2 o2 e3 o3 | e6 o6 e7 o7
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }

  static XQ_INLINE ivec load_u8(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static XQ_INLINE ivec low_nibble(ivec b) { return _mm256_and_si256(b, _mm256_set1_epi32(0x0F)); }
  static XQ_INLINE ivec high_nibble(ivec b) { return _mm256_srli_epi32(b, 4); }
  static XQ_INLINE vec cvt_i32(ivec v) { return _mm256_cvtepi32_ps(v); }
  static XQ_INLINE ivec add_i32(ivec a, int32_t c) { return _mm256_add_epi32(a, _mm256_set1_epi32(c)); }
  static XQ_INLINE table16 load_table16(const float* t) {
    const __m256 lo = _mm256_loadu_ps(t);
    return {lo, _mm256_loadu_ps(t + 8), tag_entries(lo)};
  }
  static XQ_INLINE table16 mul_table16(table16 t, vec s) {
    const __m256 lo = _mm256_mul_ps(t.lo, s);
    return {lo, _mm256_mul_ps(t.hi, s), tag_entries(lo)};
  }
  // Two 8-entry permutes, chosen per lane by bit 3 of the index.
  static XQ_INLINE vec lookup16(table16 t, ivec idx) {
    const __m256 lo = _mm256_permutevar8x32_ps(t.lo, idx);
    const __m256 hi = _mm256_permutevar8x32_ps(t.hi, idx);
    return _mm256_blendv_ps(lo, hi, _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
  }
  // The 8-entry permutes share the shuffle port with the byte widening, and
  // they bound the single-row 4-bit kernels: a sign-symmetric table takes one
  // permute of its tagged entries and one xor with the code's low 4 bits
  // moved to the top (the index bits it adds undo the tag, bit 3 lands on the
  // sign), the WNA16 values no permute (the code masked, converted, less 8).
  // One thread, one row, cold 32-column blocks: NVFP4 and MXFP4 3.5-4.1 ->
  // 4.8-6.2 GB/s (4.4-5.3 with the sign masked in apart rather than tagged),
  // WNA16 3.6 -> 5.5 (8-core AVX-512 Xeon test VM).
  static constexpr bool kLookup16OfAnyKind = false;
  template <TableKind K>
  static XQ_INLINE vec lookup16_of(table16 t, ivec idx) {
    if constexpr (K == TableKind::kSignSymmetric) {
      return _mm256_xor_ps(_mm256_permutevar8x32_ps(t.tagged, idx), _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
    } else if constexpr (K == TableKind::kInt4) {
      const __m256i q = _mm256_and_si256(idx, _mm256_set1_epi32(0x0F));
      return _mm256_sub_ps(_mm256_cvtepi32_ps(q), _mm256_set1_ps(8.0f));
    } else {
      return lookup16(t, idx);
    }
  }

  // E4M3 as in Avx512Ops: the bit rule, then a blend with the table value for
  // exponent field 0 and for the NaN codes.
  static XQ_INLINE vec e4m3(const uint8_t* p) {
    const __m256i u = load_u8(p);
    const __m256i s24 = _mm256_slli_epi32(u, 24);
    const __m256i mag = _mm256_add_epi32(
        _mm256_and_si256(_mm256_srli_epi32(s24, 4), _mm256_set1_epi32(0x07F00000)),
        _mm256_set1_epi32(120 << 23));
    const __m256i v = _mm256_and_si256(u, _mm256_set1_epi32(0x7F));
    // Exponent field 0: m * 2^-9 from an 8-entry table indexed by m.
    const __m256 sub_table = _mm256_setr_ps(0.0f, 0x1p-9f, 0x2p-9f, 0x3p-9f, 0x4p-9f, 0x5p-9f, 0x6p-9f, 0x7p-9f);
    const __m256i is_sub = _mm256_cmpgt_epi32(_mm256_set1_epi32(8), v);
    const __m256i is_nan = _mm256_cmpeq_epi32(v, _mm256_set1_epi32(0x7F));
    __m256i r = _mm256_blendv_epi8(mag, _mm256_castps_si256(_mm256_permutevar8x32_ps(sub_table, v)), is_sub);
    r = _mm256_blendv_epi8(r, _mm256_set1_epi32(0x7FC00000), is_nan);
    return _mm256_castsi256_ps(_mm256_or_si256(r, _mm256_and_si256(s24, _mm256_set1_epi32(INT32_MIN))));
  }

  // As Avx512Ops::e4m3_x2: 2 * kLanes codes through half precision, the
  // bytes sign-extended so that one shift places the sign and |code| at once
  // (bits 15 and 13-7, the copy of the sign in bit 14 masked off). The carry
  // of t + 0x80 reaches bit 14 for the NaN codes alone (|code| bits all set)
  // and stops there. Five integer operations per 16 codes, where the
  // single-row FP8 kernels spend their ports.
  static XQ_INLINE void e4m3_x2_shifted(const uint8_t* p, vec& lo, vec& hi) {
    const __m256i s =
        _mm256_slli_epi16(_mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 7);
    const __m256i t = _mm256_and_si256(s, _mm256_set1_epi16(static_cast<short>(0xBF80)));
    const __m256i nan = _mm256_and_si256(_mm256_add_epi16(t, _mm256_set1_epi16(0x80)), _mm256_set1_epi16(0x4000));
    const __m256i h = _mm256_or_si256(t, nan);
    lo = _mm256_cvtph_ps(_mm256_castsi256_si128(h));
    hi = _mm256_cvtph_ps(_mm256_extracti128_si256(h, 1));
  }
  static XQ_INLINE void e4m3_x2(const uint8_t* p, vec& lo, vec& hi) {
    e4m3_x2_shifted(p, lo, hi);
    lo = _mm256_mul_ps(lo, _mm256_set1_ps(256.0f));
    hi = _mm256_mul_ps(hi, _mm256_set1_ps(256.0f));
  }
  static XQ_INLINE bool any_abs_ge(vec v, float bound) {
    const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
    return _mm256_movemask_ps(_mm256_cmp_ps(a, _mm256_set1_ps(bound), _CMP_GE_OQ)) != 0;
  }

  // E8M0 exponents of kLanes bytes: e << 23, with 0 -> 2^-127 and 255 -> NaN.
  static XQ_INLINE vec e8m0(const uint8_t* p) {
    const __m256i e = load_u8(p);
    __m256i bits = _mm256_slli_epi32(e, 23);
    bits = _mm256_blendv_epi8(bits, _mm256_set1_epi32(0x00400000), _mm256_cmpeq_epi32(e, _mm256_setzero_si256()));
    bits = _mm256_blendv_epi8(bits, _mm256_set1_epi32(0x7F800001), _mm256_cmpeq_epi32(e, _mm256_set1_epi32(255)));
    return _mm256_castsi256_ps(bits);
  }
};
#endif  // AVX2

}  // namespace xq
