// How fast an engine places a layer's weights on the NUMA nodes: the
// constructor of a BF16 engine over a layer of about 1 GiB of weights (every
// block transposed into its node buffer, which is allocated and first touched
// on its node), in GB/s of weights, next to this machine's all-thread copy
// bandwidth measured in the same run: into memory already touched, and into
// fresh pages, which the kernel zeroes on first touch as it does the node
// buffers (so a placement moves about three bytes per weight byte where a
// copy into touched memory moves two).
//
//   bench_weight_placement [experts]   (default: as many as make ~1 GiB)
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/layer_shapes.h"
#include "common/bench_table.h"
#include "common/machine_limits.h"
#include "moe/moe_v2.h"

namespace {

using Engine = xq::MOE_V2<xq::BF16WeightTraits, xq::BFloat16>;
using xq::bench::now_seconds;

// Runs fn(t) on `threads` threads at once and returns the wall time.
template <class F>
double run_parallel(int threads, F&& fn) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      fn(t);
    });
  while (ready.load() < threads) std::this_thread::yield();
  const double t0 = now_seconds();
  go.store(true);
  for (auto& th : pool) th.join();
  return now_seconds() - t0;
}

// All-thread memcpy bandwidth (bytes copied per second): each thread copies
// its own part of a cold source into a destination, both touched beforehand
// by that thread; best of three. With fresh_destination the destination is
// new, never-touched memory each pass, as a placement's node buffers are
// (advised to take huge pages, as they are).
double copy_bandwidth_gbs(int threads, size_t bytes, bool fresh_destination) {
  const size_t part = (bytes / static_cast<size_t>(threads)) & ~size_t{4095};
  std::vector<uint8_t*> src(threads), dst(threads);
  run_parallel(threads, [&](int t) {
    src[t] = static_cast<uint8_t*>(std::aligned_alloc(4096, part));
    std::memset(src[t], t + 1, part);
    if (!fresh_destination) {
      dst[t] = static_cast<uint8_t*>(std::aligned_alloc(4096, part));
      std::memset(dst[t], 0, part);
    }
  });
  double best = 1e30;
  for (int pass = 0; pass < 3; ++pass) {
    if (fresh_destination)
      for (int t = 0; t < threads; ++t)
        dst[t] = static_cast<uint8_t*>(
            mmap(nullptr, part, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (fresh_destination)
      for (int t = 0; t < threads; ++t) madvise(dst[t], part, MADV_HUGEPAGE);
    best = std::min(best, run_parallel(threads, [&](int t) { std::memcpy(dst[t], src[t], part); }));
    if (fresh_destination)
      for (int t = 0; t < threads; ++t) munmap(dst[t], part);
  }
  for (int t = 0; t < threads; ++t) {
    std::free(src[t]);
    if (!fresh_destination) std::free(dst[t]);
  }
  return static_cast<double>(part) * threads / best * 1e-9;
}

// Checks a spread of blocks of every projection against the caller's
// tensors: input k, row i of block (expert e, local block j) is element
// k * rows + i of the block and element (g * rows + i, k) of the source.
bool spot_check(const Engine& m, const uint16_t* w13, const uint16_t* w2) {
  const xq::MOEConfigV2 c = m.cfg();
  const int64_t H = c.hidden_size, I = c.intermediate_size, R = m.up_block_rows_;
  struct Proj {
    const std::vector<xq::NumaBlock>& blocks;
    const std::vector<void*>& ptrs;
    size_t block_bytes;
    const uint16_t* src;
    int64_t num_proj, proj, N, K;
  };
  const Proj projs[] = {{m.gate_blocks_, m.gate_node_ptrs_, m.gate_block_bytes_, w13, 2, 0, I, H},
                        {m.up_blocks_, m.up_node_ptrs_, m.up_block_bytes_, w13, 2, 1, I, H},
                        {m.down_blocks_, m.down_node_ptrs_, m.down_block_bytes_, w2, 1, 0, H, I}};
  for (const Proj& p : projs) {
    for (size_t node = 0; node < p.blocks.size(); ++node) {
      const xq::NumaBlock nb = p.blocks[node];
      for (int64_t e = 0; e < c.expert_num; e += 2) {
        for (int64_t j = 0; j < nb.block_count; j += 7) {
          const int64_t g = nb.first_block + j;
          const auto* blk = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(p.ptrs[node]) +
                                                              (e * nb.block_count + j) * p.block_bytes);
          for (int64_t k = 0; k < p.K; k += 97)
            for (int64_t i = 0; i < R; i += 5)
              if (blk[k * R + i] != p.src[((e * p.num_proj + p.proj) * p.N + g * R + i) * p.K + k]) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const xq::bench::LayerShape shape = xq::bench::kLayerShapes[0];
  const int64_t H = shape.hidden, I = shape.intermediate;
  const int64_t per_expert = 3 * H * I * 2;  // gate, up and down, 2 bytes per weight
  const int experts = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(std::max<int64_t>(1, (int64_t{1} << 30) / per_expert));
  const size_t w13_elems = static_cast<size_t>(experts) * 2 * I * H, w2_elems = static_cast<size_t>(experts) * H * I;
  const double weight_gb = static_cast<double>((w13_elems + w2_elems) * 2) * 1e-9;

  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const double copy_gbs = copy_bandwidth_gbs(threads, xq::bench::cold_bytes(), false);
  const double fresh_gbs = copy_bandwidth_gbs(threads, xq::bench::cold_bytes(), true);
  std::printf("machine: memcpy bandwidth, %d threads: %.1f GB/s into touched memory, %.1f GB/s into fresh pages\n",
              threads, copy_gbs, fresh_gbs);

  // The caller's tensors, filled in parallel so they are resident and cold.
  std::unique_ptr<uint16_t[]> w13(new uint16_t[w13_elems]), w2(new uint16_t[w2_elems]);
  run_parallel(threads, [&](int t) {
    for (size_t i = static_cast<size_t>(t); i < w13_elems; i += threads) w13[i] = static_cast<uint16_t>(i * 2654435761u >> 7);
    for (size_t i = static_cast<size_t>(t); i < w2_elems; i += threads) w2[i] = static_cast<uint16_t>(i * 40503u >> 3);
  });

  xq::MOEConfigV2 c;
  c.expert_num = experts;
  c.hidden_size = static_cast<int>(H);
  c.intermediate_size = static_cast<int>(I);
  c.stride = 32;
  c.group_max_len = 16;  // keep the shared scratch out of the figure
  c.use_gpu_prefill = false;

  std::printf("layer: BF16, %s, %d experts, gate+up+down, blocks of %d rows: %.3f GB of weights\n", shape.label,
              experts, c.stride, weight_gb);
  {
    Engine warm(c, w13.get(), w2.get(), nullptr, nullptr, nullptr, nullptr);
    if (!spot_check(warm, w13.get(), w2.get())) {
      std::fprintf(stderr, "placement check failed: node blocks do not match the caller's tensors\n");
      return 1;
    }
  }
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    const double t0 = now_seconds();
    Engine e(c, w13.get(), w2.get(), nullptr, nullptr, nullptr, nullptr);
    best = std::min(best, now_seconds() - t0);
  }
  const double gbs = weight_gb / best;
  // A placement writes fresh pages, which the kernel zeroes on first touch:
  // the memcpy into fresh pages is the nearer ceiling.
  std::printf("placement (engine constructor, best of 3): %.3f s, %.1f GB/s of weights = %.2f of memcpy into touched "
              "memory, %.2f of memcpy into fresh pages\n",
              best, gbs, gbs / copy_gbs, gbs / fresh_gbs);
  xq::bench::BenchTable table;
  table.add("MOE (BF16)", shape.label, "placement, " + std::to_string(experts) + " experts", gbs, "GB/s",
             xq::bench::Limit::kOwn, fresh_gbs, "memcpy into fresh pages");
  table.finish(xq::bench::MachineLimits{}, xq::bench::MachineLimits{});
  return 0;
}
