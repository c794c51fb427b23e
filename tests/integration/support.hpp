#pragma once
// Integration-test support: a TLS server as a child program and a plain HTTP origin.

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

#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/raw_connection.hpp"

namespace tarnwick::integration {

using tarnwick::test::ChildProcess;
using tarnwick::test::ProgramResult;
using tarnwick::test::RawConnection;
using tarnwick::test::run_curl;
using tarnwick::test::run_program;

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

  [[nodiscard]] std::uint16_t port() const { return server_.port(); }

 private:
  tarnwick::test::LoopbackServer server_;
};

/// Waits until `file` exists and is not empty; false after the test's patience.
bool wait_for_file(const std::filesystem::path& file);

}  // namespace tarnwick::integration
