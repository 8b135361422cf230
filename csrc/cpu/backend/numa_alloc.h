// NUMA-local, 64-byte aligned buffers that free themselves.
//
// Each block carries its raw allocation address and size in the 16 bytes
// just below it, so code other than the allocating code (an engine's
// destructor freeing what its partition tasks allocated) can free it from the
// block pointer alone.
#pragma once

#include <cstddef>
#include <cstdint>

struct NumaAllocHeader {
  void* raw;      // what numa_alloc_onnode returned
  uint64_t size;  // bytes passed to numa_alloc_onnode: requested size + 79
};
static_assert(sizeof(NumaAllocHeader) == 16, "the header is the 16 bytes below a block");

// 64 - 1 for the worst alignment gap plus the 16-byte header.
constexpr size_t kNumaAllocPadding = 79;

// `size` bytes on node `node`, 64-byte aligned, never cleared; null after the
// failure line when the node cannot provide them (or size + 79 overflows).
void* numa_alloc_aligned(size_t size, int node);

// Writes "Failed to allocate <size> bytes on NUMA node <node>" to standard
// error and returns null.
void* report_numa_alloc_failure(size_t size, int node);

// Frees a non-null block returned by numa_alloc_aligned, once.
void numa_free_aligned(void* block);
