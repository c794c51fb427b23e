// The two files the program keeps, written and read through the Windows layer: config.json with
// the remembered password protected by the account, and stats.json.

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <windows.h>

#include "bandwidth/bandwidth.hpp"
#include "platform/data_protection.hpp"
#include "platform/windows/handle.hpp"
#include "settings/settings_file.hpp"
#include "support.hpp"

namespace tarnwick {
namespace {

using windows_test::TempDir;

// Reads the file whole in binary; a missing file gives an empty string.
std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates and writes in binary, in place.
void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// lean_mode is set on so the altered-password test can tell that the rest of the file was still
// read.
settings::AppConfig remembering(std::string username, std::string password) {
  settings::AppConfig config = settings::default_settings();
  config.remembered_gate = settings::GateSecret{std::move(username), std::move(password)};
  config.lean_mode = true;
  return config;
}

TEST(WindowsSettingsFileTest, RememberedPasswordIsStoredProtectedByTheAccount) {
  TempDir dir;
  const auto protection = platform::user_data_protection();
  const auto config = remembering("alice", "s3cret pass");
  ASSERT_FALSE(settings::save_settings(config, dir.path(), *protection));

  const std::string text = text_of(dir.path() / settings::config_file_name);
  // The clear password must appear nowhere in the file, only as protected_password, which the same
  // protection opens.
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  const auto gate = nlohmann::json::parse(text).at("remembered_gate");
  EXPECT_FALSE(gate.contains("password"));
  EXPECT_EQ(protection->unprotect(gate.at("protected_password").get<std::string>()), "s3cret pass");
  // Reading back gives the same remembered login that was saved.
  EXPECT_EQ(settings::read_settings(dir.path(), *protection).remembered_gate, config.remembered_gate);
}

// A blob that the account's protection refuses leaves no remembered login; the rest of the file
// still counts.
TEST(WindowsSettingsFileTest, AlteredProtectedPasswordIsNoRememberedLogin) {
  TempDir dir;
  const auto protection = platform::user_data_protection();
  ASSERT_FALSE(settings::save_settings(remembering("alice", "s3cret pass"), dir.path(), *protection));
  const auto file = dir.path() / settings::config_file_name;
  auto root = nlohmann::json::parse(text_of(file));
  // Same change as in the protection test: swapping 'A' and 'B' keeps the text valid base64, but
  // the blob no longer opens.
  auto sealed = root["remembered_gate"]["protected_password"].get<std::string>();
  auto& digit = sealed[sealed.size() * 3 / 4];  // in the sealed data, past the blob's header
  digit = digit == 'A' ? 'B' : 'A';
  root["remembered_gate"]["protected_password"] = sealed;
  write_text(file, root.dump());

  const auto read = settings::read_settings(dir.path(), *protection);
  // A refused password drops the remembered login while lean_mode, read from the same file,
  // survives.
  EXPECT_EQ(read.remembered_gate, std::nullopt);
  EXPECT_TRUE(read.lean_mode);
}

TEST(WindowsSettingsFileTest, SaveThatCannotReplaceKeepsTheOldFile) {
  TempDir dir;
  const auto protection = platform::user_data_protection();
  ASSERT_FALSE(settings::save_settings(remembering("alice", "old"), dir.path(), *protection));
  const auto file = dir.path() / settings::config_file_name;
  const std::string old_text = text_of(file);
  {
    // Open with read sharing only, so replacing the file cannot succeed while this handle lives.
    platform::windows::Handle reader(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader.valid());
    // The save must report an error rather than fail silently.
    EXPECT_TRUE(settings::save_settings(remembering("bob", "new"), dir.path(), *protection));
  }
  // After the failed save the file holds the old text unchanged.
  EXPECT_EQ(text_of(file), old_text);
}

TEST(WindowsStatsFileTest, MonthCountSurvivesARestart) {
  TempDir dir;
  // A fixed month keeps both trackers counting into the same month whatever the clock says.
  const auto month = [] { return std::string("2026-12"); };
  {
    auto tracker = bandwidth::BandwidthTracker::load(dir.path(), 0, 0, month);
    tracker->record(bandwidth::save_step);  // a whole save step writes the file by itself
    const auto stats = bandwidth::Stats::parse(text_of(dir.path() / bandwidth::stats_file_name));
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->month_bytes, bandwidth::save_step);
    // One byte is less than a save step, so save() is called to write it before the tracker goes
    // away.
    tracker->record(1);
    tracker->save();
  }
  auto restarted = bandwidth::BandwidthTracker::load(dir.path(), 0, 0, month);
  // The new tracker must resume from the saved file at save_step + 1.
  EXPECT_EQ(restarted->snapshot().month_bytes, bandwidth::save_step + 1);
}

}  // namespace
}  // namespace tarnwick
