#include <string>

#include <gtest/gtest.h>

#include "json/scratch.hpp"
#include "settings/settings_fixture.hpp"

namespace tarnwick::settings {
namespace {

using test::SettingsTest;

AppConfig example_config() {
  AppConfig c;
  c.custom_chrome_path = "C:\\Tools\\Chrome\\chrome.exe";
  c.rules = {{"r1700000000000000000", "example.com", RuleTarget::proxy, true}};
  c.pac_presets = {{"Work", {}, RuleTarget::proxy}};
  c.month_limit_mb = 500;
  c.relay_port = 49152;
  c.clear_data_on_exit = true;
  return c;
}

TEST_F(SettingsTest, SavedTextIsTheDocumentedLayout) {
  ASSERT_FALSE(save_settings(example_config(), data_dir(), protection_));
  EXPECT_EQ(config_text(), R"({
  "custom_chrome_path": "C:\\Tools\\Chrome\\chrome.exe",
  "proxy_mode": "pac",
  "rules": [
    {
      "id": "r1700000000000000000",
      "pattern": "example.com",
      "target": "proxy",
      "enabled": true
    }
  ],
  "pac_default": "direct",
  "pac_presets": [
    {
      "name": "Work",
      "rules": [],
      "default_target": "proxy"
    }
  ],
  "lean_mode": false,
  "session_limit_mb": 0,
  "month_limit_mb": 500,
  "relay_port": 49152,
  "incognito": false,
  "clear_data_on_exit": true,
  "ua_rewrite_http": false
})");
}

TEST_F(SettingsTest, SavedTextOfFieldDefaultsLeavesOptionalKeysOut) {
  AppConfig c;
  c.user_agent = "Mozilla/5.0 \"ü\" \\ \x01\x1f\b\f\n\r\t\x7f";
  c.proxy_mode = ProxyMode::fixed;
  c.session_limit_mb = 18446744073709551615u;
  ASSERT_FALSE(save_settings(c, data_dir(), protection_));
  EXPECT_EQ(config_text(), R"({
  "proxy_mode": "fixed",
  "rules": [],
  "pac_default": "direct",
  "pac_presets": [],
  "lean_mode": false,
  "session_limit_mb": 18446744073709551615,
  "month_limit_mb": 0,
  "incognito": false,
  "clear_data_on_exit": false,
  "user_agent": "Mozilla/5.0 \"ü\" \\ \u0001\u001f\b\f\n\r\t)"
                           "\x7f"
                           R"(",
  "ua_rewrite_http": false
})");
}

TEST_F(SettingsTest, SaveCreatesTheDirectoryAndReadsBackTheSame) {
  AppConfig c = example_config();
  c.remembered_gate = GateSecret{"ann@example.com", "pä55 \"word\""};
  c.user_agent = "UA";
  c.rules.push_back({"r2", "*.x", RuleTarget::direct, false});
  c.pac_presets.push_back({"Home", c.rules, RuleTarget::direct});
  ASSERT_FALSE(save_settings(c, data_dir(), protection_));
  EXPECT_EQ(read(), c);
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(data_dir()), std::filesystem::directory_iterator()),
      1)
      << "only config.json is left in the data directory";
}

TEST_F(SettingsTest, UnknownKeysAreDroppedAtTheNextSave) {
  write_config(
      R"({"future": {"a": 1}, "rules": [{"id": "a", "pattern": "p", "target": "proxy", "enabled": true, "color": "red"}]})");
  const AppConfig c = read();
  ASSERT_FALSE(save_settings(c, data_dir(), protection_));
  const auto text = config_text();
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_EQ(text.find("color"), std::string::npos);
  EXPECT_EQ(read(), c);
}

TEST_F(SettingsTest, NullOptionalsAreLeftOutAtTheNextSave) {
  write_config(
      R"({"custom_chrome_path": null, "relay_port": null, "user_agent": null, "remembered_gate": null})");
  ASSERT_FALSE(save_settings(read(), data_dir(), protection_));
  EXPECT_EQ(config_text().find("null"), std::string::npos) << config_text();
}

