/*
 * Unit-tests the relay's shared bookkeeping: the monotonic millisecond clock, the registry of open
 * tunnels that a change of identity scans to cancel idle ones, the traffic meter that totals bytes
 * per host and renders a JSON snapshot, and the live options that decide the User-Agent override.
 * A tunnel enters the registry with a label, a cancel token and a shared atomic last-activity
 * time. The scan cancels tokens but leaves entries in place, so each tunnel task unregisters its
 * own id. Several tests drive the registry and the meter from many threads to check that ids stay
 * unique and totals match the rows.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "relay/live.hpp"
#include "relay/meter.hpp"
#include "relay/tunnels.hpp"

namespace tarnwick::relay {
namespace {

using namespace std::chrono_literals;
using Activity = std::shared_ptr<std::atomic<std::uint64_t>>;

// Creates the shared last-activity counter a tunnel would update, starting at ms.
Activity activity_at(std::uint64_t ms) { return std::make_shared<std::atomic<std::uint64_t>>(ms); }

// ---- now_ms ----

TEST(NowMs, CountsMillisecondsOnTheMonotonicClock) {
  // Only lower bounds are checked, because sleep_for may oversleep; the last check shows the clock
  // does not go back between reads.
  const std::uint64_t first = now_ms();
  std::this_thread::sleep_for(25ms);
  const std::uint64_t second = now_ms();
  EXPECT_GE(second, first + 25);
  EXPECT_GE(now_ms(), second);
}

// ---- tunnel registry ----

TEST(TunnelRegistry, CancelsOnlyIdleTunnelsOfAnotherLabel) {
  // A tunnel is cancelled only when its label differs exactly from the current one (case matters,
  // and a longer label sharing a prefix still differs) and now minus its last activity is at least
  // 400 ms. An activity time later than now counts as fresh, not as a huge wrapped difference.
  struct Case {
    const char* name;
    std::string label;
    std::uint64_t last_activity;
    std::uint64_t now;
    bool cancelled;
  };
  const std::array<Case, 12> cases{{
      {"same label, idle for ages", "123456", 0, 10'000'000, false},
      {"other label, 399 ms", "111111", 1000, 1399, false},
      {"other label, 400 ms", "111111", 1000, 1400, true},
      {"other label, 10 s", "111111", 1000, 11000, true},
      {"other label, activity after the clock read", "111111", 5000, 100, false},
      {"other label, active this very ms", "111111", 7000, 7000, false},
      {"longer label with the same start", "1234567", 0, 400, true},
      {"rotate against an identifier", "rotate", 0, 400, true},
      {"letter case differs", "ROTATE", 0, 400, true},
  }};
  for (const auto& c : cases) {
    TunnelRegistry registry;
    runtime::CancelToken token;
    registry.register_tunnel(c.label, token, activity_at(c.last_activity));
    // The "ROTATE" row is scanned against lowercase "rotate", so letter case is the only
    // difference.
    const std::string_view current = c.label == "ROTATE" ? "rotate" : "123456";
    EXPECT_EQ(registry.close_idle_tunnels_at(current, c.now), c.cancelled ? 1U : 0U) << c.name;
    EXPECT_EQ(token.is_cancelled(), c.cancelled) << c.name;
    // The scan cancels without erasing, so the entry stays until its owner unregisters it.
    EXPECT_EQ(registry.size(), 1U) << c.name << ": the tunnel removes its own entry";
  }
}

TEST(TunnelRegistry, CountsEachTunnelOnce) {
  TunnelRegistry registry;
  EXPECT_EQ(registry.close_idle_tunnels_at("123456", 5000), 0U) << "empty registry";

  runtime::CancelToken a;
  runtime::CancelToken b;
  runtime::CancelToken already;
  runtime::CancelToken busy;
  registry.register_tunnel("111111", a, activity_at(0));
  registry.register_tunnel("111111", b, activity_at(0));
  registry.register_tunnel("111111", already, activity_at(0));
  registry.register_tunnel("111111", busy, activity_at(4900));
  already.cancel();

  // The token that was already cancelled is not counted again, and the repeat scan returns 0, so
  // each tunnel adds to the count at most once. busy was active 100 ms before 5000 and is spared.
  EXPECT_EQ(registry.close_idle_tunnels_at("123456", 5000), 2U);
  EXPECT_EQ(registry.close_idle_tunnels_at("123456", 5000), 0U);
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(busy.is_cancelled());

  runtime::CancelToken c;
  registry.register_tunnel("222222", c, activity_at(0));
  EXPECT_EQ(registry.close_idle_tunnels_at("123456", 5000), 1U);
  EXPECT_TRUE(c.is_cancelled());
  // At 5300, busy has been quiet for 5300 - 4900 = 400 ms, which reaches the threshold.
  EXPECT_EQ(registry.close_idle_tunnels_at("123456", 5300), 1U) << "the busy one went quiet";
}

TEST(TunnelRegistry, ReadsTheActivityTimeAtEachScan) {
  TunnelRegistry registry;
  runtime::CancelToken token;
  auto activity = activity_at(0);
  registry.register_tunnel("111111", token, activity);
  // The counter is shared with the registry rather than read once at registration, so this store
  // moves the idle start to 1000: at 1399 it has been quiet 399 ms and is spared, at 1400 it is
  // cancelled.
  activity->store(1000, std::memory_order_relaxed);  // a read or write of the tunnel
  EXPECT_EQ(registry.close_idle_tunnels_at("123456", 1399), 0U);
  EXPECT_EQ(registry.close_idle_tunnels_at("123456", 1400), 1U);
}

TEST(TunnelRegistry, ScanWithTheRealClockLeavesFreshTunnelsAlone) {
  TunnelRegistry registry;
  runtime::CancelToken future_activity;
  // The largest uint64 activity time lies in the future, so the real-clock scan must leave it
  // alone.
  registry.register_tunnel("111111", future_activity, activity_at(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(registry.close_idle_tunnels("123456"), 0U);

  while (now_ms() < idle_threshold_ms) std::this_thread::sleep_for(10ms);
  runtime::CancelToken quiet;
  registry.register_tunnel("111111", quiet, activity_at(0));
  EXPECT_EQ(registry.close_idle_tunnels("123456"), 1U);
  EXPECT_TRUE(quiet.is_cancelled());
  EXPECT_FALSE(future_activity.is_cancelled());
}

TEST(TunnelRegistry, UnregisterRemovesOnlyThatEntry) {
  TunnelRegistry registry;
  const auto first = registry.register_tunnel("a", {}, activity_at(0));
  const auto second = registry.register_tunnel("b", {}, activity_at(0));
  EXPECT_EQ(registry.size(), 2U);
  registry.unregister(first);
  EXPECT_EQ(registry.size(), 1U);
  // Unregistering the same id twice or an id never handed out changes nothing.
  registry.unregister(first);
  registry.unregister(second + 100);
  EXPECT_EQ(registry.size(), 1U);
  registry.unregister(second);
  EXPECT_EQ(registry.size(), 0U);
}

TEST(TunnelRegistry, IdsKeepIncreasingAndAreNeverReused) {
  TunnelRegistry registry;
  // Ids start at 0 and keep rising after the registry empties, so a stale id from a finished
  // tunnel cannot remove a newer entry.
  std::uint64_t previous = registry.register_tunnel("x", {}, activity_at(0));
  EXPECT_EQ(previous, 0U);
  registry.unregister(previous);
  for (int i = 0; i < 10; ++i) {
    const auto id = registry.register_tunnel("x", {}, activity_at(0));
    EXPECT_GT(id, previous);
    registry.unregister(id);
    previous = id;
  }
}

TEST(TunnelRegistry, ConcurrentRegistrationsGetDistinctIds) {
  TunnelRegistry registry;
  // Eight threads register 2000 tunnels each. The occasional scan uses label "y" at time 0, so it
  // cancels nothing and only adds contention.
  constexpr int threads = 8;
  constexpr int per_thread = 2000;
  std::vector<std::vector<std::uint64_t>> ids(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        ids[t].push_back(registry.register_tunnel("x", {}, activity_at(0)));
        if (i % 100 == 0) registry.close_idle_tunnels_at("y", 0);
      }
    });
  }
  for (auto& w : workers) w.join();
  std::set<std::uint64_t> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads * per_thread));
  EXPECT_EQ(registry.size(), distinct.size());
  // 16000 distinct ids with 15999 as the largest means exactly 0 through 15999, with nothing
  // skipped or repeated.
  EXPECT_EQ(*distinct.rbegin(), static_cast<std::uint64_t>(threads * per_thread - 1));
}

// A tunnel task as the relay runs it: it waits on its own token and leaves the registry itself.
TEST(TunnelRegistry, ACancelledTunnelTaskLeavesTheRegistry) {
  asio::io_context io;
  TunnelRegistry registry;
  constexpr int tunnels = 3;
  int ended = 0;
  for (int i = 0; i < tunnels; ++i) {
    runtime::CancelToken token;
    const auto id = registry.register_tunnel("111111", token, activity_at(0));
    asio::co_spawn(
        io,
        [&registry, &ended, token, id]() -> asio::awaitable<void> {
          co_await token.wait();
          registry.unregister(id);
          ++ended;
        },
        asio::detached);
  }
  // poll runs each coroutine up to its co_await, leaving all three parked on their tokens.
  io.poll();
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(registry.close_idle_tunnels_at("123456", 1000), static_cast<std::size_t>(tunnels));
  // run resumes each cancelled task so it unregisters itself, and returns once no work is left.
  io.run();
  EXPECT_EQ(ended, tunnels);
  EXPECT_EQ(registry.size(), 0U);
}

// ---- traffic meter ----

TEST(TrafficMeter, SnapshotsAsJson) {
  // Rows are ordered by bytes, largest first, then by host compared byte by byte: capitals before
  // lowercase, a prefix before its longer names, bytes above 0x7f after ASCII. Empty hosts are
  // dropped and left out of the totals, while zero-byte records still add a request; host names
  // are JSON-escaped and counts print as unsigned 64-bit numbers.
  struct Record {
    std::string_view host;
    std::uint64_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::string json;
  };
  const std::vector<Case> cases{
      {"nothing", {}, R"({"domains":[],"totalRequests":0,"totalBytes":0})"},
      {"empty host ignored", {{"", 100}}, R"({"domains":[],"totalRequests":0,"totalBytes":0})"},
      {"zero bytes still counts",
       {{"a.com", 0}},
       R"({"domains":[{"domain":"a.com","requests":1,"bytes":0}],"totalRequests":1,"totalBytes":0})"},
      {"same host adds up",
       {{"a.com", 10}, {"a.com", 32}},
       R"({"domains":[{"domain":"a.com","requests":2,"bytes":42}],"totalRequests":2,"totalBytes":42})"},
      {"larger bytes first",
       {{"small.com", 1}, {"big.com", 900}, {"mid.com", 50}},
       R"({"domains":[{"domain":"big.com","requests":1,"bytes":900},)"
       R"({"domain":"mid.com","requests":1,"bytes":50},)"
       R"({"domain":"small.com","requests":1,"bytes":1}],"totalRequests":3,"totalBytes":951})"},
      {"letter case makes two hosts, capitals first",
       {{"example.com", 5}, {"Example.com", 5}},
       R"({"domains":[{"domain":"Example.com","requests":1,"bytes":5},)"
       R"({"domain":"example.com","requests":1,"bytes":5}],"totalRequests":2,"totalBytes":10})"},
      {"a prefix sorts first",
       {{"abc", 7}, {"ab", 7}},
       R"({"domains":[{"domain":"ab","requests":1,"bytes":7},)"
       R"({"domain":"abc","requests":1,"bytes":7}],"totalRequests":2,"totalBytes":14})"},
      {"bytes above 0x7f sort after ASCII",
       {{"\xc3\xa9.com", 3}, {"z.com", 3}},
       "{\"domains\":[{\"domain\":\"z.com\",\"requests\":1,\"bytes\":3},"
       "{\"domain\":\"\xc3\xa9.com\",\"requests\":1,\"bytes\":3}],\"totalRequests\":2,"
       "\"totalBytes\":6}"},
      {"names are escaped, large counts unsigned",
       {{"q\"b\\s", 18446744073709551615ULL}},
       R"({"domains":[{"domain":"q\"b\\s","requests":1,"bytes":18446744073709551615}],)"
       R"("totalRequests":1,"totalBytes":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    TrafficMeter meter;
    for (const auto& r : c.records) meter.record(r.host, r.bytes);
    EXPECT_EQ(meter.snapshot().to_json(), c.json) << c.name;
  }
}

TEST(TrafficMeter, ClearEmptiesTableAndTotals) {
  TrafficMeter meter;
  meter.record("a.com", 10);
  meter.record("b.com", 20);
  // clear resets the totals as well as the rows, so counting afterwards starts from zero.
  meter.clear();
  EXPECT_EQ(meter.snapshot().to_json(), R"({"domains":[],"totalRequests":0,"totalBytes":0})");
  meter.record("a.com", 1);
  const TrafficSnapshot snap = meter.snapshot();
  ASSERT_EQ(snap.domains.size(), 1U);
  EXPECT_EQ(snap.domains[0].requests, 1U);
  EXPECT_EQ(snap.total_requests, 1U);
  EXPECT_EQ(snap.total_bytes, 1U);
}

TEST(TrafficMeter, ConcurrentRecordsKeepTotalsEqualToTheRows) {
  // Every mid-run snapshot must show totals equal to the sums of its rows, so rows and totals have
  // to change together. Thread t adds t + 1 bytes per record, giving 5000 × (1 + … + 8) = 5000 ×
  // 36 = 180000 bytes, and the 40000 records split evenly over five hosts, 8000 each.
  TrafficMeter meter;
  constexpr int threads = 8;
  constexpr int per_thread = 5000;
  const std::array<std::string_view, 5> hosts{"a.com", "b.com", "c.com", "d.com", "e.com"};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        meter.record(hosts[static_cast<std::size_t>(i) % hosts.size()], static_cast<std::uint64_t>(t + 1));
        if (i % 500 == 0) {
          const TrafficSnapshot snap = meter.snapshot();
          std::uint64_t requests = 0;
          std::uint64_t bytes = 0;
          for (const auto& row : snap.domains) {
            requests += row.requests;
            bytes += row.bytes;
          }
          EXPECT_EQ(requests, snap.total_requests);
          EXPECT_EQ(bytes, snap.total_bytes);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const TrafficSnapshot snap = meter.snapshot();
  EXPECT_EQ(snap.total_requests, static_cast<std::uint64_t>(threads * per_thread));
  EXPECT_EQ(snap.total_bytes, static_cast<std::uint64_t>(per_thread * (threads * (threads + 1) / 2)));
  ASSERT_EQ(snap.domains.size(), hosts.size());
  for (const auto& row : snap.domains)
    EXPECT_EQ(row.requests, static_cast<std::uint64_t>(threads * per_thread / 5));
}

// ---- live options ----

TEST(LiveOptions, OverrideNeedsRewritingAndANonBlankAgent) {
  // The agent is used only with rewriting on and only if it is non-empty after trimming ASCII and
  // non-ASCII white space from both ends. A CR or LF left inside after trimming refuses it, so the
  // value cannot span more than one header line.
  struct Case {
    const char* name;
    std::optional<std::string> agent;
    bool rewrite;
    std::optional<std::string> expected;
  };
  const std::array<Case, 12> cases{{
      {"agent and rewriting", "UA/1.0", true, "UA/1.0"},
      {"rewriting off", "UA/1.0", false, std::nullopt},
      {"no agent", std::nullopt, true, std::nullopt},
      {"empty agent", "", true, std::nullopt},
      {"spaces only", "   ", true, std::nullopt},
      {"tabs and line breaks", "\t\r\n\v\f", true, std::nullopt},
      {"non-ASCII white space", "\xc2\xa0\xe3\x80\x80\xe2\x80\xa8", true, std::nullopt},
      {"trimmed at both ends", "  UA/2 ", true, "UA/2"},
      {"white space of every kind around it", "\xe2\x80\x83\t Agent  With  Spaces \xc2\xa0\xe3\x80\x80", true,
       "Agent  With  Spaces"},
      {"a line break at the end is no part of it", "UA/3\r\n", true, "UA/3"},
      {"a line break inside is refused", "UA/3\r\nX-Injected: 1", true, std::nullopt},
      {"non-ASCII letters are no space", "\xc3\xa9", true, "\xc3\xa9"},
  }};
  for (const auto& c : cases) {
    const LiveOptions live(c.agent, c.rewrite);
    EXPECT_EQ(live.http_override(), c.expected) << c.name;
  }
}

TEST(LiveOptions, ChangesApplyToTheNextRead) {
  // There is no agent and rewriting is off by default. user_agent returns the stored value as it
  // is, while http_override joins it with the rewrite flag, and each setter shows on the very next
  // read.
  LiveOptions live;
  EXPECT_EQ(live.user_agent(), std::nullopt);
  EXPECT_FALSE(live.rewrite_http());
  EXPECT_EQ(live.http_override(), std::nullopt);

  live.set_user_agent("UA/3");
  EXPECT_EQ(live.user_agent(), "UA/3");
  EXPECT_EQ(live.http_override(), std::nullopt);
  live.set_rewrite_http(true);
  EXPECT_TRUE(live.rewrite_http());
  EXPECT_EQ(live.http_override(), "UA/3");
  live.set_user_agent(std::nullopt);
  EXPECT_EQ(live.http_override(), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::relay
