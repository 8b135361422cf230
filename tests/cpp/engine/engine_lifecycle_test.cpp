// Construction, pinning and destruction of engines: the per-type shared
// buffers and GPU buffer pool, global-scale ownership, the refusals, and the
// roll-back of a construction that fails part way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/gpu_buffer_pool.h"
#include "cudasim.h"
#include "engine_test_util.h"
#include "numa_alloc_probe.h"

namespace engine_test {
namespace {

using xq::MOEConfigV2;

template <class Engine>
using Pool = xq::GpuBufferPool<typename Engine::Traits, typename Engine::Act>;

// The type's shared buffers as the statics hold them, in allocation order.
template <class Engine>
std::vector<void*> shared_buffers() {
  const auto& d = Engine::decode_scratch_;
  const auto& p = Engine::prefill_scratch_;
  const auto& s = Engine::decode_staging_;
  return {d.gate_out, d.up_out, d.down_out, d.input_copy, d.grouped_input,
          p.gate_out, p.up_out, p.down_out, p.input_copy, p.grouped_input,
          s.input,    s.expert_ids, s.weights, s.output};
}

// Their sizes for a first engine of configuration c.
template <class Engine>
std::vector<size_t> shared_buffer_bytes(const MOEConfigV2& c) {
  const size_t H = c.hidden_size, I = c.intermediate_size, K = c.top_k;
  const size_t D = c.max_num_seqs, G = c.group_max_len;
  return {K * D * I * 4, K * D * I * 4, K * D * H * 4, D * H * 2, K * D * H * 2,
          K * G * I * 4, K * G * I * 4, K * G * H * 4, G * H * 2, K * G * H * 2,
          D * H * 2,     K * D * 4,     K * D * 4,     D * H * 4};
}

template <class Engine>
bool type_is_idle() {
  for (void* p : shared_buffers<Engine>())
    if (p != nullptr) return false;
  const auto& s = Engine::decode_staging_;
  return Engine::instance_count_.load() == 0 && s.max_num_seqs == 0 && s.hidden_size == 0 && s.top_k == 0;
}

size_t count_calls(const char* function) { return cudasim::ops(function).size(); }

template <class Engine>
class EngineTypeLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { cudasim::reset(); }
};
TYPED_TEST_SUITE(EngineTypeLifecycleTest, AllEngineTypes, EngineTypeNames);

// Two engines of a type share one set of buffers and one pool, sized by the
// first; the second destruction frees them; a third engine sizes a fresh set
// from its own configuration.
TYPED_TEST(EngineTypeLifecycleTest, SharedBuffersLiveFromTheFirstEngineToTheLast) {
  using Engine = TypeParam;
  ASSERT_TRUE(type_is_idle<Engine>());
  const size_t live_before = numa_probe::live_count();
  const size_t pinned_before = cudasim::pinned().size();
  const size_t device_before = cudasim::device_allocations();

  MOEConfigV2 first = small_config<Engine>(/*use_gpu_prefill=*/true);
  auto a = build_engine<Engine>(first, test_seed());
  EXPECT_EQ(Engine::instance_count_.load(), 1);
  EXPECT_TRUE(Engine::gpu_prefill_enabled_);
  const std::vector<void*> set = shared_buffers<Engine>();
  const std::vector<size_t> bytes = shared_buffer_bytes<Engine>(first);
  for (size_t i = 0; i < set.size(); ++i) {
    ASSERT_NE(set[i], nullptr) << "shared buffer " << i;
    EXPECT_EQ(numa_probe::requested_bytes_of_block(set[i]), bytes[i]) << "shared buffer " << i;
    EXPECT_EQ(numa_probe::node_of_block(set[i]), a.engine->gpu_numa_node());
    EXPECT_TRUE(cudasim::is_pinned(set[i], bytes[i])) << "shared buffer " << i;
  }
  // The staging starts zeroed and records the first engine's capacities.
  const auto& s = Engine::decode_staging_;
  EXPECT_EQ(s.max_num_seqs, first.max_num_seqs);
  EXPECT_EQ(s.hidden_size, first.hidden_size);
  EXPECT_EQ(s.top_k, first.top_k);
  for (size_t i = 10; i < 14; ++i) {
    const auto* b = static_cast<const uint8_t*>(set[i]);
    EXPECT_TRUE(std::all_of(b, b + bytes[i], [](uint8_t x) { return x == 0; })) << "staging buffer " << i - 10;
  }
  // The pool: seven (six without scales) device buffers, eight streams and events.
  EXPECT_TRUE(Pool<Engine>::instance().is_allocated());
  EXPECT_EQ(cudasim::device_allocations() - device_before, Engine::kHasScales ? 7u : 6u);
  EXPECT_EQ(count_calls("cudaStreamCreate") + count_calls("cudaStreamCreateWithFlags"), 8u);
  EXPECT_EQ(count_calls("cudaEventCreate") + count_calls("cudaEventCreateWithFlags"), 8u);

  // A second, larger engine allocates only its own node buffers.
  MOEConfigV2 larger = first;
  larger.max_num_seqs = 5;
  larger.top_k = 3;
  larger.max_batch_size = 64;
  const size_t mallocs = count_calls("cudaMalloc");
  auto b = build_engine<Engine>(larger, test_seed() + 1);
  EXPECT_EQ(Engine::instance_count_.load(), 2);
  EXPECT_EQ(shared_buffers<Engine>(), set);
  EXPECT_EQ(s.max_num_seqs, first.max_num_seqs);
  EXPECT_EQ(count_calls("cudaMalloc"), mallocs);

  a.engine.reset();
  EXPECT_EQ(Engine::instance_count_.load(), 1);
  EXPECT_EQ(shared_buffers<Engine>(), set);
  for (void* p : set) EXPECT_NE(numa_probe::node_of_block(p), -1) << "freed while an engine lives";
  EXPECT_TRUE(Pool<Engine>::instance().is_allocated());

  b.engine.reset();
  EXPECT_TRUE(type_is_idle<Engine>());
  EXPECT_FALSE(Pool<Engine>::instance().is_allocated());
  EXPECT_EQ(numa_probe::live_count(), live_before);
  EXPECT_EQ(cudasim::pinned().size(), pinned_before);
  EXPECT_EQ(cudasim::device_allocations(), device_before);

  MOEConfigV2 third = larger;
  third.use_gpu_prefill = false;
  {
    auto c = build_engine<Engine>(third, test_seed() + 2);
    EXPECT_EQ(Engine::instance_count_.load(), 1);
    EXPECT_EQ(s.max_num_seqs, third.max_num_seqs);
    EXPECT_EQ(s.top_k, third.top_k);
    const std::vector<size_t> third_bytes = shared_buffer_bytes<Engine>(third);
    const std::vector<void*> fresh = shared_buffers<Engine>();
    for (size_t i = 0; i < fresh.size(); ++i)
      EXPECT_EQ(numa_probe::requested_bytes_of_block(fresh[i]), third_bytes[i]) << "shared buffer " << i;
    EXPECT_FALSE(Pool<Engine>::instance().is_allocated());
  }
  EXPECT_TRUE(type_is_idle<Engine>());
  EXPECT_EQ(numa_probe::live_count(), live_before);
}

TEST(EngineLifecycle, TypesKeepIndependentSets) {
  using Bf16 = xq::MOE_V2<xq::BF16WeightTraits, xq::BFloat16>;
  using Fp8 = xq::MOE_V2<xq::FP8WeightTraits, xq::BFloat16>;
  using Fp8Half = xq::MOE_V2<xq::FP8WeightTraits, xq::Float16>;
  auto a = build_engine<Bf16>(small_config<Bf16>(), test_seed());
  auto b = build_engine<Fp8>(small_config<Fp8>(), test_seed());
  EXPECT_EQ(Bf16::instance_count_.load(), 1);
  EXPECT_EQ(Fp8::instance_count_.load(), 1);
  EXPECT_EQ(Fp8Half::instance_count_.load(), 0) << "the same format under Float16 is another type";
  const std::vector<void*> fp8_set = shared_buffers<Fp8>();
  EXPECT_NE(shared_buffers<Bf16>(), fp8_set);
  a.engine.reset();
  EXPECT_TRUE(type_is_idle<Bf16>());
  EXPECT_EQ(shared_buffers<Fp8>(), fp8_set);
  for (void* p : fp8_set) EXPECT_NE(numa_probe::node_of_block(p), -1);
}

// The pool follows the type's flag as the most recent constructor left it:
// allocated by a first engine with the flag, freed by the last engine only if
// the flag is still set, and otherwise kept for the type's next first engine.
TEST(EngineLifecycle, PoolFollowsTheMostRecentFlag) {
  using Engine = xq::MOE_V2<xq::WNA16WeightTraits, xq::BFloat16>;
  cudasim::reset();
  auto& pool = Pool<Engine>::instance();
  ASSERT_FALSE(pool.is_allocated());

  { auto off = build_engine<Engine>(small_config<Engine>(false), test_seed()); }
  EXPECT_FALSE(pool.is_allocated());
  EXPECT_EQ(count_calls("cudaMalloc"), 0u);

  {
    auto on = build_engine<Engine>(small_config<Engine>(true), test_seed());
    EXPECT_TRUE(pool.is_allocated());
    auto off = build_engine<Engine>(small_config<Engine>(false), test_seed());
    EXPECT_FALSE(Engine::gpu_prefill_enabled_);
  }
  EXPECT_TRUE(type_is_idle<Engine>());
  EXPECT_TRUE(pool.is_allocated()) << "the last engine saw the flag cleared";
  const size_t mallocs = count_calls("cudaMalloc");
  { auto on = build_engine<Engine>(small_config<Engine>(true), test_seed()); }
  EXPECT_EQ(count_calls("cudaMalloc"), mallocs) << "the kept pool is reused, not allocated again";
  EXPECT_FALSE(pool.is_allocated());
}

TEST(EngineLifecycle, GlobalScalesAreCopiedOnlyWhenBothAreGiven) {
  using Engine = xq::MOE_V2<xq::NVFP4WeightTraits, xq::BFloat16>;
  MOEConfigV2 c = small_config<Engine>();
  LayerTensors t = make_layer_tensors(shape_of<Engine>(c), test_seed());
  const std::vector<float> g13 = t.g13, g2 = t.g2;
  {
    Engine both(c, t.w13.data(), t.w2.data(), t.s13.data(), t.s2.data(), t.g13.data(), t.g2.data());
    EXPECT_NE(both.w13_global_scale_, t.g13.data());
    EXPECT_NE(both.w2_global_scale_, t.g2.data());
    // The caller may drop its arrays once the constructor returned.
    std::fill(t.g13.begin(), t.g13.end(), -1.0f);
    std::fill(t.g2.begin(), t.g2.end(), -1.0f);
    EXPECT_TRUE(std::equal(g13.begin(), g13.end(), both.w13_global_scale_));
    EXPECT_TRUE(std::equal(g2.begin(), g2.end(), both.w2_global_scale_));
  }
  {
    // One array alone stays the caller's; destruction must not free it.
    Engine only_up(c, t.w13.data(), t.w2.data(), t.s13.data(), t.s2.data(), t.g13.data(), nullptr);
    EXPECT_EQ(only_up.w13_global_scale_, t.g13.data());
    EXPECT_EQ(only_up.w2_global_scale_, nullptr);
    Engine only_down(c, t.w13.data(), t.w2.data(), t.s13.data(), t.s2.data(), nullptr, t.g2.data());
    EXPECT_EQ(only_down.w13_global_scale_, nullptr);
    EXPECT_EQ(only_down.w2_global_scale_, t.g2.data());
    Engine none(c, t.w13.data(), t.w2.data(), t.s13.data(), t.s2.data(), nullptr, nullptr);
    EXPECT_EQ(none.w13_global_scale_, nullptr);
    EXPECT_EQ(none.w2_global_scale_, nullptr);
  }
  // Without a gate projection the gate/up array has one entry per expert.
  c.has_gate_proj = false;
  t = make_layer_tensors(shape_of<Engine>(c), test_seed());
  Engine up_only(c, t.w13.data(), t.w2.data(), t.s13.data(), t.s2.data(), t.g13.data(), t.g2.data());
  ASSERT_EQ(t.g13.size(), static_cast<size_t>(c.expert_num));
  EXPECT_TRUE(std::equal(t.g13.begin(), t.g13.end(), up_only.w13_global_scale_));
}

TEST(EngineLifecycle, PinningGoesThroughTheRuntimeAndCanBeUndoneAndRedone) {
  using Engine = xq::MOE_V2<xq::MXFP4WeightTraits, xq::Float16>;
  cudasim::reset();
  const size_t pinned_before = cudasim::pinned().size();
  auto built = build_engine<Engine>(small_config<Engine>(), test_seed());
  Engine& m = *built.engine;
  const int node = Backend_NUMA::curr_process_numa_.start_node;
  std::vector<std::pair<void*, size_t>> node_buffers = {
      {m.gate_node_ptrs_[node], m.gate_node_bytes_[node]},   {m.up_node_ptrs_[node], m.up_node_bytes_[node]},
      {m.down_node_ptrs_[node], m.down_node_bytes_[node]},   {m.gate_scale_ptrs_[node], m.gate_scale_bytes_[node]},
      {m.up_scale_ptrs_[node], m.up_scale_bytes_[node]},     {m.down_scale_ptrs_[node], m.down_scale_bytes_[node]}};
  // Construction pins the six node buffers, each once with its own size, in
  // the order gate, up, down weights, then their scales.
  std::vector<cudasim::Op> regs = cudasim::ops("cudaHostRegister");
  std::vector<std::pair<void*, size_t>> registered;
  for (const auto& op : regs)
    for (const auto& nb : node_buffers)
      if (op.dst == nb.first) registered.push_back({op.dst, op.bytes});
  EXPECT_EQ(registered, node_buffers);
  auto all_pinned = [&] {
    for (const auto& nb : node_buffers)
      if (!cudasim::is_pinned(nb.first, nb.second)) return false;
    return true;
  };
  auto none_pinned = [&] {
    for (const auto& nb : node_buffers)
      if (cudasim::is_pinned(nb.first, 1)) return false;
    return true;
  };
  EXPECT_TRUE(all_pinned());

  m.register_numa_weights();  // already pinned: the runtime's refusals are ignored
  EXPECT_TRUE(all_pinned());
  m.unregister_numa_weights();
  EXPECT_TRUE(none_pinned());
  m.unregister_numa_weights();  // not pinned: ignored as well
  m.register_numa_weights();
  EXPECT_TRUE(all_pinned());

  built.engine.reset();
  // Destruction unpins before it frees: no range of freed memory stays registered.
  EXPECT_EQ(cudasim::pinned().size(), pinned_before);
}

TEST(EngineLifecycle, NodeWithoutUpBlocksIsNotPinnedAtAll) {
  // intermediate_size below the block rows: no gate or up blocks anywhere,
  // so the node's down buffer stays pageable.
  using Engine = xq::MOE_V2<xq::BF16WeightTraits, xq::BFloat16>;
  MOEConfigV2 c = small_config<Engine>();
  c.intermediate_size = 16;
  auto built = build_engine<Engine>(c, test_seed());
  const Engine& m = *built.engine;
  const int node = Backend_NUMA::curr_process_numa_.start_node;
  EXPECT_EQ(m.up_blocks_[node].block_count, 0);
  EXPECT_EQ(m.up_node_ptrs_[node], nullptr);
  ASSERT_NE(m.down_node_ptrs_[node], nullptr);
  EXPECT_FALSE(cudasim::is_pinned(m.down_node_ptrs_[node], 1));
}

TEST(EngineLifecycle, StrideBelowOneMeansBlocksOf32Rows) {
  using Engine = xq::MOE_V2<xq::FP16WeightTraits, xq::Float16>;
  for (int stride : {0, -5}) {
    MOEConfigV2 c = small_config<Engine>();
    c.stride = stride;
    c.group_min_len = 77;
    auto built = build_engine<Engine>(c, test_seed());
    EXPECT_EQ(built.engine->up_block_rows_, 32);
    EXPECT_EQ(built.engine->down_block_rows_, 32);
    // cfg() hands back what the constructor received, substitution not written back.
    const MOEConfigV2 back = built.engine->cfg();
    EXPECT_EQ(back.stride, stride);
    EXPECT_EQ(back.group_min_len, 77);
    EXPECT_EQ(back.hidden_size, c.hidden_size);
  }
}

TEST(EngineLifecycle, RefusesWhatItWouldReadThroughOrDivideBy) {
  using Bf16 = xq::MOE_V2<xq::BF16WeightTraits, xq::BFloat16>;
  using Fp8 = xq::MOE_V2<xq::FP8WeightTraits, xq::BFloat16>;
  using Nvfp4 = xq::MOE_V2<xq::NVFP4WeightTraits, xq::Float16>;
  LayerTensors t = make_layer_tensors(shape_of<Fp8>(small_config<Fp8>()), test_seed());
  void* w13 = t.w13.data();
  void* w2 = t.w2.data();
  void* s13 = t.s13.data();
  void* s2 = t.s2.data();
  struct Case {
    std::string what;
    std::function<void()> build;
  };
  const MOEConfigV2 fp8 = small_config<Fp8>();
  MOEConfigV2 gn0 = fp8, gk_neg = fp8;
  gn0.groupN = 0;
  gk_neg.groupK = -1;
  std::vector<Case> cases = {
      {"BF16 without w13_weight", [&] { Bf16(small_config<Bf16>(), nullptr, w2, nullptr, nullptr, nullptr, nullptr); }},
      {"BF16 without w2_weight", [&] { Bf16(small_config<Bf16>(), w13, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"FP8 without w13_scale", [&] { Fp8(fp8, w13, w2, nullptr, s2, nullptr, nullptr); }},
      {"FP8 without w2_scale", [&] { Fp8(fp8, w13, w2, s13, nullptr, nullptr, nullptr); }},
      {"FP8 with groupN 0", [&] { Fp8(gn0, w13, w2, s13, s2, nullptr, nullptr); }},
      {"FP8 with groupK -1", [&] { Fp8(gk_neg, w13, w2, s13, s2, nullptr, nullptr); }},
      {"NVFP4 without scales", [&] { Nvfp4(small_config<Nvfp4>(), w13, w2, nullptr, nullptr, nullptr, nullptr); }},
  };
  // Sizes that size a buffer: negative ones would reach the allocator
  // wrapped, zero ones leave the type's shared buffers room for nothing.
  std::vector<std::pair<std::string, MOEConfigV2>> sizes;
  for (int32_t MOEConfigV2::*field : {&MOEConfigV2::expert_num, &MOEConfigV2::top_k, &MOEConfigV2::hidden_size,
                                      &MOEConfigV2::intermediate_size, &MOEConfigV2::max_num_seqs,
                                      &MOEConfigV2::group_max_len, &MOEConfigV2::max_batch_size}) {
    for (int32_t v : {-5, 0}) {
      MOEConfigV2 c = fp8;
      c.use_gpu_prefill = true;  // max_batch_size sizes the GPU buffer pool
      c.*field = v;
      sizes.push_back({std::to_string(v), c});
    }
  }
  for (const auto& [v, c] : sizes)
    cases.push_back({"a size of " + v, [&, c = c] { Fp8(c, w13, w2, s13, s2, nullptr, nullptr); }});
  MOEConfigV2 no_pool_batch = fp8;
  no_pool_batch.use_gpu_prefill = true;
  no_pool_batch.max_batch_size = -1;
  cases.push_back({"negative max_batch_size without the pool", [&] {
                     MOEConfigV2 c = no_pool_batch;
                     c.use_gpu_prefill = false;
                     Fp8(c, w13, w2, s13, s2, nullptr, nullptr);
                   }});
  for (const Case& c : cases) {
    const uint64_t allocations = numa_probe::calls();
    EXPECT_THROW(c.build(), std::invalid_argument) << c.what;
    EXPECT_EQ(numa_probe::calls(), allocations) << c.what << ": allocated before refusing";
  }
  EXPECT_TRUE(type_is_idle<Fp8>());
  EXPECT_TRUE(type_is_idle<Bf16>());
}

// A node allocation that fails anywhere in construction (node buffers,
// scratch, staging) raises after the allocator's line and leaves nothing:
// every failing position in turn.
TEST(EngineLifecycle, FailedNodeAllocationAtAnyPointRollsBackEverything) {
  using Engine = xq::MOE_V2<xq::FP8WeightTraits, xq::Float16>;
  cudasim::reset();
  const MOEConfigV2 c = small_config<Engine>();
  const size_t live_before = numa_probe::live_count();
  const size_t pinned_before = cudasim::pinned().size();
  const uint64_t calls_before = numa_probe::calls();
  { auto ok = build_engine<Engine>(c, test_seed()); }
  const int64_t per_engine = static_cast<int64_t>(numa_probe::calls() - calls_before);
  // 6 node buffers (3 weights, 3 scales), 10 scratch and 4 staging buffers.
  EXPECT_EQ(per_engine, 20);

  for (int64_t k = 0; k < per_engine; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    numa_probe::Scope scope;
    numa_probe::fail_after(k);
    testing::internal::CaptureStderr();
    try {
      auto doomed = build_engine<Engine>(c, test_seed());
      ADD_FAILURE() << "construction succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to allocate ", 0), 0u) << e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to allocate "), std::string::npos) << err;
    EXPECT_TRUE(type_is_idle<Engine>());
    EXPECT_EQ(numa_probe::live_count(), live_before);
    EXPECT_EQ(cudasim::pinned().size(), pinned_before);
  }

  // With another engine alive, a failing second engine leaves the first's
  // set and count alone.
  auto first = build_engine<Engine>(c, test_seed());
  const std::vector<void*> set = shared_buffers<Engine>();
  {
    numa_probe::Scope scope;
    numa_probe::fail_after(0);
    testing::internal::CaptureStderr();
    EXPECT_THROW(build_engine<Engine>(c, test_seed()), std::runtime_error);
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(Engine::instance_count_.load(), 1);
  EXPECT_EQ(shared_buffers<Engine>(), set);
}

// Buffer sizes are products of 32-bit configuration fields: formed in 32
// bits, top_k 8 x group_max_len 65536 x intermediate_size 8192 would wrap to
// 0 elements. The prefill gate_out (the ninth allocation of a BF16 engine:
// three node buffers, five decode scratch buffers) is made to fail so that
// its requested size shows in the allocator's line without being allocated.
TEST(EngineLifecycle, SharedBufferSizesAreFormedIn64Bits) {
  using Engine = xq::MOE_V2<xq::BF16WeightTraits, xq::BFloat16>;
  MOEConfigV2 c = small_config<Engine>();
  c.top_k = 8;
  c.group_max_len = 65536;
  c.intermediate_size = 8192;
  numa_probe::Scope scope;
  numa_probe::fail_after(8);
  testing::internal::CaptureStderr();
  try {
    auto doomed = build_engine<Engine>(c, test_seed());
    ADD_FAILURE() << "construction succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to allocate 17179869184 bytes on NUMA node ", 0), 0u) << e.what();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to allocate 17179869184 bytes on NUMA node "), std::string::npos) << err;
  EXPECT_TRUE(type_is_idle<Engine>());
}

// Every CUDA call of the pool's allocation failing in turn: the engine rolls
// back (count, shared buffers, pinning, node memory, device memory, the type's
// flag) and the next engine of the type is its first again.
TEST(EngineLifecycle, FailedPoolAllocationRollsBackAndTheNextEngineIsFirst) {
  using Engine = xq::MOE_V2<xq::MXFP4WeightTraits, xq::BFloat16>;
  struct Injection {
    const char* function;
    int skip;
  };
  std::vector<Injection> injections;
  for (int i = 0; i < 7; ++i) injections.push_back({"cudaMalloc", i});
  for (int i : {0, 7}) {
    injections.push_back({"cudaStreamCreate", i});
    injections.push_back({"cudaEventCreate", i});
  }
  const size_t live_before = numa_probe::live_count();
  for (const Injection& inj : injections) {
    SCOPED_TRACE(std::string(inj.function) + " fails after " + std::to_string(inj.skip) + " calls");
    cudasim::reset();
    const size_t pinned_before = cudasim::pinned().size();
    const size_t device_before = cudasim::device_allocations();
    ASSERT_FALSE(Engine::gpu_prefill_enabled_);
    cudasim::fail(inj.function, cudaErrorMemoryAllocation, inj.skip, 1);
    try {
      auto doomed = build_engine<Engine>(small_config<Engine>(true), test_seed());
      ADD_FAILURE() << "construction succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("CUDA error at csrc/cuda/moe_v2_gpu_memory:", 0), 0u) << e.what();
    }
    EXPECT_TRUE(type_is_idle<Engine>());
    EXPECT_FALSE(Engine::gpu_prefill_enabled_) << "a failed constructor left its flag behind";
    EXPECT_FALSE(Pool<Engine>::instance().is_allocated());
    EXPECT_EQ(cudasim::device_allocations(), device_before);
    EXPECT_EQ(cudasim::pinned().size(), pinned_before);
    EXPECT_EQ(numa_probe::live_count(), live_before);

    MOEConfigV2 next = small_config<Engine>(false);
    next.max_num_seqs = 3;
    auto ok = build_engine<Engine>(next, test_seed());
    EXPECT_EQ(Engine::instance_count_.load(), 1);
    EXPECT_EQ(Engine::decode_staging_.max_num_seqs, 3) << "the next engine was not the first of its type";
  }
}

TEST(EngineLifecycle, DestructorReportsAFailedPoolReleaseAndGoesOn) {
  using Engine = xq::MOE_V2<xq::BF16WeightTraits, xq::BFloat16>;
  cudasim::reset();
  const size_t live_before = numa_probe::live_count();
  auto built = build_engine<Engine>(small_config<Engine>(true), test_seed());
  cudasim::fail("cudaEventDestroy", cudaErrorInvalidResourceHandle, 0, 1);
  testing::internal::CaptureStderr();
  built.engine.reset();  // must not throw
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MOE_BF16: releasing the GPU buffer pool failed: CUDA error at csrc/cuda/moe_v2_gpu_memory:"),
            std::string::npos)
      << err;
  EXPECT_TRUE(type_is_idle<Engine>());
  EXPECT_EQ(numa_probe::live_count(), live_before);
  // The streams and events the failed release left behind.
  Pool<Engine>::instance().free();
}

}  // namespace
}  // namespace engine_test
