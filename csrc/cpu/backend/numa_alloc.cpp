#include "cpu/backend/numa_alloc.h"

#include "cpu/backend/numa_support.h"

#include <numa.h>
#include <sys/mman.h>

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
  void* raw = nullptr;
  if (xq::numa_support().memory_binding) {
    raw = numa_alloc_onnode(padded, node);
  } else {
    // Without memory binding numa_alloc_onnode would still try mbind and
    // complain once per call: the same page-aligned anonymous mapping,
    // unbound. Its pages land where first touched, which is on the node
    // whose workers fill the buffer.
    raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) raw = nullptr;
  }
  if (raw == nullptr) return report_numa_alloc_failure(size, node);
  const uintptr_t block = (reinterpret_cast<uintptr_t>(raw) + kNumaAllocPadding) & ~uintptr_t{63};
  NumaAllocHeader header{raw, padded};
  std::memcpy(reinterpret_cast<void*>(block - sizeof(NumaAllocHeader)), &header, sizeof header);
  return reinterpret_cast<void*>(block);
}

void numa_free_aligned(void* block) {
  NumaAllocHeader header;
  std::memcpy(&header, static_cast<char*>(block) - sizeof(NumaAllocHeader), sizeof header);
  // numa_free unmaps the range, so it also releases an unbound mapping; once
  // libnuma is unusable no call of it may be made at all.
  if (xq::numa_support().library)
    numa_free(header.raw, header.size);
  else
    munmap(header.raw, header.size);
}
