/*
 * Tests how settings files are read. Missing, unreadable, cut-short or invalid files fall back to
 * default_settings, which are the field defaults plus three starter rules. Valid files in object
 * or positional-array form set their fields and leave the rest at field defaults. full_file and
 * full_with build variants of one complete file that each differ by a single change. Further tests
 * check user-agent filtering, removal of leftover save temporaries, and that error messages name
 * the record being parsed.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/json_forms.hpp"
#include "settings/settings_fixture.hpp"

namespace tarnwick::settings {
namespace {

using test::SettingsTest;

// A valid file holding every key, to which the cases below make one change each.
constexpr std::string_view full_file = R"({
  "remembered_gate": {"username": "ann", "password": "pw"},
  "custom_chrome_path": "/opt/chrome",
  "proxy_mode": "fixed",
  "rules": [{"id": "a", "pattern": "x.com", "target": "proxy", "enabled": true}],
  "pac_default": "proxy",
  "pac_presets": [{"name": "P", "rules": [], "default_target": "direct"}],
  "lean_mode": true,
  "session_limit_mb": 18446744073709551615,
  "month_limit_mb": 7,
  "relay_port": 65535,
  "incognito": true,
  "clear_data_on_exit": true,
  "user_agent": "UA",
  "ua_rewrite_http": true
})";

// Mirrors full_file field by field; session_limit_mb is the largest 64-bit unsigned value.
AppConfig full_config() {
  AppConfig c;
  c.remembered_gate = GateSecret{"ann", "pw"};
  c.custom_chrome_path = "/opt/chrome";
  c.proxy_mode = ProxyMode::fixed;
  c.rules = {{"a", "x.com", RuleTarget::proxy, true}};
  c.pac_default = RuleTarget::proxy;
  c.pac_presets = {{"P", {}, RuleTarget::direct}};
  c.lean_mode = true;
  c.session_limit_mb = 18446744073709551615u;
  c.month_limit_mb = 7;
  c.relay_port = 65535;
  c.incognito = true;
  c.clear_data_on_exit = true;
  c.user_agent = "UA";
  c.ua_rewrite_http = true;
  return c;
}

// `full_file` with the first occurrence of `from` replaced by `to`.
std::string full_with(std::string_view from, std::string_view to) {
  std::string text(full_file);
  // A stale `from` is reported as a test failure here, before the replace runs.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST_F(SettingsTest, MissingFileGivesDefaultsWithStarterRules) {
  const AppConfig config = read();
  EXPECT_EQ(config, default_settings());
  ASSERT_EQ(config.rules.size(), 3u);
  const char* ids[] = {"starter-ipinfo", "starter-ipapi", "starter-ytvideo"};
  const RuleTarget targets[] = {RuleTarget::proxy, RuleTarget::proxy, RuleTarget::direct};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(config.rules[i].id, ids[i]);
    EXPECT_EQ(config.rules[i].target, targets[i]);
    EXPECT_TRUE(config.rules[i].enabled);
  }
  // The first two starter patterns contain no wildcard, and the third begins with "*.".
  EXPECT_EQ(config.rules[0].pattern.find('*'), std::string::npos);
  EXPECT_EQ(config.rules[1].pattern.find('*'), std::string::npos);
  EXPECT_TRUE(config.rules[2].pattern.starts_with("*.")) << config.rules[2].pattern;

  AppConfig without_rules = config;
  without_rules.rules.clear();
  // Clearing the rules must leave exactly the field defaults.
  EXPECT_EQ(without_rules, AppConfig{}) << "the defaults differ from the field defaults only in the rules";
  // A read on a missing file leaves even the data directory uncreated.
  EXPECT_FALSE(std::filesystem::exists(data_dir())) << "reading writes nothing";
}

TEST_F(SettingsTest, UnusableFileGivesDefaultsWithStarterRules) {
  // Any of these resets the whole config, not just the bad field. They cover blank text, trailing
  // content, a BOM, comments, a trailing comma, form feed or vertical tab, NBSP, bad UTF-8, a NUL,
  // scalar roots, duplicate known keys, and positional arrays of the wrong type or with 15 entries
  // against 14 fields. They also cover case-changed or unknown enum names, and tagged-object enums
  // that are not exactly one null-valued tag. Numbers may not be negative, signed zero, decimal,
  // exponent, quoted, null or out of range. Missing fields, wrong arity and wrong gate forms also
  // fail.
  const std::string cases[] = {
      "",
      " \t\r\n",
      "{} x",
      "{}{}",
      "\xEF\xBB\xBF{}",
      "{} // note",
      "/* note */ {}",
      "{\"lean_mode\": true,}",
      "\f{}",
      "\v{}",
      "{}\xC2\xA0",
      "{\"user_agent\": \"\xFF\"}",
      std::string("{}\0", 3),
      "null",
      "true",
      "1",
      "\"text\"",
      "{\"rules\": [], \"rules\": []}",
      "{\"incognito\": false, \"lean_mode\": true, \"incognito\": false}",
      "[\"pac\"]",
      "[null, null, \"pac\", [], \"direct\", [], false, 0, 0, null, false, false, null, false, 1]",
      full_with(", \"enabled\": true", ""),
      full_with("\"target\": \"proxy\"", "\"target\": \"Proxy\""),
      full_with("\"proxy_mode\": \"fixed\"", "\"proxy_mode\": \"FIXED\""),
      full_with("\"proxy_mode\": \"fixed\"", "\"proxy_mode\": \"auto\""),
      full_with("\"target\": \"proxy\"", "\"target\": {\"direct\": 1}"),
      full_with("\"target\": \"proxy\"", "\"target\": {\"direct\": null, \"proxy\": null}"),
      full_with("\"target\": \"proxy\"", "\"target\": {}"),
      full_with("\"target\": \"proxy\"", "\"target\": [\"proxy\"]"),
      full_with("\"target\": \"proxy\"", "\"target\": null"),
      full_with("\"month_limit_mb\": 7", "\"month_limit_mb\": -1"),
      full_with("\"month_limit_mb\": 7", "\"month_limit_mb\": -0"),
      full_with("\"month_limit_mb\": 7", "\"month_limit_mb\": 7.0"),
      full_with("\"month_limit_mb\": 7", "\"month_limit_mb\": 7e0"),
      full_with("\"month_limit_mb\": 7", "\"month_limit_mb\": \"7\""),
      full_with("\"month_limit_mb\": 7", "\"month_limit_mb\": null"),
      full_with("18446744073709551615", "18446744073709551616"),
      full_with("\"relay_port\": 65535", "\"relay_port\": 70000"),
      full_with("\"relay_port\": 65535", "\"relay_port\": 65536"),
      full_with("\"lean_mode\": true", "\"lean_mode\": \"true\""),
      full_with("\"lean_mode\": true", "\"lean_mode\": 1"),
      full_with("\"user_agent\": \"UA\"", "\"user_agent\": 5"),
      full_with("\"rules\": [", "\"rules\": {\"x\": ["),
      full_with("[{\"id\": \"a\", \"pattern\": \"x.com\", \"target\": \"proxy\", \"enabled\": true}]",
                "[[\"a\", \"x.com\", \"proxy\"]]"),
      full_with("[{\"id\": \"a\", \"pattern\": \"x.com\", \"target\": \"proxy\", \"enabled\": true}]",
                "[[\"a\", \"x.com\", \"proxy\", true, 1]]"),
      full_with("\"id\": \"a\",", "\"id\": \"a\", \"id\": \"b\","),
      full_with(", \"default_target\": \"direct\"", ""),
      full_with("{\"name\": \"P\", \"rules\": [], \"default_target\": \"direct\"}", "[\"P\", []]"),
      full_with("{\"username\": \"ann\", \"password\": \"pw\"}", "{\"username\": \"ann\"}"),
      full_with("{\"username\": \"ann\", \"password\": \"pw\"}", "{\"password\": \"pw\"}"),
      full_with("{\"username\": \"ann\", \"password\": \"pw\"}", "[\"ann\"]"),
      full_with("{\"username\": \"ann\", \"password\": \"pw\"}", "[\"ann\", \"pw\", \"x\"]"),
      full_with("{\"username\": \"ann\", \"password\": \"pw\"}",
                "{\"username\": \"ann\", \"password\": null}"),
      full_with("{\"username\": \"ann\", \"password\": \"pw\"}", "\"ann:pw\""),
      full_with("\"password\": \"pw\"", "\"password\": \"pw\", \"password\": \"pw\""),
      full_with("\"password\": \"pw\"", "\"password\": \"pw\", \"protected_password\": \"AAAA\""),
      full_with("\"password\": \"pw\"", "\"protected_password\": 12"),
  };
  // The same config file is overwritten for each case and read again.
  for (const auto& text : cases) {
    write_config(text);
    EXPECT_EQ(read(), default_settings()) << text;
  }
}

