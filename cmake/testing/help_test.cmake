# Every program the build makes, and every script among the developer tools, keeps the command-line
# conventions: --help and -h print its usage on standard output, nothing on standard error, and end
# with status 0; an option it does not know is named on standard error and ends with another status.
# None of these calls writes anything into the folder it is started from or into the home folder
# (each runs in an empty folder, with a scratch home and XDG folders, no display and nothing on
# standard input).
#   cmake -DBUILD_DIR=<build folder> -DSOURCE_DIR=<source folder> -DBINARIES=<file that lists the
#     programs and shared libraries the build makes, one a line> -P help_test.cmake
cmake_minimum_required(VERSION 3.25)

# What each program is called with, and what it must do. A program that takes the options of
# another program and passes over those it does not use (the agent's stand-in) is asked for its
# usage only.
set(_calls --help -h --no-such-option)
set(_takes_any_option mock-claude)
# The scripts among the developer tools, run as they are.
set(_scripts tools/capture-delay/capture-delay tools/onnx2mlrt/onnx2mlrt tools/opref/make_op_fixtures.py
  tools/vad-bundle/silero-unified tools/xoshiro-reference/generate)

set(_programs "")
set(_missing "")
file(STRINGS ${BINARIES} _listed)
foreach(_file IN LISTS _listed)
  if(_file MATCHES "\\.so(\\.[0-9]+)*$")
    continue()
  endif()
  if(EXISTS ${_file})
    list(APPEND _programs ${_file})
  else()
    string(APPEND _missing "\n  ${_file}")
  endif()
endforeach()
if(_missing)
  message(FATAL_ERROR "not built (the check needs the whole build):${_missing}")
endif()
# Scripts the build copies into bin/.
file(GLOB _found LIST_DIRECTORIES false ${BUILD_DIR}/bin/*)
foreach(_file IN LISTS _found)
  if(NOT _file IN_LIST _programs AND NOT IS_SYMLINK ${_file} AND NOT _file MATCHES "\\.so(\\.[0-9]+)*$")
    file(READ ${_file} _magic LIMIT 2)
    if(_magic STREQUAL "#!")
      list(APPEND _programs ${_file})
    endif()
  endif()
endforeach()
foreach(_script IN LISTS _scripts)
  list(APPEND _programs ${SOURCE_DIR}/${_script})
endforeach()

set(_scratch ${BUILD_DIR}/Testing/help-check)
file(REMOVE_RECURSE ${_scratch})
set(_cwd ${_scratch}/cwd)
set(_home ${_scratch}/home)
set(_bad "")
list(LENGTH _programs _count)
foreach(_program IN LISTS _programs)
  get_filename_component(_name ${_program} NAME)
  foreach(_call IN LISTS _calls)
    if(_call STREQUAL "--no-such-option" AND _name IN_LIST _takes_any_option)
      continue()
    endif()
    file(MAKE_DIRECTORY ${_cwd} ${_home})
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM
        HOME=${_home} XDG_CONFIG_HOME=${_home}/config XDG_STATE_HOME=${_home}/state XDG_DATA_HOME=${_home}/data
        XDG_CACHE_HOME=${_home}/cache ${_program} ${_call}
      WORKING_DIRECTORY ${_cwd} INPUT_FILE /dev/null
      OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _status TIMEOUT 60)
    set(_said "")
    if(_call STREQUAL "--no-such-option")
      if(_status EQUAL 0 OR NOT _status MATCHES "^[0-9]+$")
        string(APPEND _said " ended with ${_status};")
      endif()
      string(FIND "${_err}" "--no-such-option" _named)
      if(_named EQUAL -1)
        string(APPEND _said " did not name it on standard error;")
      endif()
    else()
      if(NOT _status STREQUAL "0")
        string(APPEND _said " ended with ${_status};")
      endif()
      if(_out STREQUAL "")
        string(APPEND _said " printed nothing on standard output;")
      endif()
      if(NOT _err STREQUAL "")
        string(APPEND _said " printed on standard error;")
      endif()
    endif()
    file(GLOB_RECURSE _left LIST_DIRECTORIES true ${_cwd}/* ${_home}/*)
    if(_left)
      list(JOIN _left " " _left)
      string(APPEND _said " left ${_left};")
    endif()
    if(NOT _said STREQUAL "")
      string(REPLACE "\n" "\n      " _err "${_err}")
      string(APPEND _bad "\n  ${_name} ${_call}:${_said}\n    standard error: ${_err}")
    endif()
    file(REMOVE_RECURSE ${_cwd} ${_home})
  endforeach()
endforeach()
file(REMOVE_RECURSE ${_scratch})
if(_bad)
  message(FATAL_ERROR "programs that do not keep the command-line conventions:${_bad}")
endif()
message(STATUS "${_count} programs checked")
