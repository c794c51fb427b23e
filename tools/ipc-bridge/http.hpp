#pragma once
// The little HTTP/1.1 the bridge speaks: one request per connection, read strictly, and
// complete responses that close the connection.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::ipc_bridge {

/// One request as the bridge reads it.
struct Request {
  std::string method;
  std::string target;
  /// Header fields in arrival order: names in lower case, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  /// The value of the field `name` (given in lower case), if present.
  [[nodiscard]] std::optional<std::string_view> field(std::string_view name) const;
};

/// Reads a request head (the request line and the fields, without the empty line that ends it).
/// None when it is not a well-formed HTTP/1.0 or HTTP/1.1 head, or when it repeats one of the
/// fields the bridge decides on (Host, Origin, Content-Length, Transfer-Encoding, Expect, the token).
std::optional<Request> parse_head(std::string_view head);

/// A decimal Content-Length value: digits only, without sign or blanks.
std::optional<std::size_t> parse_length(std::string_view value);

/// A complete response that closes the connection. `extra` holds further field lines, each ending
/// in CR LF; with `head_only` the body is left out (its length is still announced).
std::string response(unsigned status, std::string_view content_type, std::string_view body,
                     std::string_view extra = {}, bool head_only = false);

/// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view continue_response = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace tarnwick::ipc_bridge
