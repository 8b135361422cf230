// Whether the CPU that loads the module runs the instruction set the module
// was built for.
//
// Each build compiles its kernels for one instruction set (XQ_ISA); on a CPU
// without it the first such instruction would end the whole process with
// SIGILL. The module's entry point asks first and refuses the import with a
// message naming what is missing. This file and the entry point are compiled
// without the instruction-set flags (with them the compiler may use AVX-512
// encodings anywhere, even to zero a struct) and call nothing but C functions:
// an inline C++ function they shared with a flagged translation unit could
// resolve to that unit's copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xq::bindings {

// What the check reads of the CPU. An instruction set counts as present only
// when the CPU reports it and the operating system saves the registers it uses
// (XCR0), so a kernel that leaves the AVX-512 state disabled is refused too.
struct CpuIdBits {
  std::uint32_t leaf1_ecx;  // CPUID leaf 1, ECX: FMA, OSXSAVE, AVX, F16C
  std::uint32_t leaf7_ebx;  // CPUID leaf 7 sub-leaf 0, EBX (0 when the CPU has no leaf 7)
  std::uint64_t xcr0;       // XGETBV(0) (0 when the OS has not enabled XSAVE)
};

// The bits of the CPU running the caller.
CpuIdBits read_cpuid_bits();

enum class BuildIsa { kAvx2, kAvx512 };

// Writes the names of the instructions `isa` needs that `cpu` lacks, joined by
// ", ", to out (always NUL-terminated, cut at size - 1 characters); returns how
// many are missing.
int missing_instructions(BuildIsa isa, const CpuIdBits& cpu, char* out, std::size_t size);

// The import's refusal for a build of `isa` on `cpu`: writes the message to out
// (NUL-terminated, cut at size - 1) and returns true, or returns false and
// writes nothing when the CPU runs the build.
bool isa_refusal(BuildIsa isa, const CpuIdBits& cpu, char* out, std::size_t size);

}  // namespace xq::bindings
