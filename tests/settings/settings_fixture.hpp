/*
 * Gives each settings test its own temporary root, holding a data directory for the config file
 * and a separate key path for KeyFileProtection. write_config and config_text put and fetch raw
 * file bytes, and read() runs read_settings over the data directory and that protection.
 */
#pragma once
// A data directory and a key file of their own for each settings test.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "json/scratch.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "settings/settings_file.hpp"

namespace tarnwick::settings::test {

class SettingsTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::filesystem::path data_dir() const { return temp_.path() / "data"; }
  [[nodiscard]] std::filesystem::path config_file() const { return data_dir() / config_file_name; }

  void write_config(std::string_view text) const {
    std::filesystem::create_directories(data_dir());
    // The data directory is created first because reading never creates it. Binary mode writes the
    // bytes unchanged.
    std::ofstream(config_file(), std::ios::binary) << text;
  }

  [[nodiscard]] std::string config_text() const {
    std::ifstream in(config_file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  [[nodiscard]] AppConfig read() const { return read_settings(data_dir(), protection_); }

  tarnwick::test::TempDir temp_;
  // The key file lives under "config", a sibling of the data directory inside the same temporary
  // root.
  platform::KeyFileProtection protection_{temp_.path() / "config" / "protect.key"};
};

}  // namespace tarnwick::settings::test
