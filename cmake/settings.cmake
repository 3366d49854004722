# Compiler settings shared by our own targets only (never by imported ones).
add_library(rvx_settings INTERFACE)
# Beyond -Wall -Wextra -Wpedantic, the checks ccache builds with: a base
# deleted through its pointer, a hidden overload, a local that shadows, two
# conditions or branches that are the same. The last three are GCC's only
# (the fuzz build uses clang).
target_compile_options(rvx_settings INTERFACE -Wall -Wextra -Wpedantic
  -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op> -Wshadow
  "$<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond;-Wduplicated-branches>")
if(RVX_WERROR)
  target_compile_options(rvx_settings INTERFACE -Werror)
endif()
# Frame pointers and line tables keep error stack traces readable in release builds.
target_compile_options(rvx_settings INTERFACE -g -fno-omit-frame-pointer)
target_link_libraries(rvx_settings INTERFACE ${CMAKE_DL_LIBS})

# The AddressSanitizer build runs at -O1: its checks, not the optimiser, are
# what it is for, and CI compiles the whole tree once more for it. There
# GCC 12 warns falsely of values maybe used uninitialized (in std::regex
# among others); the plain build keeps that warning.
if(RVX_SANITIZE STREQUAL "address")
  add_compile_options(-O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
elseif(RVX_SANITIZE STREQUAL "thread")
  # GCC 12 warns falsely of bounds and overflows in std::string's copies
  # under this instrumentation; the plain and AddressSanitizer builds keep
  # these warnings.
  add_compile_options(-fsanitize=thread -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
  add_link_options(-fsanitize=thread)
elseif(RVX_SANITIZE STREQUAL "fuzzer")
  # libFuzzer harnesses (tests/fuzz) with clang. clang 16 compiles libstdc++
  # 12's <expected> but does not announce the concepts level it checks for.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      "$<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined;-U__cpp_concepts;-D__cpp_concepts=202002L>")
  add_link_options(-fsanitize=address,undefined)
elseif(NOT RVX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RVX_SANITIZE must be empty, address, thread or fuzzer")
endif()

# Hardening: the programs run as root and parse what remote sites send.
# Sanitizer builds check more than this at run time and stay without it.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
if(RVX_SANITIZE STREQUAL "")
  include(CheckCXXCompilerFlag)
  target_compile_options(rvx_settings INTERFACE -fstack-protector-strong -fstack-clash-protection)
  # Control-flow protection exists on x86 only.
  check_cxx_compiler_flag(-fcf-protection=full RVX_HAS_CF_PROTECTION)
  if(RVX_HAS_CF_PROTECTION)
    target_compile_options(rvx_settings INTERFACE -fcf-protection=full)
  endif()
  # FORTIFY works only with optimisation (it warns without); a compiler
  # that already defines another level is overridden rather than warned at.
  target_compile_options(rvx_settings INTERFACE
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  target_link_options(rvx_settings INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()
