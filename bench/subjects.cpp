#include "subjects.hpp"

#include <fstream>
#include <stdexcept>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "session/session.hpp"
#include "wire.hpp"

namespace tarnwick::bench {
namespace {

using namespace std::chrono_literals;

// The account the upstream simulator accepts, and the identity the peers present with it.
constexpr std::string_view account = "bench";
constexpr std::string_view password = "bench-pass";
constexpr std::string_view country = "us";
constexpr std::string_view geo = "newyork";
constexpr std::string_view peer_session = "424242";
constexpr auto start_limit = 10s;
constexpr auto command_limit = 30s;
constexpr auto ready_poll = 20ms;
constexpr std::uint32_t tinyproxy_max_clients = 65536;

// With the constants above this gives "bench-us-newyork-424242".
std::string peer_user() { return fmt::format("{}-{}-{}-{}", account, country, geo, peer_session); }

/// The port at the end of a "... listening on 127.0.0.1:PORT" line.
std::uint16_t port_of_line(Child& child, std::string_view program) {
  const auto line = child.read_line(start_limit);
  const auto colon = line ? line->rfind(':') : std::string::npos;
  const auto port =
      colon == std::string::npos ? std::nullopt : leading_number(std::string_view(*line).substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) {
    throw std::runtime_error(fmt::format("{} did not report its port", program));
  }
  return static_cast<std::uint16_t>(*port);
}

Endpoint started(std::unique_ptr<Child> child, std::string_view program) {
  const auto port = port_of_line(*child, program);
  // The proxy listens on loopback and needs no authorization line from its clients.
  return Endpoint{std::move(child), ProxyAddress{port, {}}};
}

std::uint16_t free_port() {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The acceptor closes on return, so the port is free again for tinyproxy to bind.
  return acceptor.local_endpoint().port();
}

void wait_listening(std::uint16_t port, std::string_view program) {
  asio::io_context context;
  const auto deadline = std::chrono::steady_clock::now() + start_limit;
  // A fresh socket is used for each attempt, polling every 20 ms for up to 10 s; the first connect
  // that succeeds shows that the child is listening.
  while (std::chrono::steady_clock::now() < deadline) {
    tcp::socket socket(context);
    std::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return;
    std::this_thread::sleep_for(ready_poll);
  }
  throw std::runtime_error(fmt::format("{} did not start listening", program));
}

Endpoint start_relay_host(const Programs& programs, std::uint16_t upstream_port,
                          const std::filesystem::path& dir) {
  auto child = std::make_unique<Child>(
      std::vector<std::string>{programs.relay_host.string(), "--upstream-port", std::to_string(upstream_port),
                               "--user", std::string(account), "--password", std::string(password),
                               "--country", std::string(country), "--geo", std::string(geo), "--data-dir",
                               (dir / "relay").string()},
      dir / "relay-host.err");
  return started(std::move(child), "relay-host");
}

void write_tinyproxy_config(const std::filesystem::path& path, std::uint16_t port,
                            std::uint16_t upstream_port, const std::filesystem::path& dir) {
  // The Upstream line gives tinyproxy the peer user and password as its credentials for the
  // simulator, and its log goes into dir.
  std::ofstream(path) << fmt::format(
      "Port {}\nListen 127.0.0.1\nTimeout 600\nMaxClients {}\nLogFile \"{}\"\nLogLevel Error\n"
      "DisableViaHeader Yes\nUpstream http {}:{}@127.0.0.1:{}\n",
      port, tinyproxy_max_clients, (dir / "tinyproxy.log").string(), peer_user(), password, upstream_port);
}

Endpoint start_tinyproxy(const Programs& programs, std::uint16_t upstream_port,
                         const std::filesystem::path& dir) {
  const auto port = free_port();
  const auto config = dir / "tinyproxy.conf";
  write_tinyproxy_config(config, port, upstream_port, dir);
  // -d keeps tinyproxy in the foreground, so the Child remains the proxy process itself.
  auto child = std::make_unique<Child>(
      std::vector<std::string>{programs.tinyproxy.string(), "-d", "-c", config.string()},
      dir / "tinyproxy.err");
  wait_listening(port, "tinyproxy");
  return Endpoint{std::move(child), ProxyAddress{port, {}}};
}

Endpoint start_proxy_chain(const Programs& programs, std::uint16_t upstream_port,
                           const std::filesystem::path& dir) {
  // The credentials travel in the URL's userinfo part.
  const auto upstream_url = fmt::format("http://{}:{}@127.0.0.1:{}", peer_user(), password, upstream_port);
  auto child = std::make_unique<Child>(
      std::vector<std::string>{programs.node.string(), programs.proxy_chain_script.string(), upstream_url},
      dir / "proxy-chain.err");
  return started(std::move(child), "proxy-chain");
}

/// Sends `command` and reads the number at the end of the answer line starting with `answer`.
std::optional<std::uint64_t> ask(Child& relay_host, std::string_view command, std::string_view answer) {
  relay_host.write_line(command);
  const auto line = relay_host.read_line(command_limit);
  // A timeout or an unexpected prefix gives nullopt. For "stopped tunnels 0 after 12 ms" with
  // answer "stopped tunnels ", the number is read from "0 after 12 ms".
  if (!line || !line->starts_with(answer)) return std::nullopt;
  return leading_number(std::string_view(*line).substr(answer.size()));
}

}  // namespace

std::string_view subject_name(SubjectKind kind) noexcept {
  switch (kind) {
    case SubjectKind::OneHop:
      return "one hop";
    case SubjectKind::Relay:
      return "relay";
    case SubjectKind::Tinyproxy:
      return "tinyproxy";
    case SubjectKind::ProxyChain:
      return "proxy-chain";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

Target start_target(const Programs& programs, const std::filesystem::path& dir) {
  auto child =
      std::make_unique<Child>(std::vector<std::string>{programs.sink.string()}, dir / "bench-sink.err");
  // A missing line becomes empty, so every port comes out as 0 and the check below throws.
  const auto line = child->read_line(start_limit).value_or("");
  auto port_after = [&line](std::string_view word) -> std::uint16_t {
    // For "... http 40001 raw 40002 hello 40003", finding " raw " and skipping the word plus its
    // two spaces leaves "40002 hello 40003".
    const auto at = line.find(fmt::format(" {} ", word));
    const auto port = at == std::string::npos
                          ? std::nullopt
                          : leading_number(std::string_view(line).substr(at + word.size() + 2));
    return port && *port <= 65535 ? static_cast<std::uint16_t>(*port) : 0;
  };
  const SinkPorts ports{port_after("http"), port_after("raw"), port_after("hello")};
  if (ports.http == 0 || ports.raw == 0 || ports.hello == 0) {
    throw std::runtime_error("bench-sink did not report its ports");
  }
  return Target{std::move(child), ports};
}

Endpoint start_upstream(const Programs& programs, const std::filesystem::path& dir) {
  auto child = std::make_unique<Child>(
      std::vector<std::string>{programs.upstream_sim.string(), "--user", std::string(account), "--password",
                               std::string(password)},
      dir / "upstream-sim.err");
  auto endpoint = started(std::move(child), "upstream-sim");
  const auto authorization = session::proxy_authorization(peer_user(), password);
  // The CRLF ending lets the line be spliced directly into a request head.
  endpoint.address.authorization_line = fmt::format("Proxy-Authorization: {}\r\n", authorization);
  return endpoint;
}

std::optional<Endpoint> start_proxy(SubjectKind kind, const Programs& programs, std::uint16_t upstream_port,
                                    const std::filesystem::path& dir) {
  switch (kind) {
    case SubjectKind::OneHop:
      // One hop has no proxy process; clients go straight to the upstream.
      return std::nullopt;
    case SubjectKind::Relay:
      return start_relay_host(programs, upstream_port, dir);
    case SubjectKind::Tinyproxy:
      return start_tinyproxy(programs, upstream_port, dir);
    case SubjectKind::ProxyChain:
      return start_proxy_chain(programs, upstream_port, dir);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> relay_registry_size(Child& relay_host) {
  return ask(relay_host, "tunnels", "tunnels ");
}

std::optional<std::uint64_t> stop_relay(Child& relay_host) {
  auto size = ask(relay_host, "stop", "stopped tunnels ");
  // relay-host exits after answering "stop", so it is waited for before the count is returned.
  relay_host.wait_exit(command_limit);
  return size;
}

}  // namespace tarnwick::bench
