/*
 * Writes compact JSON, replacing invalid UTF-8 instead of throwing.
 */
#include "shell/components.hpp"

namespace tarnwick::shell {

std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarnwick::shell