struct ValidCase {
  std::string text;
  // Starts from AppConfig{}, not default_settings, so a valid file never brings in the starter
  // rules.
  std::function<void(AppConfig&)> expect;  // applied to the field defaults
};

TEST_F(SettingsTest, ValidFileGivesItsValuesAndFieldDefaults) {
  auto none = [](AppConfig&) {};
  // Accepted forms include an empty array, unknown or case-varied keys (even duplicated), null for
  // optional fields, and rules, presets or enums given positionally or as single-tag objects. A
  // short positional array sets only its leading fields.
  const ValidCase cases[] = {
      {"{}", none},
      {" \t\r\n{}\n ", none},
      {"[]", none},
      {std::string(full_file), [](AppConfig& c) { c = full_config(); }},
      {"{\"Lean_mode\": true, \"lean-mode\": true, \"extra\": {\"deep\": [1, {\"x\": null}]}, \"extra\": 1}",
       none},
      {full_with("\"enabled\": true", "\"enabled\": true, \"note\": [1], \"note\": 2"),
       [](AppConfig& c) { c = full_config(); }},
      {"{\"custom_chrome_path\": null, \"relay_port\": null, \"user_agent\": null, \"remembered_gate\": "
       "null}",
       none},
      {"{\"rules\": [{\"enabled\": false, \"target\": {\"direct\": null}, \"pattern\": \"*.a\", \"id\": "
       "\"\"}]}",
       [](AppConfig& c) {
         // Key order inside a rule does not matter, and an empty id is allowed.
         c.rules = {{"", "*.a", RuleTarget::direct, false}};
       }},
      {"{\"rules\": [[\"i\", \"p\", {\"proxy\": null}, true]], \"proxy_mode\": {\"fixed\": null}}",
       [](AppConfig& c) {
         c.rules = {{"i", "p", RuleTarget::proxy, true}};
         c.proxy_mode = ProxyMode::fixed;
       }},
      {"{\"pac_presets\": [[\"W\", [[\"i\", \"p\", \"proxy\", false]], \"proxy\"], {\"name\": \"W\", "
       "\"rules\": [], "
       "\"default_target\": \"direct\"}]}",
       [](AppConfig& c) {
         // Two presets with the same name are both kept, in file order.
         c.pac_presets = {{"W", {{"i", "p", RuleTarget::proxy, false}}, RuleTarget::proxy},
                          {"W", {}, RuleTarget::direct}};
       }},
      {"[null, \"/c\", \"fixed\"]",
       [](AppConfig& c) {
         c.custom_chrome_path = "/c";
         c.proxy_mode = ProxyMode::fixed;
       }},
      {"[[\"u\", \"p\"], null, \"pac\", [], \"proxy\", [], true, 1, 2, 3, true, true, \"ua\", true]",
       [](AppConfig& c) {
         c.remembered_gate = GateSecret{"u", "p"};
         c.pac_default = RuleTarget::proxy;
         c.lean_mode = c.incognito = c.clear_data_on_exit = c.ua_rewrite_http = true;
         c.session_limit_mb = 1;
         c.month_limit_mb = 2;
         c.relay_port = 3;
         c.user_agent = "ua";
       }},
      {"{\"relay_port\": 0, \"user_agent\": \"\u00fc \\u00e9 \\ud83d\\ude00\"}",
       [](AppConfig& c) {
         c.relay_port = 0;
         c.user_agent = "\u00fc \u00e9 \U0001F600";
       }},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    AppConfig expected;
    c.expect(expected);
    EXPECT_EQ(read(), expected) << c.text;
  }
}

