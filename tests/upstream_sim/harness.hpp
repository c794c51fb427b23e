#pragma once
// Test-side helpers: the simulator as a child process, the curl program, a raw loopback client
// and a tiny origin server that echoes what it received.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <sys/types.h>

namespace upstream_sim_test {

/// What a finished child process left behind.
struct ProgramResult {
  int exit_code = -1;
  std::string out;
};

/// Runs a program (looked up in PATH) with proxy variables removed from its environment.
ProgramResult run_program(const std::vector<std::string>& argv);

/// Runs curl quietly with a generous overall time limit; `args` follow the fixed options.
ProgramResult run_curl(const std::vector<std::string>& args);

/// The upstream-sim binary, started on an ephemeral port and stopped with SIGTERM on destruction.
class SimProcess {
 public:
  /// Starts it with `args` and waits for its "listening" line.
  explicit SimProcess(const std::vector<std::string>& args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  /// The port it announced.
  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// "http://user:password@127.0.0.1:port", for curl's -x.
  [[nodiscard]] std::string proxy_url(std::string_view user, std::string_view password = "pw") const;
  /// Stops it and returns everything it wrote to stderr.
  std::string stop_and_read_stderr();

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path stderr_path_;
};

/// A blocking loopback connection whose every wait is bounded, so a silent peer fails the test.
class RawConnection {
 public:
  /// Connects to 127.0.0.1:port.
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  /// Writes all of `bytes`.
  void send(std::string_view bytes);
  /// Ends the sending side only.
  void shutdown_send();
  /// Reads until `marker` has arrived; returns everything up to and including it.
  std::string read_until(std::string_view marker);
  /// Reads until the peer closes; returns what is left.
  std::string read_to_end();

 private:
  bool fill();

  int fd_ = -1;
  std::string pending_;
};

/// The Basic credentials header line for `user:password`.
std::string proxy_authorization(std::string_view user, std::string_view password = "pw");

/// An HTTP origin on 127.0.0.1 that answers each request with the bytes of that request.
/// The body is read by Content-Length, or up to the client's end of stream when the request
/// carries "X-Body-Until-Close: 1".
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  /// The bound port.
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop();

  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace upstream_sim_test
