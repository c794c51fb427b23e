#pragma once
// Test-side stand-ins on 127.0.0.1: the upstream simulator as a child process, a scripted HTTP
// peer that records what it was sent, a listener that never answers, and a runtime with a
// blocking pool to run lookups on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "creds/creds.hpp"
#include "exitcheck/lookup.hpp"
#include "json/scratch.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/run.hpp"
#include "support/upstream_sim.hpp"

namespace tarnwick::exitcheck::test {

using tarnwick::test::eventually;
using tarnwick::test::patience;
/// A timeout for lookups that are meant to run into it.
inline constexpr std::chrono::milliseconds short_timeout{400};

/// The simulator's default account.
inline constexpr std::string_view sim_user = "acct";
inline constexpr std::string_view sim_password = "pw";

/// Upstream credentials for an upstream proxy on 127.0.0.1:`port`.
creds::CredsResponse loopback_creds(std::uint16_t port, std::string country = "us",
                                    std::string geo = "newyork",
                                    std::string password = std::string(sim_password));

/// The details of the two leak-check rows that hold whatever the lookups say.
inline constexpr std::string_view webrtc_text =
    "Chrome is launched with --force-webrtc-ip-handling-policy=disable_non_proxied_udp, forcing WebRTC "
    "through "
    "the proxy so the real IP isn't exposed over UDP.";
inline constexpr std::string_view dns_text =
    "Proxied domains are resolved at the exit (the relay forwards hostnames upstream), so DNS doesn't leak "
    "locally. DIRECT-routed domains use local DNS by design.";

/// The geolocation service at `host` with `timeout`.
inline GeoService service(std::string host, std::chrono::milliseconds timeout = patience) {
  return {std::move(host), timeout};
}

/// The upstream-sim binary on an ephemeral port; stopped with SIGTERM at the end.
using SimProcess = tarnwick::test::UpstreamSim;

/// What the scripted peer does with one request.
struct Reply {
  std::string bytes;       ///< written as they are, possibly nothing
  bool hold_open = false;  ///< keep the connection open afterwards until the client leaves
  bool gated = false;      ///< answer only once `release` has been called
};

/// An HTTP peer on 127.0.0.1 that reads each request head, records it and answers as told.
class ScriptedServer {
 public:
  /// Chooses each reply from the request head.
  explicit ScriptedServer(std::function<Reply(std::string_view head)> choose);
  /// Answers the n-th request with `replies[n]`, and later ones with the last.
  explicit ScriptedServer(std::vector<Reply> replies);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  /// The bound port.
  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// The request heads received so far, in order.
  [[nodiscard]] std::vector<std::string> heads() const;
  /// Waits until `count` heads have arrived; false after `patience`.
  bool wait_for_heads(std::size_t count) const;
  /// Lets gated replies go, the waiting ones and all later ones.
  void release();

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  asio::awaitable<void> wait_for_release();

  std::function<Reply(std::string_view)> choose_;
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer gate_;
  bool released_ = false;  // touched on the server thread only
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

/// A port whose listener accepts into its backlog and never reads or answers.
class SilentListener {
 public:
  SilentListener();
  /// The bound port.
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

/// An HTTP/1.1 answer with `status` and `body`, its length given, the connection closed.
std::string http_reply(std::string_view status, std::string_view body);

/// A runtime and a blocking pool; runs lookups and waits for them.
class Runner {
 public:
  /// Runs `task` on a strand of the runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return tarnwick::test::run_on(runtime_.executor(), std::move(task));
  }
  /// The pool the lookups run on.
  runtime::BlockingPool& pool() { return pool_; }
  /// The runtime's executor.
  runtime::Executor executor() { return runtime_.executor(); }

 private:
  runtime::Runtime runtime_{2};
  runtime::BlockingPool pool_{2};
};

}  // namespace tarnwick::exitcheck::test
