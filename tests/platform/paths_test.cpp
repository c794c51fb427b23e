/*
 * Checks how data_dir and default_key_file derive their locations from XDG_DATA_HOME,
 * XDG_CONFIG_HOME and HOME. Each case sets all three variables through FolderEnv, whose ScopedEnv
 * members put the old values back when it leaves scope, so one case does not leak into the next or
 * into other tests.
 */
#include "platform/paths.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/key_file_protection.hpp"
#include "support/scoped_env.hpp"

namespace tarnwick::platform {
namespace {

using tarnwick::test::ScopedEnv;

// The variables the folder lookup reads, set for one case and restored afterwards.
struct FolderEnv {
  // Each optional goes to ScopedEnv unchanged; the "no home" row depends on std::nullopt leaving
  // the variable absent.
  FolderEnv(const std::optional<std::string>& data, const std::optional<std::string>& config,
            const std::optional<std::string>& home)
      : data_("XDG_DATA_HOME", data), config_("XDG_CONFIG_HOME", config), home_("HOME", home) {}
  ScopedEnv data_;
  ScopedEnv config_;
  ScopedEnv home_;
};

// key_file is std::nullopt in the rows where no absolute HOME is available.
struct FolderCase {
  const char* name;
  std::optional<std::string> xdg_data, xdg_config, home;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> key_file;
};

TEST(PathsTest, FoldersFollowTheEnvironment) {
  const auto temp_fallback = std::filesystem::temp_directory_path() / "tarnwick";
  // An XDG variable counts only when absolute and non-empty; otherwise HOME's .local/share and
  // .config are used. Without an absolute HOME the data directory falls back to the system temp
  // directory and there is no key location at all.
  const FolderCase cases[] = {
      {"xdg set", "/x/data", "/x/conf", "/home/u", "/x/data/com.tarnwick.client",
       "/x/conf/com.tarnwick.client/protect.key"},
      {"home only", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/com.tarnwick.client",
       "/home/u/.config/com.tarnwick.client/protect.key"},
      {"relative xdg ignored", "rel/data", "rel/conf", "/home/u", "/home/u/.local/share/com.tarnwick.client",
       "/home/u/.config/com.tarnwick.client/protect.key"},
      {"empty xdg ignored", "", "", "/home/u", "/home/u/.local/share/com.tarnwick.client",
       "/home/u/.config/com.tarnwick.client/protect.key"},
      {"no home", std::nullopt, std::nullopt, std::nullopt, temp_fallback, std::nullopt},
      {"relative home", std::nullopt, std::nullopt, "home/u", temp_fallback, std::nullopt},
  };
  for (const auto& c : cases) {
    FolderEnv env(c.xdg_data, c.xdg_config, c.home);
    EXPECT_EQ(data_dir(), c.data_dir) << c.name;
    EXPECT_EQ(default_key_file(), c.key_file) << c.name;
  }
}

TEST(PathsTest, KeyFileStaysOutsideTheDataDirectory) {
  FolderEnv env(std::nullopt, std::nullopt, "/home/u");
  const auto key = default_key_file();
  ASSERT_TRUE(key);
  // The trailing slash keeps a sibling whose name merely starts like the data directory from
  // matching.
  const auto data = data_dir().string() + "/";
  // rfind with position 0 returns 0 only when the key path starts with the data directory, so any
  // other result means the key lies outside it.
  EXPECT_NE(key->string().rfind(data, 0), 0u);
}

}  // namespace
}  // namespace tarnwick::platform
