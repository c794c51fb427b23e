# Shared build settings: warnings, sanitizers, third-party targets and the module helper.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(CURL REQUIRED)

if(TARNWICK_SANITIZE)
  add_compile_options(-fsanitize=${TARNWICK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TARNWICK_SANITIZE})
endif()

# Warnings as errors, applied to our own targets only.
option(TARNWICK_WERROR "Treat warnings in our own code as errors" ON)
add_library(tarnwick_warnings INTERFACE)
target_compile_options(tarnwick_warnings INTERFACE -Wall -Wextra -Wpedantic $<$<BOOL:${TARNWICK_WERROR}>:-Werror>)
# g++ 12 flags Asio's coroutine frame allocator as a mismatched new/delete when optimising.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tarnwick_warnings INTERFACE -Wno-mismatched-new-delete)
endif()

# Standalone Asio with C++20 coroutines.
add_library(tarnwick_asio INTERFACE)
target_compile_definitions(tarnwick_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tarnwick_asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tarnwick_asio INTERFACE -fcoroutines)
endif()

# tarnwick_module(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Defines the library tarnwick_<name>, aliased tarnwick::<name>, with include root src/.
function(tarnwick_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tarnwick_${name} STATIC ${ARG_SOURCES})
  add_library(tarnwick::${name} ALIAS tarnwick_${name})
  target_include_directories(tarnwick_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(tarnwick_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} tarnwick_warnings)
endfunction()

# tarnwick_test(<name> SOURCES ... DEPS ...): one GoogleTest binary with the shared test support
# (tests/support), discovered by CTest.
function(tarnwick_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarnwick::test_support GTest::gtest GTest::gmock GTest::gtest_main
                        tarnwick_warnings)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
