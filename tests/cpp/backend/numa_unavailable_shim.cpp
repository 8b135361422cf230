// Preloaded (LD_PRELOAD) in front of libnuma: numa_available() answers -1, as
// libnuma from 2.0.19 does when get_mempolicy is refused and as any libnuma
// does on a kernel without NUMA. libnuma's other calls are undefined from
// then on, so each one the backend could make ends the process with a line
// naming it once numa_available() has been asked; before that (libnuma's own
// start-up) they pass through to libnuma.
#include <dlfcn.h>
#include <numa.h>
#include <numaif.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> asked{false};

bool from_libnuma(void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "libnuma") != nullptr;
}

template <class F>
F next(const char* name, void* caller) {
  if (asked.load() && !from_libnuma(caller)) {
    std::fprintf(stderr, "numa_unavailable_shim: %s called after numa_available() < 0\n", name);
    std::abort();
  }
  // libnuma may sit outside the global scope (a Python extension loads it
  // with RTLD_LOCAL), where RTLD_NEXT would not find it.
  static void* const libnuma = dlopen("libnuma.so.1", RTLD_LAZY | RTLD_NOLOAD);
  void* f = libnuma ? dlsym(libnuma, name) : nullptr;
  return reinterpret_cast<F>(f ? f : dlsym(RTLD_NEXT, name));
}

}  // namespace

#define XQ_PASS(ret, name, params, args)                  \
  extern "C" ret name params {                            \
    return next<ret(*) params>(#name, __builtin_return_address(0)) args; \
  }

extern "C" int numa_available(void) {
  asked.store(true);
  return -1;
}

XQ_PASS(int, numa_num_configured_nodes, (void), ())
XQ_PASS(int, numa_num_configured_cpus, (void), ())
XQ_PASS(int, numa_node_of_cpu, (int cpu), (cpu))
XQ_PASS(void*, numa_alloc_onnode, (size_t size, int node), (size, node))
XQ_PASS(void, numa_free, (void* start, size_t size), (start, size))
XQ_PASS(bitmask*, numa_allocate_nodemask, (void), ())
XQ_PASS(bitmask*, numa_allocate_cpumask, (void), ())
XQ_PASS(bitmask*, numa_get_mems_allowed, (void), ())
XQ_PASS(int, numa_sched_getaffinity, (pid_t pid, bitmask* mask), (pid, mask))
XQ_PASS(int, numa_sched_setaffinity, (pid_t pid, bitmask* mask), (pid, mask))
XQ_PASS(void, numa_bind, (bitmask* nodes), (nodes))
XQ_PASS(bitmask*, numa_bitmask_setbit, (bitmask* mask, unsigned int bit), (mask, bit))
XQ_PASS(int, numa_bitmask_isbitset, (const bitmask* mask, unsigned int bit), (mask, bit))
XQ_PASS(void, numa_bitmask_free, (bitmask* mask), (mask))
XQ_PASS(long, set_mempolicy, (int mode, const unsigned long* nodemask, unsigned long maxnode),
        (mode, nodemask, maxnode))
XQ_PASS(long, get_mempolicy,
        (int* mode, unsigned long* nodemask, unsigned long maxnode, void* addr, unsigned flags),
        (mode, nodemask, maxnode, addr, flags))
XQ_PASS(long, mbind,
        (void* start, unsigned long len, int mode, const unsigned long* nodemask, unsigned long maxnode,
         unsigned flags),
        (start, len, mode, nodemask, maxnode, flags))
