/*
 * Replaces the global operator new and new[] with a std::malloc-backed allocator that, once armed,
 * throws std::bad_alloc for the next request of exactly the armed size on the chosen kind of
 * thread; the four deletes pair with it through std::free. arm_allocation_failure stores the size
 * last, with release order, so the acquire load in should_fail sees the thread and mode written
 * before it.
 */
#include "alloc_failure_hook.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "cudasim.h"

namespace xq::test {
namespace {
std::atomic<size_t> g_bytes{0};
std::atomic<int> g_where{0};
std::atomic<bool> g_fired{false};
std::thread::id g_thread;

bool should_fail(size_t n) {
  if (g_bytes.load(std::memory_order_acquire) != n || n == 0) return false;
  if (static_cast<FailOn>(g_where.load()) == FailOn::kThisThread) {
    if (std::this_thread::get_id() != g_thread) return false;
  } else {
    cudaStream_t s;
    if (cudasim_on_stream_thread(&s) == 0) return false;
  }
  size_t expected = n;
  // Clearing the size by compare-exchange lets only one of several matching threads fire, and that
  // clear is also the disarm.
  if (!g_bytes.compare_exchange_strong(expected, 0)) return false;
  g_fired.store(true);
  return true;
}

void* allocate(size_t n) {
  if (should_fail(n)) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void arm_allocation_failure(size_t bytes, FailOn where) {
  g_thread = std::this_thread::get_id();
  g_where.store(static_cast<int>(where));
  g_fired.store(false);
  g_bytes.store(bytes, std::memory_order_release);
}
void disarm_allocation_failure() { g_bytes.store(0); }
bool allocation_failure_fired() { return g_fired.load(); }

}  // namespace xq::test

void* operator new(size_t n) { return xq::test::allocate(n); }
void* operator new[](size_t n) { return xq::test::allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
