# Fails when a program or shared library of the build has an empty or relative entry in its run
# path (RPATH or RUNPATH): the loader reads such an entry against the folder the program is
# started from, so a library someone left in that folder would be loaded into it. Absolute
# entries and entries from $ORIGIN are fine.
#   cmake -DBUILD_DIR=<build folder> -DBINARIES=<file that lists the programs and shared libraries
#     the build makes, one a line> [-DREADELF=<readelf>] -P run_paths_test.cmake
# Every file listed must exist (the test runs after the whole build); the ELF files of the build's
# bin/ and lib/ folders are checked as well, listed or not.
cmake_minimum_required(VERSION 3.25)
if(NOT READELF)
  find_program(READELF NAMES readelf llvm-readelf REQUIRED)
endif()

set(_files "")
set(_missing "")
file(STRINGS ${BINARIES} _listed)
foreach(_file IN LISTS _listed)
  if(EXISTS ${_file})
    list(APPEND _files ${_file})
  else()
    string(APPEND _missing "\n  ${_file}")
  endif()
endforeach()
if(_missing)
  message(FATAL_ERROR "not built (the check needs the whole build):${_missing}")
endif()

file(GLOB _found LIST_DIRECTORIES false ${BUILD_DIR}/bin/* ${BUILD_DIR}/lib/*.so ${BUILD_DIR}/lib/*.so.*)
foreach(_file IN LISTS _found)
  if(NOT _file IN_LIST _files AND NOT IS_SYMLINK ${_file})
    file(READ ${_file} _magic LIMIT 4 HEX)
    if(_magic STREQUAL "7f454c46")
      list(APPEND _files ${_file})
    endif()
  endif()
endforeach()

set(_bad "")
list(LENGTH _files _count)
foreach(_file IN LISTS _files)
  execute_process(COMMAND ${READELF} -d ${_file} OUTPUT_VARIABLE _dynamic ERROR_VARIABLE _error
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    string(APPEND _bad "\n  ${_file}: readelf failed: ${_error}")
    continue()
  endif()
  string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*\\[[^]\n]*\\]" _entries "${_dynamic}")
  foreach(_entry IN LISTS _entries)
    string(REGEX REPLACE "^\\((RPATH|RUNPATH)\\)[^[]*\\[(.*)\\]$" "\\1" _kind "${_entry}")
    string(REGEX REPLACE "^\\((RPATH|RUNPATH)\\)[^[]*\\[(.*)\\]$" "\\2" _path "${_entry}")
    # An empty entry: at either end, or two separators in a row.
    if(_path STREQUAL "" OR _path MATCHES "^:|::|:$")
      string(APPEND _bad "\n  ${_file}: ${_kind} [${_path}] has an empty entry (the current folder)")
      continue()
    endif()
    string(REPLACE ":" ";" _parts "${_path}")
    foreach(_part IN LISTS _parts)
      if(NOT _part MATCHES "^(/|\\$ORIGIN(/|$)|\\$\\{ORIGIN\\}(/|$))")
        string(APPEND _bad "\n  ${_file}: ${_kind} [${_path}] has the relative entry \"${_part}\"")
      endif()
    endforeach()
  endforeach()
endforeach()
if(_bad)
  message(FATAL_ERROR "run paths that reach into the current folder:${_bad}")
endif()
message(STATUS "${_count} programs and libraries checked")
