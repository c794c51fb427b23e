#pragma once
// Test support: minisign keys made with the minisign program, base64, and calling a component's
// commands the way the shell does, with a recording page channel.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "creds/support.hpp"
#include "shell/components.hpp"
#include "support/scoped_env.hpp"

namespace tarnwick::shell::updater::test {

using creds::test::TempDir;

/// Standard base64 of `bytes`.
std::string to_base64(std::string_view bytes);
/// The bytes of standard base64 text; throws on anything else.
std::string from_base64(std::string_view text);

/// A minisign key pair without a password, made in a directory of its own.
class SigningKey {
 public:
  SigningKey();
  /// The public-key file as base64 text, as the program is configured with it.
  [[nodiscard]] std::string pubkey() const;
  /// The signature file of `file` as base64 text, as the update manifest carries it; `legacy`
  /// signs the file itself instead of its hash.
  [[nodiscard]] std::string sign(const std::filesystem::path& file, bool legacy = false,
                                 const std::string& trusted_comment = "timestamp:0\tfile:package") const;

 private:
  TempDir dir_;
};

/// The process's locale switched, for the life of the object, to Russian in KOI8-R: the C
/// library's error texts then come translated into bytes that are not UTF-8, as they do for a
/// user of such a locale once GTK's start has taken the locale from the environment. The
/// system has only C.UTF-8, so the locale is made in a directory of its own with localedef.
class NonUtf8Locale {
 public:
  NonUtf8Locale();
  NonUtf8Locale(const NonUtf8Locale&) = delete;
  NonUtf8Locale& operator=(const NonUtf8Locale&) = delete;
  ~NonUtf8Locale();

 private:
  TempDir dir_;
  tarnwick::test::ScopedEnv locale_path_;
  std::string previous_;
};

/// The answer of one call.
struct Answer {
  bool resolved = false;
  nlohmann::json value;
};

/// What a page channel received, in order.
class ChannelLog {
 public:
  void add(std::string message);
  [[nodiscard]] std::vector<nlohmann::json> messages() const;
  /// Waits until at least `count` messages have arrived.
  void wait_for(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> messages_;
};

/// A page channel object as it appears in a call's arguments.
nlohmann::json channel_arg(std::uint64_t id);

/// Calls `name` of `commands` with `args`; messages to any channel go to `channels`.
std::future<Answer> start_call(const ComponentCommands& commands, std::string_view name, nlohmann::json args,
                               ChannelLog* channels = nullptr);

/// Same, and waits for the answer.
Answer call(const ComponentCommands& commands, std::string_view name,
            nlohmann::json args = nlohmann::json::object(), ChannelLog* channels = nullptr);

}  // namespace tarnwick::shell::updater::test
