#pragma once
// Reading proxy request heads and rewriting them for the origin server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::upstream_sim {

/// The three words of a request line.
struct RequestLine {
  std::string method;
  std::string target;
  std::string version;
};

/// A host and port to dial; an IPv6 host is kept without its brackets.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

/// An absolute-form "http://" target: where it goes and the path to ask there.
struct AbsoluteTarget {
  Endpoint endpoint;
  std::string path;
};

/// Splits the first line of a head into method, target and version; none for any other shape.
std::optional<RequestLine> parse_request_line(std::string_view head);

/// The trimmed value of the first header with this name, in any letter case; none when absent.
std::optional<std::string_view> find_header(std::string_view head, std::string_view name);

/// Reads "host:port" or "[v6]:port"; a missing port takes `default_port`, where 0 means required.
std::optional<Endpoint> parse_authority(std::string_view authority, std::uint16_t default_port);

/// Reads "http://authority/path?query"; the path defaults to "/".
std::optional<AbsoluteTarget> parse_absolute_target(std::string_view target);

/// The head in origin form, without proxy or connection headers, asking the server to close.
std::string origin_form_head(std::string_view head, const RequestLine& line, std::string_view path);

/// Whether a host names the loopback interface: "localhost" or a 127.0.0.0/8 or ::1 literal.
bool is_loopback_host(std::string_view host);

}  // namespace tarnwick::upstream_sim
