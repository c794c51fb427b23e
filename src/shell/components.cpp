#include "shell/components.hpp"

namespace tarnwick::shell {

std::optional<std::uint64_t> channel_id(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find(channel_key);
  if (id == value.end()) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (!id->is_number_integer() || id->get<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(id->get<std::int64_t>());
}

std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarnwick::shell
