// The relay alone in a process of its own, so that the benchmark can read its resident memory.
// Prints "relay-host listening on 127.0.0.1:PORT", then answers commands on standard input:
//   tunnels   ->  "tunnels N"                    (the tunnel registry's size)
//   stop      ->  "stopped tunnels N after T ms" (the size once the relay's tunnels have ended)
// and exits after "stop" or at the end of its input.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <sys/resource.h>

#include "logging/log.hpp"
#include "relay/relay.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;

// Stopping cancels every tunnel; each leaves the registry from its own task soon after.
constexpr auto drain_limit = 10s;
constexpr auto drain_poll = 1ms;

struct Options {
  std::uint16_t upstream_port = 0;
  std::string user;
  std::string password;
  std::string country;
  std::string geo;
  std::filesystem::path data_dir;
};

/// One command-line option and what its value sets.
struct Flag {
  std::string_view name;
  void (*set)(Options&, const std::string&);
};

constexpr std::array<Flag, 6> flags = {{
    {"--upstream-port",
     [](Options& o, const std::string& v) { o.upstream_port = static_cast<std::uint16_t>(std::stoul(v)); }},
    {"--user", [](Options& o, const std::string& v) { o.user = v; }},
    {"--password", [](Options& o, const std::string& v) { o.password = v; }},
    {"--country", [](Options& o, const std::string& v) { o.country = v; }},
    {"--geo", [](Options& o, const std::string& v) { o.geo = v; }},
    {"--data-dir", [](Options& o, const std::string& v) { o.data_dir = v; }},
}};

bool parse(int argc, char** argv, Options& o) {
  if (argc % 2 != 1) return false;
  for (int i = 1; i < argc; i += 2) {
    const auto flag = std::ranges::find(flags, std::string_view(argv[i]), &Flag::name);
    if (flag == flags.end()) return false;
    try {
      flag->set(o, argv[i + 1]);
    } catch (const std::logic_error&) {
      return false;
    }
  }
  return o.upstream_port != 0 && !o.user.empty() && !o.data_dir.empty();
}

/// Every tunnel holds two descriptors; take all the process may have.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

/// Stops the relay, then waits (bounded) for its tunnels to leave the registry.
void stop_and_drain(runtime::Runtime& rt, relay::RelayHandle handle, const relay::TunnelRegistry& tunnels) {
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(rt.executor(), relay::stop(std::move(handle)), asio::use_future).get();
  while (tunnels.size() > 0 && std::chrono::steady_clock::now() - start < drain_limit) {
    std::this_thread::sleep_for(drain_poll);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "stopped tunnels " << tunnels.size() << " after " << elapsed.count() << " ms" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::cerr << "usage: relay-host --upstream-port PORT --user U --password P --country C --geo G "
                 "--data-dir DIR\n";
    return 2;
  }
  raise_descriptor_limit();
  std::filesystem::create_directories(options.data_dir / "logs");
  auto log_guard = logging::init_logging(options.data_dir / "logs");

  // The program's own runtime shape: one worker per hardware thread, connections dealt over them.
  runtime::Runtime rt;
  const auto records = relay::make_records(options.data_dir, {});
  relay::Upstream upstream{"127.0.0.1", options.upstream_port,
                           session::make_shared_session(session::Session(options.user, options.password,
                                                                         options.country, options.geo))};
  auto started =
      asio::co_spawn(rt.executor(),
                     relay::start(records, std::move(upstream), rt.executor_source(), std::nullopt),
                     asio::use_future)
          .get();
  if (!started) {
    std::cerr << "relay-host: cannot start the relay: " << started.error().message() << "\n";
    return 1;
  }
  std::cout << "relay-host listening on 127.0.0.1:" << started->port << std::endl;

  std::string command;
  while (std::getline(std::cin, command) && command != "stop") {
    if (command == "tunnels") std::cout << "tunnels " << records->tunnels.size() << std::endl;
  }
  stop_and_drain(rt, std::move(started).value(), records->tunnels);
  return 0;
}
