#pragma once
// The commands the shell itself answers (its built-in groups and its components, the updater
// and the process), as opposed to the program's own commands, which go to the dispatcher.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace tarnwick::shell {

/// Delivers one message (JSON text) to a channel of the page. Messages of one channel arrive in
/// the order they were sent; callable from any thread.
using ChannelSend = std::function<void(std::string json)>;

/// The key that marks a page channel inside a call's arguments: the page's channel object is
/// written as {"__tarnwick_channel__": <id>}.
inline constexpr std::string_view channel_key = "__tarnwick_channel__";

/// The channel id of an argument value written by a page channel, if it is one.
std::optional<std::uint64_t> channel_id(const nlohmann::json& value);

/// The JSON text of an answer or a channel message, with the bytes of a text that are not valid
/// UTF-8 replaced by U+FFFD. Failure texts can hold such bytes (a system error under a locale of
/// another character set, the HTTP client's account of what a server sent), and a strict write
/// would throw, often on a thread where nothing could answer the call any more.
std::string to_json_text(const nlohmann::json& value);

/// One call of a shell command, after the permission check passed.
struct ComponentCall {
  /// The full name, e.g. "plugin:updater|check".
  std::string name;
  /// The argument object.
  nlohmann::json args;
  /// Answers the page once; callable from any thread.
  Respond respond;
  /// A sender for the page channel with the given id.
  std::function<ChannelSend(std::uint64_t id)> open_channel;
};

/// Runs one call; it must not block the event-loop thread (long work goes to the runtime).
using ComponentHandler = std::function<void(ComponentCall call)>;

/// The commands one component brings, by full name.
using ComponentCommands = std::map<std::string, ComponentHandler, std::less<>>;

}  // namespace tarnwick::shell
