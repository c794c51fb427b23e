#include "http.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include <asio/ip/address.hpp>

#include "text.hpp"

namespace tarnwick::upstream_sim {
namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view http_scheme = "http://";
constexpr std::uint16_t http_port = 80;
constexpr std::string_view loopback_name = "localhost";
constexpr std::array<std::string_view, 3> dropped_headers = {"proxy-authorization", "proxy-connection",
                                                             "connection"};
constexpr std::string_view close_header = "Connection: close\r\n";

std::string_view first_line(std::string_view head) { return head.substr(0, head.find(crlf)); }

// Calls `visit(name, value, line)` for each header line, stopping at the empty line.
template <typename Visit>
void for_each_header(std::string_view head, Visit visit) {
  // The search starts at the first CRLF, which skips the request line. Each pass takes the text up
  // to the next CRLF. A head without its blank line still has its last line read, running to the
  // end of the head.
  auto at = head.find(crlf);
  while (at != std::string_view::npos) {
    const auto start = at + crlf.size();
    at = head.find(crlf, start);
    const auto line = head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (line.empty()) return;
    const auto colon = line.find(':');
    // Lines without a colon are skipped. The name is passed untrimmed and only the value is
    // trimmed.
    if (colon != std::string_view::npos)
      visit(line.substr(0, colon), trim_blanks(line.substr(colon + 1)), line);
  }
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars into a uint16 rejects values above 65535, such as "70000", as out of range. The end
  // check rejects trailing text such as "80x", and an empty text or port 0 is refused as well.
  if (error != std::errc{} || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

std::optional<Endpoint> with_port(std::string_view host, std::optional<std::string_view> port_text,
                                  std::uint16_t default_port) {
  if (host.empty()) return std::nullopt;
  if (!port_text) {
    // A default of 0 marks the port as required, so a bare host is refused here.
    if (default_port == 0) return std::nullopt;
    return Endpoint{std::string(host), default_port};
  }
  const auto port = parse_port(*port_text);
  if (!port) return std::nullopt;
  return Endpoint{std::string(host), *port};
}

}  // namespace

std::optional<RequestLine> parse_request_line(std::string_view head) {
  const auto line = first_line(head);
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  // Exactly two spaces are allowed: "GET / HTTP/1.1" splits into "GET", "/" and "HTTP/1.1", while
  // a doubled space leaves an empty target and fails the check below.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  RequestLine parsed{std::string(line.substr(0, first)),
                     std::string(line.substr(first + 1, second - first - 1)),
                     std::string(line.substr(second + 1))};
  if (parsed.method.empty() || parsed.target.empty() || !parsed.version.starts_with("HTTP/")) {
    return std::nullopt;
  }
  return parsed;
}

std::optional<std::string_view> find_header(std::string_view head, std::string_view name) {
  std::optional<std::string_view> found;
  for_each_header(head, [&](std::string_view header, std::string_view value, std::string_view) {
    if (!found && equals_ignoring_case(header, name)) found = value;
  });
  return found;
}

std::optional<Endpoint> parse_authority(std::string_view authority, std::uint16_t default_port) {
  // "[::1]:8080" gives host "::1" and port 8080, and "[::1]" takes the default. Any text after ']'
  // other than ":port" is refused.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    const auto port = after.empty() ? std::nullopt : std::optional(after.substr(1));
    return with_port(authority.substr(1, close - 1), port, default_port);
  }
  // The last colon separates the port, so "example.com:443" splits there. "host:" leaves an empty
  // port text, which parse_port refuses.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return with_port(authority, std::nullopt, default_port);
  return with_port(authority.substr(0, colon), authority.substr(colon + 1), default_port);
}

std::optional<AbsoluteTarget> parse_absolute_target(std::string_view target) {
  if (target.size() < http_scheme.size() ||
      !equals_ignoring_case(target.substr(0, http_scheme.size()), http_scheme)) {
    return std::nullopt;
  }
  const auto rest = target.substr(http_scheme.size());
  // npos is the largest size_t, so min picks whichever of '/' or '?' comes first, or npos when
  // neither is present.
  const auto path_start = std::min(rest.find('/'), rest.find('?'));
  auto endpoint = parse_authority(rest.substr(0, path_start), http_port);
  if (!endpoint) return std::nullopt;
  const auto tail = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  auto path = tail.starts_with('/') ? std::string(tail) : std::string("/").append(tail);
  return AbsoluteTarget{std::move(*endpoint), std::move(path)};
}

std::string origin_form_head(std::string_view head, const RequestLine& line, std::string_view path) {
  std::string out;
  out.reserve(head.size() + close_header.size());
  out.append(line.method).append(" ").append(path).append(" ").append(line.version).append(crlf);
  for_each_header(head, [&](std::string_view name, std::string_view, std::string_view header) {
    const bool dropped =
        std::ranges::any_of(dropped_headers, [&](auto d) { return equals_ignoring_case(name, d); });
    if (!dropped) out.append(header).append(crlf);
  });
  // The final CRLF is the empty line that ends the head.
  out.append(close_header).append(crlf);
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (equals_ignoring_case(host, loopback_name)) return true;
  std::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  return !error && address.is_loopback();
}

}  // namespace tarnwick::upstream_sim
