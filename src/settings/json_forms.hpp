#pragma once
// How the settings' records are read from and written to JSON; the file and the commands that
// take rules as arguments share these forms.

#include <vector>

#include <nlohmann/json.hpp>

#include "json/decode.hpp"
#include "settings/config.hpp"

namespace tarnwick::settings {

/// "proxy" or "direct", or an object whose one key is that name and whose value is null.
json::Status decode(json::View value, RuleTarget& out);
/// "pac" or "fixed", in the same two forms.
json::Status decode(json::View value, ProxyMode& out);
/// {id, pattern, target, enabled}, all required, or an array of the four.
json::Status decode(json::View value, Rule& out);
/// {name, rules, default_target}, all required, or an array of the three.
json::Status decode(json::View value, Preset& out);

/// The written form of a rule: {id, pattern, target, enabled} in that order.
nlohmann::ordered_json encode(const Rule& rule);
/// The written form of a preset: {name, rules, default_target} in that order.
nlohmann::ordered_json encode(const Preset& preset);

/// A JSON array of the written forms of `items`, in their order.
template <class T>
nlohmann::ordered_json encode_list(const std::vector<T>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& item : items) list.push_back(encode(item));
  return list;
}

}  // namespace tarnwick::settings
