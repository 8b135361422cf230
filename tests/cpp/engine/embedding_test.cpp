// The embedding table: its split over the nodes, direct and stream-queued
// gathers (through the CUDA runtime stand-in), pinning, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/backend/backend_numa.h"
#include "cudasim.h"
#include "moe/xq_embedding.h"
#include "numa_alloc_probe.h"

namespace {

using xq::BFloat16;
using xq::EmbeddingConfigV2;
using xq::XQEmbedding;

std::vector<uint16_t> make_table(int64_t rows, int dim, uint64_t seed = 7) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::vector<uint16_t> t(static_cast<size_t>(std::max<int64_t>(1, rows * dim)));
  for (auto& x : t) x = static_cast<uint16_t>(rng());
  return t;
}

EmbeddingConfigV2 table_config(int64_t rows, int dim, int max_batch = 4) {
  EmbeddingConfigV2 c;
  c.num_embeddings = rows;
  c.embedding_dim = dim;
  c.max_batch_size = max_batch;
  return c;
}

// Runs first (ctest also runs it in a process of its own): no engine, so no
// backend. A table can be built, but gathering needs the backend's workers.
TEST(EmbeddingBeforeAnyEngine, GathersRaiseOnTheCallingThread) {
  if (Backend_NUMA::instance() != nullptr) GTEST_SKIP() << "an earlier test of this process started the backend";
  cudasim::reset();
  const std::vector<uint16_t> table = make_table(6, 8);
  XQEmbedding emb(table_config(6, 8), table.data());
  ASSERT_EQ(emb.node_ptrs_.size(), 1u);
  int ids[2] = {0, 1};
  std::vector<uint16_t> out(16);
  EXPECT_THROW(emb.gather_cpu(2, ids, reinterpret_cast<BFloat16*>(out.data())), std::runtime_error);
  EXPECT_THROW(emb.decode(nullptr, 2, ids, reinterpret_cast<BFloat16*>(out.data())), std::runtime_error);
  EXPECT_TRUE(cudasim::ops().empty()) << "decode queued work without a backend";
  EXPECT_EQ(XQEmbedding::decode_staging_.ids, nullptr);

  // The host function has no caller to raise to: a failing gather becomes one
  // line on standard error, and the record is freed all the same
  // (LeakSanitizer checks that).
  testing::internal::CaptureStderr();
  XQEmbedding::decode_host_task(new xq::HostGatherArgs{&emb, 2});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("XQEmbedding::decode: gather failed: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(EmbeddingConstruction, RefusesANullTableWithRows) {
  EXPECT_THROW(XQEmbedding(table_config(3, 8), nullptr), std::invalid_argument);
  XQEmbedding empty(table_config(0, 8), nullptr);
  EXPECT_EQ(empty.node_rows_, std::vector<int64_t>{0});
}

TEST(EmbeddingConstruction, RefusesByteCountsThatDoNotFit64Bits) {
  // Each would wrap to a small table (2^62 x 8 x 2 = 2^66 wraps to 0) that
  // later gathers read past; nothing is allocated or read before the refusal.
  const uint16_t row[8] = {};
  const struct {
    int64_t rows;
    int32_t dim;
  } cases[] = {{int64_t{1} << 62, 8}, {(int64_t{1} << 60) + 1, 8}, {INT64_MAX, 1}, {3, -8}, {INT64_MAX / 2 + 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.dim));
    const uint64_t allocations = numa_probe::calls();
    try {
      XQEmbedding table(table_config(c.rows, c.dim), row);
      ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("is not a valid table size"), std::string::npos) << e.what();
    }
    EXPECT_EQ(numa_probe::calls(), allocations);
  }
}

// Makes the table see a process range of `parts` nodes, served by node 0 of
// this one-node machine; the gathers run on the real backend whatever the
// table's part count.
class FakePartRange {
 public:
  explicit FakePartRange(int parts) : saved_(Backend_NUMA::curr_process_numa_) {
    Backend_NUMA::curr_process_numa_ = ::NumaInterval{0, parts};
    numa_probe::set_fold_nodes(true);
  }
  ~FakePartRange() {
    Backend_NUMA::curr_process_numa_ = saved_;
    numa_probe::set_fold_nodes(false);
  }

