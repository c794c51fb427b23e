/*
 * Turns each subject's Figures and the forwarding Ceiling into a text report and counts the
 * targets the relay misses. rows() defines each figure once, as a getter with the direction that
 * is better, and the table, the ratio lines, the targets and the figures without a target all read
 * values through those getters by row index, so the order of rows fixes what indexes 0 to 5 mean.
 * A figure that was not measured, or whose transfer failed, is nullopt and prints as "-" or "not
 * measured"; print_report returns the number of missed targets.
 */
#include "figures.hpp"

#include <functional>
#include <ostream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <sys/resource.h>

#include "relay/copy.hpp"

namespace tarnwick::bench {
namespace {

// Divides byte counts into KiB, and three times into GiB for the header.
constexpr double kib = 1024.0;
// The relay's share of the forwarding ceiling that its own buffer size allows.
constexpr double ceiling_share = 0.95;
constexpr int label_width = 52;
constexpr int column_width = 16;

// The figures array is indexed by the enum's value, so the array must hold subjects in enum order.
std::size_t index_of(SubjectKind kind) { return static_cast<std::size_t>(kind); }

// The hard limit is quoted only in the note explaining why fewer large tunnels were opened than
// asked for.
std::uint64_t descriptor_hard_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

using Getter = std::function<std::optional<double>(const Figures&)>;

/// One figure of every subject: how to read it and which way is better.
struct Row {
  std::string label;
  Getter value;
  bool higher_is_better = true;
};

// A transfer that recorded an error counts as unmeasured, not as a low rate.
std::optional<double> throughput(const std::optional<Transfer>& transfer) {
  if (!transfer || !transfer->error.empty()) return std::nullopt;
  return transfer->mb_per_second();
}

std::vector<Row> rows(const RunSettings& s) {
  // The member pointer picks the small or large point; the result is the per-tunnel growth in KiB,
  // or nullopt when per_tunnel cannot compute it.
  auto memory_at = [](MemoryFigures::Point MemoryFigures::*point) {
    return [point](const Figures& f) -> std::optional<double> {
      if (!f.memory) return std::nullopt;
      const auto bytes = f.memory->per_tunnel((*f.memory).*point);
      return bytes ? std::optional(*bytes / kib) : std::nullopt;
    };
  };
  return {
      {"one CONNECT tunnel, MB/s", [](const Figures& f) { return throughput(f.tunnel); }, true},
      {"one plain-HTTP download, MB/s", [](const Figures& f) { return throughput(f.http); }, true},
      {fmt::format("new CONNECT tunnels/s, {} clients", s.clients),
       [](const Figures& f) -> std::optional<double> {
         // A rate test that opened no tunnel is unmeasured, so its ratios print "-" instead of 0.
         if (!f.rate || f.rate->tunnels == 0) return std::nullopt;
         return f.rate->per_second();
       },
       true},
      {"processor time per new tunnel, us", [](const Figures& f) { return f.cpu_per_tunnel_us; }, false},
      {fmt::format("RSS per idle tunnel at {}, KiB", s.small), memory_at(&MemoryFigures::small), false},
      {fmt::format("RSS per idle tunnel at {}, KiB", s.large), memory_at(&MemoryFigures::large), false},
  };
}

std::string cell(std::optional<double> value, int precision = 1) {
  return value ? fmt::format("{:.{}f}", *value, precision) : std::string("-");
}

// Missing values or a denominator of 0 or less give nullopt; 900 against 600 gives 1.5.
std::optional<double> ratio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b <= 0) return std::nullopt;
  return *a / *b;
}

// One column per subject in all_subjects order, each cell read through the row's getter.
void print_table(std::ostream& out, const std::vector<Row>& table, const std::array<Figures, 4>& figures) {
  fmt::print(out, "{:<{}}", "", label_width);
  for (auto kind : all_subjects) fmt::print(out, "{:>{}}", subject_name(kind), column_width);
  fmt::print(out, "\n");
  for (const auto& row : table) {
    fmt::print(out, "{:<{}}", row.label, label_width);
    for (auto kind : all_subjects)
      fmt::print(out, "{:>{}}", cell(row.value(figures[index_of(kind)])), column_width);
    fmt::print(out, "\n");
  }
}

