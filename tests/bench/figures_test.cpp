/*
 * Checks the benchmark report that print_report writes: the count of missed targets it returns and
 * the text of its figures and targets sections. A baseline run holds throughputs, tunnel rates,
 * processor time and memory chosen so that every target passes. Each case copies that baseline and
 * changes one figure. It then renders the report into a string stream and finds lines by section
 * heading and substring.
 */
#include "figures.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::bench {
namespace {

constexpr double gigabyte = 1e9;

// A gigabyte moved in 1000 / mb_per_second seconds, so the rate works back out to mb_per_second;
// at(780) lasts about 1.282 s.
Transfer at(double mb_per_second) {
  return {static_cast<std::uint64_t>(gigabyte), gigabyte / 1e6 / mb_per_second, {}};
}

// Only the first field differs between subjects, truncated to a whole count; the rest are the same
// for every subject.
RateResult rate(double per_second) { return {static_cast<std::uint64_t>(per_second), 0, 1.0, {}}; }

/// Everything one report is made of.
struct BenchRun {
  RunSettings settings{std::uint64_t{1} << 30, 64, 1.0, 100, 500, 1000, 1};
  Ceiling ceiling{8192, 1000, 262144, 3000, std::nullopt, std::nullopt};
  std::array<Figures, 4> figures;

  // Indexes by the enum's value, so each SubjectKind used must map to a slot from 0 to 3.
  Figures& operator[](SubjectKind kind) { return figures[static_cast<std::size_t>(kind)]; }
};

/// A run in which the relay meets every target and falls short of everything reported without
/// one: half the one hop's tunnel, under 4x tinyproxy's, 40 KiB per idle tunnel, half the
/// tunnels it was asked to hold and three left in its registry after the stop.
BenchRun run_that_meets_every_target() {
  BenchRun run;
  run.ceiling.in_place_tunnel = at(780);
  run.ceiling.in_place_http = at(950);
  // The relay's tunnel of 980 is 0.49x one hop's 2000 and 1.96x tinyproxy's 500; against
  // proxy-chain's 400 it is 2.45x, and its HTTP 970 gives about 2.43x.
  auto& relay = run[SubjectKind::Relay];
  relay.tunnel = at(980);
  relay.http = at(970);
  // 10000 new tunnels a second is 2.5x proxy-chain's 4000 and 2x tinyproxy's 5000; 50 µs against
  // tinyproxy's 100 is 0.5x, within 0.6x.
  relay.rate = rate(10000);
  relay.cpu_per_tunnel_us = 50;
  MemoryFigures memory;
  memory.baseline = 10 << 20;
  // Each of the 100 or 500 tunnels adds 40 KiB above the 10 MiB baseline, which the report shows
  // as 40.0.
  memory.small = {100, memory.baseline + 100 * 40 * 1024};
  memory.large = {500, memory.baseline + 500 * 40 * 1024};
  // These counts have no target, so they must appear in the figures yet never be counted as
  // missed.
  memory.open_failures = 500;
  memory.registry_open = 500;
  memory.registry_after_stop = 3;
  memory.still_open_after_stop = 0;
  relay.memory = memory;

  auto& one_hop = run[SubjectKind::OneHop];
  one_hop.tunnel = at(2000);
  one_hop.http = at(2000);
  auto& tinyproxy = run[SubjectKind::Tinyproxy];
  tinyproxy.tunnel = at(500);
  tinyproxy.http = at(500);
  tinyproxy.rate = rate(5000);
  tinyproxy.cpu_per_tunnel_us = 100;
  auto& proxy_chain = run[SubjectKind::ProxyChain];
  proxy_chain.tunnel = at(400);
  proxy_chain.http = at(400);
  proxy_chain.rate = rate(4000);
  return run;
}

struct Report {
  int missed;
  std::string text;
};

// The return value of print_report is the number of targets missed; the text serves both the
// checks and the failure messages.
Report report_of(const BenchRun& run) {
  std::ostringstream out;
  const int missed = print_report(out, run.settings, run.ceiling, run.figures);
  return {missed, out.str()};
}

/// The report's lines from the one that starts with `heading` to the next blank line.
std::vector<std::string> section(const std::string& text, const std::string& heading) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      // Only the first line starting with the heading opens the section, and the heading itself is
      // not kept.
      inside = line.starts_with(heading);
      continue;
    }
    // The first blank line ends the section; with no matching heading the result is empty.
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(BenchReport, FiguresWithoutATargetAreNeverCountedAsMissed) {
  const auto report = report_of(run_that_meets_every_target());
  EXPECT_EQ(report.missed, 0) << report.text;
  EXPECT_EQ(report.text.find("MISS"), std::string::npos) << report.text;

  const auto figures = section(report.text, "figures");
  for (const auto* figure : {"one tunnel vs one hop", "0.49x", "one tunnel vs tinyproxy", "1.96x",
                             "RSS per idle tunnel at 100, KiB", "40.0", "tunnels held at once, of 1000 asked",
                             "registry after the relay stopped"}) {
    EXPECT_TRUE(has_line(figures, figure)) << figure << " in\n" << report.text;
  }
  const auto targets = section(report.text, "targets");
  // Exactly seven targets are listed when nothing is missed.
  EXPECT_EQ(targets.size(), 7U) << report.text;
  // Each throughput target tells what the buffer size allows at most in the same run.
  for (const auto* reach : {"2.45x (ceiling 2.50x)", "0.98x (in the relay's place 0.78x)",
                            "2.43x (ceiling 2.50x)", "0.97x (in the relay's place 0.95x)"}) {
    // The 2.50x bound is 1000 over proxy-chain's 400, and in the relay's place the ceiling's
    // transfers of 780 and 950 give 0.78x and 0.95x.
    EXPECT_TRUE(has_line(targets, reach)) << reach << " in\n" << report.text;
  }
  for (const auto& line : targets) EXPECT_TRUE(line.starts_with("  PASS  ")) << line;
}

