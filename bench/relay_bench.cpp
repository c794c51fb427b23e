// The relay benchmark: one tunnel's and one plain-HTTP download's throughput, new tunnels per
// second and resident memory per idle tunnel, of the relay and of peers doing the same job, all
// chained to the same upstream simulator and target on 127.0.0.1, printed as ratios with PASS or
// MISS for each target. Run by scripts/bench.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <sys/resource.h>
#include <unistd.h>

#include "ceiling.hpp"
#include "figures.hpp"
#include "pool.hpp"
#include "probes.hpp"
#include "relay/copy.hpp"
#include "subjects.hpp"

namespace {

using namespace tarnwick::bench;
using namespace std::chrono_literals;

constexpr std::size_t client_threads = 4;
constexpr std::size_t warmup_tunnels = 16;
constexpr std::size_t open_parallel = 64;
constexpr std::size_t relay_buffer = tarnwick::relay::tunnel_buffer_size;
constexpr std::size_t large_buffer = std::size_t{256} * 1024;
constexpr auto rate_warmup = 500ms;
constexpr auto settle = 500ms;
constexpr auto stop_bound = 10s;
// A proxy holds two descriptors per open tunnel, besides a few of its own.
constexpr rlim_t descriptors_per_tunnel = 2;
constexpr rlim_t spare_descriptors = 64;

struct Options {
  Programs programs;
  /// Subjects to measure; all when empty (the others are reported as not measured).
  std::string only;
  RunSettings settings{std::uint64_t{2} << 30, 64, 3.0, 1000, 10000, 10000, 3};
};

void usage() {
  std::cerr
      << "usage: relay-bench --sink PATH --upstream-sim PATH --relay-host PATH --tinyproxy PATH\n"
         "                   --node PATH --proxy-chain PATH [--bytes N] [--clients N] [--rate-seconds S]\n"
         "                   [--small N] [--large N] [--rounds N] [--only NAME,...]\n"
         "NAME: one-hop, relay, tinyproxy, proxy-chain\n";
}

/// One command-line option and what its value sets.
struct Flag {
  std::string_view name;
  void (*set)(Options&, const std::string&);
};

constexpr std::array<Flag, 13> flags = {{
    {"--sink", [](Options& o, const std::string& v) { o.programs.sink = v; }},
    {"--upstream-sim", [](Options& o, const std::string& v) { o.programs.upstream_sim = v; }},
    {"--relay-host", [](Options& o, const std::string& v) { o.programs.relay_host = v; }},
    {"--tinyproxy", [](Options& o, const std::string& v) { o.programs.tinyproxy = v; }},
    {"--node", [](Options& o, const std::string& v) { o.programs.node = v; }},
    {"--proxy-chain", [](Options& o, const std::string& v) { o.programs.proxy_chain_script = v; }},
    {"--bytes", [](Options& o, const std::string& v) { o.settings.bytes = std::stoull(v); }},
    {"--clients", [](Options& o, const std::string& v) { o.settings.clients = std::stoul(v); }},
    {"--rate-seconds", [](Options& o, const std::string& v) { o.settings.rate_seconds = std::stod(v); }},
    {"--small", [](Options& o, const std::string& v) { o.settings.small = std::stoul(v); }},
    {"--large", [](Options& o, const std::string& v) { o.settings.large = std::stoul(v); }},
    {"--rounds", [](Options& o, const std::string& v) { o.settings.rounds = std::stoi(v); }},
    {"--only", [](Options& o, const std::string& v) { o.only = v; }},
}};

/// Applies one option; false for an unknown name or a value that is not a number where one is due.
bool apply(Options& o, std::string_view name, const std::string& value) {
  const auto flag = std::ranges::find(flags, name, &Flag::name);
  if (flag == flags.end()) return false;
  try {
    flag->set(o, value);
  } catch (const std::logic_error&) {
    return false;
  }
  return true;
}

bool parse(int argc, char** argv, Options& o) {
  if (argc % 2 != 1) return false;
  for (int i = 1; i < argc; i += 2) {
    if (!apply(o, argv[i], argv[i + 1])) return false;
  }
  const auto& p = o.programs;
  return !p.sink.empty() && !p.upstream_sim.empty() && !p.relay_host.empty() && !p.tinyproxy.empty() &&
         !p.node.empty() && !p.proxy_chain_script.empty() && o.settings.small < o.settings.large &&
         o.settings.rounds > 0 && o.settings.clients > 0;
}

/// Raises the descriptor limits, inherited by every helper started after, so that a proxy can
/// hold `tunnels` open tunnels; returns how many it can hold: fewer when the hard limit stays
/// below and cannot be raised (that takes CAP_SYS_RESOURCE).
std::size_t raise_descriptor_limit(std::size_t tunnels) {
  const rlim_t wanted = descriptors_per_tunnel * tunnels + spare_descriptors;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit raised{std::max(limit.rlim_max, wanted), std::max(limit.rlim_max, wanted)};
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return tunnels;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur <= spare_descriptors) return 0;
  return std::min<std::size_t>(tunnels, (limit.rlim_cur - spare_descriptors) / descriptors_per_tunnel);
}