 private:
  ::NumaInterval saved_;
};

class EmbeddingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Backend_NUMA::init(1, 0, 0);
    cudasim::reset();
    live_before_ = numa_probe::live_count();
  }
  void TearDown() override {
    XQEmbedding::free_decode_staging();
    EXPECT_EQ(numa_probe::live_count(), live_before_) << "node memory left behind";
    EXPECT_TRUE(cudasim::pinned().empty()) << "pinned ranges left behind";
  }
  size_t live_before_ = 0;
};

struct PartitionCase {
  int64_t rows;
  int parts;
  std::vector<int64_t> part_rows;
};

TEST_F(EmbeddingTest, RowsSplitIntoContiguousPartsAndGatherFromThem) {
  const std::vector<PartitionCase> cases = {
      {10, 4, {3, 3, 3, 1}}, {5, 4, {2, 2, 1, 0}}, {7, 1, {7}}, {0, 3, {0, 0, 0}}};
  const int dim = 24;
  for (const PartitionCase& pc : cases) {
    SCOPED_TRACE(std::to_string(pc.rows) + " rows on " + std::to_string(pc.parts) + " parts");
    const std::vector<uint16_t> table = make_table(pc.rows, dim);
    std::unique_ptr<XQEmbedding> emb;
    {
      FakePartRange range(pc.parts);
      emb = std::make_unique<XQEmbedding>(table_config(pc.rows, dim), table.data());
    }
    ASSERT_EQ(emb->node_rows_, pc.part_rows);
    int64_t first_row = 0;
    for (int i = 0; i < pc.parts; ++i) {
      const int64_t r = pc.part_rows[i];
      EXPECT_EQ(emb->node_bytes_[i], static_cast<size_t>(r * dim * 2));
      EXPECT_EQ(emb->node_ptrs_[i] == nullptr, r == 0);
      if (r > 0) {
        EXPECT_EQ(numa_probe::node_of_block(emb->node_ptrs_[i]), i) << "part " << i;
        EXPECT_EQ(std::memcmp(emb->node_ptrs_[i], table.data() + first_row * dim, static_cast<size_t>(r * dim * 2)), 0)
            << "part " << i;
      }
      first_row += (pc.rows + pc.parts - 1) / pc.parts;
    }

    // Every valid id in turn, with invalid ids between them whose rows must
    // keep what the output held.
    std::vector<int> ids = {-1};
    for (int64_t id = pc.rows - 1; id >= 0; --id) ids.push_back(static_cast<int>(id));
    ids.push_back(static_cast<int>(pc.rows));
    std::vector<uint16_t> out(ids.size() * dim, 0xBEEF);
    emb->gather_cpu(static_cast<int>(ids.size()), ids.data(), reinterpret_cast<BFloat16*>(out.data()));
    for (size_t a = 0; a < ids.size(); ++a) {
      const uint16_t* row = out.data() + a * dim;
      if (ids[a] < 0 || ids[a] >= pc.rows) {
        for (int d = 0; d < dim; ++d) EXPECT_EQ(row[d], 0xBEEF) << "invalid id " << ids[a] << " wrote its row";
      } else {
        EXPECT_EQ(std::memcmp(row, table.data() + static_cast<size_t>(ids[a]) * dim, dim * 2), 0) << "id " << ids[a];
      }
    }
  }
}

