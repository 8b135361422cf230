// The instruction sets of the two builds as CPUID bits, and the import's
// refusal message. Compiled without instruction-set flags; see isa_support.h.
#include "bindings/isa_support.h"

#include <cpuid.h>

#include <cstdio>
#include <cstring>

namespace xq::bindings {
namespace {

// XCR0 state components: SSE and AVX (the ymm registers) for every VEX
// instruction, plus the opmask, the upper halves of zmm0-15 and zmm16-31 for
// AVX-512.
constexpr std::uint64_t kXcr0Avx = (1u << 1) | (1u << 2);
constexpr std::uint64_t kXcr0Avx512 = kXcr0Avx | (1u << 5) | (1u << 6) | (1u << 7);

enum class Reg { kLeaf1Ecx, kLeaf7Ebx };

struct Instructions {
  const char* name;  // the -m flag's name
  Reg reg;
  int bit;
  std::uint64_t xcr0;  // state the OS must save
};

// What each build's flags enable (XQ_ISA_FLAGS_* in cmake/XqFlags.cmake),
// in the order of those flags; a build's list must cover every flag it gets.
constexpr Instructions kAvx2Needs[] = {
    {"avx2", Reg::kLeaf7Ebx, 5, kXcr0Avx},
    {"fma", Reg::kLeaf1Ecx, 12, kXcr0Avx},
    {"f16c", Reg::kLeaf1Ecx, 29, kXcr0Avx},
};
constexpr Instructions kAvx512Needs[] = {
    {"avx2", Reg::kLeaf7Ebx, 5, kXcr0Avx},
    {"fma", Reg::kLeaf1Ecx, 12, kXcr0Avx},
    {"f16c", Reg::kLeaf1Ecx, 29, kXcr0Avx},
    {"avx512f", Reg::kLeaf7Ebx, 16, kXcr0Avx512},
    {"avx512bw", Reg::kLeaf7Ebx, 30, kXcr0Avx512},
    {"avx512dq", Reg::kLeaf7Ebx, 17, kXcr0Avx512},
    {"avx512vl", Reg::kLeaf7Ebx, 31, kXcr0Avx512},
};

bool runs(const Instructions& ins, const CpuIdBits& cpu) {
  const std::uint32_t reg = ins.reg == Reg::kLeaf1Ecx ? cpu.leaf1_ecx : cpu.leaf7_ebx;
  return ((reg >> ins.bit) & 1u) != 0 && (cpu.xcr0 & ins.xcr0) == ins.xcr0;
}

template <std::size_t N>
int missing_of(const Instructions (&needs)[N], const CpuIdBits& cpu, char* out, std::size_t size) {
  if (size > 0) out[0] = '\0';
  int missing = 0;
  for (const Instructions& ins : needs) {
    if (runs(ins, cpu)) continue;
    if (size > 0) {
      const std::size_t used = std::strlen(out);
      std::snprintf(out + used, size - used, "%s%s", missing > 0 ? ", " : "", ins.name);
    }
    ++missing;
  }
  return missing;
}

}  // namespace

CpuIdBits read_cpuid_bits() {
  CpuIdBits bits{0, 0, 0};
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) bits.leaf1_ecx = c;
  // __get_cpuid_count checks the highest leaf first.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) bits.leaf7_ebx = b;
  // XGETBV faults unless the OS has enabled XSAVE (OSXSAVE, leaf 1 ECX bit 27).
  if ((bits.leaf1_ecx >> 27) & 1u) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    bits.xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
  }
  return bits;
}

int missing_instructions(BuildIsa isa, const CpuIdBits& cpu, char* out, std::size_t size) {
  return isa == BuildIsa::kAvx512 ? missing_of(kAvx512Needs, cpu, out, size)
                                  : missing_of(kAvx2Needs, cpu, out, size);
}

bool isa_refusal(BuildIsa isa, const CpuIdBits& cpu, char* out, std::size_t size) {
  char missing[128];
  if (missing_instructions(isa, cpu, missing, sizeof missing) == 0) return false;
  char avx2_missing[64];
  const char* advice =
      isa == BuildIsa::kAvx2 ? "The module needs avx2, fma and f16c."
      : missing_instructions(BuildIsa::kAvx2, cpu, avx2_missing, sizeof avx2_missing) == 0
          ? "Build the AVX2 module for this CPU: XQ_ISA=avx2 pip install ."
          : "The AVX2 module (XQ_ISA=avx2 pip install .) needs avx2, fma and f16c.";
  std::snprintf(out, size,
                "_xq_moe_C was built for %s and this CPU lacks %s (or the operating system has not "
                "enabled them). %s",
                isa == BuildIsa::kAvx512 ? "AVX-512" : "AVX2", missing, advice);
  return true;
}

}  // namespace xq::bindings
