# Configures a scratch copy of the source tree without the front end's packages, as a fresh clone
# has it, once as it is and once with pkg-config finding no module at all, and checks that each
# configure stops with the one line that names what is missing.
# -DSOURCE_DIR=<the tree> -DSCRATCH=<a directory of its own> -DGENERATOR=... -DC_COMPILER=...
# -DCXX_COMPILER=...

set(source "${SCRATCH}/source")
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/no-pkg-config-modules")
# What configure reads; never ui/node_modules or a built front end.
file(COPY "${SOURCE_DIR}/CMakeLists.txt" "${SOURCE_DIR}/cmake" "${SOURCE_DIR}/src" "${SOURCE_DIR}/manifest"
     DESTINATION "${source}")
file(COPY "${SOURCE_DIR}/ui" DESTINATION "${source}" PATTERN node_modules EXCLUDE PATTERN dist EXCLUDE)

set(failures 0)
macro(fail text)
  message(NOTICE "${name}: ${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

# expect_missing(<name> <the expected line> [<variable>=<value> | --unset=<variable>]...)
function(expect_missing name expected)
  set(build "${SCRATCH}/build-${name}")
  set(failures_before ${failures})
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env ${ARGN}
            "${CMAKE_COMMAND}" -S "${source}" -B "${build}" -G "${GENERATOR}"
            "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
            -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_TOOLS=OFF -DTARNWICK_BUILD_BENCH=OFF
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(status EQUAL 0)
    fail("configure succeeded")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${output}")
  set(told "")
  foreach(line IN LISTS lines)
    if(line MATCHES "is missing")
      string(STRIP "${line}" line)
      list(APPEND told "${line}")
    endif()
  endforeach()
  if(NOT told STREQUAL expected)
    fail("expected the one line '${expected}', got '${told}'")
  endif()
  string(REGEX MATCHALL "CMake Error" errors "${output}")
  list(LENGTH errors error_count)
  if(NOT error_count EQUAL 1)
    fail("expected one error, got ${error_count}")
  endif()
  # Stopped at once: nothing generated, so no build could start, and nothing of the front end built.
  if(output MATCHES "Configuring done" OR EXISTS "${build}/build.ninja" OR EXISTS "${build}/Makefile")
    fail("configure went on to generate the build")
  endif()
  if(EXISTS "${source}/ui/dist")
    fail("the front end was built")
  endif()
  if(failures GREATER failures_before)
    message(NOTICE "${name}: configure said:\n${output}")
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

expect_missing(front-end-packages "ui/node_modules (the front end's packages) is missing: run scripts/setup")
# Every pkg-config module hidden: libsodium's is the first that configure looks for.
expect_missing(pkg-config-module "libsodium (Debian package libsodium-dev) is missing: run scripts/setup"
               --unset=PKG_CONFIG_PATH --unset=CMAKE_PREFIX_PATH "PKG_CONFIG_LIBDIR=${SCRATCH}/no-pkg-config-modules")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failed checks")
endif()
