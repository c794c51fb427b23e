// ipc-bridge: the program's command layer without a window, over HTTP on 127.0.0.1.

#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "app/app_state.hpp"
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "cli/run.hpp"
#include "creds/embedded.hpp"
#include "options.hpp"
#include "platform/linux/signals.hpp"
#include "platform/paths.hpp"
#include "runtime/io.hpp"
#include "server.hpp"
#include "shell/headless.hpp"
#include "token.hpp"

namespace {

using tarnwick::ipc_bridge::Options;
using tarnwick::ipc_bridge::Site;

constexpr int failure_status = 1;
constexpr int usage_error_status = 2;
constexpr mode_t info_file_mode = 0600;

// The folder the desktop shell would name: the per-user data folder joined with the identifier.
std::optional<std::filesystem::path> data_folder(const Options& options) {
  if (options.data_dir) return options.data_dir;
  if (auto folder = tarnwick::platform::roaming_data_folder())
    return *folder / tarnwick::platform::app_identifier;
  return std::nullopt;
}

// The lines hold the token, so the file is private to the user from its first byte; it is
// written under a temporary name and renamed, so a reader never sees half of it.
bool write_info_file(const std::filesystem::path& path, const std::string& lines) {
  const std::string temporary = path.string() + ".tmp";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info_file_mode);
  if (fd < 0) return false;
  const bool written = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  const bool closed = ::close(fd) == 0;
  return written && closed && ::rename(temporary.c_str(), path.c_str()) == 0;
}

/// What ends the bridge as it ends the desktop program: a Ctrl-C, a shutdown, a hang-up.
constexpr std::array ending_signals{SIGINT, SIGTERM, SIGHUP};

// One that the bridge was started with ignored (under nohup, as a background job) is left so.
std::unique_ptr<asio::signal_set> ending_signal_set(const tarnwick::runtime::Executor& executor) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  for (int number : ending_signals) {
    if (!tarnwick::platform::signal_ignored(number)) signals->add(number);
  }
  return signals;
}

// Ends the event loop at an ending signal, so the exit work (saving the month's count) runs.
asio::awaitable<void> end_at_signal(tarnwick::shell::Shell& shell,
                                    std::unique_ptr<asio::signal_set> signals) {
  auto [error, number] = co_await signals->async_wait(tarnwick::runtime::use_tuple);
  if (!error) shell.exit(0);
}

int run(const Options& options) {
  Site site{tarnwick::ipc_bridge::new_token(), std::nullopt};
  if (options.static_dir) {
    std::error_code error;
    site.static_root = std::filesystem::canonical(*options.static_dir, error);
    if (error || !std::filesystem::is_directory(*site.static_root, error)) {
      fmt::print(stderr, "ipc-bridge: {} is not a directory\n", options.static_dir->string());
      return usage_error_status;
    }
  }
  tarnwick::shell::HeadlessShell shell(data_folder(options));
  auto acceptor = tarnwick::ipc_bridge::listen_on_loopback(shell.executor(), options.port);
  const std::string lines = fmt::format("ipc-bridge listening on http://127.0.0.1:{}\ntoken: {}\n",
                                        acceptor.local_endpoint().port(), site.token);
  auto signals = ending_signal_set(shell.executor());
  tarnwick::runtime::spawn(shell.executor(), end_at_signal(shell, std::move(signals)), "ipc-bridge signals");

  const auto setup = [&](tarnwick::shell::Shell& target) {
    tarnwick::app::setup_app(target);
    if (options.dev_creds) {
      target.state<tarnwick::app::AppState>()->cred_source =
          std::make_unique<tarnwick::creds::EmbeddedSource>(*options.dev_creds);
    }
    tarnwick::ipc_bridge::serve(target, std::move(acceptor), std::move(site));
    if (options.info_file && !write_info_file(*options.info_file, lines)) {
      fmt::print(stderr, "ipc-bridge: cannot write {}\n", options.info_file->string());
      target.exit(failure_status);
      return;
    }
    fmt::print("{}", lines);
    std::fflush(stdout);
  };
  return shell.run(setup, tarnwick::app::on_run_event);
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = tarnwick::ipc_bridge::parse_options(std::span<const char* const>(argv + 1, argc - 1));
  return tarnwick::cli::run_tool("ipc-bridge", std::move(parsed), failure_status, run);
}
