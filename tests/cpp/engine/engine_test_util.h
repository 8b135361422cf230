// Shared helpers of the engine tests: the ten engine types as gtest types, a
// small configuration, and construction of an engine over a layer's tensors.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "layout_check.h"
#include "moe/engine_types.h"
#include "moe/moe_v2.h"

namespace engine_test {

template <class L>
struct ToGtestTypes;
template <class... T>
struct ToGtestTypes<xq::TypeList<T...>> {
  using type = ::testing::Types<T...>;
};
using AllEngineTypes = ToGtestTypes<xq::EngineTypes>::type;

struct EngineTypeNames {
  template <class Engine>
  static std::string GetName(int) {
    return xq::engine_class_name<typename Engine::Traits, typename Engine::Act>;
  }
};

template <class Engine>
LayerShape shape_of(const xq::MOEConfigV2& c) {
  return LayerShape{Engine::kLayout,       Engine::kScaleBytes, c.expert_num, c.hidden_size,
                    c.intermediate_size,   c.has_gate_proj,     c.stride >= 1 ? c.stride : 32,
                    c.groupN,              c.groupK};
}

// A layer small enough for every test: the scale grid the format's kernels
// read, tiny scratch and staging, no GPU pool unless asked.
template <class Engine>
xq::MOEConfigV2 small_config(bool use_gpu_prefill = false) {
  xq::MOEConfigV2 c;
  c.expert_num = 3;
  c.top_k = 2;
  c.hidden_size = 128;
  c.intermediate_size = 192;
  c.max_batch_size = 16;
  c.max_num_seqs = 2;
  c.group_max_len = 4;
  c.stride = 32;
  switch (Engine::kLayout) {
    case xq::BlockLayout::FP8: c.groupN = 1, c.groupK = 128; break;
    case xq::BlockLayout::WNA16:
    case xq::BlockLayout::MXFP4: c.groupN = 1, c.groupK = 32; break;
    case xq::BlockLayout::NVFP4: c.groupN = 1, c.groupK = 16; break;
    default: break;
  }
  c.use_gpu_prefill = use_gpu_prefill;
  return c;
}

// An engine with the tensors it was built from (kept alive beside it).
template <class Engine>
struct BuiltEngine {
  LayerTensors tensors;
  std::unique_ptr<Engine> engine;
};

template <class Engine>
BuiltEngine<Engine> build_engine(const xq::MOEConfigV2& c, uint64_t seed, bool global_scales = true) {
  BuiltEngine<Engine> b;
  b.tensors = make_layer_tensors(shape_of<Engine>(c), seed);
  auto& t = b.tensors;
  b.engine = std::make_unique<Engine>(c, t.w13.data(), t.w2.data(), t.s13.data(), t.s2.data(),
                                      global_scales ? t.g13.data() : nullptr,
                                      global_scales ? t.g2.data() : nullptr);
  return b;
}

// The seed of every random tensor of the tests; XQ_TEST_SEED overrides it.
uint64_t test_seed();

}  // namespace engine_test
