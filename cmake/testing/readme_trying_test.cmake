# Fails when README.md's "Trying the app" block is not the block the desktop test pastes
# (scripts/lib/trying-the-app.sh without its comment header), line for line, as one code block.
#   cmake -DSOURCE_DIR=<source folder> -P readme_trying_test.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${SOURCE_DIR}/README.md _readme)
file(STRINGS ${SOURCE_DIR}/scripts/lib/trying-the-app.sh _lines)
set(_block "")
foreach(_line IN LISTS _lines)
  if(NOT _line MATCHES "^#")
    string(APPEND _block "${_line}\n")
  endif()
endforeach()
string(FIND "${_readme}" "```sh\n${_block}```\n" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "README.md does not show scripts/lib/trying-the-app.sh's commands as one block; copy them:\n${_block}")
endif()
