#pragma once
// Test-side helpers: the simulator as a child process, the Basic credentials of a request, and
// a tiny origin server that echoes what it received.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/raw_connection.hpp"
#include "support/upstream_sim.hpp"

namespace upstream_sim_test {

using tarnwick::test::ProgramResult;
using tarnwick::test::RawConnection;
using tarnwick::test::run_curl;
using tarnwick::test::run_program;

/// The upstream-sim binary, started on an ephemeral port and stopped with SIGTERM on destruction.
using SimProcess = tarnwick::test::UpstreamSim;

/// The Basic credentials header line for `user:password`.
std::string proxy_authorization(std::string_view user, std::string_view password = "pw");

/// An HTTP origin on 127.0.0.1 that answers each request with the bytes of that request.
/// The body is read by Content-Length, or up to the client's end of stream when the request
/// carries "X-Body-Until-Close: 1".
class EchoServer {
 public:
  EchoServer();

  /// The bound port.
  [[nodiscard]] std::uint16_t port() const { return server_.port(); }

 private:
  tarnwick::test::LoopbackServer server_;
};

}  // namespace upstream_sim_test