/// The folder of one subject's helper files for one phase, created.
std::filesystem::path subject_dir(const std::filesystem::path& work, SubjectKind kind,
                                  std::string_view phase) {
  auto dir = work / std::string(subject_name(kind)) / std::string(phase);
  std::filesystem::create_directories(dir);
  return dir;
}

/// A fresh target, upstream and subject: every phase gets its own ports and processes, so that
/// connections closed by one phase cannot crowd the next.
struct Rig {
  Rig(SubjectKind kind, const Programs& programs, const std::filesystem::path& dir)
      : target(start_target(programs, dir)),
        upstream(start_upstream(programs, dir)),
        proxy(start_proxy(kind, programs, upstream.address.port, dir)) {}

  [[nodiscard]] const ProxyAddress& address() const { return proxy ? proxy->address : upstream.address; }
  [[nodiscard]] Child& measured() const { return proxy ? *proxy->process : *upstream.process; }

  Target target;
  Endpoint upstream;
  std::optional<Endpoint> proxy;
};

/// A transfer with the processor time its proxy and upstream used meanwhile.
struct Measured {
  Transfer transfer;
  Usage usage;
};

template <typename Run>
Measured with_usage(const Rig& rig, Run run) {
  const auto proxy_before = rig.measured().cpu_seconds();
  const auto upstream_before = rig.upstream.process->cpu_seconds();
  Measured m{run(), {}};
  if (m.transfer.seconds > 0) {
    m.usage.proxy = 100 * (rig.measured().cpu_seconds() - proxy_before) / m.transfer.seconds;
    m.usage.upstream = 100 * (rig.upstream.process->cpu_seconds() - upstream_before) / m.transfer.seconds;
  }
  return m;
}

void note(SubjectKind kind, std::string_view what) {
  fmt::print(std::cerr, "[{}] {}\n", subject_name(kind), what);
}

/// Whether `next` beats `best`: it is faster, or the first that did not fail, or the first.
bool better(const std::optional<Transfer>& best, const Transfer& next) {
  return !best || (next.error.empty() && (!best->error.empty() || next.mb_per_second() > best->mb_per_second()));
}

/// Keeps the faster of two transfers; a failed one only while there is nothing better.
void keep_best(std::optional<Transfer>& best, Usage& best_usage, const Measured& next) {
  if (!better(best, next.transfer)) return;
  best = next.transfer;
  best_usage = next.usage;
}

void keep_best(std::optional<Transfer>& best, const Transfer& next) {
  if (better(best, next)) best = next;
}

void keep_best(std::optional<RateResult>& best, const RateResult& next) {
  if (!best || next.per_second() > best->per_second()) best = next;
}

void keep_lowest(std::optional<double>& lowest, std::optional<double> next) {
  if (next && (!lowest || *next < *lowest)) lowest = next;
}

/// A rate test with the processor time its subject used per counted tunnel, read by a thread of
/// our own at the test's window edges (the clients count only what completes inside the window).
struct MeasuredRate {
  RateResult rate;
  std::optional<double> cpu_per_tunnel_us;
};