// A node of the range on which the process may use no CPU holds no part: the
// rows are split over the other nodes, and the GPU-side staging goes to a
// node that works.
TEST_F(EmbeddingTest, NodesWithoutCpusHoldNoPart) {
  const struct {
    int range_nodes;
    std::vector<int> without_cpus, part_nodes;
    std::vector<int64_t> part_rows;
  } cases[] = {
      {2, {0}, {1}, {7}},          // a container on the CPUs of socket 1
      {3, {1}, {0, 2}, {4, 3}},    // a middle node
      {4, {0, 3}, {1, 2}, {4, 3}},
  };
  const int dim = 8;
  const std::vector<uint16_t> table = make_table(7, dim);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.range_nodes) + " nodes, first part on node " + std::to_string(c.part_nodes[0]));
    std::unique_ptr<XQEmbedding> emb;
    {
      FakePartRange range(c.range_nodes);
      Backend_NUMA::curr_process_nodes_without_cpus_ = c.without_cpus;
      emb = std::make_unique<XQEmbedding>(table_config(7, dim), table.data());
      // No GPU node is known here: the first node that works.
      EXPECT_EQ(emb->gpu_numa_node(), c.part_nodes[0]);
      Backend_NUMA::curr_process_nodes_without_cpus_.clear();
    }
    ASSERT_EQ(emb->node_rows_, c.part_rows);
    for (size_t i = 0; i < c.part_nodes.size(); ++i)
      EXPECT_EQ(numa_probe::node_of_block(emb->node_ptrs_[i]), c.part_nodes[i]) << "part " << i;
    std::vector<int> ids = {6, 0, 3, 4, -1};
    std::vector<uint16_t> out(ids.size() * dim, 0xBEEF);
    emb->gather_cpu(static_cast<int>(ids.size()), ids.data(), reinterpret_cast<BFloat16*>(out.data()));
    for (size_t a = 0; a + 1 < ids.size(); ++a)
      EXPECT_EQ(std::memcmp(out.data() + a * dim, table.data() + static_cast<size_t>(ids[a]) * dim, dim * 2), 0)
          << "id " << ids[a];
  }
}

TEST_F(EmbeddingTest, PartsArePinnedOnRequestAndUnpinnedBeforeTheyAreFreed) {
  const std::vector<uint16_t> table = make_table(10, 16);
  FakePartRange range(4);
  auto emb = std::make_unique<XQEmbedding>(table_config(10, 16), table.data());
  EXPECT_TRUE(cudasim::pinned().empty()) << "construction pins nothing";
  emb->register_numa_weights();
  emb->register_numa_weights();  // the second time the runtime refuses; ignored
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(cudasim::is_pinned(emb->node_ptrs_[i], emb->node_bytes_[i])) << i;
  emb->unregister_numa_weights();
  EXPECT_TRUE(cudasim::pinned().empty());
  emb->unregister_numa_weights();
  emb->register_numa_weights();
  EXPECT_EQ(cudasim::pinned().size(), 4u);
  emb.reset();  // destroyed while pinned: each part is unpinned before it is freed
  EXPECT_TRUE(cudasim::pinned().empty());
}

