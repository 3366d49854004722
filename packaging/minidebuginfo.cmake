# rvx_add_minidebuginfo(PROGRAM WORKDIR): puts the names of PROGRAM's own
# functions, xz-compressed, into a .gnu_debugdata section of PROGRAM (the
# "MiniDebugInfo" layout), so that a stack trace still names them once the
# program is stripped. libbacktrace reads that section when it finds no
# other debug information. A program without a symbol table is left alone.
#
# Also runs on its own: cmake -DPROGRAM=path -DWORKDIR=dir -P minidebuginfo.cmake
cmake_policy(VERSION 3.25)

function(rvx_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " shown)
    message(FATAL_ERROR "${shown}: ${err}")
  endif()
  set(rvx_out "${out}" PARENT_SCOPE)
endfunction()

# The symbol names of the functions defined in `program`, leaving out those
# the dynamic symbol table already has.
function(rvx_function_symbols program out_var)
  rvx_run(nm --format=posix --defined-only "${program}")
  string(REPLACE "\n" ";" lines "${rvx_out}")
  rvx_run(nm --format=posix --defined-only --dynamic "${program}")
  string(REGEX MATCHALL "(^|\n)[^ \n]+" dynamic "${rvx_out}")
  string(REPLACE "\n" "" dynamic "${dynamic}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) [Tt] ")
      list(FIND dynamic "${CMAKE_MATCH_1}" at)
      if(at EQUAL -1)
        string(APPEND names "${CMAKE_MATCH_1}\n")
      endif()
    endif()
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

function(rvx_add_minidebuginfo program work)
  get_filename_component(name "${program}" NAME)
  rvx_run(readelf -S -W "${program}")
  if(NOT rvx_out MATCHES "\\.symtab")
    return()
  endif()
  rvx_function_symbols("${program}" names)
  file(WRITE "${work}/${name}.keep" "${names}")
  rvx_run(objcopy --only-keep-debug "${program}" "${work}/${name}.debug")
  rvx_run(objcopy --strip-debug --remove-section=.gdb_index --remove-section=.comment
          "--keep-symbols=${work}/${name}.keep" "${work}/${name}.debug" "${work}/${name}.mini")
  rvx_run(xz --force "${work}/${name}.mini")
  rvx_run(objcopy "--add-section=.gnu_debugdata=${work}/${name}.mini.xz" "${program}")
  file(REMOVE "${work}/${name}.keep" "${work}/${name}.debug" "${work}/${name}.mini.xz")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(MAKE_DIRECTORY "${WORKDIR}")
  rvx_add_minidebuginfo("${PROGRAM}" "${WORKDIR}")
endif()
