// The machine's last-level cache size from sysfs, for the benchmarks that
// must stream more bytes than it holds. Apart from the limit probes so that a
// test can hand it a fake sysfs tree.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace xq {
namespace bench {

// "32768K", "48K", "2M", "1G" or plain bytes, as sysfs cache sizes read; 0
// when malformed.
inline int64_t parse_cache_size(const std::string& s) {
  size_t end = 0;
  int64_t v = 0;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') v = v * 10 + (s[end++] - '0');
  if (end == 0) return 0;
  const char unit = end < s.size() ? s[end] : '\n';
  switch (unit) {
    case 'K': return v << 10;
    case 'M': return v << 20;
    case 'G': return v << 30;
    case '\n': case ' ': case '\r': return v;
    default: return 0;
  }
}

// Last-level cache bytes of the machine from sysfs under `root`: the highest
// level of data or unified cache, summed over its distinct instances (CPUs
// that share one instance list the same shared_cpu_list). 0 when unknown.
// sysconf is not asked: on a Zen 4 guest it answered 320 MiB for the 32 MiB
// L3 that sysfs lists.
inline int64_t last_level_cache_bytes(const std::string& root = "/") {
  auto read = [](const std::string& path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
  };
  const std::string cpus = root + (root.empty() || root.back() != '/' ? "/" : "") + "sys/devices/system/cpu/";
  int best_level = 0;
  int64_t total = 0;
  std::set<std::string> seen;
  for (int cpu = 0; access((cpus + "cpu" + std::to_string(cpu)).c_str(), F_OK) == 0; ++cpu) {
    for (int i = 0;; ++i) {
      const std::string dir = cpus + "cpu" + std::to_string(cpu) + "/cache/index" + std::to_string(i) + "/";
      const std::string type = read(dir + "type");
      if (type.empty()) break;
      if (type != "Data" && type != "Unified") continue;
      const int level = std::atoi(read(dir + "level").c_str());
      const int64_t bytes = parse_cache_size(read(dir + "size"));
      if (level < best_level || bytes <= 0) continue;
      if (level > best_level) best_level = level, total = 0, seen.clear();
      if (seen.insert(read(dir + "shared_cpu_list")).second) total += bytes;
    }
  }
  return total;
}

}  // namespace bench
}  // namespace xq
