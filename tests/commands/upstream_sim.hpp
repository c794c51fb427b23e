#pragma once
// The residential proxy simulator as a child process on 127.0.0.1, stopped at the end.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/support.hpp"

extern char** environ;

namespace tarnwick::commands::test {

/// upstream-sim on a port of its choosing, with the account acct / pw.
class UpstreamSim {
 public:
  /// Starts it with `extra` flags and waits until it has written its port.
  explicit UpstreamSim(const std::vector<std::string>& extra = {}) {
    const auto port_file = dir_.path() / "port";
    const auto output = (dir_.path() / "output").string();
    std::vector<std::string> args = {UPSTREAM_SIM_PATH, "--port-file", port_file.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start upstream-sim");

    if (!app::test::eventually([&] { return std::filesystem::exists(port_file); })) {
      throw std::runtime_error("upstream-sim wrote no port");
    }
    const std::string text = app::test::read_file(port_file);
    std::from_chars(text.data(), text.data() + text.size(), port_);
  }
  UpstreamSim(const UpstreamSim&) = delete;
  UpstreamSim& operator=(const UpstreamSim&) = delete;
  ~UpstreamSim() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  /// Its port on 127.0.0.1.
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  app::test::TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::commands::test