MeasuredRate rate_with_usage(const Rig& rig, ContextPool& clients, std::size_t client_count,
                             std::chrono::milliseconds window) {
  const auto window_start = std::chrono::steady_clock::now() + rate_warmup;
  double used = 0;
  std::thread sampler([&] {
    std::this_thread::sleep_until(window_start);
    const auto before = rig.measured().cpu_seconds();
    std::this_thread::sleep_until(window_start + window);
    used = rig.measured().cpu_seconds() - before;
  });
  MeasuredRate m{
      tunnel_rate(clients, rig.address(), rig.target.ports.hello, client_count, rate_warmup, window),
      std::nullopt};
  sampler.join();
  if (m.rate.tunnels > 0) m.cpu_per_tunnel_us = 1e6 * used / static_cast<double>(m.rate.tunnels);
  return m;
}

using Rigs = std::array<std::unique_ptr<Rig>, all_subjects.size()>;

/// The tunnel and the plain-HTTP download through a blocking forwarder standing where the relay
/// stands, in front of the relay's own upstream and target.
void in_place_round(const Rig& rig, std::uint64_t bytes, Ceiling& ceiling) {
  const InPlaceForwarder forwarder(rig.upstream.address.port, ceiling.small_buffer);
  const ProxyAddress address{forwarder.port(), rig.upstream.address.authorization_line};
  const auto tunnel = tunnel_upload(address, rig.target.ports.raw, bytes);
  keep_best(ceiling.in_place_tunnel, tunnel);
  const auto http = http_download(address, rig.target.ports.http, bytes);
  keep_best(ceiling.in_place_http, http);
  fmt::print(std::cerr, "[ceiling] in the relay's place: tunnel {:.0f} MB/s {}, plain HTTP {:.0f} MB/s {}\n",
             tunnel.mb_per_second(), tunnel.error, http.mb_per_second(), http.error);
}

/// One round: every subject in turn, so that a change in the machine's load touches all of them.
void speed_round(Rigs& rigs, const Options& o, ContextPool& clients, Ceiling& ceiling,
                 std::array<Figures, 4>& figures) {
  const auto& s = o.settings;
  ceiling.small = std::max(ceiling.small, forwarding_ceiling(ceiling.small_buffer, s.bytes));
  ceiling.large = std::max(ceiling.large, forwarding_ceiling(ceiling.large_buffer, s.bytes));
  fmt::print(std::cerr, "[ceiling] {:.0f} MB/s with {} bytes, {:.0f} MB/s with {} bytes\n", ceiling.small,
             ceiling.small_buffer, ceiling.large, ceiling.large_buffer);
  const auto window =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(s.rate_seconds));
  for (auto kind : all_subjects) {
    const auto& rig = rigs[static_cast<std::size_t>(kind)];
    if (!rig) continue;
    auto& f = figures[static_cast<std::size_t>(kind)];
    const auto tunnel =
        with_usage(*rig, [&] { return tunnel_upload(rig->address(), rig->target.ports.raw, s.bytes); });
    note(kind, fmt::format("tunnel {:.0f} MB/s {}", tunnel.transfer.mb_per_second(), tunnel.transfer.error));
    keep_best(f.tunnel, f.tunnel_usage, tunnel);
    const auto http =
        with_usage(*rig, [&] { return http_download(rig->address(), rig->target.ports.http, s.bytes); });
    note(kind, fmt::format("plain HTTP {:.0f} MB/s {}", http.transfer.mb_per_second(), http.transfer.error));
    keep_best(f.http, f.http_usage, http);
    const auto [rate, cpu_per_tunnel] = rate_with_usage(*rig, clients, s.clients, window);
    note(kind, fmt::format("{:.0f} new tunnels/s, {:.1f} us of processor time each, {} errors",
                           rate.per_second(), cpu_per_tunnel.value_or(0), rate.errors));
    keep_best(f.rate, rate);
    keep_lowest(f.cpu_per_tunnel_us, cpu_per_tunnel);
    if (kind == SubjectKind::Relay) in_place_round(*rig, s.bytes, ceiling);
  }
}

/// Throughput and tunnel rate of every selected subject, the best of several rounds.
void measure_speeds(const Options& o, const std::filesystem::path& work, ContextPool& clients,
                    Ceiling& ceiling, std::array<Figures, 4>& figures) {
  Rigs rigs;
  for (auto kind : all_subjects) {
    auto& f = figures[static_cast<std::size_t>(kind)];
    if (!f.failure.empty()) continue;
    try {
      rigs[static_cast<std::size_t>(kind)] =
          std::make_unique<Rig>(kind, o.programs, subject_dir(work, kind, "speed"));
    } catch (const std::exception& e) {
      f.failure = e.what();
    }
  }
  for (int round = 0; round < o.settings.rounds; ++round) speed_round(rigs, o, clients, ceiling, figures);
}