// Device-side buffers of a decode call, in the stand-in's device memory.
struct DeviceBuffers {
  DeviceBuffers(const std::vector<int>& id_list, int dim) : n(id_list.size()), dim(dim) {
    EXPECT_EQ(cudaMalloc(&ids, std::max<size_t>(1, n) * 4), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&out, std::max<size_t>(1, n) * dim * 2), cudaSuccess);
    if (n > 0) {
      EXPECT_EQ(cudaMemcpy(ids, id_list.data(), n * 4, cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<uint16_t> fill(std::max<size_t>(1, n) * dim, 0xBEEF);
    EXPECT_EQ(cudaMemcpy(out, fill.data(), fill.size() * 2, cudaMemcpyHostToDevice), cudaSuccess);
  }
  ~DeviceBuffers() {
    cudaFree(ids);
    cudaFree(out);
  }
  std::vector<uint16_t> rows() const {
    std::vector<uint16_t> h(n * dim);
    if (n > 0) {
      EXPECT_EQ(cudaMemcpy(h.data(), out, h.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return h;
  }
  int* device_ids() const { return static_cast<int*>(ids); }
  BFloat16* device_out() const { return static_cast<BFloat16*>(out); }
  size_t n;
  int dim;
  void* ids = nullptr;
  void* out = nullptr;
};

struct Stream {
  Stream() { EXPECT_EQ(cudaStreamCreate(&s), cudaSuccess); }
  ~Stream() { cudaStreamDestroy(s); }
  cudaStream_t s = nullptr;
};

void expect_rows(const std::vector<uint16_t>& got, const std::vector<int>& ids, const std::vector<uint16_t>& table,
                 int64_t num_rows, int dim) {
  for (size_t a = 0; a < ids.size(); ++a) {
    const uint16_t* row = got.data() + a * dim;
    if (ids[a] < 0 || ids[a] >= num_rows) {
      // The staging row as it was: zero before any gather wrote that slot.
      for (int d = 0; d < dim; ++d) EXPECT_EQ(row[d], 0) << "slot " << a << " of invalid id " << ids[a];
    } else {
      EXPECT_EQ(std::memcmp(row, table.data() + static_cast<size_t>(ids[a]) * dim, dim * 2), 0) << "slot " << a;
    }
  }
}

TEST_F(EmbeddingTest, DecodeQueuesCopyGatherCopyOnTheStream) {
  const int dim = 32;
  const std::vector<uint16_t> table = make_table(50, dim);
  XQEmbedding emb(table_config(50, dim, 4), table.data());
  Stream stream;
  const std::vector<int> ids = {49, -3, 0, 50};
  DeviceBuffers dev(ids, dim);
  cudasim::clear_log();
  {
    cudasim::PauseGuard pause(stream.s);
    emb.decode(stream.s, 4, dev.device_ids(), dev.device_out());
    // Nothing has run yet; decode returned at once with three operations queued.
    const std::vector<cudasim::Op> ops = cudasim::ops();
    std::vector<cudasim::Op> queued;
    for (const auto& op : ops)
      if (op.function == "cudaMemcpyAsync" || op.function == "cudaLaunchHostFunc") queued.push_back(op);
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].function, "cudaMemcpyAsync");
    EXPECT_EQ(queued[0].kind, cudaMemcpyDeviceToHost);
    EXPECT_EQ(queued[0].bytes, 16u);
    EXPECT_EQ(queued[0].dst, XQEmbedding::decode_staging_.ids);
    EXPECT_TRUE(queued[0].host_pinned) << "the staging is pinned";
    EXPECT_EQ(queued[1].function, "cudaLaunchHostFunc");
    EXPECT_EQ(queued[2].kind, cudaMemcpyHostToDevice);
    EXPECT_EQ(queued[2].bytes, 4u * dim * 2);
    EXPECT_EQ(queued[2].src, XQEmbedding::decode_staging_.output);
    for (const auto& op : queued) EXPECT_EQ(op.stream, stream.s);
    for (const auto& op : queued) EXPECT_EQ(op.result, cudaSuccess);
  }
  ASSERT_EQ(cudaStreamSynchronize(stream.s), cudaSuccess);
  expect_rows(dev.rows(), ids, table, 50, dim);
  // The staging was made by this first decode, from this table's configuration.
  EXPECT_EQ(XQEmbedding::decode_staging_.max_batch_size, 4);
  EXPECT_EQ(XQEmbedding::decode_staging_.embedding_dim, dim);
}

TEST_F(EmbeddingTest, TwoDecodesBackToBackOnOneStreamEachGetTheirRows) {
  const int dim = 16;
  const std::vector<uint16_t> table = make_table(40, dim);
  XQEmbedding emb(table_config(40, dim, 3), table.data());
  Stream stream;
  const std::vector<int> ids1 = {1, 2, 3}, ids2 = {39, 38};
  DeviceBuffers d1(ids1, dim), d2(ids2, dim);
  {
    // Both queued before either runs: they share the staging, which only
    // stream order keeps apart.
    cudasim::PauseGuard pause(stream.s);
    emb.decode(stream.s, 3, d1.device_ids(), d1.device_out());
    emb.decode(stream.s, 2, d2.device_ids(), d2.device_out());
  }
  ASSERT_EQ(cudaStreamSynchronize(stream.s), cudaSuccess);
  expect_rows(d1.rows(), ids1, table, 40, dim);
  expect_rows(d2.rows(), ids2, table, 40, dim);
}

TEST_F(EmbeddingTest, DecodeOfNoIdsQueuesEmptyCopies) {
  const std::vector<uint16_t> table = make_table(4, 8);
  XQEmbedding emb(table_config(4, 8), table.data());
  Stream stream;
  DeviceBuffers dev({}, 8);
  cudasim::clear_log();
  emb.decode(stream.s, 0, dev.device_ids(), dev.device_out());
  ASSERT_EQ(cudaStreamSynchronize(stream.s), cudaSuccess);
  const auto copies = cudasim::ops("cudaMemcpyAsync");
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].bytes, 0u);
  EXPECT_EQ(copies[1].bytes, 0u);
  EXPECT_EQ(cudasim::ops("cudaLaunchHostFunc").size(), 1u);
}

TEST_F(EmbeddingTest, DecodeRefusesCallsTheStagingCannotHoldBeforeQueuingAnything) {
  const std::vector<uint16_t> table = make_table(20, 16);
  XQEmbedding emb(table_config(20, 16, 4), table.data());
  Stream stream;
  DeviceBuffers dev({1, 2, 3, 4, 5}, 32);
  cudasim::clear_log();
  // Before the staging exists the call is measured against what it would make.
  EXPECT_THROW(emb.decode(stream.s, 5, dev.device_ids(), dev.device_out()), std::invalid_argument);
  EXPECT_EQ(XQEmbedding::decode_staging_.ids, nullptr);
  EXPECT_THROW(emb.decode(stream.s, -1, dev.device_ids(), dev.device_out()), std::invalid_argument);
  EXPECT_TRUE(cudasim::ops("cudaMemcpyAsync").empty());

  emb.decode(stream.s, 4, dev.device_ids(), dev.device_out());  // makes the staging: 4 ids of 16 values
  ASSERT_EQ(cudaStreamSynchronize(stream.s), cudaSuccess);
  cudasim::clear_log();
  // A table with larger capacities still meets the staging the first decode made.
  const std::vector<uint16_t> wide_table = make_table(20, 32);
  XQEmbedding wide(table_config(20, 32, 8), wide_table.data());
  EXPECT_THROW(wide.decode(stream.s, 1, dev.device_ids(), dev.device_out()), std::invalid_argument);
  XQEmbedding many(table_config(20, 16, 8), table.data());
  EXPECT_THROW(many.decode(stream.s, 5, dev.device_ids(), dev.device_out()), std::invalid_argument);
  EXPECT_TRUE(cudasim::ops("cudaMemcpyAsync").empty());
  EXPECT_TRUE(cudasim::ops("cudaLaunchHostFunc").empty());
  // A narrower table fits and reuses it.
  const std::vector<uint16_t> narrow_table = make_table(20, 8);
  XQEmbedding narrow(table_config(20, 8, 8), narrow_table.data());
  const std::vector<int> ids = {7, 19};
  DeviceBuffers nd(ids, 8);
  narrow.decode(stream.s, 2, nd.device_ids(), nd.device_out());
  ASSERT_EQ(cudaStreamSynchronize(stream.s), cudaSuccess);
  expect_rows(nd.rows(), ids, narrow_table, 20, 8);
  EXPECT_EQ(XQEmbedding::decode_staging_.embedding_dim, 16);
}

TEST_F(EmbeddingTest, FailedRuntimeCallsRaiseTheCudaError) {
  const std::vector<uint16_t> table = make_table(20, 16);
  XQEmbedding emb(table_config(20, 16, 4), table.data());
  Stream stream;
  DeviceBuffers dev({1, 2}, 16);
  const std::string prefix = "CUDA error at csrc/cuda/embedding_cpu_decode:";
  for (const char* function : {"cudaMemcpyAsync", "cudaLaunchHostFunc"}) {
    SCOPED_TRACE(function);
    cudasim::clear_log();
    cudasim::fail(function, cudaErrorInvalidValue, 0, 1);
    try {
      emb.decode(stream.s, 2, dev.device_ids(), dev.device_out());
      ADD_FAILURE() << "decode succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
    // Nothing after the failed call was queued. (A host function that was
    // never queued had its record freed: LeakSanitizer checks that.)
    EXPECT_TRUE(cudasim::ops("cudaLaunchHostFunc").empty() ||
                cudasim::ops("cudaLaunchHostFunc")[0].result != cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream.s), cudaSuccess);
  }
  // The failing host-to-device copy comes after the host function was queued:
  // the host function still runs and frees its record.
  cudasim::fail("cudaMemcpyAsync", cudaErrorInvalidValue, 1, 1);
  EXPECT_THROW(emb.decode(stream.s, 2, dev.device_ids(), dev.device_out()), std::runtime_error);
  ASSERT_EQ(cudaStreamSynchronize(stream.s), cudaSuccess);
}

}  // namespace
