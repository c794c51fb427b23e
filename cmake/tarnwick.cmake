# Shared build settings: warnings, sanitizers, third-party targets and the module helper.
include("${CMAKE_CURRENT_LIST_DIR}/require.cmake")
find_package(Threads REQUIRED)
find_package(fmt QUIET)
tarnwick_require(fmt_FOUND fmt libfmt-dev)
find_package(nlohmann_json 3.10 QUIET)
tarnwick_require(nlohmann_json_FOUND "nlohmann_json 3.10" nlohmann-json3-dev)
find_package(PkgConfig QUIET)
tarnwick_require(PKG_CONFIG_FOUND pkg-config)
pkg_check_modules(SODIUM QUIET IMPORTED_TARGET libsodium)
tarnwick_require(SODIUM_FOUND libsodium libsodium-dev)
find_package(CURL QUIET)
tarnwick_require(CURL_FOUND libcurl libcurl4-openssl-dev)

if(TARNWICK_SANITIZE)
  add_compile_options(-fsanitize=${TARNWICK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TARNWICK_SANITIZE})
endif()

# lld links the large test programs, of the sanitizer build above all, several times faster than
# the system's default linker; a machine without it links as before.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TARNWICK_HAS_LLD)
if(TARNWICK_HAS_LLD)
  add_link_options(-fuse-ld=lld)
endif()

include("${CMAKE_CURRENT_LIST_DIR}/module.cmake")

# Standalone Asio with C++20 coroutines: a header library, found by its header.
find_path(ASIO_INCLUDE_DIR asio.hpp)
tarnwick_require(ASIO_INCLUDE_DIR "standalone Asio" libasio-dev)
add_library(tarnwick_asio INTERFACE)
target_include_directories(tarnwick_asio SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
target_compile_definitions(tarnwick_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tarnwick_asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tarnwick_asio INTERFACE -fcoroutines)
endif()

# tarnwick_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT <seconds>]): one GoogleTest binary
# with the shared test support (tests/support), discovered by CTest; TIMEOUT limits each of its
# tests.
function(tarnwick_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarnwick::test_support GTest::gtest GTest::gmock GTest::gtest_main
                        tarnwick_warnings)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  set(properties)
  if(ARG_LABELS)
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  if(ARG_TIMEOUT)
    list(APPEND properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(properties)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
