#pragma once
// Test-side helpers: the simulator as a child process and a tiny origin server that echoes what
// it received.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/process.hpp"
#include "support/raw_connection.hpp"
#include "support/temp_dir.hpp"

namespace upstream_sim_test {

using tarnwick::test::ProgramResult;
using tarnwick::test::RawConnection;
using tarnwick::test::run_curl;
using tarnwick::test::run_program;

/// The upstream-sim binary, started on an ephemeral port and stopped with SIGTERM on destruction.
class SimProcess {
 public:
  /// Starts it with `args` and waits for its "listening" line.
  explicit SimProcess(const std::vector<std::string>& args);
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  /// The port it announced.
  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// "http://user:password@127.0.0.1:port", for curl's -x.
  [[nodiscard]] std::string proxy_url(std::string_view user, std::string_view password = "pw") const;
  /// Stops it and returns everything it wrote to stderr.
  std::string stop_and_read_stderr();

 private:
  tarnwick::test::TempDir dir_;
  tarnwick::test::ChildProcess process_;
  std::uint16_t port_ = 0;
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
