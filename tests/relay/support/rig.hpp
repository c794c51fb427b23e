#pragma once
// One program run's relay records and one relay run over them, driven from the test thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/head.hpp"
#include "relay/relay.hpp"
#include "relay/support/net.hpp"
#include "support/eventually.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::relay::test {

using tarnwick::test::eventually;
using tarnwick::test::TempDir;

/// The session every rig starts with: its upstream user name is alice-us-newyork-123456.
inline constexpr std::string_view first_session_id = "123456";
/// "Basic " and base64 of "alice-us-newyork-123456:secret".
inline constexpr std::string_view first_authorization = "Basic YWxpY2UtdXMtbmV3eW9yay0xMjM0NTY6c2VjcmV0";

/// The records of one program run, a runtime, and at most one relay run at a time.
class RelayRig {
 public:
  RelayRig();
  RelayRig(const RelayRig&) = delete;
  RelayRig& operator=(const RelayRig&) = delete;
  /// Stops a running relay, then the runtime.
  ~RelayRig();

  /// Starts a relay towards `upstream_host`:`upstream_port`; the start's outcome.
  StartResult start_relay(std::uint16_t upstream_port, std::optional<std::uint16_t> previous_port = {},
                          std::string upstream_host = "127.0.0.1");
  /// Same, failing the test when the start fails; the bound port.
  std::uint16_t start(std::uint16_t upstream_port, std::optional<std::uint16_t> previous_port = {},
                      std::string upstream_host = "127.0.0.1");
  /// Stops the running relay and waits for its accept loop.
  void stop();
  /// Waits until every task of the last run has ended.
  void wait_for_run_end();
  /// Tears the runtime down with the relay still running, so that its connections' pending
  /// operations are dropped without ever completing.
  void end_runtime();
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  /// A new client connection to the relay.
  [[nodiscard]] Connection dial() const;

  /// Runs `change` on the session under its lock.
  void with_session(const std::function<void(session::Session&)>& change);
  /// The current identifier, read under the session lock.
  std::string session_id();
  /// The Proxy-Authorization value the relay sends for `id`.
  static std::string authorization_for(std::string_view id);

  /// Runs a coroutine on the runtime and waits for it.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return tarnwick::test::run_on(runtime_->executor(), std::move(task));
  }

  TempDir data_dir;
  session::SharedSession session;
  std::shared_ptr<Records> records = make_records(data_dir.path(), {});

 private:
  std::unique_ptr<runtime::Runtime> runtime_;
  std::optional<RelayHandle> handle_;
  runtime::JoinHandle run_tasks_;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::relay::test

namespace tarnwick::relay::test {

/// A client's CONNECT head for `target`.
inline std::string connect_head(std::string_view target) {
  return fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: test-client\r\n\r\n", target);
}

/// The CONNECT request the relay sends upstream for `target` with `authorization`.
inline std::string upstream_connect(std::string_view target, std::string_view authorization) {
  return fmt::format(
      "CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: {1}\r\nProxy-Connection: keep-alive\r\n\r\n",
      target, authorization);
}

}  // namespace tarnwick::relay::test