// Such an agent would break the header line it goes into; the rest of the file still holds.
TEST_F(SettingsTest, AnAgentWithAControlCharacterOrLineBreakLoadsAsNoOverride) {
  // Each agent has, inside its text, a CR/LF, tab, NUL, DEL, NEL, a line or paragraph separator,
  // or ESC.
  const char* const agents[] = {
      // as JSON string content
      R"(Mozilla/5.0\r\nX-Injected: yes)",
      R"(A\nB)",
      R"(A\rB)",
      R"(A\tB)",
      R"(A\u0000B)",
      R"(A\u007fB)",
      R"(A\u0085B)",
      R"(A\u2028B)",
      R"(A\u2029B)",
      R"(\u001b)",
  };
  for (const char* agent : agents) {
    write_config(std::string(R"({"user_agent": ")") + agent +
                 R"(", "ua_rewrite_http": true, "lean_mode": true})");
    // Only user_agent is dropped; the other keys in the same file still apply.
    AppConfig expected;
    expected.ua_rewrite_http = true;
    expected.lean_mode = true;
    EXPECT_EQ(read(), expected) << agent;
  }
  write_config(R"j({"user_agent": "Agent \u00e9 \u00a0 (X11)"})j");
  EXPECT_EQ(read().user_agent, "Agent \u00e9 \u00a0 (X11)") << "non-ASCII and its spaces are kept";
  // Only the trimmed text is ever used, so white space around it, tabs and line breaks included,
  // leaves the agent in force.
  const std::pair<const char*, std::string> kept[] = {
      {R"(\u2003\t Agent  With  Spaces \u00a0\u3000)", "\u2003\t Agent  With  Spaces \u00a0\u3000"},
      {R"(\r\nAgent\r\n)", "\r\nAgent\r\n"},
  };
  for (const auto& [agent, value] : kept) {
    write_config(std::string(R"({"user_agent": ")") + agent + R"("})");
    EXPECT_EQ(read().user_agent, value) << agent;
  }
}

