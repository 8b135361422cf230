// The import's check of the CPU: which of a build's instructions a CPU lacks,
// from the CPUID and XCR0 bits of real processor models, and the message that
// refuses the import.
#include "bindings/isa_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace xq::bindings {
namespace {

// Leaf 1 ECX.
constexpr std::uint32_t kFma = 1u << 12, kOsxsave = 1u << 27, kAvx = 1u << 28, kF16c = 1u << 29;
// Leaf 7 EBX.
constexpr std::uint32_t kAvx2 = 1u << 5, kAvx512f = 1u << 16, kAvx512dq = 1u << 17,
                        kAvx512cd = 1u << 28, kAvx512bw = 1u << 30, kAvx512vl = 1u << 31;
// XCR0: x87, SSE, AVX; then opmask, ZMM_Hi256, Hi16_ZMM.
constexpr std::uint64_t kOsAvx = 0x7, kOsAvx512 = 0xE7;

constexpr std::uint32_t kHaswell1 = kFma | kOsxsave | kAvx | kF16c;
constexpr std::uint32_t kSkylakeX7 = kAvx2 | kAvx512f | kAvx512dq | kAvx512cd | kAvx512bw | kAvx512vl;

struct Case {
  const char* cpu;
  CpuIdBits bits;
  const char* avx2_missing;
  const char* avx512_missing;
};

const Case kCases[] = {
    {"Skylake-SP", {kHaswell1, kSkylakeX7, kOsAvx512}, "", ""},
    {"Haswell", {kHaswell1, kAvx2, kOsAvx}, "", "avx512f, avx512bw, avx512dq, avx512vl"},
    // The OS saves no AVX-512 state: the instructions fault although CPUID lists them.
    {"Skylake-SP, OS without AVX-512 state", {kHaswell1, kSkylakeX7, kOsAvx}, "",
     "avx512f, avx512bw, avx512dq, avx512vl"},
    // XSAVE off: no VEX instruction runs, whatever CPUID says.
    {"Skylake-SP, OS without XSAVE", {kHaswell1 & ~kOsxsave, kSkylakeX7, 0}, "avx2, fma, f16c",
     "avx2, fma, f16c, avx512f, avx512bw, avx512dq, avx512vl"},
    {"Knights Landing", {kHaswell1, kAvx2 | kAvx512f | kAvx512cd, kOsAvx512}, "",
     "avx512bw, avx512dq, avx512vl"},
    {"Ivy Bridge", {kOsxsave | kAvx | kF16c, 0, kOsAvx}, "avx2, fma",
     "avx2, fma, avx512f, avx512bw, avx512dq, avx512vl"},
    {"Sandy Bridge", {kOsxsave | kAvx, 0, kOsAvx}, "avx2, fma, f16c",
     "avx2, fma, f16c, avx512f, avx512bw, avx512dq, avx512vl"},
};

int count_names(const std::string& list) {
  if (list.empty()) return 0;
  int n = 1;
  for (char c : list) n += c == ',';
  return n;
}

TEST(IsaSupport, NamesWhatEachBuildLacksOnKnownCpus) {
  for (const Case& c : kCases) {
    for (BuildIsa isa : {BuildIsa::kAvx2, BuildIsa::kAvx512}) {
      const std::string want = isa == BuildIsa::kAvx2 ? c.avx2_missing : c.avx512_missing;
      char got[128];
      std::memset(got, 'x', sizeof got);
      const int n = missing_instructions(isa, c.bits, got, sizeof got);
      const char* build = isa == BuildIsa::kAvx2 ? "AVX2" : "AVX-512";
      EXPECT_EQ(std::string(got), want) << c.cpu << ", " << build << " build";
      EXPECT_EQ(n, count_names(want)) << c.cpu << ", " << build << " build";
      char refusal[512];
      EXPECT_EQ(isa_refusal(isa, c.bits, refusal, sizeof refusal), n > 0) << c.cpu << ", " << build;
    }
  }
}

TEST(IsaSupport, RefusalNamesTheMissingAndTheWayOut) {
  char msg[512];
  ASSERT_TRUE(isa_refusal(BuildIsa::kAvx512, {kHaswell1, kAvx2, kOsAvx}, msg, sizeof msg));
  EXPECT_STREQ(msg,
               "_xq_moe_C was built for AVX-512 and this CPU lacks avx512f, avx512bw, avx512dq, avx512vl "
               "(or the operating system has not enabled them). Build the AVX2 module for this CPU: "
               "XQ_ISA=avx2 pip install .");
  // The AVX2 build would be refused too: no advice to build it as if it ran.
  ASSERT_TRUE(isa_refusal(BuildIsa::kAvx512, {kOsxsave | kAvx | kF16c, 0, kOsAvx}, msg, sizeof msg));
  EXPECT_STREQ(msg,
               "_xq_moe_C was built for AVX-512 and this CPU lacks avx2, fma, avx512f, avx512bw, avx512dq, "
               "avx512vl (or the operating system has not enabled them). The AVX2 module "
               "(XQ_ISA=avx2 pip install .) needs avx2, fma and f16c.");
  ASSERT_TRUE(isa_refusal(BuildIsa::kAvx2, {kOsxsave | kAvx, 0, kOsAvx}, msg, sizeof msg));
  EXPECT_STREQ(msg,
               "_xq_moe_C was built for AVX2 and this CPU lacks avx2, fma, f16c (or the operating system "
               "has not enabled them). The module needs avx2, fma and f16c.");
}

TEST(IsaSupport, ShortBuffersAreCutAndTerminated) {
  const CpuIdBits sandy{kOsxsave | kAvx, 0, kOsAvx};
  const std::string full = "avx2, fma, f16c, avx512f, avx512bw, avx512dq, avx512vl";
  for (std::size_t size : {1u, 2u, 6u, 7u, 12u, 40u}) {
    char out[64];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(missing_instructions(BuildIsa::kAvx512, sandy, out, size), 7) << size;
    EXPECT_EQ(std::string(out), full.substr(0, size - 1)) << size;
    EXPECT_EQ(out[size], 'x') << "wrote past " << size;
    std::memset(out, 'x', sizeof out);
    ASSERT_TRUE(isa_refusal(BuildIsa::kAvx512, sandy, out, size));
    EXPECT_EQ(std::strlen(out), size - 1) << size;
    EXPECT_EQ(out[size], 'x') << "wrote past " << size;
  }
}

// The kernel lists an instruction set in /proc/cpuinfo only when the CPU has
// it and the kernel saves its state: the same rule the check applies.
TEST(IsaSupport, ThisCpuAgreesWithTheKernelsView) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    break;
  }
  if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  std::string want;
  for (const char* name : {"avx2", "fma", "f16c", "avx512f", "avx512bw", "avx512dq", "avx512vl"}) {
    if (flags.count(name)) continue;
    want += want.empty() ? "" : ", ";
    want += name;
  }
  char got[128];
  missing_instructions(BuildIsa::kAvx512, read_cpuid_bits(), got, sizeof got);
  EXPECT_EQ(std::string(got), want);
}

}  // namespace
}  // namespace xq::bindings
