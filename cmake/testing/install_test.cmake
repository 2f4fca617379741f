# Installs the app and the conversation library into a scratch prefix, as
# `cmake --install BUILD --prefix PREFIX` does, and checks what a person gets there: the program
# finds the installed library, and the desktop entry (with its glossary action) starts the
# installed program, not the prefix the build was configured with.
#   cmake -DBUILD_DIR=<build folder> -DPREFIX=<scratch folder> -P install_test.cmake
# The folders' own install scripts are run, so the build's install manifest (what a person's
# own install wrote, for removing it) is left as it is.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
foreach(_folder garrul-ffi Murmelo/ui)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${PREFIX} -P ${BUILD_DIR}/${_folder}/cmake_install.cmake
                  RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "installing ${_folder} failed (${_status}):\n${_out}")
  endif()
endforeach()

set(_program ${PREFIX}/bin/murmelo)
if(NOT EXISTS ${_program})
  message(FATAL_ERROR "not installed: ${_program}")
endif()
execute_process(COMMAND ldd ${_program} OUTPUT_VARIABLE _libraries RESULT_VARIABLE _status)
string(REGEX MATCH "libgarrul_ffi\\.so\\.0 => ([^\n]*) \\(0x" _found "${_libraries}")
file(REAL_PATH "${CMAKE_MATCH_1}" _loaded)
file(REAL_PATH "${PREFIX}/lib/libgarrul_ffi.so.0" _installed)
if(NOT _found OR NOT _loaded STREQUAL _installed)
  message(FATAL_ERROR "the installed program does not load the installed library: '${_found}'")
endif()

# What a launcher starts, as GLib reads the entry and its action (the prefix holds a blank and
# a dollar sign, which the Exec key must quote).
set(_entry ${PREFIX}/share/applications/murmelo.desktop)
execute_process(
  COMMAND /usr/bin/python3 -c [=[
import sys
from gi.repository import Gio, GLib
keys = GLib.KeyFile()
keys.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
for group in ("Desktop Entry", "Desktop Action add-to-glossary"):
    print("|".join(GLib.shell_parse_argv(keys.get_string(group, "Exec"))[1]))
]=] ${_entry}
  RESULT_VARIABLE _status OUTPUT_VARIABLE _started ERROR_VARIABLE _error)
set(_expected "${_program}\n${_program}|--add-to-glossary\n")
if(NOT _status EQUAL 0 OR NOT _started STREQUAL _expected)
  file(READ ${_entry} _text)
  message(FATAL_ERROR "${_entry} starts '${_started}' (${_status} ${_error}), not '${_expected}':\n${_text}")
endif()
file(REMOVE_RECURSE ${PREFIX})
