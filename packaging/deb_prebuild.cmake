# Run by cpack after the .deb's files are staged and before they are packed
# (CPACK_PRE_BUILD_SCRIPTS). For the .deb, two jobs:
#
# 1. The programs' function names stay in them, xz-compressed in a
#    .gnu_debugdata section (minidebuginfo.cmake; the layout libbacktrace,
#    gdb and systemd-coredump read), so error reports name the functions of
#    their stack traces on a host without debug packages. cpack then moves
#    the full debug information into rvxkit-dbgsym (/usr/lib/debug/.build-id,
#    CPACK_DEBIAN_DEBUGINFO_PACKAGE) and strips the programs; with that
#    package installed, the traces carry files and lines as well.
# 2. Depends names each package once: the libraries the programs load
#    (dpkg-shlibdeps) merged with the minimums named by hand, the higher
#    version kept. cpack would list both side by side.
#
# Variables set here stay visible to cpack's .deb generator, which reads
# this file into its own scope.
#
# For the .rpm, the programs get the same section and are stripped here (rpm
# has no -dbgsym convention; the .ddeb's debug files fit them too, being of
# the same build, found by the build ID).
cmake_policy(VERSION 3.25)
set(rvx_stage "${CPACK_TEMPORARY_DIRECTORY}")
set(rvx_work "${CPACK_TOPLEVEL_DIRECTORY}/rvx-prebuild")
include("${CMAKE_CURRENT_LIST_DIR}/minidebuginfo.cmake")

if(CPACK_GENERATOR STREQUAL "RPM")
  file(REMOVE_RECURSE "${rvx_work}")
  file(MAKE_DIRECTORY "${rvx_work}")
  file(GLOB_RECURSE rvx_programs "${rvx_stage}/*/usr/bin/*" "${rvx_stage}/usr/bin/*")
  foreach(program IN LISTS rvx_programs)
    rvx_add_minidebuginfo("${program}" "${rvx_work}")
    rvx_run(objcopy --strip-unneeded "${program}")
  endforeach()
  file(REMOVE_RECURSE "${rvx_work}")
  return()
endif()
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

file(REMOVE_RECURSE "${rvx_work}")
file(MAKE_DIRECTORY "${rvx_work}/debian")
file(WRITE "${rvx_work}/debian/control" "")

file(GLOB rvx_programs "${rvx_stage}/usr/bin/*")
set(rvx_binaries "")
foreach(program IN LISTS rvx_programs)
  list(APPEND rvx_binaries "${program}")
  rvx_add_minidebuginfo("${program}" "${rvx_work}")
endforeach()

# Depends: each package once, at the higher of the two minimums.
rvx_run(dpkg-shlibdeps --ignore-missing-info -O ${rvx_binaries} WORKING_DIRECTORY "${rvx_work}")
string(REGEX REPLACE "^.*Depends=" "" rvx_auto "${rvx_out}")
string(STRIP "${rvx_auto}" rvx_auto)
string(REPLACE "," ";" rvx_relations "${rvx_auto},${CPACK_DEBIAN_PACKAGE_DEPENDS}")
set(rvx_packages "")
foreach(relation IN LISTS rvx_relations)
  string(STRIP "${relation}" relation)
  if(NOT relation MATCHES "^([a-z0-9.+-]+)( \\(>= ([^)]+)\\))?$")
    message(FATAL_ERROR "cannot merge the dependency \"${relation}\"")
  endif()
  set(package "${CMAKE_MATCH_1}")
  set(version "${CMAKE_MATCH_3}")
  if(NOT package IN_LIST rvx_packages)
    list(APPEND rvx_packages "${package}")
    set(rvx_min_${package} "${version}")
  elseif(NOT version STREQUAL "")
    set(kept "${rvx_min_${package}}")
    if(kept STREQUAL "")
      set(rvx_min_${package} "${version}")
    else()
      execute_process(COMMAND dpkg --compare-versions "${version}" gt "${kept}" RESULT_VARIABLE newer)
      if(newer EQUAL 0)
        set(rvx_min_${package} "${version}")
      endif()
    endif()
  endif()
endforeach()
list(SORT rvx_packages)
set(rvx_depends "")
foreach(package IN LISTS rvx_packages)
  if(rvx_min_${package} STREQUAL "")
    list(APPEND rvx_depends "${package}")
  else()
    list(APPEND rvx_depends "${package} (>= ${rvx_min_${package}})")
  endif()
endforeach()
list(JOIN rvx_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
file(REMOVE_RECURSE "${rvx_work}")
