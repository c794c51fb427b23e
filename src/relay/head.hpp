#pragma once
// HTTP heads: finding their end, looking up headers, and the replies the relay writes itself.
// Pure functions only, so that every parser of outside bytes can be fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::relay {

inline constexpr std::size_t head_limit = 65536;
inline constexpr std::size_t head_read_size = 4096;
inline constexpr std::size_t head_initial_room = 1024;

/// The relay's own failures that travel as error codes.
enum class RelayErrc { head_too_large = 1 };
const std::error_category& relay_category() noexcept;
std::error_code make_error_code(RelayErrc e) noexcept;

/// A head up to and including its empty line, and the bytes that came after it in the same reads.
struct Head {
  std::string head;
  std::string rest;
};

/// Index of the first occurrence of `pattern` in `haystack`.
std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view pattern) noexcept;

/// The value of the first header line whose name matches `name` ignoring ASCII case, trimmed.
std::optional<std::string> find_header(std::string_view head, std::string_view name);

/// A decimal length with optional surrounding white space and one leading "+".
std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value) noexcept;

/// The status of an answer head: the second word of its first line (words parted by ASCII white
/// space) as a decimal number from 0 to 65535 with one optional leading "+"; 0 when the line is
/// not UTF-8 or that word is missing or anything else.
std::uint16_t parse_status(std::string_view head) noexcept;

/// The first line of a request head, split into its first two words (empty when missing).
struct RequestLine {
  std::string method;
  std::string target;
};
RequestLine parse_request_line(std::string_view head);

/// True for GET or HEAD (any case) with a target beginning with "/".
bool is_local_request(const RequestLine& line) noexcept;

/// The address the relay listens on, the one host its own paths answer to besides localhost.
inline constexpr std::string_view loopback_host = "127.0.0.1";

/// True when the head has exactly one Host header and it names this relay: 127.0.0.1 or
/// localhost (in any letter case), with `port` or no port. A page whose own name was made to
/// resolve to the loopback address sends that name instead, and so cannot read the relay's
/// answers to its own paths.
bool names_relay_host(std::string_view head, std::uint16_t port);

/// The target up to its first "?".
std::string_view local_path(std::string_view target) noexcept;

/// The host used for metering a plain-HTTP request: after "://", before "/", before the last ":".
std::string_view http_meter_host(std::string_view target) noexcept;
/// The host used for metering a tunnel: the target before its last ":".
std::string_view connect_meter_host(std::string_view target) noexcept;

namespace replies {
inline constexpr std::string_view bandwidth_limit =
    "HTTP/1.1 503 Service Unavailable\r\nX-Relay-Error: bandwidth-limit\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view tunnel_open = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view upstream_unreachable =
    "HTTP/1.1 502 Bad Gateway\r\nX-Relay-Error: upstream-unreachable\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view auth_failed =
    "HTTP/1.1 502 Bad Gateway\r\nX-Relay-Error: proxy-auth-failed\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view connect_refused =
    "HTTP/1.1 502 Bad Gateway\r\nX-Relay-Error: upstream-connect-failed\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view bad_gateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view lean_drop =
    "HTTP/1.1 204 No Content\r\nX-Relay-Lean: dropped\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view product_name = "Tarnwick";

/// The PAC reply with `pac` as its body.
std::string pac(std::string_view pac);
/// The 404 reply with the product name as its body.
std::string not_found();
}  // namespace replies

}  // namespace tarnwick::relay

template <>
struct std::is_error_code_enum<tarnwick::relay::RelayErrc> : std::true_type {};
