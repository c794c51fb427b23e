#pragma once
// Calling commands the way the shell does: through the dispatcher, waiting for the one answer; and
// a fixture for the settings commands: the settings in memory and on disk, a running relay, and a
// settings file that cannot be saved.

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/support.hpp"
#include "commands/dispatcher.hpp"
#include "settings/settings_file.hpp"

namespace tarnwick::commands::test {

using app::test::Reply;
using app::test::TestApp;

/// Dispatches `name` with the argument object `args` and waits for its answer.
inline Reply call(TestApp& app, std::string name, std::string args = "{}") {
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = answer->get_future();
  shell::Call request{std::move(name), std::move(args), [answer](bool resolved, std::string json) {
                        answer->set_value({resolved, std::move(json)});
                      }};
  if (!dispatch(app.shell(), std::move(request))) return {};
  if (future.wait_for(app::test::patience) != std::future_status::ready) {
    throw std::runtime_error("command never answered");
  }
  auto [resolved, json] = future.get();
  return {true, resolved, std::move(json)};
}

/// Signs in with the developer file's gate login; fails the test when that is refused.
inline void sign_in(TestApp& app) {
  const Reply reply =
      call(app, "gate_login", R"({"username":"gate","password":"Secret pass","remember":false})");
  ASSERT_TRUE(reply.resolved) << reply.json;
}

/// The log line of a settings save that failed during persist-and-apply, up to the error text.
inline constexpr std::string_view persist_failed_line =
    " WARN tarnwick::commands: failed to persist config: ";

/// One call's outcome; equal when both the kind and the JSON text match.
struct Result {
  bool resolved = false;
  std::string json;
  bool operator==(const Result&) const = default;
};

/// An answer `json`.
inline Result answered(std::string json) { return {true, std::move(json)}; }
/// A rejection with the text `text` (one JSON string).
inline Result rejected(std::string_view text) { return {false, nlohmann::json(text).dump()}; }

inline void PrintTo(const Result& result, std::ostream* out) {
  *out << (result.resolved ? "answer " : "rejection ") << result.json;
}

/// A fresh program per test, optionally set up on a prepared data directory.
class CommandFixture : public testing::Test {
 protected:
  CommandFixture() = default;
  /// Set-up reads `config_json` as the settings file.
  explicit CommandFixture(std::string config_json)
      : app_([&config_json](const app::test::Environment& env) {
          std::filesystem::create_directories(env.data_dir());
          app::test::write_file(env.data_dir() / settings::config_file_name, config_json);
        }) {}

  /// Calls `name` with the argument object `args`, as the page does.
  Result invoke(std::string name, std::string args = "{}") {
    Reply reply = call(app_, std::move(name), std::move(args));
    EXPECT_TRUE(reply.handled);
    return {reply.resolved, std::move(reply.json)};
  }

  /// The settings in memory, copied under the core lock.
  settings::AppConfig memory() {
    return app_.run([](app::AppState& state) -> asio::awaitable<settings::AppConfig> {
      auto core = co_await state.core_lock.lock();
      co_return state.core.config;
    }(app_.state()));
  }

  /// Changes the settings in memory under the core lock, as an edit of config.json before the
  /// start would have.
  template <class Change>
  void edit(Change change) {
    app_.run([](app::AppState& state, Change change) -> asio::awaitable<void> {
      auto core = co_await state.core_lock.lock();
      change(state.core.config);
    }(app_.state(), std::move(change)));
  }

  /// config.json as the program would read it; none when it is missing or invalid.
  std::optional<settings::AppConfig> saved() {
    if (!std::filesystem::exists(app_.config_file())) return std::nullopt;
    auto read = settings::parse_settings(app::test::read_file(app_.config_file()), *app_.state().protection);
    if (!read) return std::nullopt;
    return *read;
  }

  /// config.json as a JSON value, keys in their written order.
  nlohmann::ordered_json saved_json() {
    return nlohmann::ordered_json::parse(app::test::read_file(app_.config_file()));
  }

  /// Signs in and starts the relay; its port.
  std::uint16_t start_relay() {
    sign_in(app_);
    const Reply reply = call(app_, "relay_start");
    EXPECT_TRUE(reply.resolved) << reply.json;
    return nlohmann::json::parse(reply.json).at("port").get<std::uint16_t>();
  }

  /// Makes every later save of config.json fail: the name is taken by a directory.
  void break_saving() {
    std::filesystem::remove(app_.config_file());
    std::filesystem::create_directories(app_.config_file() / "in-the-way");
  }

  TestApp app_;
};

}  // namespace tarnwick::commands::test
