// The three XQ_ variables, parsed from their values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/backend/backend_env.h"
#include "cpu/backend/backend_types.h"

using xq::Console;
using xq::ConsoleLine;

namespace {

const char* kAuto8 = "Auto-calculated threads per process: 8 (physical cores: 16, processes/GPUs: 2)";

// One row of the table: the raw variable, the count the parser must return, and every line it must
// write to standard output, in order.
struct ThreadsCase {
  const char* value;  // null: unset
  int expected;
  std::vector<std::string> out;
};

// Passes 8, 16 and 2 to the parser; these reappear in the expected lines as the per-GPU cap, the
// physical cores and the process count, so an auto-calculated count is 16 / 2 = 8.
TEST(XqThreads, ValuesFromTable) {
  // 16 cores shared by 2 processes: 8 cores per process.
  const ThreadsCase cases[] = {
      {nullptr, 8, {kAuto8}},
      {"", 8, {"Using XQ_THREADS from environment: 0", kAuto8}},
      {"0", 8, {"Using XQ_THREADS from environment: 0", kAuto8}},
      {"4", 4, {"Using XQ_THREADS from environment: 4"}},
      {"0004", 4, {"Using XQ_THREADS from environment: 4"}},
      {"8", 8, {"Using XQ_THREADS from environment: 8"}},
      // Any non-digit means "not a count": automatic, without a word.
      {"+4", 8, {kAuto8}},
      {" 4", 8, {kAuto8}},
      {"4 ", 8, {kAuto8}},
      {"-1", 8, {kAuto8}},
      {"4x", 8, {kAuto8}},
      {"99", 8, {"XQ_THREADS 99 exceeds physical cores per GPU (8), adjusting to 8"}},
      // Beyond 32 bits: must not wrap to 1 (2^32 + 1) or go negative.
      {"4294967297", 8, {"XQ_THREADS 4294967297 exceeds physical cores per GPU (8), adjusting to 8"}},
      {"2147483648", 8, {"XQ_THREADS 2147483648 exceeds physical cores per GPU (8), adjusting to 8"}},
      {"99999999999999999999999999",
       8,
       {"XQ_THREADS 99999999999999999999999999 exceeds physical cores per GPU (8), adjusting to 8"}},
  };
  for (const ThreadsCase& c : cases) {
    // Names the failing value in any failure message; an unset variable is labelled apart from the
    // empty string.
    SCOPED_TRACE(c.value ? std::string("XQ_THREADS='") + c.value + "'" : "XQ_THREADS unset");
    // A fresh console per case, so each case's expected lines are exactly what this one call
    // wrote.
    Console console;
    EXPECT_EQ(xq::parse_xq_threads(c.value, 8, 16, 2, console), c.expected);
    // Compares whole vectors, so an extra or missing line fails just as a wrong word does.
    EXPECT_EQ(console.text(ConsoleLine::Out), c.out);
    // No case may write to the error stream, not even the malformed or oversized ones.
    EXPECT_TRUE(console.text(ConsoleLine::Err).empty());
  }
}

// With 8 cores and 16 processes the integer share 8 / 16 is 0, and the parser returns 0 rather
// than raising it to 1.
TEST(XqThreads, MoreProcessesThanCoresGivesNoWorkers) {
  Console console;
  EXPECT_EQ(xq::parse_xq_threads(nullptr, 0, 8, 16, console), 0);
  EXPECT_EQ(console.text(ConsoleLine::Out),
            std::vector<std::string>{
                "Auto-calculated threads per process: 0 (physical cores: 8, processes/GPUs: 16)"});
  // Even an oversized explicit value is capped to that share of 0; only the count is checked here,
  // not the text.
  Console huge;
  EXPECT_EQ(xq::parse_xq_threads("4294967297", 0, 8, 16, huge), 0);
}

TEST(XqPowerSaving, ValuesFromTable) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false},   {"1", true},    {"true", true}, {"Yes", true},
               {"On", true},     {"ON", true},  {"2", false},   {"off", false}, {" on", false},
               {"0", false},     {"TRUE", true}};
  // Only the values "1", "true", "yes" and "on", in any letter case, turn power saving on;
  // anything else, including " on", is silently off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Console console;
    EXPECT_EQ(xq::parse_xq_power_saving(c.value, console), c.on);
    std::vector<std::string> expected;
    if (c.on) {
      // Reached only for cases that are on, so the value is never null here; the echoed value is
      // written in lower case.
      std::string lower(c.value);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      expected.push_back("Using XQ_POWER_SAVING from environment: " + lower);
    }
    EXPECT_EQ(console.text(ConsoleLine::Out), expected);
    EXPECT_TRUE(console.text(ConsoleLine::Err).empty());
  }
}

// Binding names match in any letter case; unset is the silent default, and a bad value warns on
// the error stream, echoed in upper case.
TEST(XqThreadBinding, ValuesFromTable) {
  const struct {
    const char* value;
    int binding;
    const char* out;
    const char* err;
  } cases[] = {
      {nullptr, CPU_CORE, nullptr, nullptr},
      {"node", NUMA_NODE, "Using thread binding to NUMA nodes", nullptr},
      {"Numa_Node", NUMA_NODE, "Using thread binding to NUMA nodes", nullptr},
      {"core", CPU_CORE, "Using thread binding to CPU cores", nullptr},
      {"CPU_CORE", CPU_CORE, "Using thread binding to CPU cores", nullptr},
      {"", CPU_CORE, nullptr, "Warning: Invalid value for XQ_THREAD_BINDING: ''. Using default (CPU_CORE)."},
      {"socket", CPU_CORE, nullptr,
       "Warning: Invalid value for XQ_THREAD_BINDING: 'SOCKET'. Using default (CPU_CORE)."},
      {" node", CPU_CORE, nullptr,
       "Warning: Invalid value for XQ_THREAD_BINDING: ' NODE'. Using default (CPU_CORE)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("'") + c.value + "'" : "(unset)");
    Console console;
    EXPECT_EQ(xq::parse_xq_thread_binding(c.value, console), c.binding);
    // A null entry means the stream must stay empty, not hold one empty line.
    EXPECT_EQ(console.text(ConsoleLine::Out),
              c.out ? std::vector<std::string>{c.out} : std::vector<std::string>{});
    EXPECT_EQ(console.text(ConsoleLine::Err),
              c.err ? std::vector<std::string>{c.err} : std::vector<std::string>{});
  }
}

}  // namespace
