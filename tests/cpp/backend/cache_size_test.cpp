// The benchmarks' last-level cache size on fake sysfs trees: the highest data
// or unified level, each shared instance counted once.
#include "common/cache_size.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

using xq::bench::last_level_cache_bytes;
using xq::bench::parse_cache_size;

struct FakeCache {
  int level;
  const char* type;
  const char* size;
  // The CPUs sharing the instance, as "0-3"; per CPU when empty (that CPU only).
  const char* shared;
};

void write_caches(const xq_test::TempDir& root, int cpus, const std::vector<FakeCache>& caches) {
  for (int cpu = 0; cpu < cpus; ++cpu) {
    const std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/";
    root.write(dir + "online", "1\n");
    for (size_t i = 0; i < caches.size(); ++i) {
      const FakeCache& c = caches[i];
      const std::string idx = dir + "cache/index" + std::to_string(i) + "/";
      root.write(idx + "level", std::to_string(c.level) + "\n");
      root.write(idx + "type", std::string(c.type) + "\n");
      root.write(idx + "size", std::string(c.size) + "\n");
      std::string shared = c.shared;
      if (shared.empty()) shared = std::to_string(cpu);
      if (shared == "halves") shared = cpu < cpus / 2 ? "0-3" : "4-7";
      root.write(idx + "shared_cpu_list", shared + "\n");
    }
  }
}

TEST(CacheSize, ParsesSysfsSizes) {
  const struct {
    const char* text;
    int64_t bytes;
  } cases[] = {{"32768K", int64_t{32} << 20}, {"48K", 48 << 10}, {"2M", 2 << 20}, {"1G", int64_t{1} << 30},
               {"4096", 4096},          {"", 0},          {"K", 0},        {"12X", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_cache_size(c.text), c.bytes) << c.text;
}

TEST(CacheSize, HighestLevelEachInstanceOnce) {
  const FakeCache l1d{1, "Data", "32K", ""}, l1i{1, "Instruction", "32K", ""}, l2{2, "Unified", "1024K", ""};
  const struct {
    const char* name;
    std::vector<FakeCache> caches;
    int64_t bytes;
  } cases[] = {
      // One L3 shared by all eight CPUs counts once, not eight times.
      {"one shared L3", {l1d, l1i, l2, {3, "Unified", "32768K", "0-7"}}, int64_t{32} << 20},
      {"two L3 instances", {l1d, l1i, l2, {3, "Unified", "16384K", "halves"}}, int64_t{32} << 20},
      // Without an L3 the per-CPU L2s are the last level.
      {"private L2 last", {l1d, l1i, l2}, int64_t{8} << 20},
      {"instruction cache only", {l1i}, 0},
  };
  for (const auto& c : cases) {
    xq_test::TempDir root;
    write_caches(root, 8, c.caches);
    EXPECT_EQ(last_level_cache_bytes(root.path()), c.bytes) << c.name;
  }
  xq_test::TempDir empty;
  EXPECT_EQ(last_level_cache_bytes(empty.path()), 0);
}

}  // namespace
