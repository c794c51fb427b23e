/*
 * Both written forms share one dump call that keeps non-ASCII as UTF-8 and replaces malformed
 * UTF-8 instead of throwing; only the indent differs, and -1 gives a single line.
 */
#include "json/write.hpp"

namespace tarnwick::json {
namespace {

constexpr int no_indent = -1;
constexpr int pretty_indent = 2;

std::string dump(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string compact(const nlohmann::ordered_json& value) { return dump(value, no_indent); }

std::string pretty(const nlohmann::ordered_json& value) { return dump(value, pretty_indent); }

// Wrapping the text in a JSON value gives it the same escaping as the documents.
std::string quote_string(std::string_view text) { return compact(nlohmann::ordered_json(text)); }

}  // namespace tarnwick::json
