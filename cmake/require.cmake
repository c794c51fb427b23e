# tarnwick_require(<found-variable> <what> [<Debian package>])
# Stops the configure step at once unless <found-variable> is true (a find_package's <Name>_FOUND,
# a pkg_check_modules' <PREFIX>_FOUND, a find_program's or find_library's result). The lookup
# before it runs QUIET, so that a machine without the package sees one line, which names what is
# missing, the Debian package that brings it where its name differs, and scripts/setup, which
# installs it; not CMake's own report of a failed search, nor a build that fails later.
function(tarnwick_require found what)
  if(${found})
    return()
  endif()
  if(ARGC GREATER 2 AND NOT ARGV2 STREQUAL what)
    string(APPEND what " (Debian package ${ARGV2})")
  endif()
  # The leading space keeps CMake from folding the line to its 80 columns.
  message(FATAL_ERROR " ${what} is missing: run scripts/setup")
endfunction()
