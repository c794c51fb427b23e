#pragma once
// The page's calls as they arrive, JSON text {"name": text, "args": object}: read, bounded and
// checked before anything routes them. The page is outside input like a server's answer, so
// what it sends is limited in size and nesting here, where the fuzz target reaches it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::shell {

/// The longest call text read. The page's real calls are a few hundred bytes; a few MiB leaves
/// room for a raw image's pixels.
inline constexpr std::size_t max_call_size = 4 * 1024 * 1024;

/// How deep a call's arguments may nest, the args object itself counting as one. Writing a
/// value out again recurses once per level, so a call nested hundreds of thousands of levels
/// deep would overflow the stack; no real call comes near this depth.
inline constexpr int max_args_depth = 64;

/// The key that marks a page channel inside a call's arguments: the page's channel object is
/// written as {"__tarnwick_channel__": <id>}.
inline constexpr std::string_view channel_key = "__tarnwick_channel__";

/// One call of the page, as read.
struct PageCall {
  std::string name;
  /// Always an object: absent or null args are {}.
  nlohmann::json args;
};

/// The call in `text`; none when it is not a call (not JSON, no text name, args neither an
/// object nor null), longer than max_call_size or nested deeper than max_args_depth.
std::optional<PageCall> read_page_call(std::string_view text);

/// The channel id of an argument value written by a page channel, if it is one.
std::optional<std::uint64_t> channel_id(const nlohmann::json& value);

}  // namespace tarnwick::shell