// Relay divided by each other subject; rows where lower is better are labelled, since there a
// ratio below 1 favours the relay.
void print_ratios(std::ostream& out, const std::vector<Row>& table, const std::array<Figures, 4>& figures) {
  const auto& relay = figures[index_of(SubjectKind::Relay)];
  fmt::print(out, "\n{:<{}}", "relay figure as a ratio", label_width);
  for (auto kind : all_subjects) {
    if (kind == SubjectKind::Relay) continue;
    fmt::print(out, "{:>{}}", fmt::format("to {}", subject_name(kind)), column_width);
  }
  fmt::print(out, "\n");
  for (const auto& row : table) {
    const auto label = row.higher_is_better ? row.label : row.label + " (lower: better)";
    fmt::print(out, "{:<{}}", label, label_width);
    for (auto kind : all_subjects) {
      if (kind == SubjectKind::Relay) continue;
      const auto r = ratio(row.value(relay), row.value(figures[index_of(kind)]));
      fmt::print(out, "{:>{}}", r ? fmt::format("{:.2f}x", *r) : std::string("-"), column_width);
    }
    fmt::print(out, "\n");
  }
}

void print_usage(std::ostream& out, const std::array<Figures, 4>& figures) {
  fmt::print(out, "\nprocessor time during the transfers, % of one core (proxy / upstream simulator):\n");
  for (auto kind : all_subjects) {
    const auto& f = figures[index_of(kind)];
    fmt::print(out, "  {:<12} tunnel {:>4.0f} / {:>4.0f}   plain HTTP {:>4.0f} / {:>4.0f}\n",
               subject_name(kind), f.tunnel_usage.proxy, f.tunnel_usage.upstream, f.http_usage.proxy,
               f.http_usage.upstream);
  }
}

void print_problems(std::ostream& out, const std::array<Figures, 4>& figures) {
  for (auto kind : all_subjects) {
    const auto& f = figures[index_of(kind)];
    const auto name = subject_name(kind);
    if (!f.failure.empty()) fmt::print(out, "  {}: {}\n", name, f.failure);
    if (f.tunnel && !f.tunnel->error.empty())
      fmt::print(out, "  {}: tunnel transfer failed: {}\n", name, f.tunnel->error);
    if (f.http && !f.http->error.empty())
      fmt::print(out, "  {}: plain-HTTP transfer failed: {}\n", name, f.http->error);
    if (f.rate && f.rate->errors > 0) {
      fmt::print(out, "  {}: {} failed tunnels in the rate test ({})\n", name, f.rate->errors,
                 f.rate->first_error);
    }
    // Reported when any idle tunnel failed to open or failed its exchange.
    if (f.memory && (f.memory->open_failures + f.memory->ping_failures) > 0) {
      fmt::print(out, "  {}: idle tunnels: {} failed to open, {} failed an exchange ({})\n", name,
                 f.memory->open_failures, f.memory->ping_failures, f.memory->first_error);
    }
  }
}

std::string optional_count(const std::optional<std::uint64_t>& n) {
  return n ? std::to_string(*n) : "no answer";
}

// Reports the large point only, the most tunnels the relay held at once.
void print_relay_hold(std::ostream& out, const Figures& relay) {
  if (!relay.memory) return;
  const auto& m = *relay.memory;
  fmt::print(
      out,
      "\nrelay with {} tunnels open at once: {} failed to open, {} failed a second exchange; registry {} "
      "while open, {} after the relay stopped; {} client connections left open by the stop\n",
      m.large.open, m.open_failures, m.ping_failures, optional_count(m.registry_open),
      optional_count(m.registry_after_stop),
      m.still_open_after_stop ? std::to_string(*m.still_open_after_stop) : "unchecked");
}

/// A bound the relay is held to: the ratio of one of its figures to the ceiling's or to a peer's
/// in the same run, which the relay's buffer size leaves within reach.
struct Target {
  std::string text;
  std::optional<double> value;
  // The ratio the relay's value is compared with.
  double bound;
  // True when the value must be at least the bound, false when at most.
  bool at_least;
  /// What the buffer size allows at most in the same run, as a note after the value: for a
  /// throughput against a peer the ceiling's ratio to it, for a share of the ceiling the share of
  /// the forwarder in the relay's place. Empty where the buffer size bounds nothing.
  std::string reach;
};

/// A figure reported without a bound: a ratio to a subject that no relay with this buffer size
/// can keep up with here, or an absolute figure, which moves from machine to machine.
struct Figure {
  std::string text;
  std::string value;
};

std::string ceiling_note(std::optional<double> ceiling_ratio) {
  return ceiling_ratio ? fmt::format("ceiling {:.2f}x", *ceiling_ratio) : std::string();
}

