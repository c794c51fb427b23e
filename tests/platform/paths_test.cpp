#include "platform/paths.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/key_file_protection.hpp"

namespace tarnwick::platform {
namespace {

// Sets the variables the folder lookup reads for one case and restores them afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

struct FolderCase {
  const char* name;
  std::optional<std::string> xdg_data, xdg_config, home;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> key_file;
};

TEST(PathsTest, FoldersFollowTheEnvironment) {
  const auto temp_fallback = std::filesystem::temp_directory_path() / "tarnwick";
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
    ScopedEnv env({{"XDG_DATA_HOME", c.xdg_data}, {"XDG_CONFIG_HOME", c.xdg_config}, {"HOME", c.home}});
    EXPECT_EQ(data_dir(), c.data_dir) << c.name;
    EXPECT_EQ(default_key_file(), c.key_file) << c.name;
  }
}

TEST(PathsTest, KeyFileStaysOutsideTheDataDirectory) {
  ScopedEnv env({{"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "/home/u"}});
  const auto key = default_key_file();
  ASSERT_TRUE(key);
  const auto data = data_dir().string() + "/";
  EXPECT_NE(key->string().rfind(data, 0), 0u);
}

}  // namespace
}  // namespace tarnwick::platform
