// How much of NUMA placement this process may use, decided once per process.
//
// Three situations, from the most to the least:
// - full: libnuma works and the kernel lets the process bind memory; workers
//   bind their memory policy to their node and node buffers come from
//   numa_alloc_onnode;
// - memory binding refused: libnuma works, but the system refuses the
//   memory-policy calls (a container runtime's default seccomp profile does
//   so without CAP_SYS_NICE). Workers keep their CPU binding only, node
//   buffers are plain anonymous mappings whose pages land where first
//   touched: by the node's own workers, which fill them;
// - no NUMA: libnuma's numa_available() < 0 (a kernel without NUMA, or a
//   libnuma that reports a refused get_mempolicy that way). libnuma's other
//   calls are then undefined, so none is made: the topology comes from sysfs,
//   workers bind with sched_setaffinity only, buffers are anonymous mappings.
//
// The two lesser situations are each announced once per process, in one line
// on standard error naming the cause and the remedy.
#pragma once

namespace xq {

struct NumaSupport {
  bool library = true;         // libnuma may be called (numa_available() >= 0)
  bool memory_binding = true;  // set_mempolicy / mbind are allowed
};

// The process's answer, asked on first use: numa_available() once, then a
// probe of set_mempolicy and mbind with arguments the kernel itself rejects,
// so a refusal (EPERM, from a filter that acts before the kernel looks at the
// arguments) tells without changing any policy.
NumaSupport numa_support();

// Whether a memory-policy call's errno is the system refusing the call
// (EPERM from a seccomp profile, or another errno a filter chose) rather than
// the kernel rejecting its arguments (EINVAL) or its node.
bool refuses_memory_binding(int error);

// A memory-policy call was refused after all: memory binding is off for the
// rest of the process, announced once.
void note_memory_binding_refused(const char* call, int error);

// Test-only: replaces the process's answer without printing anything.
void set_numa_support_for_testing(const NumaSupport& support);

}  // namespace xq
