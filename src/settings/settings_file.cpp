/*
 * Reads and replaces config.json. parse_settings checks the text is UTF-8 and parses it;
 * decode_config then reads each AppConfig key, recovers the stored login through DataProtection,
 * and drops an unusable user agent. read_settings turns any missing, unreadable or failing file
 * into default_settings. save_settings creates the directory, builds pretty JSON with
 * settings_text, sealing the password first, and writes the file atomically. If sealing fails, the
 * save stops before the file is touched.
 */
#include "settings/settings_file.hpp"

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/decode.hpp"
#include "json/document.hpp"
#include "json/file.hpp"
#include "json/write.hpp"
#include "settings/json_forms.hpp"
#include "text/utf8.hpp"

namespace tarnwick::settings {
namespace {

// The password is written only in protected form, under a key of its own, so that a reader can
// tell it from a clear password that an older or hand-edited file may hold under `password`.
constexpr std::string_view clear_password_key = "password";
constexpr std::string_view protected_password_key = "protected_password";
constexpr std::string_view gate_what = "struct GateSecret";

// A remembered login as the file holds it: exactly one of the two password forms.
struct StoredGate {
  std::string username;
  // Set by the object form's `password` key or by the array form; at most one of this and
  // protected_password is ever set.
  std::optional<std::string> password;
  std::optional<std::string> protected_password;
};

// The object form must have a username and exactly one password form: giving both is an error, and
// giving neither is reported as a missing `password`. For example,
// {"username":"a","protected_password":"x"} sets only protected_password.
json::Status decode_object(json::View value, StoredGate& out) {
  const std::array<std::string_view, 3> names{"username", clear_password_key, protected_password_key};
  auto slots = json::open_record(value, gate_what, names, 0);
  if (!slots) return std::move(slots).error();
  const auto& [username, password, protected_password] =
      std::tie(slots->values[0], slots->values[1], slots->values[2]);
  if (!username) return json::missing_field("username");
  if (password && protected_password) {
    return json::Error{
        fmt::format("`{}` and `{}` both given in {}", clear_password_key, protected_password_key, gate_what)};
  }
  if (!password && !protected_password) return json::missing_field(clear_password_key);
  // The username is decoded before either password, so a bad username is the error reported even
  // when the password is also bad.
  if (auto status = decode(*username, out.username); !status) return status;
  if (password) {
    std::string clear;
    if (auto status = decode(*password, clear); !status) return status;
    out.password = std::move(clear);
    return json::Ok{};
  }
  std::string sealed;
  if (auto status = decode(*protected_password, sealed); !status) return status;
  out.protected_password = std::move(sealed);
  return json::Ok{};
}

// The array form carries the user name and a clear password, in that order.
json::Status decode(json::View value, StoredGate& out) {
  // Any other kind goes to read_record, whose array form is the user name followed by a clear
  // password; a sealed password has no array form.
  if (value.kind() == json::Kind::object) return decode_object(value, out);
  std::string clear;
  auto status = json::read_record(value, gate_what, json::required("username", out.username),
                                  json::required(clear_password_key, clear));
  // Only a successful read sets password, so a failed one leaves both password fields empty.
  if (status) out.password = std::move(clear);
  return status;
}

// Relies on the decoders having set exactly one password form: with no clear password,
// protected_password is dereferenced without a check.
std::optional<GateSecret> recover(const StoredGate& stored, const platform::DataProtection& protection) {
  if (stored.password) return GateSecret{stored.username, *stored.password};
  auto password = protection.unprotect(*stored.protected_password);
  // A password that cannot be unsealed yields no login, rather than making the whole file fail.
  if (!password) return std::nullopt;
  return GateSecret{stored.username, std::move(*password)};
}

// An absent key keeps its member initialiser. Any error from read_record fails the whole config,
// and read_settings then falls back to default_settings.
json::Result<AppConfig> decode_config(json::View root, const platform::DataProtection& protection) {
  AppConfig config;
  // The login is kept in stored form and recovered only after the whole record has been read
  // without error.
  std::optional<StoredGate> gate;
  using json::defaulted;
  auto status = json::read_record(
      root, "struct AppConfig", defaulted("remembered_gate", gate),
      defaulted("custom_chrome_path", config.custom_chrome_path), defaulted("proxy_mode", config.proxy_mode),
      defaulted("rules", config.rules), defaulted("pac_default", config.pac_default),
      defaulted("pac_presets", config.pac_presets), defaulted("lean_mode", config.lean_mode),
      defaulted("session_limit_mb", config.session_limit_mb),
      defaulted("month_limit_mb", config.month_limit_mb), defaulted("relay_port", config.relay_port),
      defaulted("incognito", config.incognito), defaulted("clear_data_on_exit", config.clear_data_on_exit),
      defaulted("user_agent", config.user_agent), defaulted("ua_rewrite_http", config.ua_rewrite_http));
  if (!status) return std::move(status).error();
  // An unrecoverable password leaves remembered_gate empty while every other setting stays as
  // read.
  if (gate) config.remembered_gate = recover(*gate, protection);
  // An agent that could break a header line (a hand-edited file, or one from an older version)
  // is no override; the rest of the file still holds. What is used of it is the trimmed text, so
  // only that is checked.
  if (config.user_agent && text::has_control_or_line_break(text::trim_unicode(*config.user_agent))) {
    // Only this key is discarded; the rest of the config is still returned.
    config.user_agent.reset();
  }
  return config;
}

// Only the sealed form is ever written. When protect reports an error through `error`, no object
// is returned and settings_text passes the failure up.
std::optional<nlohmann::ordered_json> encode_gate(const GateSecret& gate,
                                                  const platform::DataProtection& protection,
                                                  std::error_code& error) {
  auto sealed = protection.protect(gate.password, error);
  if (error) return std::nullopt;
  return nlohmann::ordered_json{{"username", gate.username}, {protected_password_key, std::move(sealed)}};
}

// The optional keys are written only when set.
std::optional<std::string> settings_text(const AppConfig& config, const platform::DataProtection& protection,
                                         std::error_code& error) {
  // Keys are written in the member order of AppConfig, and ordered_json keeps that order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (config.remembered_gate) {
    auto gate = encode_gate(*config.remembered_gate, protection, error);
    // `error` already holds protect's failure, so save_settings returns it and writes nothing.
    if (!gate) return std::nullopt;
    out["remembered_gate"] = std::move(*gate);
  }
  // Unset optionals are left out entirely; reading the file back then leaves them at their nullopt
  // defaults.
  if (config.custom_chrome_path) out["custom_chrome_path"] = *config.custom_chrome_path;
  out["proxy_mode"] = to_string(config.proxy_mode);
  out["rules"] = encode_list(config.rules);
  out["pac_default"] = to_string(config.pac_default);
  out["pac_presets"] = encode_list(config.pac_presets);
  out["lean_mode"] = config.lean_mode;
  out["session_limit_mb"] = config.session_limit_mb;
  out["month_limit_mb"] = config.month_limit_mb;
  if (config.relay_port) out["relay_port"] = *config.relay_port;
  out["incognito"] = config.incognito;
  out["clear_data_on_exit"] = config.clear_data_on_exit;
  if (config.user_agent) out["user_agent"] = *config.user_agent;
  out["ua_rewrite_http"] = config.ua_rewrite_http;
  return json::pretty(out);
}

}  // namespace

