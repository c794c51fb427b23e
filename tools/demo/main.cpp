// Runs the relay alone against an upstream proxy with a fixed identity, for trying it by hand.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>

#include "logging/log.hpp"
#include "relay/relay.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"

namespace {

using namespace tarnwick;

// The defaults leave only --upstream-port required; the data directory defaults to a fixed folder
// under the system temporary directory.
struct Options {
  std::string upstream_host = "127.0.0.1";
  std::uint16_t upstream_port = 0;
  std::string user = "demo";
  std::string password = "demo-password";
  std::string country = "us";
  std::string geo = "newyork";
  std::filesystem::path data_dir = std::filesystem::temp_directory_path() / "tarnwick-demo";
};

void usage() {
  std::cout << "usage: tarnwick-demo --upstream-port PORT [--upstream-host HOST] [--user U]\n"
               "                     [--password P] [--country C] [--geo G] [--data-dir DIR]\n"
               "Starts the relay on 127.0.0.1 against the given upstream proxy and runs until\n"
               "interrupted.\n";
}

// Every argument other than --help or -h is taken as a name followed by its value, so a name at
// the end without a value, an unknown name or a help request all return false and end in the usage
// text with status 2.
bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return false;
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--upstream-host") o.upstream_host = value;
    else if (arg == "--upstream-port") o.upstream_port = static_cast<std::uint16_t>(std::stoul(value));
    else if (arg == "--user") o.user = value;
    else if (arg == "--password") o.password = value;
    else if (arg == "--country") o.country = value;
    else if (arg == "--geo") o.geo = value;
    else if (arg == "--data-dir") o.data_dir = value;
    else return false;
  }
  // The default of 0 stands for a port that was never given, so it is refused.
  return o.upstream_port != 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  // The logs folder is created first, so logging has a directory to write into.
  std::filesystem::create_directories(options.data_dir / "logs");
  auto log_guard = logging::init_logging(options.data_dir / "logs");

  runtime::Runtime rt;
  // Every field of the shared relay state is filled before start is spawned; the demo runs with
  // lean mode off and a zero saved-bytes count.
  auto shared = std::make_shared<relay::RelayShared>();
  shared->upstream_host = options.upstream_host;
  shared->upstream_port = options.upstream_port;
  shared->session = session::make_shared_session(
      session::Session(options.user, options.password, options.country, options.geo));
  shared->meter = std::make_shared<relay::TrafficMeter>();
  shared->bandwidth = bandwidth::BandwidthTracker::load(options.data_dir, 0, 0);
  shared->lean_enabled = std::make_shared<std::atomic<bool>>(false);
  shared->lean_saved_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  shared->pac = std::make_shared<pac::PacText>();
  shared->tunnels = std::make_shared<relay::TunnelRegistry>();
  shared->live = std::make_shared<relay::LiveOptions>();

  // The use_future token turns the start coroutine into a future, and get blocks the main thread
  // until start has finished on the runtime's executor.
  auto started = asio::co_spawn(rt.executor(), relay::start(shared, std::nullopt), asio::use_future).get();
  // An empty handle means the relay did not start; the error says why.
  if (!started.handle) {
    std::cerr << "Couldn't start the relay: " << started.error.message() << "\n";
    return 1;
  }
  const auto port = started.handle->port;
  std::cout << "relay listening on http://127.0.0.1:" << port << "\n"
            << "logs in " << (options.data_dir / "logs").string() << "\n"
            << "try:  curl -x http://127.0.0.1:" << port
            << " 'http://ip-api.test/json/?fields=query,city,regionName,country'\n"
            << "      curl http://127.0.0.1:" << port << "/proxy.pac\n"
            << "Ctrl-C stops the relay.\n"
            << std::flush;

  // The signal is caught on the runtime's context, and the handler only fulfils a promise, so the
  // main thread does the shutdown itself once the wait returns.
  asio::signal_set signals(rt.context(), SIGINT, SIGTERM);
  std::promise<void> interrupted;
  // The error code is ignored, so a cancelled wait ends the demo just as a signal does.
  signals.async_wait([&](const std::error_code&, int) { interrupted.set_value(); });
  interrupted.get_future().wait();

  // The handle is moved into stop, which runs to completion before the bandwidth counts are saved
  // and the traffic totals printed.
  asio::co_spawn(rt.executor(), relay::stop(std::move(*started.handle)), asio::use_future).get();
  shared->bandwidth->save();
  const auto traffic = shared->meter->snapshot();
  std::cout << "relay stopped; traffic: " << traffic.to_json() << "\n";
  return 0;
}
