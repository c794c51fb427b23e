// Feeds arbitrary bytes to the bridge's request-head reader, as any local program could send
// them, and checks that what it accepts is what the bridge's decisions rely on.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ipc-bridge/http.hpp"

namespace {

using tarnwick::ipc_bridge::Request;

constexpr std::string_view decisive_fields[] = {
    "host", "origin", "content-length", "expect", "transfer-encoding", "x-tarnwick-token"};

void require(bool condition) {
  if (!condition) std::abort();
}

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The accepted request written out again, as a client that meant exactly this would send it.
std::string rewritten(const Request& request) {
  std::string head = fmt::format("{} {} HTTP/1.1", request.method, request.target);
  for (const auto& [name, value] : request.fields) head += fmt::format("\r\n{}: {}", name, value);
  return head;
}

void check_request(const Request& request) {
  require(!request.method.empty() && !request.target.empty());
  require(request.method.find(' ') == std::string::npos && request.target.find(' ') == std::string::npos);
  require(!has_line_break_or_nul(request.method) && !has_line_break_or_nul(request.target));
  require(request.body.empty());
  for (const auto& [name, value] : request.fields) {
    require(!name.empty() && name.find(':') == std::string::npos);
    require(std::ranges::none_of(name, [](char c) { return c >= 'A' && c <= 'Z'; }));
    require(!has_line_break_or_nul(value));
    require(value.empty() || (value.front() != ' ' && value.front() != '\t'));
    require(value.empty() || (value.back() != ' ' && value.back() != '\t'));
  }
  // A field the bridge decides on comes once, so no two readers can pick different copies.
  for (const std::string_view name : decisive_fields) {
    require(std::ranges::count(request.fields, name, &std::pair<std::string, std::string>::first) <= 1);
  }
  // Reading the request again from its own form gives the same request: nothing the bridge
  // decides on can be read one way here and another way by the next reader.
  const auto again = tarnwick::ipc_bridge::parse_head(rewritten(request));
  require(again.has_value());
  require(again->method == request.method && again->target == request.target);
  require(again->fields == request.fields);
}

void check_length(std::string_view value) {
  const auto length = tarnwick::ipc_bridge::parse_length(value);
  if (!length) return;
  require(!value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }));
  const auto digits = value.find_first_not_of('0');
  const std::string_view significant = digits == std::string_view::npos ? "0" : value.substr(digits);
  require(fmt::format("{}", *length) == significant);
}

void check_response(std::string_view body) {
  const std::string full = tarnwick::ipc_bridge::response(200, "text/plain", body);
  require(full.ends_with(body));
  require(full.find(fmt::format("\r\nContent-Length: {}\r\n", body.size())) != std::string::npos);
  const std::string head_only = tarnwick::ipc_bridge::response(200, "text/plain", body, {}, true);
  require(head_only.size() + body.size() == full.size() && head_only.ends_with("\r\n\r\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The bridge hands over the head without the empty line that ends it.
  const auto end = bytes.find("\r\n\r\n");
  const auto head = end == std::string_view::npos ? bytes : bytes.substr(0, end);

  if (const auto request = tarnwick::ipc_bridge::parse_head(head)) {
    check_request(*request);
    if (const auto length = request->field("content-length")) check_length(*length);
  }
  check_length(bytes.substr(0, std::min<std::size_t>(bytes.size(), 32)));
  check_response(bytes);
  return 0;
}
