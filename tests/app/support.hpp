#pragma once
// Test support for the application core: scratch directories, environment overrides, a set-up
// program on the headless shell, command calls through the dispatcher, and reading the log.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "app/app_state.hpp"
#include "app/setup.hpp"
#include "creds/embedded.hpp"
#include "shell/headless.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::app::test {

using tarnwick::test::patience;
using tarnwick::test::ScopedEnv;
using tarnwick::test::TempDir;

using tarnwick::test::eventually;
using tarnwick::test::read_file;
using tarnwick::test::write_file;

/// True when a connection to 127.0.0.1:`port` is accepted.
inline bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

/// True when nothing accepts connections at 127.0.0.1:`port`.
inline bool nobody_listens_on(std::uint16_t port) { return !accepts_connections(port); }

/// The TCP ports on which this process has a listening socket open, from /proc.
inline std::multiset<std::uint16_t> own_listening_ports() {
  std::set<std::string> own_inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (!error && target.starts_with("socket:[")) own_inodes.insert(target.substr(8, target.size() - 9));
  }
  std::multiset<std::uint16_t> ports;
  std::istringstream table(read_file("/proc/self/net/tcp"));
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "0A" || !own_inodes.contains(inode)) continue;
    ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
  }
  return ports;
}

/// What a call through the dispatcher came to.
struct Reply {
  bool handled = false;
  bool resolved = false;
  std::string json;
};

/// A developer credentials file whose gate login is gate / "Secret pass".
inline constexpr std::string_view dev_file_text =
    R"({"gateUsername":"gate","gatePassword":"Secret pass","username":"up-user","password":"up-pass",)"
    R"("host":"127.0.0.1","port":9,"defaultCountry":"us","defaultGeo":"newyork"})";

/// The environment of one program run: the data folder, the key file's folder and the two
/// variables the program reads, all inside a scratch directory.
class Environment {
 public:
  /// `cred_source` is the value of TARNWICK_CRED_SOURCE (none: unset).
  explicit Environment(std::optional<std::string> cred_source = std::nullopt)
      : config_home_("XDG_CONFIG_HOME", (root_.path() / "config").string()),
        log_filter_("TARNWICK_LOG", std::nullopt),
        cred_source_("TARNWICK_CRED_SOURCE", cred_source) {}

  /// The scratch root.
  [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }
  /// The data directory the shell names.
  [[nodiscard]] std::filesystem::path data_dir() const { return root_.path() / "data"; }

 private:
  TempDir root_;
  ScopedEnv config_home_;
  ScopedEnv log_filter_;
  ScopedEnv cred_source_;
};

/// A program after set-up on the headless shell, signing in against a developer credentials
/// file in the scratch directory.
class TestApp {
 public:
  TestApp() : TestApp(nullptr) {}
  /// Runs `before_setup` on the environment first (to place files in the data directory).
  template <class Prepare>
  explicit TestApp(Prepare before_setup) : shell_(env_.data_dir(), 4) {
    if constexpr (!std::is_same_v<Prepare, std::nullptr_t>) before_setup(env_);
    setup_app(shell_);
    state_ = shell_.state<AppState>();
    write_file(dev_file(), dev_file_text);
    state_->cred_source = std::make_unique<creds::EmbeddedSource>(dev_file());
  }

  /// The scratch environment.
  [[nodiscard]] const Environment& env() const { return env_; }
  /// The headless shell.
  [[nodiscard]] shell::HeadlessShell& shell() { return shell_; }
  /// The registered application state.
  [[nodiscard]] AppState& state() { return *state_; }
  /// The developer credentials file the source reads.
  [[nodiscard]] std::filesystem::path dev_file() const { return env_.root() / "creds.dev.json"; }
  /// config.json in the data directory.
  [[nodiscard]] std::filesystem::path config_file() const { return env_.data_dir() / "config.json"; }
  /// stats.json in the data directory.
  [[nodiscard]] std::filesystem::path stats_file() const { return env_.data_dir() / "stats.json"; }

  /// Everything logged so far.
  std::string log_text() {
    state_->log_guard.flush();
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(env_.data_dir() / "logs")) {
      all += read_file(entry.path());
    }
    return all;
  }

  /// Runs `task` on the program's runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return tarnwick::test::run_on(shell_.executor(), std::move(task));
  }

 private:
  Environment env_;
  shell::HeadlessShell shell_;
  std::shared_ptr<AppState> state_;
};

}  // namespace tarnwick::app::test