json::Result<AppConfig> parse_settings(std::string_view text, const platform::DataProtection& protection) {
  // Invalid bytes are rejected before parsing, with a message of their own.
  if (!text::is_valid_utf8(text)) return json::Error{"the file is not valid UTF-8"};
  auto document = json::Document::parse(text);
  if (!document) return std::move(document).error();
  return decode_config(document->root(), protection);
}

AppConfig read_settings(const std::filesystem::path& data_dir, const platform::DataProtection& protection) {
  // Leftover temporaries are cleared before reading, so they never accumulate beside the file.
  json::remove_leftover_temporaries(data_dir / config_file_name);
  const auto text = json::read_file(data_dir / config_file_name);
  // A file that cannot be read, like one that fails to parse, gives the defaults, and the reason
  // is discarded.
  if (!text) return default_settings();
  auto config = parse_settings(*text, protection);
  return config ? std::move(*config) : default_settings();
}

std::error_code save_settings(const AppConfig& config, const std::filesystem::path& data_dir,
                              const platform::DataProtection& protection) {
  std::error_code error;
  // Returns with no error when the directory already exists, so only a real failure stops the
  // save.
  std::filesystem::create_directories(data_dir, error);
  if (error) return error;
  const auto text = settings_text(config, protection, error);
  if (!text) return error;
  // The write goes through write_file_atomically, so a failure here leaves the previous file
  // whole.
  return json::write_file_atomically(data_dir / config_file_name, *text);
}

}  // namespace tarnwick::settings
