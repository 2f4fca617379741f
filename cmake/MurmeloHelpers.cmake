# murmelo_add_library(NAME <target> DIR <folder>)
#   A static library from <folder>/src/**.cpp with <folder>/include as its public face.
function(murmelo_add_library target dir)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c)
  if(NOT _sources)
    message(STATUS "${target}: no sources under ${dir}/src yet, not built")
    return()
  endif()
  add_library(${target} STATIC ${_sources})
  target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
endfunction()

# murmelo_add_test_suites(<prefix> <tests-folder> LIBS <libs...>)
#   One GoogleTest executable per sub-folder of <tests-folder> (its area), named
#   <prefix>_<area>_tests and labelled <area> and <prefix>. Files directly in <tests-folder>
#   form the suite <prefix>_tests labelled <prefix>.
#   With MURMELO_ONLY_TESTS_<prefix> set to a regular expression (ctest -R's syntax), a build
#   that runs only the tests of those names compiles only the files that hold them: see
#   murmelo_select_test_sources.
function(murmelo_add_test_suites prefix dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT MURMELO_BUILD_TESTS)
    return()
  endif()
  set(_libs ${ARG_LIBS})
  # Every test of the folder also carries the suite's own label (e.g. garrul_core).
  set_property(DIRECTORY APPEND PROPERTY LABELS ${prefix})
  # Shared test helpers are compiled once into a library of their own.
  file(GLOB_RECURSE _support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  if(_support)
    add_library(${prefix}_test_support STATIC ${_support})
    target_link_libraries(${prefix}_test_support PUBLIC ${ARG_LIBS} GTest::gmock GTest::gtest)
    target_include_directories(${prefix}_test_support PUBLIC ${dir})
    murmelo_test_definitions(${prefix}_test_support ${dir})
    murmelo_test_code_options(${prefix}_test_support)
    list(APPEND _libs ${prefix}_test_support)
  endif()
  file(GLOB _entries LIST_DIRECTORIES true ${dir}/*)
  set(_top_sources)
  foreach(_entry ${_entries})
    get_filename_component(_name ${_entry} NAME)
    if(IS_DIRECTORY ${_entry})
      # A folder with a CMakeLists.txt of its own builds something else (a
      # fixture library, say); its owner adds it.
      if(_name STREQUAL "fixtures" OR _name STREQUAL "support" OR EXISTS ${_entry}/CMakeLists.txt)
        continue()
      endif()
      file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${_entry}/*.cpp)
      if(_sources)
        murmelo_select_test_sources(_sources ${prefix} ${_sources})
        murmelo_add_gtest(${prefix}_${_name}_tests ${_name} "${_sources}" "${_libs}" ${dir})
      endif()
    elseif(_name MATCHES "\\.cpp$")
      list(APPEND _top_sources ${_entry})
    endif()
  endforeach()
  if(_top_sources)
    murmelo_select_test_sources(_top_sources ${prefix} ${_top_sources})
    murmelo_add_gtest(${prefix}_tests ${prefix} "${_top_sources}" "${_libs}" ${dir})
  endif()
endfunction()

# murmelo_select_test_sources(<out-var> <prefix> <files...>)
#   Without MURMELO_ONLY_TESTS_<prefix>: every file. With it: the files that declare a test
#   (TEST or TEST_F) whose name Suite.Name matches it, and the files that declare none (helpers)
#   or whose full test names only the test program knows (parameterised and typed tests). A
#   suite left with no file is still made, with no test in it, so that the folder's own
#   settings for it still apply.
function(murmelo_select_test_sources out prefix)
  if(NOT DEFINED MURMELO_ONLY_TESTS_${prefix} OR MURMELO_ONLY_TESTS_${prefix} STREQUAL "")
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(_wanted "${MURMELO_ONLY_TESTS_${prefix}}")
  set(_space "[ \t\r\n]*")
  set(_declaration "(^|[^A-Za-z0-9_])TEST(_F)?${_space}\\(${_space}([A-Za-z0-9_]+)${_space},${_space}([A-Za-z0-9_]+)")
  set(_kept)
  foreach(_file ${ARGN})
    file(READ ${_file} _text)
    string(REGEX MATCHALL "${_declaration}" _tests "${_text}")
    if(NOT _tests OR _text MATCHES "(^|[^A-Za-z0-9_])(TEST_P|TYPED_TEST|TYPED_TEST_P)${_space}\\(")
      list(APPEND _kept ${_file})
      continue()
    endif()
    foreach(_test ${_tests})
      string(REGEX REPLACE "^${_declaration}$" "\\3.\\4" _name "${_test}")
      if(_name MATCHES "${_wanted}")
        list(APPEND _kept ${_file})
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} ${_kept} PARENT_SCOPE)
endfunction()

# The tests' own code is built for a quick build (g++ takes a quarter less time over a test file
# at -Og than at -O2, and the tests run as fast); the libraries under test keep the build type's
# optimisation.
function(murmelo_test_code_options target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithAsserts>:-Og>)
  endif()
endfunction()

function(murmelo_test_definitions target dir)
  target_compile_definitions(${target} PRIVATE
    MURMELO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MURMELO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    MURMELO_TEST_FIXTURES="${dir}/fixtures")
endfunction()

# murmelo_test_units(<out-var> <target> <files...>)
#   The test files, compiled MURMELO_TEST_UNIT_FILES to a file: each test file spent most of its
#   compile time on the headers of the test framework and the standard library, which the files
#   of one unit read once. A unit names its files relative to the source folder (found through
#   the target's include path), so clones in other folders still share the compiler cache.
function(murmelo_test_units out target)
  set(_units)
  set(_batch)
  set(_index 0)
  foreach(_file IN LISTS ARGN)
    set(_alone OFF)
    if(_file MATCHES "\\.cpp$")
      # X11's macros (Bool, Status, None) break the headers of any file after it.
      file(STRINGS ${_file} _x11 REGEX "^#include <X11/" LIMIT_COUNT 1)
      if(_x11)
        set(_alone ON)
      endif()
    endif()
    if(_file MATCHES "\\.cpp$" AND MURMELO_TEST_UNIT_FILES GREATER 1 AND NOT _alone)
      list(APPEND _batch ${_file})
    else()
      list(APPEND _units ${_file})
    endif()
    list(LENGTH _batch _count)
    if(_count EQUAL MURMELO_TEST_UNIT_FILES)
      murmelo_write_test_unit(_unit ${target} ${_index} ${_batch})
      list(APPEND _units ${_unit})
      set(_batch)
      math(EXPR _index "${_index} + 1")
    endif()
  endforeach()
  if(_batch)
    murmelo_write_test_unit(_unit ${target} ${_index} ${_batch})
    list(APPEND _units ${_unit})
  endif()
  set(${out} ${_units} PARENT_SCOPE)
endfunction()

function(murmelo_write_test_unit out target index)
  list(LENGTH ARGN _count)
  if(_count EQUAL 1)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  # The framework first: a file's using-directive must not meet its headers' own names.
  set(_content "#include <gmock/gmock.h>\n#include <gtest/gtest.h>\n")
  foreach(_file IN LISTS ARGN)
    file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR} ${_file})
    string(APPEND _content "#include \"${_relative}\"\n")
  endforeach()
  set(_unit ${CMAKE_CURRENT_BINARY_DIR}/test-units/${target}_${index}.cpp)
  # Written only when its files change, so an unchanged unit is not compiled again.
  file(CONFIGURE OUTPUT ${_unit} CONTENT "${_content}" @ONLY)
  set(${out} ${_unit} PARENT_SCOPE)
endfunction()

function(murmelo_add_gtest target label sources libs dir)
  murmelo_test_units(_units ${target} ${sources})
  add_executable(${target} ${_units})
  target_link_libraries(${target} PRIVATE murmelo_test_main ${libs} GTest::gmock GTest::gtest)
  target_include_directories(${target} PRIVATE ${dir})
  if(NOT _units STREQUAL sources)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
    # A fixture class in a file of the unit other than the first is not in the main file.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  murmelo_test_definitions(${target} ${dir})
  murmelo_test_code_options(${target})
  # NO_PRETTY_VALUES: a parameterised test is named by its own name generator
  # alone, not with the printed parameter (which may hold addresses that change
  # from build to build), so the name a failure prints runs it again.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()

# murmelo_install_run_path(<target> [<entry>...])
#   An installed program or library is linked with the run path it is installed with, in the
#   build too. Otherwise CMake links the build's run path with a trailing ':', room for rewriting
#   it at install, and the loader reads that empty entry as the current folder. The folders
#   outside the build that the target links from (OpenBLAS's) stay in it; <entry>... are further
#   entries ($ORIGIN-based: the build's and the installed layout must both be met).
function(murmelo_install_run_path target)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH_USE_LINK_PATH ON INSTALL_RPATH "${ARGN}")
endfunction()

# murmelo_binaries(<folder> <variable>)
#   The files of every program and shared library built by default in <folder> and below, as
#   generator expressions.
function(murmelo_binaries dir out)
  set(_files "")
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    get_target_property(_excluded ${_target} EXCLUDE_FROM_ALL)
    if(_type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT _excluded)
      list(APPEND _files "$<TARGET_FILE:${_target}>")
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_subdir IN LISTS _subdirs)
    murmelo_binaries(${_subdir} _below)
    list(APPEND _files ${_below})
  endforeach()
  set(${out} ${_files} PARENT_SCOPE)
endfunction()
