#include "shell/page_call.hpp"

#include <utility>

namespace tarnwick::shell {

std::optional<PageCall> read_page_call(std::string_view text) {
  if (text.size() > max_call_size) return std::nullopt;
  // The callback sees each container as it opens, with the number of containers around it: the
  // call object is depth 0, so args is at depth 1. A container past the bound is dropped as it
  // opens, so the deep part is never built into a value, and the whole call is refused.
  bool too_deep = false;
  const nlohmann::json::parser_callback_t bound = [&too_deep](int depth, nlohmann::json::parse_event_t event,
                                                              nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth > max_args_depth) too_deep = true;
    return !too_deep;
  };
  auto call = nlohmann::json::parse(text, bound, false);
  if (too_deep || !call.is_object()) return std::nullopt;
  const auto name = call.find("name");
  if (name == call.end() || !name->is_string()) return std::nullopt;
  PageCall read{name->get<std::string>(), nlohmann::json::object()};
  if (const auto args = call.find("args"); args != call.end() && !args->is_null()) {
    if (!args->is_object()) return std::nullopt;
    read.args = std::move(*args);
  }
  return read;
}

std::optional<std::uint64_t> channel_id(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find(channel_key);
  if (id == value.end()) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (!id->is_number_integer() || id->get<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(id->get<std::int64_t>());
}

}  // namespace tarnwick::shell