/// The relay against the ceiling and against its peers, each a ratio of one run.
std::vector<Target> targets(const std::vector<Row>& table, const Ceiling& ceiling,
                            const std::array<Figures, 4>& f) {
  const auto& relay = f[index_of(SubjectKind::Relay)];
  // Row value of the relay over the same row's value of `peer`, both from this run.
  auto relay_ratio = [&](std::size_t row, SubjectKind peer) {
    return ratio(table[row].value(relay), table[row].value(f[index_of(peer)]));
  };
  // The small-buffer ceiling over the peer's figure: a ceiling of 3000 MB/s against a peer at 2000
  // prints "ceiling 1.50x", so a 1.2x target is within reach of any forwarder with that buffer.
  auto ceiling_against = [&](std::size_t row, SubjectKind peer) {
    return ceiling_note(ratio(ceiling.small, table[row].value(f[index_of(peer)])));
  };
  // The relay's value as a share of the small-buffer ceiling, tested against ceiling_share.
  auto of_ceiling = [&](std::size_t row) { return ratio(table[row].value(relay), ceiling.small); };
  // The in-place forwarder's share of the same ceiling, shown beside the relay's own share.
  auto in_place = [&](const std::optional<Transfer>& forwarder) {
    const auto share = ratio(throughput(forwarder), ceiling.small);
    return share ? fmt::format("in the relay's place {:.2f}x", *share) : std::string();
  };
  // Row indexes follow rows(): 0 tunnel, 1 plain HTTP, 2 new tunnels/s, 3 processor time per
  // tunnel.
  return {
      {"one tunnel >= 1.2x proxy-chain", relay_ratio(0, SubjectKind::ProxyChain), 1.2, true,
       ceiling_against(0, SubjectKind::ProxyChain)},
      {fmt::format("one tunnel >= {}x the {}-byte ceiling", ceiling_share, ceiling.small_buffer),
       of_ceiling(0), ceiling_share, true, in_place(ceiling.in_place_tunnel)},
      {"plain HTTP >= 1.5x proxy-chain", relay_ratio(1, SubjectKind::ProxyChain), 1.5, true,
       ceiling_against(1, SubjectKind::ProxyChain)},
      {fmt::format("plain HTTP >= {}x the {}-byte ceiling", ceiling_share, ceiling.small_buffer),
       of_ceiling(1), ceiling_share, true, in_place(ceiling.in_place_http)},
      // Opening a tunnel copies nothing, so the buffer size leaves these to the relay alone.
      {"new tunnels/s >= 2x proxy-chain", relay_ratio(2, SubjectKind::ProxyChain), 2.0, true, ""},
      {"new tunnels/s >= 1.2x tinyproxy", relay_ratio(2, SubjectKind::Tinyproxy), 1.2, true, ""},
      {"processor time per new tunnel <= 0.6x tinyproxy", relay_ratio(3, SubjectKind::Tinyproxy), 0.6, false,
       ""},
  };
}

std::string ratio_cell(std::optional<double> value) {
  return value ? fmt::format("{:.2f}x", *value) : std::string("not measured");
}

std::string with_note(const std::string& value, const std::string& note) {
  return note.empty() ? value : fmt::format("{} ({})", value, note);
}

/// The one-tunnel ratios that the ceiling puts out of reach (one hop and tinyproxy pass more
/// than an 8,192-byte forwarder allows the relay against them), the memory per tunnel and what
/// the relay held.
std::vector<Figure> figures_without_target(const RunSettings& settings, const std::vector<Row>& table,
                                           const Ceiling& ceiling, const std::array<Figures, 4>& f) {
  // Row 0 is the one-tunnel throughput and rows 4 and 5 the per-tunnel memory at the small and
  // large counts.
  const auto& relay = f[index_of(SubjectKind::Relay)];
  auto against = [&](SubjectKind peer) {
    const auto peer_value = table[0].value(f[index_of(peer)]);
    return Figure{fmt::format("one tunnel vs {}", subject_name(peer)),
                  with_note(ratio_cell(ratio(table[0].value(relay), peer_value)),
                            ceiling_note(ratio(ceiling.small, peer_value)))};
  };
  auto kib_cell = [&](std::size_t row) {
    const auto value = table[row].value(relay);
    return value ? fmt::format("{:.1f}", *value) : std::string("not measured");
  };
  const auto& m = relay.memory;
  return {
      against(SubjectKind::OneHop),
      against(SubjectKind::Tinyproxy),
      {table[4].label, kib_cell(4)},
      {table[5].label, kib_cell(5)},
      {fmt::format("tunnels held at once, of {} asked", settings.large_wanted),
       m ? fmt::format("{}, {} failed to open, {} failed an exchange", m->large.open, m->open_failures,
                       m->ping_failures)
         : std::string("not measured")},
      {"registry after the relay stopped",
       m ? fmt::format("{} ({} while open)", optional_count(m->registry_after_stop),
                       optional_count(m->registry_open))
         : std::string("not measured")},
  };
}

// An unmeasured value always misses; at most 0.6 passes 0.58 and misses 0.61.
bool met(const Target& t) { return t.value && (t.at_least ? *t.value >= t.bound : *t.value <= t.bound); }

