/*
 * Parses the backend's three environment variables into its settings, printing the chosen value,
 * or the fallback for an unset or unrecognised one, on the given console.
 */
#include "cpu/backend/backend_env.h"

#include <cctype>
#include <climits>
#include <string>

#include "cpu/backend/backend_types.h"

namespace xq {

namespace {

// Each byte goes through unsigned char first, because passing a negative char to the ctype
// functions is undefined.
std::string map_bytes(const char* value, int (*f)(int)) {
  std::string s(value);
  for (char& c : s) c = static_cast<char>(f(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool parse_xq_power_saving(const char* value, Console& console) {
  if (value == nullptr) return false;
  const std::string v = map_bytes(value, ::tolower);
  if (v == "1" || v == "true" || v == "yes" || v == "on") {
    console.out("Using XQ_POWER_SAVING from environment: ", v);
    return true;
  }
  return false;
}

int parse_xq_threads(const char* value, int cores_per_process, int num_cores, int num_processes,
                     Console& console) {
  int max_threads = 0;
  bool all_digits = value != nullptr;
  // An empty string passes this check, since the loop never runs; it then reads as 0 and falls
  // back to the automatic count.
  for (const char* p = value; all_digits && *p; ++p) all_digits = *p >= '0' && *p <= '9';
  if (all_digits) {
    // The value as a decimal string without leading zeros, so a count too
    // large for an int is still printed as the user wrote it.
    std::string digits(value);
    // For example "007" becomes "7", and "000" becomes empty, which the next line turns into "0".
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.empty()) digits = "0";
    long long v = 0;
    for (char c : digits) {
      v = v * 10 + (c - '0');
      // Stopping here keeps v below about ten times INT_MAX, so a long long cannot overflow; any
      // such value exceeds cores_per_process and is clamped.
      if (v > INT_MAX) break;
    }
    if (v > cores_per_process) {
      console.out("XQ_THREADS ", digits, " exceeds physical cores per GPU (", cores_per_process,
                  "), adjusting to ", cores_per_process);
      max_threads = cores_per_process;
    } else {
      max_threads = static_cast<int>(v);
      console.out("Using XQ_THREADS from environment: ", max_threads);
    }
  }
  // Reached for unset, zero or non-digit values such as "-4" or "8 ".
  if (max_threads == 0) {
    max_threads = cores_per_process;
    console.out("Auto-calculated threads per process: ", max_threads, " (physical cores: ",
                num_cores, ", processes/GPUs: ", num_processes, ")");
  }
  return max_threads;
}

int parse_xq_thread_binding(const char* value, Console& console) {
  if (value == nullptr) return CPU_CORE;
  const std::string v = map_bytes(value, ::toupper);
  if (v == "CPU_CORE" || v == "CORE") {
    console.out("Using thread binding to CPU cores");
    return CPU_CORE;
  }
  if (v == "NUMA_NODE" || v == "NODE") {
    console.out("Using thread binding to NUMA nodes");
    return NUMA_NODE;
  }
  // The value is shown upper-cased, not as the user wrote it.
  console.err("Warning: Invalid value for XQ_THREAD_BINDING: '", v, "'. Using default (CPU_CORE).");
  return CPU_CORE;
}

}  // namespace xq
