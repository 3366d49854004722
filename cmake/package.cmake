# rvx_package(NAME [LIBRARY target] SOURCES a.cpp b.cpp PUBLIC_DEPS ... PRIVATE_DEPS ...)
# Declares the static library rvx_<NAME> for the package in src/<NAME>, or
# `target` when rvx_<NAME> is taken by a program (package api: rvx_api_pkg).
# Includes are rooted at src/, so headers are included as "<NAME>/file.hpp".
function(rvx_package name)
  cmake_parse_arguments(PKG "" "LIBRARY" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(lib rvx_${name})
  if(PKG_LIBRARY)
    set(lib ${PKG_LIBRARY})
  endif()
  add_library(${lib} STATIC ${PKG_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${lib} PUBLIC ${PKG_PUBLIC_DEPS} PRIVATE rvx_settings ${PKG_PRIVATE_DEPS})
endfunction()

# Test code is compiled for build speed: CI builds the suite three times
# (plain, ASan+UBSan, TSan) on two cores. The product code the tests link keeps
# its own optimisation; only the tests' own objects drop to -O1, and GoogleTest's
# headers are parsed once per binary.
function(rvx_test_code target)
  target_compile_options(${target} PRIVATE -O1)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <string> <vector> <filesystem>)
endfunction()

# rvx_test(NAME [SERIAL] SOURCES ... DEPS ...): one GoogleTest binary whose
# cases are registered in CTest. SERIAL marks binaries that use the fixed
# paths under the root prefix: they never run at the same time as each other.
function(rvx_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE rvx_settings rvx_testsupport ${T_DEPS} GTest::gtest GTest::gtest_main)
  rvx_test_code(${name})
  set(props TIMEOUT 300)
  if(T_SERIAL)
    list(APPEND props RESOURCE_LOCK rvx_root)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
