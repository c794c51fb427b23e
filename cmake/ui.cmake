# The web front end, built by Vite into ui/dist whenever its sources change, so that what the
# program embeds and what the bridge serves is always the current page.
option(TARNWICK_BUILD_UI "Build the web front end (needs Node.js and ui/node_modules)" ON)
set(TARNWICK_UI_DIR "${PROJECT_SOURCE_DIR}/ui")
set(TARNWICK_UI_DIST "${TARNWICK_UI_DIR}/dist")

if(TARNWICK_BUILD_UI)
  find_program(TARNWICK_NPM npm)
  tarnwick_require(TARNWICK_NPM npm)
  find_program(TARNWICK_NODE node)
  tarnwick_require(TARNWICK_NODE node nodejs)
  # The front end's packages (npm ci, which scripts/setup runs); the build runs tsc and vite of them.
  set(ui_packages "${TARNWICK_UI_DIR}/node_modules")
  if(IS_DIRECTORY "${ui_packages}")
    set(ui_packages_found ON)
  endif()
  tarnwick_require(ui_packages_found "ui/node_modules (the front end's packages)")
  foreach(tool tsc vite)
    find_program(ui_${tool} ${tool} PATHS "${ui_packages}/.bin" NO_DEFAULT_PATH NO_CACHE)
    tarnwick_require(ui_${tool} "ui/node_modules/.bin/${tool} (of the front end's packages)")
  endforeach()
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
