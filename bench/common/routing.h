// Routing of the layer benchmarks, weights in (0.05, 1).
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

// k distinct experts per token drawn uniformly, so every expert sees about the
// same load (prefill).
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

// `calls` routings of `qlen` tokens that walk one random order of the
// experts: call c, token t, slot j takes position (c * qlen + t) * k + j of
// the order, round and round (decode). Each token still gets k distinct
// experts (k <= experts), but an expert comes back only after every other one
// has been chosen, so successive calls on one layer re-read none of the
// weights the last calls left in the cache. Uniform random choices on a layer
// not far above the cache size re-read some, and a decode figure then counts
// cache hits as memory bandwidth; a model's own layers never hit, since
// between two tokens on one layer all its other layers stream through the
// cache.
inline std::vector<Routing> walking_routings(int calls, int qlen, int k, int experts, std::mt19937& rng) {
  std::uniform_real_distribution<float> wd(0.05f, 1.0f);
  std::vector<int32_t> order(static_cast<size_t>(experts));
  for (int e = 0; e < experts; ++e) order[static_cast<size_t>(e)] = e;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<Routing> out(static_cast<size_t>(calls));
  int64_t pos = 0;
  for (Routing& r : out)
    for (int t = 0; t < qlen; ++t)
      for (int j = 0; j < k; ++j) {
        r.ids.push_back(order[static_cast<size_t>(pos++ % experts)]);
        r.w.push_back(wd(rng));
      }
  return out;
}

}  // namespace bench
}  // namespace xq
