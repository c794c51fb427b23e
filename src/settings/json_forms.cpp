/*
 * Maps the settings' enums and records to and from JSON. Decoding hands name tables and required
 * fields to the json library's read_enum and read_record. Encoding builds ordered objects whose
 * enums are written with to_string, and presets nest their rules through encode_list.
 */
#include "settings/json_forms.hpp"

#include <array>

namespace tarnwick::settings {
namespace {

// These names must stay equal to what to_string in config.cpp returns, since encode writes that
// text and decode reads it back only through this table.
constexpr std::array<json::EnumName<RuleTarget>, 2> rule_target_names{{
    {"proxy", RuleTarget::proxy},
    {"direct", RuleTarget::direct},
}};
constexpr std::array<json::EnumName<ProxyMode>, 2> proxy_mode_names{{
    {"pac", ProxyMode::pac},
    {"fixed", ProxyMode::fixed},
}};

}  // namespace

json::Status decode(json::View value, RuleTarget& out) {
  return json::read_enum(value, "enum RuleTarget", rule_target_names, out);
}

json::Status decode(json::View value, ProxyMode& out) {
  return json::read_enum(value, "enum ProxyMode", proxy_mode_names, out);
}

// Every key is required, so a rule lacking any of the four fails to decode.
json::Status decode(json::View value, Rule& out) {
  return json::read_record(value, "struct Rule", json::required("id", out.id),
                           json::required("pattern", out.pattern), json::required("target", out.target),
                           json::required("enabled", out.enabled));
}

json::Status decode(json::View value, Preset& out) {
  return json::read_record(value, "struct Preset", json::required("name", out.name),
                           json::required("rules", out.rules),
                           json::required("default_target", out.default_target));
}

// ordered_json keeps insertion order, so the keys are written in exactly the order listed.
nlohmann::ordered_json encode(const Rule& rule) {
  return {
      {"id", rule.id},
      {"pattern", rule.pattern},
      {"target", to_string(rule.target)},
      {"enabled", rule.enabled},
  };
}

nlohmann::ordered_json encode(const Preset& preset) {
  return {
      {"name", preset.name},
      {"rules", encode_list(preset.rules)},
      {"default_target", to_string(preset.default_target)},
  };
}

}  // namespace tarnwick::settings
