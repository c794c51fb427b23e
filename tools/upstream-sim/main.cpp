// upstream-sim: a stand-in for the residential proxy service, on 127.0.0.1 only.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <system_error>
#include <thread>

#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "cli/run.hpp"
#include "options.hpp"
#include "server.hpp"

namespace {

using tarnwick::upstream_sim::ContextPool;
using tarnwick::upstream_sim::Options;
using tarnwick::upstream_sim::Server;

constexpr int failure_status = 1;

// Written under a temporary name and renamed, so a reader never sees a half-written port.
bool write_port_file(const std::string& path, std::uint16_t port) {
  // The temporary file sits in the same directory as the target, so the rename replaces the target
  // in one step.
  const auto temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << '\n';
    // The inner block closes the stream before the rename. On a failed flush, the temporary file
    // stays behind and false is returned.
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

unsigned thread_count(const Options& options) {
  // A thread count of 0 means one thread per hardware thread. hardware_concurrency may report 0,
  // hence the floor of 1.
  if (options.threads != 0) return options.threads;
  return std::max(1U, std::thread::hardware_concurrency());
}

int run(const Options& options) {
  ContextPool pool(thread_count(options));
  Server server(pool, options);
  if (!options.port_file.empty() && !write_port_file(options.port_file, server.port())) {
    fmt::print(stderr, "upstream-sim: cannot write {}\n", options.port_file);
    return failure_status;
  }
  server.start();
  asio::signal_set signals(pool.first(), SIGINT, SIGTERM);
  // Stopping the pool makes pool.run() return, so SIGINT or SIGTERM ends the program with status
  // 0.
  signals.async_wait([&pool](const std::error_code&, int) { pool.stop(); });
  fmt::print("upstream-sim listening on 127.0.0.1:{}\n", server.port());
  // The flush makes the line visible to a reader on a pipe before pool.run() blocks.
  std::fflush(stdout);
  pool.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argv + 1 skips the program name, so the span holds only the arguments.
  auto parsed = tarnwick::upstream_sim::parse_options(std::span<const char* const>(argv + 1, argc - 1));
  return tarnwick::cli::run_tool("upstream-sim", std::move(parsed), failure_status, run);
}
