# xq_host_isa(<var> <cpuinfo> <flags...>): the instruction set for a build on
# the machine that runs CMake. avx512 when the kernel's <cpuinfo> (normally
# /proc/cpuinfo) lists every extension the AVX-512 build's <flags> enable
# (-mavx512f lists as avx512f), avx2 otherwise: the kernel lists an extension
# only when the CPU has it and the kernel saves its registers, which is what
# the module checks at import. Without a readable <cpuinfo>, avx2, the build
# more machines run.
function(xq_host_isa var cpuinfo)
  set(isa avx2)
  if(EXISTS "${cpuinfo}")
    file(STRINGS "${cpuinfo}" flags_line REGEX "^flags[ \t]*:" LIMIT_COUNT 1)
    string(REGEX REPLACE "^flags[ \t]*:" "" flags_line "${flags_line}")
    separate_arguments(cpu_flags UNIX_COMMAND "${flags_line}")
    set(isa avx512)
    foreach(flag ${ARGN})
      string(REGEX REPLACE "^-m" "" name "${flag}")
      if(NOT name IN_LIST cpu_flags)
        set(isa avx2)
      endif()
    endforeach()
  endif()
  set(${var} ${isa} PARENT_SCOPE)
endfunction()
