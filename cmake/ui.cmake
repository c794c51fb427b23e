# The web front end, built by Vite into ui/dist whenever its sources change, so that what the
# program embeds and what the bridge serves is always the current page.
option(TARNWICK_BUILD_UI "Build the web front end (needs Node.js and ui/node_modules)" ON)
set(TARNWICK_UI_DIR "${PROJECT_SOURCE_DIR}/ui")
set(TARNWICK_UI_DIST "${TARNWICK_UI_DIR}/dist")

if(TARNWICK_BUILD_UI)
  find_program(TARNWICK_NPM npm REQUIRED)
  find_program(TARNWICK_NODE node REQUIRED)
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS "${TARNWICK_UI_DIR}/src/*")
  list(FILTER ui_sources EXCLUDE REGEX "\\.test\\.tsx?$")
  set(ui_stamp "${CMAKE_BINARY_DIR}/ui-dist.stamp")
  add_custom_command(
    OUTPUT "${ui_stamp}" "${TARNWICK_UI_DIST}/index.html"
    COMMAND "${TARNWICK_NPM}" run --silent build
    COMMAND "${CMAKE_COMMAND}" -E touch "${ui_stamp}"
    WORKING_DIRECTORY "${TARNWICK_UI_DIR}"
    DEPENDS ${ui_sources} "${TARNWICK_UI_DIR}/index.html" "${TARNWICK_UI_DIR}/vite.config.ts"
            "${TARNWICK_UI_DIR}/tsconfig.json" "${TARNWICK_UI_DIR}/package-lock.json"
    COMMENT "Building the front end into ui/dist"
    VERBATIM)
  add_custom_target(tarnwick_ui ALL DEPENDS "${ui_stamp}")
endif()
