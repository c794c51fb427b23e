# The Windows cross build: the platform layer, the modules that keep the saved files, and the
# executable's resources, with their tests run under Wine. The rest of the program links libraries
# (libcurl, libsodium) that have no Windows builds here, so this tree builds only these parts.
include(ExternalProject)
enable_language(RC)

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# MinGW's C library declares its reentrant time functions (localtime_r) only when asked.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# No MinGW runtime DLLs to carry around, under Wine or anywhere else.
add_link_options(-static)

include("${CMAKE_CURRENT_LIST_DIR}/module.cmake")

set(windows_dir "${PROJECT_SOURCE_DIR}/src/platform/windows")
add_library(tarnwick_platform STATIC
  "${windows_dir}/paths.cpp" "${windows_dir}/account_protection.cpp" "${windows_dir}/local_time.cpp"
  "${windows_dir}/chrome_locations.cpp" "${windows_dir}/chrome_candidates.cpp"
  "${windows_dir}/command_line.cpp" "${windows_dir}/process.cpp" "${windows_dir}/chrome_profile.cpp"
  "${windows_dir}/wide.cpp")
add_library(tarnwick::platform ALIAS tarnwick_platform)
target_include_directories(tarnwick_platform PUBLIC "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(tarnwick_platform PRIVATE shell32 ole32 uuid crypt32 tarnwick_warnings)

# The header-only libraries of Debian's packages serve the cross build as they are; only their
# own folders go on the include path, never the rest of the host's headers.
set(host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${host_headers}")
foreach(library nlohmann fmt)
  file(CREATE_LINK "/usr/include/${library}" "${host_headers}/${library}" SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE "${host_headers}")
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE "${host_headers}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# The modules whose code is the same on every system, with the Linux build's own CMakeLists.txt
# (which names the windows/ sources it needs there).

add_subdirectory(src/result)
add_subdirectory(src/text)
add_subdirectory(src/json)
add_subdirectory(src/settings)
add_subdirectory(src/bandwidth)

# The icons are drawn by make-icons, built for this machine as a project of its own.
set(host_tools_dir "${CMAKE_BINARY_DIR}/host-tools")
set(host_make_icons "${host_tools_dir}/make-icons")
ExternalProject_Add(host_tools
  SOURCE_DIR "${PROJECT_SOURCE_DIR}/cmake/host-tools"
  BINARY_DIR "${host_tools_dir}"
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS "${host_make_icons}")

set(TARNWICK_ICONS_DIR "${CMAKE_BINARY_DIR}/manifest/icons")
set(TARNWICK_RC_ICON "${TARNWICK_ICONS_DIR}/icon.ico")
add_custom_command(
  OUTPUT "${TARNWICK_RC_ICON}"
  COMMAND "${host_make_icons}" "${TARNWICK_ICONS_DIR}" "${CMAKE_BINARY_DIR}/manifest/window_icon.hpp"
  DEPENDS host_tools "${host_make_icons}"
  COMMENT "Drawing the icons"
  VERBATIM)

# The executable's resources, linked as an object so that nothing of them is dropped.
set(TARNWICK_RC_MANIFEST "${PROJECT_SOURCE_DIR}/manifest/windows/tarnwick.exe.manifest")
set(resource_script "${CMAKE_BINARY_DIR}/manifest/tarnwick.rc")
configure_file("${PROJECT_SOURCE_DIR}/manifest/windows/tarnwick.rc.in" "${resource_script}" @ONLY)
set_source_files_properties("${resource_script}" PROPERTIES
  OBJECT_DEPENDS "${TARNWICK_RC_ICON};${TARNWICK_RC_MANIFEST}")
add_library(tarnwick_resources OBJECT "${resource_script}")
add_library(tarnwick::resources ALIAS tarnwick_resources)

if(TARNWICK_BUILD_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
  add_subdirectory(tests/windows)
endif()
