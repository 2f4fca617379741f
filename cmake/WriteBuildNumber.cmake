# cmake -DSOURCE_DIR=... -DOUT=... [-DFIXED=...] -P WriteBuildNumber.cmake
# Runs at every build, so the number follows new commits without a new configure.
# file(CONFIGURE) leaves OUT alone when the number is the same: nothing rebuilds then.
set(build "${FIXED}")
if(NOT build)
  execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE build OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT build)
  set(build "local")
endif()
file(CONFIGURE OUTPUT "${OUT}" CONTENT "#define MURMELO_BUILD \"${build}\"\n" @ONLY)
