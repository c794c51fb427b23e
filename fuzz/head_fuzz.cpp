// Feeds arbitrary bytes to the head parsers, as a client or an upstream could send them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/head.hpp"

// Cuts the input at its first blank line, keeping the blank line, or takes it all if there is
// none. It passes that head to each relay head parser and header lookup, and the whole input to
// the content-length parser. Results are discarded: the run only shows whether any parser crashes
// or misbehaves on arbitrary bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto end = tarnwick::relay::find_bytes(bytes, "\r\n\r\n");
  const auto head = end ? bytes.substr(0, *end + 4) : bytes;

  const auto line = tarnwick::relay::parse_request_line(head);
  (void)tarnwick::relay::is_local_request(line);
  (void)tarnwick::relay::local_path(line.target);
  (void)tarnwick::relay::http_meter_host(line.target);
  (void)tarnwick::relay::connect_meter_host(line.target);
  (void)tarnwick::relay::parse_status(head);
  const auto type = tarnwick::relay::find_header(head, "content-type");
  const auto length = tarnwick::relay::find_header(head, "content-length");
  (void)tarnwick::relay::parse_content_length(length ? std::optional<std::string_view>(*length)
                                                     : std::nullopt);
  (void)tarnwick::relay::parse_content_length(bytes);
  (void)type;
  return 0;
}
