// Makes one chosen heap allocation fail with std::bad_alloc, to drive the
// CPU forward's failure paths (memory exhaustion while a prefill chunk holds
// the scratch gate, or inside the stream's host function) without a real
// shortage. The test binary replaces the global operator new; nothing changes
// until a failure is armed.
#pragma once

#include <cstddef>

namespace xq::test {

enum class FailOn {
  kThisThread,    // the thread that armed the failure
  kStreamThread,  // any worker thread of the CUDA runtime stand-in
};

// The next allocation of exactly `bytes` bytes on the chosen thread throws
// std::bad_alloc; the failure is then disarmed.
void arm_allocation_failure(size_t bytes, FailOn where);
void disarm_allocation_failure();
// Whether the armed failure has fired since it was armed.
bool allocation_failure_fired();

}  // namespace xq::test