TEST_F(SettingsTest, PasswordIsNeverWrittenInClear) {
  AppConfig c;
  c.remembered_gate = GateSecret{"ann", "s3cret-Pa55"};
  ASSERT_FALSE(save_settings(c, data_dir(), protection_));
  const auto text = config_text();
  EXPECT_EQ(text.find("s3cret-Pa55"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"password\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"protected_password\": \""), std::string::npos) << text;
  EXPECT_EQ(read().remembered_gate, c.remembered_gate);
}

TEST_F(SettingsTest, ClearPasswordIsReadAndProtectedAtTheNextSave) {
  write_config(R"({"remembered_gate": {"username": "ann", "password": "old-clear-pw"}})");
  const AppConfig c = read();
  ASSERT_EQ(c.remembered_gate, (GateSecret{"ann", "old-clear-pw"}));
  ASSERT_FALSE(save_settings(c, data_dir(), protection_));
  EXPECT_EQ(config_text().find("old-clear-pw"), std::string::npos) << config_text();
  EXPECT_EQ(read().remembered_gate, c.remembered_gate);

  write_config(R"({"remembered_gate": ["bob", "array-clear-pw"]})");
  ASSERT_FALSE(save_settings(read(), data_dir(), protection_));
  EXPECT_EQ(config_text().find("array-clear-pw"), std::string::npos) << config_text();
  EXPECT_EQ(read().remembered_gate, (GateSecret{"bob", "array-clear-pw"}));
}

TEST_F(SettingsTest, PasswordThatCannotBeRecoveredMeansNoRememberedLogin) {
  AppConfig c;
  c.lean_mode = true;
  c.remembered_gate = GateSecret{"ann", "pw"};
  ASSERT_FALSE(save_settings(c, data_dir(), protection_));

  platform::KeyFileProtection other_key(temp_.path() / "other" / "protect.key");
  AppConfig expected = c;
  expected.remembered_gate.reset();
  EXPECT_EQ(read_settings(data_dir(), other_key), expected) << "the rest of the file still counts";

  write_config(
      R"({"lean_mode": true, "remembered_gate": {"username": "ann", "protected_password": "bm90IG91cnM="}})");
  EXPECT_EQ(read(), expected);
}

TEST_F(SettingsTest, SaveThatCannotProtectThePasswordWritesNothing) {
  ASSERT_FALSE(save_settings(example_config(), data_dir(), protection_));
  const auto before = config_text();
  AppConfig c = example_config();
  c.remembered_gate = GateSecret{"ann", "pw"};
  platform::KeyFileProtection no_key(std::nullopt);
  EXPECT_TRUE(save_settings(c, data_dir(), no_key));
  EXPECT_EQ(config_text(), before);
}

TEST_F(SettingsTest, DirectoryThatCannotBeCreatedIsAnError) {
  std::filesystem::create_directories(temp_.path());
  std::ofstream(temp_.path() / "plain-file") << "x";
  EXPECT_TRUE(save_settings(AppConfig{}, temp_.path() / "plain-file" / "data", protection_));
}

TEST_F(SettingsTest, InterruptedSaveLeavesThePreviousFileWhole) {
  ASSERT_FALSE(save_settings(example_config(), data_dir(), protection_));
  const auto before = config_text();
  AppConfig big = example_config();
  big.rules.assign(2000, Rule{"id", "some-long-domain-name.example.com", RuleTarget::proxy, true});
  {
    tarnwick::test::FileSizeLimit limit(4096);
    EXPECT_TRUE(save_settings(big, data_dir(), protection_));
  }
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(read(), example_config());
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(data_dir()), std::filesystem::directory_iterator()),
      1)
      << "the half-written temporary file is removed";
}

}  // namespace
}  // namespace tarnwick::settings
