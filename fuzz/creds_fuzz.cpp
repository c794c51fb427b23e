// The broker's answers and the developer credentials file come from outside the program.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "creds/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarnwick::creds::decode_creds_response(text);
  (void)tarnwick::creds::decode_health_response(text);
  (void)tarnwick::creds::decode_dev_file(text);
  return 0;
}
