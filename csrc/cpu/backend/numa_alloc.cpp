#include "cpu/backend/numa_alloc.h"

#include <numa.h>

#include <cstring>
#include <iostream>
#include <limits>

void* report_numa_alloc_failure(size_t size, int node) {
  std::cerr << "Failed to allocate " << size << " bytes on NUMA node " << node << std::endl;
  return nullptr;
}

void* numa_alloc_aligned(size_t size, int node) {
  // A size this close to the address space cannot be served anyway; padding it
  // would wrap around to a small allocation and hand out a block far too short.
  if (size > std::numeric_limits<size_t>::max() - kNumaAllocPadding)
    return report_numa_alloc_failure(size, node);
  const size_t padded = size + kNumaAllocPadding;
  void* raw = numa_alloc_onnode(padded, node);
  if (raw == nullptr) return report_numa_alloc_failure(size, node);
  const uintptr_t block = (reinterpret_cast<uintptr_t>(raw) + kNumaAllocPadding) & ~uintptr_t{63};
  NumaAllocHeader header{raw, padded};
  std::memcpy(reinterpret_cast<void*>(block - sizeof(NumaAllocHeader)), &header, sizeof header);
  return reinterpret_cast<void*>(block);
}

void numa_free_aligned(void* block) {
  NumaAllocHeader header;
  std::memcpy(&header, static_cast<char*>(block) - sizeof(NumaAllocHeader), sizeof header);
  numa_free(header.raw, header.size);
}
