# Which instruction set a build without XQ_ISA picks, from the kernel's CPU
# flags: fake cpuinfo files of known CPUs against the AVX-512 build's flags.
#   cmake -DXQ_SOURCE_DIR=<source tree> -DWORK_DIR=<scratch dir> -P host_isa_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${XQ_SOURCE_DIR}/cmake/XqFlags.cmake)
include(${XQ_SOURCE_DIR}/cmake/XqHostIsa.cmake)

set(base "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush mmx fxsr sse sse2 ss ht syscall nx pdpe1gb rdtscp lm constant_tsc rep_good nopl xtopology cpuid pni pclmulqdq ssse3 sse4_1 sse4_2 x2apic movbe popcnt aes xsave rdrand hypervisor lahf_lm abm")
set(haswell "${base} fma avx f16c avx2 bmi1 bmi2 erms invpcid xsaveopt")
set(skylake_x "${haswell} avx512f avx512dq rdseed adx smap clflushopt clwb avx512cd avx512bw avx512vl xsavec xgetbv1 xsaves")
set(knights_landing "${haswell} avx512f avx512pf avx512er avx512cd")
set(ivy_bridge "${base} avx f16c")

# name; expected pick; cpuinfo text
set(cases
  "skylake-x|avx512|processor\t: 0\nflags\t\t: ${skylake_x}\nbugs\t\t: spectre_v1\n\nprocessor\t: 1\nflags\t\t: ${skylake_x}\n"
  "haswell|avx2|processor\t: 0\nflags\t\t: ${haswell}\n"
  "knights-landing|avx2|flags\t\t: ${knights_landing}\n"
  "ivy-bridge|avx2|flags\t\t: ${ivy_bridge}\n"
  # The vector flags of Skylake-X all present except avx512vl, spelled as part of another word.
  "no-avx512vl|avx2|flags\t\t: ${haswell} avx512f avx512dq avx512bw avx512vl_extra\n"
  "no-flags-line|avx2|processor\t: 0\nmodel name\t: some CPU\n")

set(failures 0)
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 want)
  list(GET parts 2 text)
  file(WRITE ${WORK_DIR}/cpuinfo-${name} "${text}")
  xq_host_isa(got ${WORK_DIR}/cpuinfo-${name} ${XQ_ISA_FLAGS_avx512})
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${name}: picked '${got}', expected '${want}'")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
xq_host_isa(got ${WORK_DIR}/no-such-file ${XQ_ISA_FLAGS_avx512})
if(NOT got STREQUAL "avx2")
  message(SEND_ERROR "no cpuinfo: picked '${got}', expected 'avx2'")
  math(EXPR failures "${failures} + 1")
endif()
if(failures EQUAL 0)
  message(STATUS "host_isa_test: all cases passed")
endif()
