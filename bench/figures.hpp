#pragma once
// What one run measures of each subject, and the report built from it.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "probes.hpp"
#include "subjects.hpp"

namespace tarnwick::bench {

inline constexpr std::array<SubjectKind, 4> all_subjects = {SubjectKind::OneHop, SubjectKind::Relay,
                                                            SubjectKind::Tinyproxy, SubjectKind::ProxyChain};

/// The processor time a subject and its upstream used during a transfer, in % of one core.
struct Usage {
  double proxy = 0;
  double upstream = 0;
};

/// Resident memory with tunnels open and idle, and what held up at the larger count.
struct MemoryFigures {
  /// One reading: the tunnels open at the time and the resident bytes then.
  struct Point {
    std::size_t open = 0;
    std::uint64_t resident = 0;
  };
  std::uint64_t baseline = 0;
  Point small;
  Point large;
  std::size_t open_failures = 0;
  std::size_t ping_failures = 0;
  std::string first_error;
  /// The relay only: the registry while the tunnels are open and once the relay has stopped, and
  /// how many client sockets the stop left open.
  std::optional<std::uint64_t> registry_open;
  std::optional<std::uint64_t> registry_after_stop;
  std::optional<std::size_t> still_open_after_stop;

  /// Resident bytes per open tunnel at `point`, or none when nothing was measured.
  [[nodiscard]] std::optional<double> per_tunnel(const Point& point) const;
};

/// Everything measured of one subject.
struct Figures {
  std::optional<Transfer> tunnel;
  std::optional<Transfer> http;
  Usage tunnel_usage;
  Usage http_usage;
  std::optional<RateResult> rate;
  /// Processor time of the subject's own process per tunnel counted in a rate window, in
  /// microseconds: the lowest of the rounds, since a shared machine only ever adds to it.
  std::optional<double> cpu_per_tunnel_us;
  std::optional<MemoryFigures> memory;
  /// Why the subject could not be measured, if it could not.
  std::string failure;
};

/// The run's settings, as the report states them.
struct RunSettings {
  std::uint64_t bytes = 0;
  std::size_t clients = 0;
  double rate_seconds = 0;
  std::size_t small = 0;
  std::size_t large = 0;
  /// The larger count asked for; `large` is less when the descriptor limit allows no more.
  std::size_t large_wanted = 0;
  /// Throughput and rate are measured this many times, all subjects in turn; the best counts.
  int rounds = 1;
};

/// The forwarding ceiling with the relay's buffer size and with a large one, in MB/s; and the
/// tunnel and plain-HTTP throughput of a forwarder with the relay's buffer size in the relay's
/// place, when the relay is measured.
struct Ceiling {
  std::size_t small_buffer = 0;
  double small = 0;
  std::size_t large_buffer = 0;
  double large = 0;
  std::optional<Transfer> in_place_tunnel;
  std::optional<Transfer> in_place_http;
};

/// Prints the tables, the ratios, the figures held to no bound and PASS or MISS for every target;
/// returns the number of targets missed, which no figure adds to.
int print_report(std::ostream& out, const RunSettings& settings, const Ceiling& ceiling,
                 const std::array<Figures, 4>& figures);

}  // namespace tarnwick::bench
