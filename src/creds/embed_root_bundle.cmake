# Writes a C++ source that holds the bytes of INPUT, so the program carries its own root bundle.
# Run at build time: cmake -DINPUT=<pem file> -DOUTPUT=<cpp file> -P embed_root_bundle.cmake
file(READ "${INPUT}" hex HEX)
if(hex STREQUAL "")
  message(FATAL_ERROR "the root certificate bundle ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include \"creds/detail/root_bundle.hpp\"

namespace tarnwick::creds::detail {
namespace {
constexpr unsigned char bundle[] = {${bytes}};
}  // namespace

std::string_view built_in_root_bundle() noexcept {
  return {reinterpret_cast<const char*>(bundle), sizeof bundle};
}

}  // namespace tarnwick::creds::detail
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
