#pragma once
// The proxies under test and the upstream they all chain to, each in a process of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "child.hpp"
#include "probes.hpp"
#include "sink.hpp"

namespace tarnwick::bench {

/// Where the programs of a run are.
struct Programs {
  std::filesystem::path sink;
  std::filesystem::path upstream_sim;
  std::filesystem::path relay_host;
  std::filesystem::path tinyproxy;
  std::filesystem::path node;
  std::filesystem::path proxy_chain_script;
};

/// The four ways a client reaches the target: straight through the upstream, or through a
/// local proxy chained to it.
enum class SubjectKind { OneHop, Relay, Tinyproxy, ProxyChain };

/// The report's name of a kind.
std::string_view subject_name(SubjectKind kind) noexcept;

/// A running process that clients talk to.
struct Endpoint {
  std::unique_ptr<Child> process;
  ProxyAddress address;
};

/// The target server's process and ports.
struct Target {
  std::unique_ptr<Child> process;
  SinkPorts ports;
};

/// Starts the target server.
Target start_target(const Programs& programs, const std::filesystem::path& dir);

/// Starts the upstream simulator with the benchmark's account.
Endpoint start_upstream(const Programs& programs, const std::filesystem::path& dir);

/// Starts the proxy of `kind` chained to the upstream at `upstream_port`; for OneHop there is
/// nothing to start and none is returned.
std::optional<Endpoint> start_proxy(SubjectKind kind, const Programs& programs, std::uint16_t upstream_port,
                                    const std::filesystem::path& dir);

/// Asks the relay host how many tunnels its registry holds.
std::optional<std::uint64_t> relay_registry_size(Child& relay_host);

/// Stops the relay host's relay and returns its registry size once the tunnels have ended.
std::optional<std::uint64_t> stop_relay(Child& relay_host);

}  // namespace tarnwick::bench
