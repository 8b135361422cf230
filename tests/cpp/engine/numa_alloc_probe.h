// A probe between the code under test and libnuma's node allocator.
//
// Test executables link with -Wl,--wrap=numa_alloc_onnode,--wrap=numa_free,
// so every node allocation of the backend's allocator passes through here:
// the probe counts live blocks (node memory comes from mmap, which
// LeakSanitizer does not see), fills fresh memory with a poison byte (so
// bytes nothing wrote stand out), can fold made-up node ids onto node 0 (a
// one-node machine standing in for several), and can make a chosen
// allocation fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace numa_probe {

inline constexpr uint8_t kPoison = 0xA5;

struct Allocation {
  void* raw;
  size_t size;  // as passed to numa_alloc_onnode (requested + 79)
  int node;     // as requested
};

// Live allocations made through the probe, in no particular order.
std::vector<Allocation> live();
size_t live_count();
size_t live_bytes();
// Allocations made (successful or not) since the process started.
uint64_t calls();
// Frees whose size differed from the allocation's.
uint64_t size_mismatches();

// The `skip`-th allocation from now (0: the next) returns null; -1 cancels.
void fail_after(int64_t skip);
// Node ids at or above the machine's node count are served by node 0.
void set_fold_nodes(bool on);
// Fresh memory is filled with kPoison (on by default).
void set_poison(bool on);

// The node a block of numa_alloc_aligned was requested on (-1 if unknown).
int node_of_block(const void* block);
// The size requested for a block of numa_alloc_aligned.
size_t requested_bytes_of_block(const void* block);

// Resets injection and folding when it leaves scope.
class Scope {
 public:
  Scope() = default;
  ~Scope() {
    fail_after(-1);
    set_fold_nodes(false);
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace numa_probe
