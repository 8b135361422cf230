/*
 * Intercepts libnuma's node allocation and free through the linker's __wrap_ symbols, forwarding
 * to the __real_ ones. It counts calls, tracks live blocks in a map keyed by address, poisons
 * fresh memory, folds node ids and injects failures. All settings and counters sit in one heap
 * State: atomics for the flags and counters, and a mutex for the map that every query locks.
 */
#include "numa_alloc_probe.h"

#include <numa.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "cpu/backend/numa_alloc.h"

extern "C" {
void* __real_numa_alloc_onnode(size_t size, int node);
void __real_numa_free(void* start, size_t size);
void* __wrap_numa_alloc_onnode(size_t size, int node);
void __wrap_numa_free(void* start, size_t size);
}

namespace numa_probe {
namespace {

struct State {
  std::mutex mutex;
  std::map<void*, Allocation> live;
  std::atomic<int64_t> fail_countdown{-1};
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> fold{false};
  std::atomic<bool> poison{true};
  std::atomic<uint64_t> size_mismatches{0};
};

State& state() {
  static State* s = new State;  // outlives every static destructor that frees node memory
  return *s;
}

}  // namespace

std::vector<Allocation> live() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<Allocation> out;
  for (const auto& kv : s.live) out.push_back(kv.second);
  return out;
}

size_t live_count() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.live.size();
}

size_t live_bytes() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  size_t n = 0;
  for (const auto& kv : s.live) n += kv.second.size;
  return n;
}

uint64_t calls() { return state().calls.load(); }
uint64_t size_mismatches() { return state().size_mismatches.load(); }
void fail_after(int64_t skip) { state().fail_countdown.store(skip); }
void set_fold_nodes(bool on) { state().fold.store(on); }
void set_poison(bool on) { state().poison.store(on); }

int node_of_block(const void* block) {
  // The allocator's header sits immediately before the block, and its raw pointer is the map key.
  // Blocks the probe did not record give -1.
  const NumaAllocHeader* h = static_cast<const NumaAllocHeader*>(block) - 1;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.live.find(h->raw);
  return it == s.live.end() ? -1 : it->second.node;
}

size_t requested_bytes_of_block(const void* block) {
  // The header's size minus the padding gives the size the caller asked for.
  return static_cast<size_t>((static_cast<const NumaAllocHeader*>(block) - 1)->size) - kNumaAllocPadding;
}

}  // namespace numa_probe

using numa_probe::state;

extern "C" void* __wrap_numa_alloc_onnode(size_t size, int node) {
  auto& s = state();
  s.calls.fetch_add(1);
  // The loop decrements the countdown only while it is non-negative. The one call that sees 0
  // fails, and the countdown then stays at -1: fail_after(2) lets two calls through and fails the
  // third. Failed calls are still counted in calls.
  int64_t c = s.fail_countdown.load();
  while (c >= 0 && !s.fail_countdown.compare_exchange_weak(c, c - 1)) {
  }
  if (c == 0) return nullptr;
  // Folding changes only the node that serves the memory; the record keeps the requested node.
  const int served = (s.fold.load() && node >= numa_num_configured_nodes()) ? 0 : node;
  void* p = __real_numa_alloc_onnode(size, served);
  if (p == nullptr) return nullptr;
  if (s.poison.load()) std::memset(p, numa_probe::kPoison, size);
  std::lock_guard<std::mutex> lock(s.mutex);
  // Only successful allocations are recorded.
  s.live[p] = numa_probe::Allocation{p, size, node};
  return p;
}

extern "C" void __wrap_numa_free(void* start, size_t size) {
  auto& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.live.find(start);
    // A free with a mismatched size is counted but still removes the entry. Pointers the probe
    // never recorded pass straight to libnuma.
    if (it != s.live.end() && it->second.size != size) s.size_mismatches.fetch_add(1);
    if (it != s.live.end()) s.live.erase(it);
  }
  __real_numa_free(start, size);
}
