// Routing of the layer benchmarks: k distinct experts per token drawn
// uniformly, weights in (0.05, 1), so every expert sees about the same load.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace xq {
namespace bench {

struct Routing {
  std::vector<int32_t> ids;  // [qlen][k] expert ids
  std::vector<float> w;      // [qlen][k] routing weights
};

inline Routing random_routing(int qlen, int k, int experts, std::mt19937& rng) {
  Routing r;
  std::uniform_real_distribution<float> wd(0.05f, 1.0f);
  std::vector<int32_t> all(static_cast<size_t>(experts));
  for (int e = 0; e < experts; ++e) all[static_cast<size_t>(e)] = e;
  for (int t = 0; t < qlen; ++t) {
    std::shuffle(all.begin(), all.end(), rng);
    for (int j = 0; j < k; ++j) {
      r.ids.push_back(all[static_cast<size_t>(j)]);
      r.w.push_back(wd(rng));
    }
  }
  return r;
}

}  // namespace bench
}  // namespace xq
