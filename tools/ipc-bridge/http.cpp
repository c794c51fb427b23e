/*
 * Implements the bridge's strict HTTP/1.1 head reading and response building. parse_head works
 * line by line: next_line splits at CR LF, parse_request_line checks method, target and version,
 * and add_field validates each field, lowers its name and refuses a second copy of a deciding
 * field. Any failure rejects the whole head. parse_length reads a Content-Length value, and
 * response builds a reply that closes the connection, with its phrase taken from a fixed table.
 */
#include "http.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

namespace tarnwick::ipc_bridge {
namespace {

constexpr std::string_view line_end = "\r\n";

// Fields that decide how a request is treated; a second copy would leave the choice to chance.
constexpr std::array<std::string_view, 6> single_fields = {
    "host", "origin", "content-length", "transfer-encoding", "expect", "x-tarnwick-token"};

// Token characters are visible ASCII other than the listed separators; controls, space, DEL and
// bytes above 0x7f are refused.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_char); }

// Field values may hold visible characters, blanks and bytes above 0x7f, nothing else.
bool is_field_value(std::string_view text) {
  // An empty value passes, since all_of holds on an empty range.
  return std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

// The target must be non-empty visible ASCII, so a double space in the request line leaves an
// empty target and fails.
bool is_target(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // An all-blank value trims to empty.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Only ASCII capitals change; bytes above 0x7f are kept as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// Splits off the text before the next CR LF (or all of it) and advances `rest` past it.
std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find(line_end);
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + line_end.size());
  return line;
}

bool parse_request_line(std::string_view line, Request& out) {
  const auto first_space = line.find(' ');
  // Without a first space, the second search starts at the end and finds nothing, so the line is
  // refused.
  const auto second_space =
      line.find(' ', first_space == std::string_view::npos ? line.size() : first_space + 1);
  if (second_space == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = line.substr(second_space + 1);
  if (!is_token(method) || !is_target(target)) return false;
  // The version must match exactly, so "http/1.1" or "HTTP/2" fails.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  out.method = method;
  out.target = target;
  return true;
}

bool add_field(std::string_view line, Request& out) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  // Blanks before the colon belong to the name and fail is_token, so "Host : x" is refused.
  if (!is_token(name) || !is_field_value(value)) return false;
  std::string lowered = lower(name);
  // Only the six fields above must be single; other names may repeat, and field() then returns the
  // first copy.
  if (std::ranges::find(single_fields, lowered) != single_fields.end() && out.field(lowered)) return false;
  out.fields.emplace_back(std::move(lowered), std::string(value));
  return true;
}

constexpr std::array<std::pair<unsigned, std::string_view>, 9> reasons = {{
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {413, "Content Too Large"},
    {431, "Request Header Fields Too Large"},
    {501, "Not Implemented"},
}};

// A status missing from the table gets the phrase "Unknown".
std::string_view reason(unsigned status) {
  const auto found = std::ranges::find(reasons, status, &std::pair<unsigned, std::string_view>::first);
  return found == reasons.end() ? std::string_view("Unknown") : found->second;
}

}  // namespace

std::optional<std::string_view> Request::field(std::string_view name) const {
  const auto found = std::ranges::find(fields, name, &std::pair<std::string, std::string>::first);
  if (found == fields.end()) return std::nullopt;
  return found->second;
}

std::optional<Request> parse_head(std::string_view head) {
  Request request;
  if (!parse_request_line(next_line(head), request)) return std::nullopt;
  // An empty line inside the head gives a line with no colon and rejects the head; a head ending
  // in CR LF stops the loop once rest is empty.
  while (!head.empty()) {
    if (!add_field(next_line(head), request)) return std::nullopt;
  }
  return request;
}

std::optional<std::size_t> parse_length(std::string_view value) {
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // from_chars for an unsigned type accepts no sign, and end must reach the last character, so "12
  // " and "-1" fail; "0042" gives 42, and a value beyond size_t fails as out of range.
  if (value.empty() || error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return length;
}

std::string response(unsigned status, std::string_view content_type, std::string_view body,
                     std::string_view extra, bool head_only) {
  // Content-Length always states the full body size, so a head_only answer announces the length it
  // would have sent; the extra lines go before Connection: close.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nX-Content-Type-Options: nosniff\r\n"
      "{}Connection: close\r\n\r\n{}",
      status, reason(status), content_type, body.size(), extra, head_only ? std::string_view{} : body);
}

}  // namespace tarnwick::ipc_bridge