void print_figures(std::ostream& out, const std::vector<Figure>& figures) {
  fmt::print(
      out,
      "\nfigures (no target: ratios that the ceiling puts out of reach, and figures of the relay alone):\n");
  for (const auto& f : figures) fmt::print(out, "        {:<48} {}\n", f.text, f.value);
}

/// Prints PASS or MISS for every target; returns how many were missed.
int print_targets(std::ostream& out, const std::vector<Target>& targets) {
  int missed = 0;
  // The buffer size is the relay's own constant, not one of the run settings.
  fmt::print(out, "\ntargets (relay buffers {} bytes):\n", relay::tunnel_buffer_size);
  for (const auto& t : targets) {
    const bool ok = met(t);
    missed += ok ? 0 : 1;
    fmt::print(out, "  {}  {:<48} {}\n", ok ? "PASS" : "MISS", t.text,
               with_note(ratio_cell(t.value), t.reach));
  }
  return missed;
}

void print_ceiling(std::ostream& out, const Ceiling& ceiling, const Figures& one_hop, const Figures& relay) {
  const auto hop = throughput(one_hop.tunnel);
  auto share = [&hop](double value) {
    const auto r = ratio(value, hop);
    return r ? fmt::format(" ({:.2f}x one hop)", *r) : std::string();
  };
  fmt::print(out,
             "\nforwarding ceiling here (one blocking thread between two loopback connections, reads and "
             "writes of a fixed size):\n  {} bytes: {:.0f} MB/s{}\n  {} bytes: {:.0f} MB/s{}\n",
             ceiling.small_buffer, ceiling.small, share(ceiling.small), ceiling.large_buffer, ceiling.large,
             share(ceiling.large));
  const auto tunnel = throughput(ceiling.in_place_tunnel);
  const auto http = throughput(ceiling.in_place_http);
  // The in-place lines appear only when both in-place transfers were measured.
  if (!tunnel || !http) return;
  auto relay_share = [](std::optional<double> relay_figure, std::optional<double> forwarder) {
    const auto r = ratio(relay_figure, forwarder);
    return r ? fmt::format(" (relay {:.2f}x)", *r) : std::string();
  };
  fmt::print(out,
             "  {} bytes in the relay's place (a forwarder of that kind between the client and the upstream "
             "simulator):\n    one CONNECT tunnel {:.0f} MB/s{}, one plain-HTTP download {:.0f} MB/s{}\n",
             ceiling.small_buffer, *tunnel, relay_share(throughput(relay.tunnel), tunnel), *http,
             relay_share(throughput(relay.http), http));
}

}  // namespace

std::optional<double> MemoryFigures::per_tunnel(const Point& point) const {
  if (point.open == 0 || point.resident == 0 || baseline == 0) return std::nullopt;
  return (static_cast<double>(point.resident) - static_cast<double>(baseline)) /
         static_cast<double>(point.open);
}

// Sections print in a fixed order, the targets last, because their miss count is what this
// returns.
int print_report(std::ostream& out, const RunSettings& settings, const Ceiling& ceiling,
                 const std::array<Figures, 4>& figures) {
  const auto table = rows(settings);
  fmt::print(out,
             "\nrelay benchmark: {:.2f} GiB per transfer, {} clients for {:.1f} s, best of {} rounds; idle "
             "tunnels {} and {}; MB = 10^6 bytes, KiB = 1,024 bytes\n\n",
             static_cast<double>(settings.bytes) / (kib * kib * kib), settings.clients, settings.rate_seconds,
             settings.rounds, settings.small, settings.large);
  // large is below large_wanted only when the descriptor limit lowered it, so this note explains
  // the smaller count.
  if (settings.large < settings.large_wanted) {
    fmt::print(out,
               "({} tunnels were asked for; the descriptor hard limit ({} here, and raising it takes "
               "CAP_SYS_RESOURCE) leaves room for {}, at two descriptors per tunnel in a proxy)\n\n",
               settings.large_wanted, descriptor_hard_limit(), settings.large);
  }
  print_table(out, table, figures);
  print_ratios(out, table, figures);
  print_relay_hold(out, figures[index_of(SubjectKind::Relay)]);
  print_usage(out, figures);
  print_ceiling(out, ceiling, figures[index_of(SubjectKind::OneHop)], figures[index_of(SubjectKind::Relay)]);
  fmt::print(out, "\nproblems:\n");
  print_problems(out, figures);
  print_figures(out, figures_without_target(settings, table, ceiling, figures));
  return print_targets(out, targets(table, ceiling, figures));
}

}  // namespace tarnwick::bench
