// Pieces the quantised formats' task bodies share: the refusal of a format
// whose kernels this build lacks, the four row products of a format with one
// product for every row type, and the wording of scale-grid refusals.
//
// Included by the per-format files (moe/moe_format_bodies_fp8.h, _wna16.h,
// _nvfp4.h, _mxfp4.h), which moe/moe_format_bodies.h includes at its end, so
// BlockRef and the primary FormatBodies template are already declared.
#pragma once

#include <cstdint>
#include <string>

#include "moe/config_records.h"

namespace xq {

// A format whose kernels exist only in another instruction set than the
// build's: the CPU paths refuse its engines before any job runs, so the
// products are never called. Construction still succeeds (the GPU path can
// serve the layer).
template <class A>
struct BodiesWithoutKernels {
  static constexpr bool kImplemented = false;
  static void act_row(const BlockRef&, const A*, float*, int, int64_t, const MOEConfigV2&) {}
  static void act_rows(const BlockRef&, const A*, int64_t, int64_t, float*, int64_t, int, int64_t,
                       const MOEConfigV2&) {}
  static void f32_row(const BlockRef&, const float*, float*, int, int64_t, const MOEConfigV2&) {}
  static void f32_rows(const BlockRef&, const float*, int64_t, int64_t, float*, int64_t, int, int64_t,
                       const MOEConfigV2&) {}
};

// The four products of a format whose kernels take activation and fp32 rows
// alike: each is Derived::product(b, a, lda, m, c, ldc, R, K, cfg), one row
// being m = 1 with lda = K and ldc = R.
template <class Derived, class A>
struct BodiesThroughProduct {
  static constexpr bool kImplemented = true;
  static void act_row(const BlockRef& b, const A* a, float* c, int R, int64_t K, const MOEConfigV2& cfg) {
    Derived::product(b, a, K, 1, c, R, R, K, cfg);
  }
  static void act_rows(const BlockRef& b, const A* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                       int64_t K, const MOEConfigV2& cfg) {
    Derived::product(b, a, lda, m, c, ldc, R, K, cfg);
  }
  static void f32_row(const BlockRef& b, const float* a, float* c, int R, int64_t K, const MOEConfigV2& cfg) {
    Derived::product(b, a, K, 1, c, R, R, K, cfg);
  }
  static void f32_rows(const BlockRef& b, const float* a, int64_t lda, int64_t m, float* c, int64_t ldc, int R,
                       int64_t K, const MOEConfigV2& cfg) {
    Derived::product(b, a, lda, m, c, ldc, R, K, cfg);
  }
};

namespace quant_detail {

inline std::string grid(const MOEConfigV2& cfg, int R) {
  return "(stride/block rows " + std::to_string(R) + ", groupN " + std::to_string(cfg.groupN) + ", groupK " +
         std::to_string(cfg.groupK) + ")";
}

// The kernels of the 4-bit formats are one 32-column tile per block with a
// fixed K group: block rows 32, groupN 1 and the format's groupK.
inline std::string tile_grid_problem(const char* format, const MOEConfigV2& cfg, int R, int groupK) {
  if (R == 32 && cfg.groupN == 1 && cfg.groupK == groupK) return {};
  return std::string(format) + " weights need block rows (stride) 32, groupN 1 and groupK " + std::to_string(groupK) +
         " on the CPU, got " + grid(cfg, R);
}

// Block scales (FP8, MXFP4): the caller holds one scale row per groupN output
// features of a projection, so groupN must divide both projections' outputs;
// otherwise blocks past the last whole group would read another group's row.
inline std::string output_group_problem(const char* format, const MOEConfigV2& cfg, int R) {
  if (cfg.hidden_size % cfg.groupN == 0 && cfg.intermediate_size % cfg.groupN == 0) return {};
  return std::string(format) + " block scales need groupN to divide hidden_size (" + std::to_string(cfg.hidden_size) +
         ") and intermediate_size (" + std::to_string(cfg.intermediate_size) + "), got " + grid(cfg, R);
}

}  // namespace quant_detail
}  // namespace xq
