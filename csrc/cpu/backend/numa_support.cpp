#include "cpu/backend/numa_support.h"

#include <numa.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

namespace xq {

namespace {

// Mode values no kernel defines: the kernel answers EINVAL before it looks at
// anything else, so the probe changes no policy and maps nothing.
constexpr long kInvalidPolicyMode = 0x1fff;

std::atomic<bool> library_ok{true};
std::atomic<bool> binding_ok{true};
std::atomic<bool> binding_announced{false};
std::once_flag decided;

const char* const kRemedy = "Run with CAP_SYS_NICE (docker run --cap-add SYS_NICE) for node-local memory.";

// The errno of a memory-policy call, 0 when it succeeded.
int call_errno(long rc) { return rc == 0 ? 0 : errno; }

void announce_binding_refused(const char* call, int error) {
  if (binding_announced.exchange(true)) return;
  std::cerr << "Backend_NUMA: the system refuses memory binding (" << call << ": " << std::strerror(error)
            << "); worker threads stay bound to their CPUs but memory is not bound to NUMA nodes (pages land "
               "where first touched). "
            << kRemedy << std::endl;
}

void announce_numa_unavailable() {
  // libnuma gives no reason; the call it asks tells which one applies.
  const int error = call_errno(syscall(SYS_get_mempolicy, nullptr, nullptr, 0UL, nullptr, 0UL));
  std::string why = "numa_available() < 0";
  std::string remedy;
  if (error == ENOSYS) {
    why = "the kernel has no NUMA support: get_mempolicy: " + std::string(std::strerror(error));
  } else if (error != 0) {
    why = "get_mempolicy: " + std::string(std::strerror(error));
    remedy = std::string(" ") + kRemedy;
  }
  std::cerr << "Backend_NUMA: NUMA placement is off: libnuma reports NUMA unavailable (" << why
            << "); worker threads are bound to their CPUs only and memory is allocated without node binding."
            << remedy << std::endl;
}

void decide() {
  if (numa_available() < 0) {
    library_ok.store(false);
    binding_ok.store(false);
    announce_numa_unavailable();
    return;
  }
  const struct {
    const char* name;
    int error;
  } probes[] = {
      {"set_mempolicy", call_errno(syscall(SYS_set_mempolicy, kInvalidPolicyMode, nullptr, 0UL))},
      {"mbind", call_errno(syscall(SYS_mbind, nullptr, 0UL, kInvalidPolicyMode, nullptr, 0UL, 0U))},
  };
  for (const auto& p : probes) {
    if (refuses_memory_binding(p.error)) {
      note_memory_binding_refused(p.name, p.error);
      return;
    }
  }
}

}  // namespace

// A filter in front of the kernel refuses with EPERM (a container runtime's
// default profile) or another errno of its choosing, never with EINVAL.
bool refuses_memory_binding(int error) { return error == EPERM || error == EACCES || error == ENOSYS; }

NumaSupport numa_support() {
  std::call_once(decided, decide);
  return NumaSupport{library_ok.load(), binding_ok.load()};
}

void note_memory_binding_refused(const char* call, int error) {
  binding_ok.store(false);
  announce_binding_refused(call, error);
}

void set_numa_support_for_testing(const NumaSupport& support) {
  std::call_once(decided, [] {});
  library_ok.store(support.library);
  binding_ok.store(support.library && support.memory_binding);
  binding_announced.store(true);
}

}  // namespace xq