// What saves that a crash interrupted left beside the file goes at the next start; the file
// itself is read as it is and not written.
TEST_F(SettingsTest, ReadingRemovesTheTemporariesOfInterruptedSaves) {
  // The three removed names each add six letters or digits after ".config.json.", while
  // ".config.json.keep" does not match and stays.
  write_config(R"({"lean_mode": true})");
  for (const char* name : {".config.json.Xy12Zw", ".config.json.000000", ".config.json.qqqqqq"}) {
    std::ofstream(data_dir() / name) << "{\n  \"proxy_mode\"";
  }
  std::ofstream(data_dir() / ".config.json.keep") << "x";  // not a temporary's name
  AppConfig expected;
  expected.lean_mode = true;
  EXPECT_EQ(read(), expected);
  // The config file's bytes are left exactly as they were written.
  EXPECT_EQ(config_text(), R"({"lean_mode": true})");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir()))
    left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".config.json.keep", "config.json"}));
}

TEST_F(SettingsTest, UnreadableFileGivesDefaults) {
  // A directory standing where the file should be makes it unreadable.
  std::filesystem::create_directories(config_file());  // a directory where the file should be
  EXPECT_EQ(read(), default_settings());
}

TEST_F(SettingsTest, FileCutShortGivesDefaults) {
  // save_settings signals success with a false value, so the file checked here is one the code
  // itself wrote.
  ASSERT_FALSE(save_settings(full_config(), data_dir(), protection_));
  const auto whole = config_text();
  // Cuts at one byte, at half, and one byte short of the end.
  for (std::size_t length : {std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
    write_config(whole.substr(0, length));
    EXPECT_EQ(read(), default_settings()) << length;
  }
}

struct ErrorCase {
  std::string text;
  std::string names;
};

TEST(SettingsErrorTest, ErrorsNameTheRecordBeingRead) {
  // Built with no key path, so parsing runs with no protection key.
  platform::KeyFileProtection no_key(std::nullopt);
  const ErrorCase cases[] = {
      {"1", "struct AppConfig"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]", "struct AppConfig"},
      {"{\"rules\": [5]}", "struct Rule"},
      {"{\"rules\": [[\"a\"]]}", "struct Rule"},
      {"{\"pac_presets\": [true]}", "struct Preset"},
      {"{\"pac_presets\": [[\"a\"]]}", "struct Preset"},
      {"{\"remembered_gate\": 1}", "struct GateSecret"},
      {"{\"remembered_gate\": [\"a\", \"b\", \"c\"]}", "struct GateSecret"},
  };
  for (const auto& c : cases) {
    // parse_settings works on text directly, without going through the data directory.
    auto result = parse_settings(c.text, no_key);
    ASSERT_FALSE(result) << c.text;
    EXPECT_NE(result.error().message.find(c.names), std::string::npos) << result.error().message;
  }
  // A rule missing its required enabled field yields an error that names the field.
  auto missing =
      parse_settings("{\"rules\": [{\"id\": \"a\", \"pattern\": \"p\", \"target\": \"proxy\"}]}", no_key);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("enabled"), std::string::npos) << missing.error().message;
}

TEST(RuleArgumentTest, RulesReadOutsideTheFileFollowTheSameForms) {
  // A rule list read on its own accepts the same array and object forms as in the file, keeps the
  // spaces around " B ", and ignores the unknown key.
  auto ok = json::read<std::vector<Rule>>(
      R"([["1","a.com","proxy",true],{"id":"2","pattern":" B ","target":"direct","enabled":false,"x":0}])");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (std::vector<Rule>{{"1", "a.com", RuleTarget::proxy, true},
                                    {"2", " B ", RuleTarget::direct, false}}));
  auto bad = json::read<std::vector<Rule>>(R"([{"id":"1","pattern":"a","target":"proxy"}])");
  ASSERT_FALSE(bad);
  // The error text is compared in full, not just searched for a name.
  EXPECT_EQ(bad.error().message, "missing field `enabled`");
}

}  // namespace
}  // namespace tarnwick::settings
