#pragma once
// Integration-test support: child programs (the simulator, the bridge, openssl, curl) with proxy
// variables removed from their environment, a plain HTTP origin, and a raw loopback client.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <sys/types.h>

namespace tarnwick::integration {

/// What a finished program left behind.
struct ProgramResult {
  int exit_code = -1;
  std::string out;
};

/// Runs a program (looked up in PATH) to its end and returns its status and standard output.
ProgramResult run_program(const std::vector<std::string>& argv);

/// Runs curl quietly with a generous overall time limit; `args` follow the fixed options.
ProgramResult run_curl(const std::vector<std::string>& args);

/// A program started in the background with its output in files; ended with SIGTERM at the end.
class ChildProcess {
 public:
  /// Starts `argv` (looked up in PATH) with `env` added to the environment; standard output and
  /// standard error go to files in `dir`.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Waits until standard output holds a line beginning with `prefix`; returns the rest of it.
  std::string wait_for_line(std::string_view prefix) const;
  /// Sends SIGTERM and returns the exit status (-1 for a death by signal).
  int terminate();
  /// Everything written to standard error so far.
  [[nodiscard]] std::string error_text() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

/// The upstream simulator on an ephemeral port, answering `geo_host` as the geolocation service.
class Simulator {
 public:
  Simulator(const std::filesystem::path& dir, std::string_view account, std::string_view password,
            std::string_view geo_host);
  /// The port it announced.
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

/// `openssl s_server -www` on 127.0.0.1 with a self-signed certificate for "localhost" made at
/// start; `certificate()` is the trust anchor curl needs.
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir);
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::filesystem::path& certificate() const { return certificate_; }

 private:
  std::filesystem::path certificate_;
  std::filesystem::path key_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

/// A plain HTTP origin on 127.0.0.1 that answers each request with `body`; a connection that
/// sends nothing is kept open until its peer closes it.
class OriginServer {
 public:
  explicit OriginServer(std::string body);
  ~OriginServer();
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop();

  std::string body_;
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

/// A blocking loopback connection whose every wait is bounded, so a silent peer fails the test.
class RawConnection {
 public:
  /// Connects to 127.0.0.1:`port`.
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  /// Writes all of `bytes`.
  void send(std::string_view bytes);
  /// Reads until `marker` has arrived; returns everything up to and including it.
  std::string read_until(std::string_view marker);
  /// True when nothing arrives and the peer does not close within `quiet`.
  bool stays_open_for(std::chrono::milliseconds quiet);
  /// True when the peer closes (end of stream or reset) within the test's patience.
  bool closes_eventually();

 private:
  int fd_ = -1;
  std::string pending_;
};

/// Waits until `file` exists and is not empty; false after the test's patience.
bool wait_for_file(const std::filesystem::path& file);

}  // namespace tarnwick::integration
