# Fails when the data the library loads into memory (every section but the debug information)
# holds the source or the build folder's path (an assertion's file name, say), which would tie
# the shipped library to the machine that built it.
#   cmake -DLIBRARY=<libgarrul_ffi.so> -DSOURCE_DIR=<source folder> -DBUILD_DIR=<build folder>
#     -P no_build_folder_test.cmake
find_program(OBJCOPY objcopy REQUIRED)
get_filename_component(_name ${LIBRARY} NAME)
set(_stripped ${CMAKE_CURRENT_BINARY_DIR}/${_name}.loaded)
execute_process(COMMAND ${OBJCOPY} --strip-debug ${LIBRARY} ${_stripped} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "objcopy failed on ${LIBRARY}")
endif()
set(_found "")
foreach(_folder ${SOURCE_DIR} ${BUILD_DIR})
  # The folder as a literal, not as a pattern: its name may hold "." or "+".
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" _pattern "${_folder}/")
  file(STRINGS ${_stripped} _hits REGEX "${_pattern}")
  if(_hits)
    list(GET _hits 0 _first)
    string(APPEND _found "\n  ${_folder}, e.g. in: ${_first}")
  endif()
endforeach()
file(REMOVE ${_stripped})
if(_found)
  message(FATAL_ERROR "${LIBRARY} holds folders of the machine that built it:${_found}")
endif()
