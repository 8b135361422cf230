// MoE layer shapes the benchmarks run, in one table: (hidden size,
// intermediate size) pairs of common expert layers, and the block rows the
// engine splits a projection into (the configuration's stride; 32 is its
// default).
#pragma once

#include <cstdint>

namespace xq {
namespace bench {

struct LayerShape {
  const char* label;
  int64_t hidden;
  int64_t intermediate;
};

inline constexpr LayerShape kLayerShapes[] = {
    {"hidden 4096, intermediate 7168 (engine default)", 4096, 7168},
    {"hidden 7168, intermediate 2048", 7168, 2048},
    {"hidden 2048, intermediate 1408", 2048, 1408},
};

inline constexpr int64_t kBlockRows[] = {32, 128};

}  // namespace bench
}  // namespace xq
