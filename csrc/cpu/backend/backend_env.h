// The backend's environment variables, parsed from their values (null: unset).
#pragma once

#include "cpu/backend/console.h"

namespace xq {

// XQ_POWER_SAVING: "1", "true", "yes", "on" in any case switch it on.
bool parse_xq_power_saving(const char* value, Console& console);

// XQ_THREADS and the automatic count: the number of worker threads. Digit
// strings beyond int range count as more than the cores per process.
int parse_xq_threads(const char* value, int cores_per_process, int num_cores,
                     int num_processes, Console& console);

// XQ_THREAD_BINDING: a ThreadBinding; invalid values warn and give CPU_CORE.
int parse_xq_thread_binding(const char* value, Console& console);

}  // namespace xq
