# What every build of our own code shares, the Linux and the Windows cross build alike: the
# warnings and the module helper.

# Warnings as errors, applied to our own targets only.
option(TARNWICK_WERROR "Treat warnings in our own code as errors" ON)
add_library(tarnwick_warnings INTERFACE)
target_compile_options(tarnwick_warnings INTERFACE -Wall -Wextra -Wpedantic $<$<BOOL:${TARNWICK_WERROR}>:-Werror>)
# g++ 12 flags Asio's coroutine frame allocator as a mismatched new/delete when optimising.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tarnwick_warnings INTERFACE -Wno-mismatched-new-delete)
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
