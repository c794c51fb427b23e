# The application manifest's data, made when the program is built: the front end embedded as a
# Brotli-compressed table (embed-assets), the icons and the window icon's pixels (make-icons),
# and the build settings the manifest carries. Defines tarnwick::assets (the table, look-up and
# decompression) and tarnwick::manifest (build_manifest), and tarnwick_icons, which leaves the
# bundle icons in ${TARNWICK_ICONS_DIR}. Included from src/shell/ after tarnwick::shell.
set(TARNWICK_UPDATER_PUBKEY "" CACHE STRING
  "The updater's minisign public key: the base64 text of the public-key file (152 characters); empty: every update check fails")
option(TARNWICK_DEV_SERVER "Load the page from the front end's development server at 127.0.0.1:1420" OFF)

string(LENGTH "${TARNWICK_UPDATER_PUBKEY}" pubkey_length)
if(NOT pubkey_length EQUAL 0 AND (NOT pubkey_length EQUAL 152 OR NOT TARNWICK_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$"))
  message(FATAL_ERROR "TARNWICK_UPDATER_PUBKEY must be the 152-character base64 text of a minisign public-key file")
endif()
if(NOT DEFINED TARNWICK_BROKER_ORIGIN)
  message(FATAL_ERROR "the update endpoint lies under TARNWICK_BROKER_ORIGIN, which src/creds defines")
endif()

# Global, as the tests elsewhere in the tree link them too.
pkg_check_modules(BROTLI QUIET IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec)
tarnwick_require(BROTLI_FOUND brotli libbrotli-dev)
set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)
find_package(ZLIB QUIET)
tarnwick_require(ZLIB_FOUND zlib zlib1g-dev)

set(TARNWICK_MANIFEST_DIR "${CMAKE_BINARY_DIR}/manifest" CACHE INTERNAL "Where the build leaves the manifest's generated files")
set(TARNWICK_ICONS_DIR "${TARNWICK_MANIFEST_DIR}/icons" CACHE INTERNAL "Where the build leaves the bundle icons")
set(manifest_generated "${TARNWICK_MANIFEST_DIR}/generated")

# The build's own tools; they run on the machine that builds.
set(embed_dir "${PROJECT_SOURCE_DIR}/tools/embed-assets")
# The content types come from the bridge's table, so both serve the page alike.
add_library(embed_assets_core STATIC "${embed_dir}/embed.cpp")
target_include_directories(embed_assets_core PUBLIC "${embed_dir}")
target_link_libraries(embed_assets_core PRIVATE ipc_bridge_http tarnwick::text PkgConfig::BROTLI PkgConfig::SODIUM fmt::fmt tarnwick_warnings)
add_executable(embed-assets "${embed_dir}/main.cpp")
target_link_libraries(embed-assets PRIVATE embed_assets_core PkgConfig::SODIUM fmt::fmt tarnwick_warnings)
set_target_properties(embed-assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tools/embed-assets")

set(make_icons_dir "${PROJECT_SOURCE_DIR}/tools/make-icons")
add_library(make_icons_core STATIC "${make_icons_dir}/icons.cpp")
target_include_directories(make_icons_core PUBLIC "${make_icons_dir}")
target_link_libraries(make_icons_core PRIVATE ZLIB::ZLIB fmt::fmt tarnwick_warnings)
add_executable(make-icons "${make_icons_dir}/main.cpp")
target_link_libraries(make-icons PRIVATE make_icons_core fmt::fmt tarnwick_warnings)
set_target_properties(make-icons PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tools/make-icons")

# The icons.
set(TARNWICK_ICON_FILES
  "${TARNWICK_ICONS_DIR}/32x32.png" "${TARNWICK_ICONS_DIR}/128x128.png"
  "${TARNWICK_ICONS_DIR}/128x128@2x.png" "${TARNWICK_ICONS_DIR}/icon.ico")
set(window_icon_header "${manifest_generated}/window_icon.hpp")
add_custom_command(
  OUTPUT ${TARNWICK_ICON_FILES} "${window_icon_header}"
  COMMAND make-icons "${TARNWICK_ICONS_DIR}" "${window_icon_header}"
  DEPENDS make-icons
  COMMENT "Drawing the icons"
  VERBATIM)
add_custom_target(tarnwick_icons ALL DEPENDS ${TARNWICK_ICON_FILES} "${window_icon_header}")

# The front end: the page Vite built, re-embedded whenever it is built again; without the front
# end's build, a small page of our own, so that the program still builds and shows something.
if(TARGET tarnwick_ui)
  set(embedded_dist "${TARNWICK_UI_DIST}")
  set(embedded_dist_depends tarnwick_ui "${CMAKE_BINARY_DIR}/ui-dist.stamp")
else()
  set(embedded_dist "${PROJECT_SOURCE_DIR}/manifest/fallback-dist")
  file(GLOB_RECURSE embedded_dist_depends CONFIGURE_DEPENDS "${embedded_dist}/*")
endif()
set(embedded_assets_source "${manifest_generated}/embedded_assets.cpp")
add_custom_command(
  OUTPUT "${embedded_assets_source}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${manifest_generated}"
  COMMAND embed-assets "${embedded_dist}" "${embedded_assets_source}"
  DEPENDS embed-assets ${embedded_dist_depends}
  COMMENT "Embedding the front end from ${embedded_dist}"
  VERBATIM)

if(TARNWICK_DEV_SERVER)
  set(dev_server_literal true)
else()
  set(dev_server_literal false)
endif()
file(CONFIGURE OUTPUT "${manifest_generated}/manifest_settings.hpp" @ONLY CONTENT [[
#pragma once
// Settings of the manifest fixed when the program is built (generated from the build configuration).

#include <string_view>

namespace tarnwick::shell::detail {

/// The program's version, named once in the project() of the top CMakeLists.txt, which the
/// Windows resources take as well.
inline constexpr std::string_view version = R"tarnwick(@PROJECT_VERSION@)tarnwick";
/// The credential broker's origin, under which the update manifest lies.
inline constexpr std::string_view broker_origin = R"tarnwick(@TARNWICK_BROKER_ORIGIN@)tarnwick";
/// The base64 text of the updater's minisign public-key file; empty without a key.
inline constexpr std::string_view updater_pubkey = R"tarnwick(@TARNWICK_UPDATER_PUBKEY@)tarnwick";
/// Whether this is a development build, which loads the page from the development server.
inline constexpr bool dev_server = @dev_server_literal@;

}  // namespace tarnwick::shell::detail
]])

tarnwick_module(assets
  SOURCES "${PROJECT_SOURCE_DIR}/src/shell/assets.cpp" "${embedded_assets_source}"
  PRIVATE_DEPS PkgConfig::BROTLI)

tarnwick_module(manifest
  SOURCES "${PROJECT_SOURCE_DIR}/src/shell/manifest.cpp" "${window_icon_header}"
  PUBLIC_DEPS tarnwick::assets tarnwick::shell)
target_include_directories(tarnwick_manifest PRIVATE "${manifest_generated}")
# One target runs the icons' command, so that a Makefile build never runs it twice at once.
add_dependencies(tarnwick_manifest tarnwick_icons)
