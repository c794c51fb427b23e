#pragma once
// A scripted TCP server on 127.0.0.1 that stands in for the upstream proxy (and for the sites
// behind it): each accepted connection runs the next script of a list on a thread of its own, and
// every byte the server reads is kept, per connection, for the test to compare.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/support/net.hpp"

namespace tarnwick::relay::test {

/// A one-shot signal between the test thread and a script.
class Gate {
 public:
  void open();
  /// True once opened; false when `generous` passes first.
  bool wait();

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

/// One accepted connection as its script sees it.
class ServerConn {
 public:
  ServerConn(Connection connection, std::function<void(std::string_view)> keep);

  /// Up to and including the first CR LF CR LF (everything that arrived, if the stream ends first).
  std::string read_head();
  /// Exactly `n` bytes, fewer if the stream ends first.
  std::string read_exact(std::size_t n);
  /// Everything until the other side ends its sending.
  std::string read_to_end();
  void write(std::string_view bytes);
  void shutdown_send() noexcept;
  /// Ends the connection with a reset.
  void reset() noexcept;
  /// Sends back what arrives until the other side ends, then ends too.
  void echo();
  /// Connects to 127.0.0.1:`port` and copies both ways, passing on each half-close, until both
  /// directions have ended.
  void pipe_to(std::uint16_t port);
  /// Waits for `gate`; a gate that never opens fails the test.
  static void wait(Gate& gate);

  Connection& connection() noexcept { return connection_; }

 private:
  std::string take(std::size_t n);
  bool fill();

  Connection connection_;
  std::function<void(std::string_view)> keep_;
  std::string pending_;
};

using Script = std::function<void(ServerConn&)>;

/// Runs `scripts[i]` for the i-th connection; connections past the list are closed at once.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Script> scripts);
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer();

  [[nodiscard]] std::uint16_t port() const noexcept { return listener_.port(); }
  /// How many connections have been accepted so far.
  [[nodiscard]] std::size_t connections() const;
  /// Every byte read on connection `index` so far.
  [[nodiscard]] std::string received(std::size_t index) const;
  /// Polls until connection `index` has ended its script.
  bool wait_finished(std::size_t index) const;

 private:
  void accept_loop();
  void serve(std::size_t index, Connection connection);

  std::vector<Script> scripts_;
  Listener listener_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<bool> finished_;
  std::vector<int> live_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

/// The answer head of an upstream that opens a tunnel.
inline constexpr std::string_view upstream_200 = "HTTP/1.1 200 Connection established\r\n\r\n";
/// The answer head of an upstream that refuses the credentials.
inline constexpr std::string_view upstream_407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n";

/// Reads the request head and answers `answer`, then closes.
Script answer_and_close(std::string answer);
/// Reads the CONNECT head, answers 200 (followed by `early`) and echoes the tunnel.
Script tunnel_echo(std::string early = {});

}  // namespace tarnwick::relay::test
