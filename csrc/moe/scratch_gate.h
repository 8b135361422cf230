// Holding an engine type's scratch gate for one CPU prefill chunk.
//
// The gate is a busy flag guarded by a mutex, not the mutex itself: waiters
// sleep on the condition variable and the mutex is held only around the flag,
// never while the chunk computes. Giving the gate back in a destructor means
// an exception from the chunk (memory exhaustion, the job runner's errors)
// cannot leave the flag set, which would make every later prefill of the type
// wait for ever while holding the interpreter lock.
#pragma once

#include <condition_variable>
#include <mutex>

#include "moe/moe_v2.h"

namespace xq {

class ScratchGateHold {
 public:
  // Waits (no time-out) until the gate is free, then takes it.
  explicit ScratchGateHold(ScratchBusyLock& gate) : gate_(gate) {
    std::unique_lock<std::mutex> lock(gate_.mutex);
    gate_.cv.wait(lock, [this] { return !gate_.busy; });
    gate_.busy = true;
  }
  // Frees the gate and wakes one waiting chunk, if any.
  ~ScratchGateHold() {
    std::lock_guard<std::mutex> lock(gate_.mutex);
    gate_.busy = false;
    gate_.cv.notify_one();
  }
  ScratchGateHold(const ScratchGateHold&) = delete;
  ScratchGateHold& operator=(const ScratchGateHold&) = delete;

 private:
  ScratchBusyLock& gate_;
};

}  // namespace xq
