// The stream-queued decode over the CUDA runtime stand-in: results, stream
// order, the five queued operations and their byte counts, the refusals
// before anything is queued, failed runtime calls, and a failure inside the
// host function.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_failure_hook.h"
#include "cudasim.h"
#include "forward_fixture.h"
#include "moe/moe_v2.h"

namespace xq {
namespace {

// Device memory of the stand-in is host memory: a paused stream's buffers can
// be read directly, without a copy that would wait for the stream.
template <class T>
class DeviceBuffer {
 public:
  // A failed cudaMalloc throws rather than leaving p_ null, so no test writes through an
  // unallocated buffer.
  explicit DeviceBuffer(size_t n) : n_(n) {
    if (cudaMalloc(reinterpret_cast<void**>(&p_), n * sizeof(T)) != cudaSuccess) throw std::runtime_error("cudaMalloc");
  }
  ~DeviceBuffer() { (void)cudaFree(p_); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  T* get() const { return p_; }
  // ASSERT_EQ in a void helper returns only from upload; the failure is recorded and the caller
  // goes on. v must hold at most n elements.
  void upload(const std::vector<T>& v) { ASSERT_EQ(cudaMemcpy(p_, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess); }
  // With 0xFF every float reads as a NaN bit pattern, so any element the call leaves unwritten
  // stays visible as NaN.
  void fill_bytes(int byte) { std::memset(static_cast<void*>(p_), byte, n_ * sizeof(T)); }
  // Reads the buffer in place, without waiting for the stream, so it shows only what the stream
  // has already done; n must not exceed the allocated count.
  std::vector<T> peek(size_t n) const { return std::vector<T>(p_, p_ + n); }

 private:
  // Element count, kept so fill_bytes covers the whole allocation.
  size_t n_;
  T* p_ = nullptr;
};

template <class Engine>
class CpuDecodeTest : public EngineForwardTest<Engine> {
 protected:
  using A = typename Engine::Act;

  void SetUp() override {
    cudasim::reset();
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
  }
  void TearDown() override {
    // Resuming before the synchronize lets the stream drain even if a test stopped while a
    // PauseGuard's stream was still paused; reset then runs only after the stream is idle.
    cudasim::resume_all();
    (void)cudaStreamSynchronize(stream_);
    (void)cudaStreamDestroy(stream_);
    cudasim::reset();
  }

  // The batch's inputs on the device.
  struct DeviceBatch {
    // Kept for queue, which passes them to cpu_decode alongside the device pointers.
    int qlen, k;
    DeviceBuffer<A> x;
    DeviceBuffer<int32_t> ids;
    DeviceBuffer<float> w;
    // The three buffers are sized from the host vectors and filled before the constructor returns,
    // so a DeviceBatch is ready to queue at once.
    DeviceBatch(const Batch<A>& b) : qlen(b.qlen), k(b.k), x(b.x.size()), ids(b.ids.size()), w(b.w.size()) {
      x.upload(b.x);
      ids.upload(b.ids);
      w.upload(b.w);
    }
    // Queues the engine's decode of these tokens on the stream, into out.
    void queue(Engine& e, cudaStream_t stream, float* out) const {
      // cpu_decode returns after queueing, so these buffers and out must outlive the stream's
      // work; every caller synchronizes before the DeviceBatch leaves scope.
      e.cpu_decode(stream, qlen, k, x.get(), ids.get(), w.get(), out);
    }
  };

  // Decodes the batch through the stream into a fresh device buffer (NaN
  // before), waits, and returns the rows.
  std::vector<float> decode(Engine& e, const Batch<A>& b) {
    // H comes from the engine's config, so the output holds qlen*H floats, e.g. 3 tokens give 3*H.
    const int64_t H = e.config_.hidden_size;
    DeviceBatch d(b);
    DeviceBuffer<float> out(static_cast<size_t>(b.qlen * H));
    out.fill_bytes(0xFF);
    d.queue(e, stream_, out.get());
    // EXPECT rather than ASSERT lets the function still return the rows after a failed
    // synchronize.
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    return out.peek(static_cast<size_t>(b.qlen * H));
  }

  // Created in SetUp and destroyed in TearDown, once per test.
  cudaStream_t stream_ = nullptr;
};

using EngineTypes16 = ::testing::Types<MOE_V2<BF16WeightTraits, BFloat16>, MOE_V2<FP16WeightTraits, Float16>>;
// Every test runs for both the BF16 and the FP16 engine.
TYPED_TEST_SUITE(CpuDecodeTest, EngineTypes16);

// One token runs decode_one, more tokens one grouped forward over the call's
// tokens: each against the reference with the row counts of its products.
TYPED_TEST(CpuDecodeTest, OneTokenAndBatchesMatchTheReference) {
  using A = typename TypeParam::Act;
  const MOEConfigV2 cfg = small_config();
  Layer<TypeParam> L(cfg, test_seed() + 50);
  auto engine = L.make_engine();
  const int64_t H = cfg.hidden_size;
  for (int k : {cfg.top_k, 1}) {
    // One batch of max_num_seqs tokens per k; the smaller calls below take its leading tokens.
    const Batch<A> b = random_batch<A>(cfg.max_num_seqs, k, H, cfg.expert_num, test_seed() + 51 + k);
    for (int batch : {1, 2, cfg.max_num_seqs}) {
      // Resizing a copy keeps the prefix, so each call sees the same first tokens with their own
      // ids and weights.
      Batch<A> part = b;
      part.qlen = batch;
      part.x.resize(static_cast<size_t>(batch * H));
      part.ids.resize(static_cast<size_t>(batch * k));
      part.w.resize(static_cast<size_t>(batch * k));
      // A single token is compared with the per-token reference; a larger call with one group of
      // all its tokens, matching the grouped forward's row counts.
      const std::vector<float> want =
          batch == 1 ? reference_token(L, part.row(0, H), k, part.ids.data(), part.w.data()).out
                     : reference_batch(L, part, batch);
      const std::vector<float> got = this->decode(*engine, part);
      EXPECT_TRUE(same_bits(got.data(), want.data(), got.size())) << "batch " << batch << ", k " << k;
    }
  }
}

TYPED_TEST(CpuDecodeTest, TwoLayersQueuedBackToBackOnOneStream) {
  using A = typename TypeParam::Act;
  const MOEConfigV2 cfg = small_config();
  Layer<TypeParam> L1(cfg, test_seed() + 60), L2(cfg, test_seed() + 61);
  auto e1 = L1.make_engine();
  auto e2 = L2.make_engine();
  const int64_t H = cfg.hidden_size;
  const Batch<A> b1 = random_batch<A>(3, cfg.top_k, H, cfg.expert_num, test_seed() + 62);
  const Batch<A> b2 = random_batch<A>(2, 2, H, cfg.expert_num, test_seed() + 63);
  // prefill on each engine gives the expected rows for its batch, to compare with the stream path.
  const std::vector<float> want1 = this->prefill(*e1, b1), want2 = this->prefill(*e2, b2);
  typename TestFixture::DeviceBatch d1(b1), d2(b2);
  DeviceBuffer<float> out1(static_cast<size_t>(3 * H)), out2(static_cast<size_t>(2 * H));
  {
    // Both calls queued before either runs: the second's input copies land in
    // the shared staging only after the first's output copy.
    cudasim::PauseGuard pause(this->stream_);
    d1.queue(*e1, this->stream_, out1.get());
    d2.queue(*e2, this->stream_, out2.get());
  }
  // Synchronized only after the guard is released, when the queued work can run.
  ASSERT_EQ(cudaStreamSynchronize(this->stream_), cudaSuccess);
  EXPECT_TRUE(same_bits(out1.peek(3 * H), want1));
  EXPECT_TRUE(same_bits(out2.peek(2 * H), want2));
}

TYPED_TEST(CpuDecodeTest, ReturnsAtOnceAndTouchesOnlyTheCallsRows) {
  using A = typename TypeParam::Act;
  const MOEConfigV2 cfg = small_config();
  Layer<TypeParam> L(cfg, test_seed() + 70);
  auto engine = L.make_engine();
  const int64_t H = cfg.hidden_size;
  // A larger call first leaves 3 rows in the staging output.
  const Batch<A> big = random_batch<A>(3, cfg.top_k, H, cfg.expert_num, test_seed() + 71);
  // The result is discarded; the call only leaves three rows in the staging output.
  this->decode(*engine, big);

  const Batch<A> one = random_batch<A>(1, cfg.top_k, H, cfg.expert_num, test_seed() + 72);
  const std::vector<float> want = reference_token(L, one.row(0, H), one.k, one.ids.data(), one.w.data()).out;
  typename TestFixture::DeviceBatch d(one);
  // 64 floats past the call's row that the output copy must not reach.
  const size_t guard = 64;
  DeviceBuffer<float> out(static_cast<size_t>(H) + guard);
  // 0x5A in every byte gives a finite pattern, told apart from both NaN and real results.
  out.fill_bytes(0x5A);
  const std::vector<float> before = out.peek(static_cast<size_t>(H) + guard);
  {
    cudasim::PauseGuard pause(this->stream_);
    d.queue(*engine, this->stream_, out.get());
    // Returned with the stream paused: nothing has reached the output.
    EXPECT_TRUE(same_bits(out.peek(static_cast<size_t>(H) + guard), before));
  }
  ASSERT_EQ(cudaStreamSynchronize(this->stream_), cudaSuccess);
  const std::vector<float> after = out.peek(static_cast<size_t>(H) + guard);
  EXPECT_TRUE(same_bits(after.data(), want.data(), static_cast<size_t>(H)));
  // Only H floats come back, not the three stale staging rows from the earlier call.
  EXPECT_TRUE(same_bits(after.data() + H, before.data() + H, guard)) << "bytes after the call's rows";
}

TYPED_TEST(CpuDecodeTest, QueuesFiveOperationsWithTheirByteCounts) {
  using A = typename TypeParam::Act;
  const MOEConfigV2 cfg = small_config();
  Layer<TypeParam> L(cfg, test_seed() + 80);
  auto engine = L.make_engine();
  const int64_t H = cfg.hidden_size;
  const int batch = 3, k = 2;
  const Batch<A> b = random_batch<A>(batch, k, H, cfg.expert_num, test_seed() + 81);
  typename TestFixture::DeviceBatch d(b);
  DeviceBuffer<float> out(static_cast<size_t>(batch * H));
  // Clearing the log first leaves only this call's operations in it.
  cudasim::clear_log();
  d.queue(*engine, this->stream_, out.get());
  // The operations are logged when queued, so they can be read before the stream has run them.
  const auto ops = cudasim::ops();
  ASSERT_EQ(ops.size(), 5u);
  // The staging belongs to the engine type, not the instance, so every engine of the type copies
  // through the same pinned buffers.
  const auto& st = TypeParam::decode_staging_;
  struct Want {
    const char* fn;
    size_t bytes;
    int kind;
    const void* dst;
    const void* src;
  };
  // Inputs are 16-bit activations (2 bytes each), ids int32 and weights float (4 each), output
  // float; with batch 3 and k 2 the id and weight copies move 24 bytes each.
  const Want want[] = {
      {"cudaMemcpyAsync", static_cast<size_t>(batch * H * 2), cudaMemcpyDeviceToHost, st.input, d.x.get()},
      {"cudaMemcpyAsync", static_cast<size_t>(batch * k * 4), cudaMemcpyDeviceToHost, st.expert_ids, d.ids.get()},
      {"cudaMemcpyAsync", static_cast<size_t>(batch * k * 4), cudaMemcpyDeviceToHost, st.weights, d.w.get()},
      {"cudaLaunchHostFunc", 0, -1, nullptr, nullptr},
      {"cudaMemcpyAsync", static_cast<size_t>(batch * H * 4), cudaMemcpyHostToDevice, out.get(), st.output},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ops[i].function, want[i].fn);
    EXPECT_EQ(ops[i].stream, this->stream_);
    EXPECT_EQ(ops[i].result, cudaSuccess);
    // The host function carries no byte count, copy kind or addresses to check.
    if (i == 3) continue;
    EXPECT_EQ(ops[i].bytes, want[i].bytes);
    EXPECT_EQ(ops[i].kind, want[i].kind);
    EXPECT_EQ(ops[i].dst, want[i].dst);
    EXPECT_EQ(ops[i].src, want[i].src);
    EXPECT_TRUE(ops[i].host_pinned) << "the staging is pinned";
  }
  // Lets the queued work finish before the buffers it reads are freed.
  ASSERT_EQ(cudaStreamSynchronize(this->stream_), cudaSuccess);
}

TYPED_TEST(CpuDecodeTest, RefusesBeforeQueueingAnything) {
  using A = typename TypeParam::Act;
  const MOEConfigV2 cfg = small_config();
  Layer<TypeParam> L(cfg, test_seed() + 90);
  auto engine = L.make_engine();
  MOEConfigV2 wide = cfg;
  // Built after engine, so its doubled hidden size exceeds the staging that the first engine
  // sized.
  wide.hidden_size = 2 * cfg.hidden_size;
  Layer<TypeParam> LW(wide, test_seed() + 91);
  auto wider = LW.make_engine();  // larger than the staging the first engine made
  MOEConfigV2 odd = cfg;
  odd.stride = 48;
  odd.hidden_size = 336;
  odd.intermediate_size = 96;
  Layer<TypeParam> LO(odd, test_seed() + 92);
  auto unsupported = LO.make_engine();

  // One 1 MiB buffer serves as every argument; a refused call must not get as far as queueing
  // anything that would use it.
  DeviceBuffer<uint8_t> dev(1 << 20);
  void* p = dev.get();
  cudasim::clear_log();
  struct Case {
    TypeParam* e;
    int batch, k;
    const char* needle;
  };
  const Case cases[] = {
      {engine.get(), 0, 2, "batch_size must lie in 1..8"},
      {engine.get(), 9, 2, "batch_size must lie in 1..8"},
      {engine.get(), 1, 0, "k must lie in 1..4"},
      {engine.get(), 1, 5, "k must lie in 1..4"},
      {wider.get(), 1, 2, "larger than the type's shared buffers"},
      {unsupported.get(), 1, 2, "multiple of 32"},
  };
  for (const Case& c : cases) {
    try {
      c.e->cpu_decode(this->stream_, c.batch, c.k, static_cast<const A*>(p), static_cast<const int*>(p),
                      static_cast<const float*>(p), static_cast<float*>(p));
      ADD_FAILURE() << "no refusal for '" << c.needle << "'";
    } catch (const std::invalid_argument& ex) {
      EXPECT_NE(std::string(ex.what()).find(c.needle), std::string::npos) << ex.what();
    }
  }
  // Checked across all six cases: no refusal may leave a copy or host function in the queue.
  EXPECT_TRUE(cudasim::ops().empty()) << "a refused call queued something";
}

TYPED_TEST(CpuDecodeTest, AFailedRuntimeCallRaisesItsError) {
  using A = typename TypeParam::Act;
  const MOEConfigV2 cfg = small_config();
  Layer<TypeParam> L(cfg, test_seed() + 100);
  auto engine = L.make_engine();
  const int64_t H = cfg.hidden_size;
  const Batch<A> b = random_batch<A>(2, 2, H, cfg.expert_num, test_seed() + 101);
  // Expected rows taken before any failure is injected, to check the engine afterwards.
  const std::vector<float> want = this->prefill(*engine, b);
  typename TestFixture::DeviceBatch d(b);
  DeviceBuffer<float> out(static_cast<size_t>(2 * H));
  // Each of the five calls in turn: the three input copies, the host
  // function (its record must then be freed here), the output copy.
  const std::pair<const char*, int> calls[] = {{"cudaMemcpyAsync", 0}, {"cudaMemcpyAsync", 1},
                                               {"cudaMemcpyAsync", 2}, {"cudaLaunchHostFunc", 0},
                                               {"cudaMemcpyAsync", 3}};
  for (auto [fn, skip] : calls) {
    SCOPED_TRACE(std::string(fn) + " after " + std::to_string(skip));
    // Resets per pass so only this pass's injected failure is active.
    cudasim::reset();
    cudasim::fail(fn, cudaErrorInvalidValue, skip, 1);
    try {
      d.queue(*engine, this->stream_, out.get());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& ex) {
      const std::string msg = ex.what();
      // rfind at position 0 checks that the message starts with the prefix.
      EXPECT_EQ(msg.rfind("CUDA error at csrc/cuda/moe_v2_cpu_decode:", 0), 0u) << msg;
      EXPECT_NE(msg.find(cudaGetErrorString(cudaErrorInvalidValue)), std::string::npos) << msg;
    }
    // Whatever was queued before the failing call must still drain without error.
    ASSERT_EQ(cudaStreamSynchronize(this->stream_), cudaSuccess);
  }
  // The engine and the stream still work.
  cudasim::reset();
  // After a reset with no failures armed, the same call must give the reference bits again.
  EXPECT_TRUE(same_bits(this->decode(*engine, b), want));
}

TYPED_TEST(CpuDecodeTest, AFailureInsideTheHostFunctionFillsNaN) {
  using A = typename TypeParam::Act;
  MOEConfigV2 cfg = small_config();
  cfg.expert_num = 13;  // the grouped path's first allocation: 13 int32 counts, 52 bytes
  Layer<TypeParam> L(cfg, test_seed() + 110);
  auto engine = L.make_engine();
  const int64_t H = cfg.hidden_size;
  // Two tokens with three choices each, so the call takes the grouped path rather than decode_one.
  const Batch<A> b = random_batch<A>(2, 3, H, cfg.expert_num, test_seed() + 111);
  const std::vector<float> want = this->prefill(*engine, b);

  // Only a stream worker's 52-byte request fails, so same-sized allocations on the test thread go
  // through.
  test::arm_allocation_failure(13 * sizeof(int32_t), test::FailOn::kStreamThread);
  ::testing::internal::CaptureStderr();
  const std::vector<float> got = this->decode(*engine, b);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Disarmed before any assertion can end the test, so a failure that did not fire cannot hit a
  // later 52-byte allocation.
  test::disarm_allocation_failure();
  ASSERT_TRUE(test::allocation_failure_fired());
  // The NaN from fill_bytes remains in every element after the failure, even though the output
  // copy still runs.
  for (float v : got) ASSERT_TRUE(std::isnan(v));
  EXPECT_NE(err.find("cpu_decode failed in the stream's host function"), std::string::npos) << err;
  // The process, the engine and the stream go on.
  EXPECT_TRUE(same_bits(this->decode(*engine, b), want));
}

}  // namespace
}  // namespace xq