TEST(BenchReport, EveryTargetMissedCountsOnceAndIsNamed) {
  struct Case {
    const char* name;
    void (*change)(BenchRun&);
    std::vector<std::string> missed;
  };
  // Each change breaks only its own ratio: 980/900 is about 1.09x, below 1.2x; a relay tunnel of
  // 900 is 0.90x, below 0.95x; 970/700 is about 1.39x, below 1.5x; 10000/6000 is about 1.67x,
  // below 2x; 10000/9000 is about 1.11x, below 1.2x; 50/70 is about 0.71x, above 0.6x. An
  // unmeasured relay tunnel misses both targets that use it.
  const Case cases[] = {
      {"proxy-chain's tunnel close behind",
       [](BenchRun& r) { r[SubjectKind::ProxyChain].tunnel = at(900); },
       {"one tunnel >= 1.2x proxy-chain"}},
      {"the tunnel below the ceiling's share",
       [](BenchRun& r) { r[SubjectKind::Relay].tunnel = at(900); },
       {"one tunnel >= 0.95x the 8192-byte ceiling"}},
      {"proxy-chain's download close behind",
       [](BenchRun& r) { r[SubjectKind::ProxyChain].http = at(700); },
       {"plain HTTP >= 1.5x proxy-chain"}},
      {"the download below the ceiling's share",
       [](BenchRun& r) { r[SubjectKind::Relay].http = at(900); },
       {"plain HTTP >= 0.95x the 8192-byte ceiling"}},
      {"proxy-chain opening tunnels nearly as fast",
       [](BenchRun& r) { r[SubjectKind::ProxyChain].rate = rate(6000); },
       {"new tunnels/s >= 2x proxy-chain"}},
      {"tinyproxy opening tunnels nearly as fast",
       [](BenchRun& r) { r[SubjectKind::Tinyproxy].rate = rate(9000); },
       {"new tunnels/s >= 1.2x tinyproxy"}},
      {"tinyproxy using little more processor time",
       [](BenchRun& r) { r[SubjectKind::Tinyproxy].cpu_per_tunnel_us = 70; },
       {"processor time per new tunnel <= 0.6x tinyproxy"}},
      {"the relay's tunnel not measured",
       [](BenchRun& r) { r[SubjectKind::Relay].tunnel.reset(); },
       {"one tunnel >= 1.2x proxy-chain", "one tunnel >= 0.95x the 8192-byte ceiling"}},
  };
  for (const auto& c : cases) {
    // A fresh baseline each time, so no change carries over into the next case.
    auto run = run_that_meets_every_target();
    c.change(run);
    const auto report = report_of(run);
    // Each named target counts once, so the total must equal the list's length.
    EXPECT_EQ(report.missed, static_cast<int>(c.missed.size())) << c.name << "\n" << report.text;
    const auto targets = section(report.text, "targets");
    for (const auto& text : c.missed)
      EXPECT_TRUE(has_line(targets, "MISS  " + text)) << c.name << ": " << text;
  }
}

}  // namespace
}  // namespace tarnwick::bench
