#pragma once
// The bridge's HTTP server: POST /ipc/<command> runs a command through the dispatcher, GET
// serves the front end's files. Every connection carries one request and is a task of its own
// on the program's runtime.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace tarnwick::ipc_bridge {

/// The largest request body taken, in bytes.
inline constexpr std::size_t max_body_bytes = 1024 * 1024;

/// What the server answers with, fixed at start.
struct Site {
  /// The token every /ipc request must carry in X-Tarnwick-Token.
  std::string token;
  /// The directory of static files (absolute, without symbolic links); none: no files.
  std::optional<std::filesystem::path> static_root;
};

/// A socket listening on 127.0.0.1:`port` (0: a free one); throws std::system_error when the
/// port cannot be had.
asio::ip::tcp::acceptor listen_on_loopback(const runtime::Executor& executor, std::uint16_t port);

/// Serves the requests that arrive at `acceptor` until the runtime stops; calls commands on
/// `shell`, which must outlive the runtime's tasks.
void serve(shell::Shell& shell, asio::ip::tcp::acceptor acceptor, Site site);

}  // namespace tarnwick::ipc_bridge
