# Compiler flags shared by every target of the project.
#
# The instruction set is a property of the build, never of the machine that
# compiles it: the AVX2 build must not contain one AVX-512 instruction even when
# it is compiled on an AVX-512 host, so no -march=native anywhere.
# No -ffast-math / -Ofast either: loaded into Python it would switch the whole
# process to flush-to-zero.

# The module refuses to import on a CPU without what these enable: keep the
# lists of csrc/bindings/isa_support.cpp in step with them.
set(XQ_ISA_FLAGS_avx512 -mavx2 -mfma -mf16c -mavx512f -mavx512bw -mavx512dq -mavx512vl)
set(XQ_ISA_FLAGS_avx2 -mavx2 -mfma -mf16c)

# xq_target_isa_macro(<target> <avx512|avx2>): only the macro naming the
# build's instruction set, for code that must run on any x86-64 CPU (the
# module's entry point, which checks the CPU before anything else runs).
function(xq_target_isa_macro target isa)
  if(NOT isa STREQUAL "avx512" AND NOT isa STREQUAL "avx2")
    message(FATAL_ERROR "unknown instruction set '${isa}' (avx512 or avx2)")
  endif()
  string(TOUPPER "${isa}" isa_upper)
  target_compile_definitions(${target} PRIVATE XQ_ISA_${isa_upper}=1)
endfunction()

# xq_target_isa(<target> <avx512|avx2>): instruction-set flags and the macro that
# selects the kernel namespace, for C++ and for host code compiled by nvcc.
function(xq_target_isa target isa)
  xq_target_isa_macro(${target} ${isa})
  set(flags ${XQ_ISA_FLAGS_${isa}})
  string(REPLACE ";" "," flags_csv "${flags}")
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${flags}>
    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=${flags_csv}>)
endfunction()

# xq_target_warnings(<target>): warnings on for our own code.
function(xq_target_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>
    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall,-Wextra>)
endfunction()

# Sanitizers for the C++ test builds (never for the shipped module):
# XQ_SANITIZE=address,undefined or XQ_SANITIZE=thread.
set(XQ_SANITIZE "" CACHE STRING "Sanitizers for test builds: address,undefined | thread")
if(XQ_SANITIZE)
  # -fsanitize=a,b is one flag for g++ but nvcc's -Xcompiler splits at commas:
  # spell each sanitizer as its own flag.
  string(REPLACE "," ";" san_list "${XQ_SANITIZE}")
  set(XQ_SANITIZE_FLAGS -fno-omit-frame-pointer -fno-sanitize-recover=all)
  foreach(san ${san_list})
    list(APPEND XQ_SANITIZE_FLAGS -fsanitize=${san})
  endforeach()
  foreach(flag ${XQ_SANITIZE_FLAGS})
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${flag}>" "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=${flag}>")
  endforeach()
  add_link_options(${XQ_SANITIZE_FLAGS})
endif()

# Scalar references keep every multiply and add apart unless they call fmaf.
set(XQ_REFERENCE_FLAGS -ffp-contract=off)