MemoryFigures::Point reading(IdleTunnels& tunnels, const Rig& rig) {
  std::this_thread::sleep_for(settle);
  return {tunnels.size(), rig.measured().resident_bytes()};
}

/// The relay's own checks: the registry holds every open tunnel, and stopping empties it and
/// closes every client connection.
void check_relay_stop(const Rig& rig, IdleTunnels& tunnels, MemoryFigures& m) {
  m.registry_open = relay_registry_size(rig.measured());
  m.registry_after_stop = stop_relay(rig.measured());
  m.still_open_after_stop = tunnels.count_still_open(stop_bound);
}

void measure_memory(SubjectKind kind, const Options& o, const std::filesystem::path& dir,
                    ContextPool& clients, Figures& f) {
  const Rig rig(kind, o.programs, dir);
  IdleTunnels tunnels(clients, rig.address(), rig.target.ports.raw);
  MemoryFigures m;
  m.open_failures += tunnels.open_until(warmup_tunnels, warmup_tunnels);
  tunnels.close_all();
  m.baseline = reading(tunnels, rig).resident;
  m.open_failures += tunnels.open_until(o.settings.small, open_parallel);
  m.small = reading(tunnels, rig);
  m.open_failures += tunnels.open_until(o.settings.large, open_parallel);
  m.large = reading(tunnels, rig);
  m.ping_failures = tunnels.ping_all();
  m.first_error = tunnels.first_error();
  if (kind == SubjectKind::Relay) check_relay_stop(rig, tunnels, m);
  tunnels.close_all();
  f.memory = m;
  note(kind,
       fmt::format("{} idle tunnels: {:.0f} bytes each", m.large.open, m.per_tunnel(m.large).value_or(0)));
}

bool selected(SubjectKind kind, const std::string& only) {
  if (only.empty()) return true;
  auto name = std::string(subject_name(kind));
  std::replace(name.begin(), name.end(), ' ', '-');
  return ("," + only + ",").find("," + name + ",") != std::string::npos;
}

/// Resident memory per idle tunnel of every subject still in the run, each on a fresh rig.
void measure_memories(const Options& o, const std::filesystem::path& work, ContextPool& clients,
                      std::array<Figures, 4>& figures) {
  for (auto kind : all_subjects) {
    auto& f = figures[static_cast<std::size_t>(kind)];
    if (!f.failure.empty()) continue;
    try {
      measure_memory(kind, o, subject_dir(work, kind, "memory"), clients, f);
    } catch (const std::exception& e) {
      f.failure = e.what();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  end_children_on_signal();
  const auto wanted = options.settings.large;
  options.settings.large_wanted = wanted;
  options.settings.large = raise_descriptor_limit(wanted);
  if (options.settings.large <= options.settings.small) {
    std::cerr << "relay-bench: the descriptor limit leaves too few tunnels\n";
    return 1;
  }
  if (options.settings.large < wanted) {
    fmt::print(std::cerr, "relay-bench: the descriptor hard limit allows {} open tunnels per proxy, not {}\n",
               options.settings.large, wanted);
  }
  const auto work = std::filesystem::temp_directory_path() / fmt::format("tarnwick-bench-{}", ::getpid());
  std::filesystem::create_directories(work);
  ContextPool clients(client_threads);
  std::array<Figures, 4> figures;
  for (auto kind : all_subjects) {
    if (!selected(kind, options.only)) figures[static_cast<std::size_t>(kind)].failure = "not selected";
  }
  Ceiling ceiling{relay_buffer, 0, large_buffer, 0, std::nullopt, std::nullopt};
  measure_speeds(options, work, clients, ceiling, figures);
  measure_memories(options, work, clients, figures);
  const int missed = print_report(std::cout, options.settings, ceiling, figures);
  std::cout << "\nhelper logs in " << work.string() << "\n";
  return missed == 0 ? 0 : 1;
}
