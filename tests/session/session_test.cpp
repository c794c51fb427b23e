/*
 * Tests the session record and the code around it. One group covers new six-digit identifiers, the
 * three mode names, and sticky expiry with an explicit time or the real clock. Another covers
 * regeneration, the label and upstream user string, the remaining-time snapshot and its JSON, and
 * the Base64 Basic proxy header. The log tests start logging once per process and poll its files
 * for the lines that regenerate and expiry write. The final tests run upstream_authorization on an
 * io_context or Runtime, where the SharedSession lock must be taken before the label and header
 * are built together.
 */
#include "session/session.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace tarnwick::session {
namespace {

using namespace std::chrono_literals;
using Clock = Session::Clock;

// Each call builds a new Session, so each gets its own freshly drawn identifier in the default
// Sticky mode.
Session alice() { return Session("alice", "secret", "us", "newyork"); }

// Accepts exactly six ASCII digits whose first is not '0', so "100000" passes while "012345",
// "12345" and "12345a" fail.
bool is_identifier(const std::string& id) {
  if (id.size() != 6 || id.front() == '0') return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ---- identifiers ----

TEST(NewIdentifier, AlwaysSixDigitsWithinTheRange) {
  // Many draws are made so that a rare out-of-range or malformed identifier is likely to show up.
  for (int i = 0; i < 200000; ++i) {
    const std::string id = new_identifier();
    ASSERT_TRUE(is_identifier(id)) << id;
    const auto value = std::stoul(id);
    ASSERT_GE(value, id_min);
    ASSERT_LE(value, id_max);
  }
}

TEST(NewIdentifier, SpreadsEvenlyOverTheWholeRange) {
  constexpr int draws = 90000;
  // One counter per leading digit: the index is the digit minus '1', so '1' goes to 0 and '9' to
  // 8, and at() throws on anything else.
  std::array<int, 9> by_first_digit{};
  // Lowest starts at the top of the range and highest at the bottom, so the first draw moves both.
  std::uint32_t lowest = id_max;
  std::uint32_t highest = id_min;
  std::set<std::string> distinct;
  for (int i = 0; i < draws; ++i) {
    const std::string id = new_identifier();
    const auto value = static_cast<std::uint32_t>(std::stoul(id));
    ++by_first_digit.at(static_cast<std::size_t>(id.front() - '1'));
    lowest = std::min(lowest, value);
    highest = std::max(highest, value);
    distinct.insert(id);
  }
  // Chi-square with 8 degrees of freedom; 60 is far beyond any honest fluctuation (p < 1e-9).
  const double expected = draws / 9.0;
  double chi_square = 0;
  // The expected count is 10,000 per digit, so a bucket holding 10,300 adds 300*300/10000 = 9 to
  // the sum.
  for (int count : by_first_digit) chi_square += (count - expected) * (count - expected) / expected;
  EXPECT_LT(chi_square, 60.0);
  // Reaching within 1,000 of each end shows that draws cover the whole range rather than a narrow
  // middle.
  EXPECT_LT(lowest, id_min + 1000);
  EXPECT_GT(highest, id_max - 1000);
  // About 4,500 repeats are expected among 90,000 draws from 900,000 values.
  EXPECT_GT(distinct.size(), 84000U);
}

// ---- modes ----

TEST(SessionModeName, RoundTripsTheThreeNames) {
  // Each pair is checked in both directions, name from mode and mode from name.
  const std::array<std::pair<SessionMode, std::string_view>, 3> cases{{
      {SessionMode::Sticky, "sticky"},
      {SessionMode::Rotate, "rotate"},
      {SessionMode::Hold, "hold"},
  }};
  for (const auto& [mode, name] : cases) {
    EXPECT_EQ(mode_name(mode), name);
    EXPECT_EQ(mode_from_name(name), mode) << name;
  }
}

TEST(SessionModeName, RejectsAnyOtherText) {
  // Parsing is exact: case changes, surrounding whitespace, a trailing newline, a prefix and the
  // empty string all give nullopt.
  for (std::string_view text : {"Sticky", "STICKY", " sticky", "sticky ", "", "hold\n", "rot"}) {
    EXPECT_EQ(mode_from_name(text), std::nullopt) << '"' << text << '"';
  }
}

// ---- the record ----

TEST(Session, StartsStickyFor600SecondsWithAFreshIdentifier) {
  // The clock is read on both sides of construction, so the start time must fall between the two
  // readings.
  const auto before = Clock::now();
  const Session s = alice();
  const auto after = Clock::now();
  EXPECT_EQ(s.user, "alice");
  EXPECT_EQ(s.password, "secret");
  EXPECT_EQ(s.country, "us");
  EXPECT_EQ(s.geo, "newyork");
  EXPECT_TRUE(is_identifier(s.session_id)) << s.session_id;
  EXPECT_EQ(s.sticky, 600s);
  EXPECT_EQ(s.mode, SessionMode::Sticky);
  EXPECT_GE(s.started, before);
  EXPECT_LE(s.started, after);
}

// One expiry scenario: the mode in force, the time since start, and whether the identifier must
// change.
struct ExpiryCase {
  SessionMode mode;
  std::chrono::nanoseconds elapsed;
  bool rotates;
};

// Rotation happens once elapsed reaches the duration: 600 s - 1 ns keeps the id and exactly 600 s
// replaces it, while Hold and Rotate never rotate, even after 48 h.
TEST(Session, StickyExpiryRotatesAtElapsedEqualToDurationAndOnlyInStickyMode) {
  const std::array<ExpiryCase, 8> cases{{
      {SessionMode::Sticky, 0ns, false},
      {SessionMode::Sticky, 600s - 1ns, false},
      {SessionMode::Sticky, 600s, true},
      {SessionMode::Sticky, 600s + 1ns, true},
      {SessionMode::Sticky, 48h, true},
      {SessionMode::Hold, 48h, false},
      {SessionMode::Rotate, 48h, false},
      {SessionMode::Hold, 600s, false},
  }};
  for (const auto& c : cases) {
    Session s = alice();
    s.mode = c.mode;
    const auto t0 = s.started;
    const std::string id = s.session_id;
    // Passing the time explicitly makes the boundary cases exact instead of depending on the real
    // clock.
    s.sticky_expiry_at(t0 + c.elapsed);
    const auto context = testing::Message() << mode_name(c.mode) << " after " << c.elapsed.count();
    if (c.rotates) {
      EXPECT_NE(s.session_id, id) << context;
      EXPECT_TRUE(is_identifier(s.session_id)) << context;
      // The new period starts at the instant that was passed in, not at the real current time.
      EXPECT_EQ(s.started, t0 + c.elapsed) << context;
    } else {
      EXPECT_EQ(s.session_id, id) << context;
      EXPECT_EQ(s.started, t0) << context;
    }
    EXPECT_EQ(s.mode, c.mode) << context;
    // Expiry changes only the identifier and start time; the mode and duration stay as they were.
    EXPECT_EQ(s.sticky, 600s) << context;
  }
}

TEST(Session, StickyExpiryUsesTheCurrentDuration) {
  Session s = alice();
  // The check reads the sticky field at call time, so shortening it to 60 s moves the rotation
  // point to 60 s.
  s.sticky = 60s;
  const std::string id = s.session_id;
  s.sticky_expiry_at(s.started + 59s);
  EXPECT_EQ(s.session_id, id);
  s.sticky_expiry_at(s.started + 60s);
  EXPECT_NE(s.session_id, id);
}

TEST(Session, RegenerateGivesANewIdentifierAndClockInEveryMode) {
  for (SessionMode mode : {SessionMode::Sticky, SessionMode::Rotate, SessionMode::Hold}) {
    Session s = alice();
    s.mode = mode;
    s.sticky = 90s;
    // Backdating by an hour makes the reset of started by regenerate visible.
    s.started = Clock::now() - 1h;
    const std::string id = s.session_id;
    const auto before = Clock::now();
    s.regenerate();
    EXPECT_NE(s.session_id, id) << mode_name(mode);
    EXPECT_TRUE(is_identifier(s.session_id));
    EXPECT_GE(s.started, before);
    EXPECT_EQ(s.mode, mode);
    EXPECT_EQ(s.sticky, 90s);
  }
}

// Sticky and Hold send the stored identifier, while Rotate sends the literal "rotate" in its
// place.
TEST(Session, LabelIsRotateInRotateModeElseTheIdentifier) {
  Session s = alice();
  const std::string id = s.session_id;
  EXPECT_EQ(s.label(), id);
  s.mode = SessionMode::Hold;
  EXPECT_EQ(s.label(), id);
  s.mode = SessionMode::Rotate;
  EXPECT_EQ(s.label(), "rotate");
  EXPECT_EQ(s.upstream_user(s.label()), "alice-us-newyork-rotate");

  // A new identity in rotate mode is stored but not sent; it comes into use back in sticky mode.
  s.regenerate();
  const std::string kept = s.session_id;
  EXPECT_NE(kept, id);
  EXPECT_EQ(s.label(), "rotate");
  s.mode = SessionMode::Sticky;
  // Restarting the period keeps label's own expiry check from replacing the kept identifier before
  // it is compared.
  s.started = Clock::now();
  EXPECT_EQ(s.label(), kept);
}

TEST(Session, LabelAppliesStickyExpiryFirst) {
  Session s = alice();
  const std::string id = s.session_id;
  // 601 s is past the 600 s default, so label must rotate before it returns.
  s.started = Clock::now() - 601s;
  const std::string label = s.label();
  EXPECT_NE(label, id);
  // The rotated identifier is stored in the session, not only returned.
  EXPECT_EQ(label, s.session_id);
}

TEST(Session, UpstreamUserJoinsTheFourPartsUnchanged) {
  struct Case {
    std::string user, country, geo, label, expected;
  };
  // The parts are joined with '-' and nothing is escaped, so empty parts leave adjacent dashes,
  // and dashes, spaces, colons and non-ASCII pass through unchanged.
  const std::array<Case, 5> cases{{
      {"alice", "us", "newyork", "123456", "alice-us-newyork-123456"},
      {"alice", "us", "newyork", "rotate", "alice-us-newyork-rotate"},
      {"alice", "us", "", "123456", "alice-us--123456"},
      {"alice", "", "", "123456", "alice---123456"},
      {"a-b c:d", "US", "São Paulo", "654321", "a-b c:d-US-São Paulo-654321"},
  }};
  for (const auto& c : cases) {
    Session s(c.user, "pw", c.country, c.geo);
    EXPECT_EQ(s.upstream_user(c.label), c.expected);
  }
}

// ---- snapshot ----

TEST(Session, SnapshotRoundsTheRemainingTimeDown) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::uint64_t remaining;
  };
  // Remaining seconds are rounded down: 1 ns leaves 599.999… and reads 599; 1500 ms leaves 598.5
  // and reads 598; 600 s - 1 ns reads 0. At 600 s the session rotates and reads a full 600.
  const std::array<Case, 6> cases{{
      {0ns, 600},
      {1ns, 599},
      {250ms, 599},
      {1500ms, 598},
      {600s - 1ns, 0},
      {600s, 600},  // expired: the clock restarts at the moment of the snapshot
  }};
  for (const auto& c : cases) {
    Session s = alice();
    const SessionState state = s.snapshot_at(s.started + c.elapsed);
    EXPECT_EQ(state.remaining_secs, c.remaining) << c.elapsed.count();
    EXPECT_EQ(state.duration_secs, 600U);
    EXPECT_EQ(state.slot, s.session_id);
  }
}

TEST(Session, SnapshotOnTheRealClockReadsJustUnderTheDuration) {
  Session s = alice();
  // 1 ms elapsed leaves 599.999 s, which rounds down to 599.
  s.started = Clock::now() - 1ms;
  EXPECT_EQ(s.snapshot().remaining_secs, 599U);

  // Past its duration the session rotates and the new period has already begun.
  s.started = Clock::now() - 700s;
  const std::string id = s.session_id;
  const SessionState state = s.snapshot();
  EXPECT_NE(state.slot, id);
  EXPECT_EQ(state.slot, s.session_id);
  // The range 590–600 tolerates a slow run between the rotation and the reading.
  EXPECT_LE(state.remaining_secs, 600U);
  EXPECT_GE(state.remaining_secs, 590U);
}

TEST(Session, SnapshotOutsideStickyModeHasNoRemainingTime) {
  for (SessionMode mode : {SessionMode::Rotate, SessionMode::Hold}) {
    Session s = alice();
    s.mode = mode;
    // A non-default duration is set to show that it is still reported even though no countdown
    // runs.
    s.sticky = 1800s;
    const std::string id = s.session_id;
    const SessionState state = s.snapshot_at(s.started + 1000h);
    EXPECT_EQ(state.mode, mode);
    EXPECT_EQ(state.remaining_secs, std::nullopt);
    EXPECT_EQ(state.duration_secs, 1800U);
    // The slot is the label, so it reads "rotate" in Rotate mode and the unchanged identifier in
    // Hold mode.
    EXPECT_EQ(state.slot, mode == SessionMode::Rotate ? "rotate" : id);
    EXPECT_EQ(s.session_id, id);
  }
}

// Keys are written in a fixed order with no spaces, a missing remaining time is written as null,
// and quotes, backslashes and newlines in strings are escaped.
TEST(SessionState, WritesCompactJsonInKeyOrder) {
  struct Case {
    SessionState state;
    std::string json;
  };
  const std::array<Case, 3> cases{{
      {{SessionMode::Sticky, 599, 600, "us", "newyork", "123456"},
       R"({"mode":"sticky","remainingSecs":599,"durationSecs":600,"country":"us","geo":"newyork","slot":"123456"})"},
      {{SessionMode::Rotate, std::nullopt, 60, "de", "", "rotate"},
       R"({"mode":"rotate","remainingSecs":null,"durationSecs":60,"country":"de","geo":"","slot":"rotate"})"},
      {{SessionMode::Hold, std::nullopt, 1800, "a\"b", "c\\d\n", "654321"},
       R"({"mode":"hold","remainingSecs":null,"durationSecs":1800,"country":"a\"b","geo":"c\\d\n","slot":"654321"})"},
  }};
  for (const auto& c : cases) EXPECT_EQ(c.state.to_json(), c.json);
}

// ---- upstream credentials ----

TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  // Padding depends on the input length modulo 3: one leftover byte gives "==", two give "=", and
  // none gives no padding. High bytes reach '+' and '/', and the explicit length 2 makes the
  // leading NUL byte count.
  const std::array<std::pair<std::string_view, std::string_view>, 9> cases{{
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
      {std::string_view("\0\x01", 2), "AAE="},
  }};
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64_encode(bytes), encoded);
}

TEST(ProxyAuthorization, IsBasicOverUserColonPassword) {
  EXPECT_EQ(proxy_authorization("alice-us-newyork-123456", "secret"),
            "Basic YWxpY2UtdXMtbmV3eW9yay0xMjM0NTY6c2VjcmV0");
  // An empty password still leaves the colon in what is encoded.
  EXPECT_EQ(proxy_authorization("user", ""), "Basic dXNlcjo=");
}

// ---- the log events ----

// Logging is process-wide: it is started once, into a directory of its own that goes away with
// the test process.
class SessionLog : public testing::Test {
 protected:
  // Removes the log directory when the static is destroyed at process exit, and ignores any error
  // while doing so.
  struct LogDir {
    std::filesystem::path path;
    ~LogDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };

  // Function-local statics make the directory and writer be created once per process even if the
  // suite is set up again; the pid in the name keeps concurrent test processes apart.
  static void SetUpTestSuite() {
    static const LogDir dir{std::filesystem::path(testing::TempDir()) /
                            ("session-log-" + std::to_string(::getpid()))};
    static const logging::WriterHandle writer = [] {
      ::setenv("TARNWICK_LOG", "tarnwick=info", 1);
      return logging::init_logging(dir.path);
    }();
    dir_ = dir.path;
  }

  // Waits for a line holding `text` to reach the file; the writer runs on its own thread.
  static std::optional<std::string> wait_for_line(const std::string& text) {
    // Polls every 20 ms for up to 30 s, rereading each file in the directory from its start on
    // each pass.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& file : std::filesystem::directory_iterator(dir_)) {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);) {
          if (line.find(text) != std::string::npos) return line;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  static inline std::filesystem::path dir_;
};

TEST_F(SessionLog, RegenerateLogsBothIdentifiersAsFields) {
  // The geo contains a space, and the expected line shows that it is written without quotes.
  Session s("alice", "secret", "us", "new york");
  const std::string old = s.session_id;
  s.regenerate();
  const std::string expected =
      "INFO tarnwick::session: New Identity: regenerated session id (applies to new "
      "connections) old=" +
      old + " new=" + s.session_id + " geo=new york";
  const auto line = wait_for_line(expected);
  ASSERT_TRUE(line) << expected;
  // Only the tail of the line is pinned down, so whatever precedes the level on the line is left
  // unchecked.
  EXPECT_TRUE(line->ends_with(expected)) << *line;
}

TEST_F(SessionLog, StickyExpiryLogsBothIdentifiersAsFields) {
  Session s("alice", "secret", "us", "newyork");
  const std::string old = s.session_id;
  s.sticky_expiry_at(s.started + 600s);
  const std::string expected =
      "INFO tarnwick::session: sticky session expired; rotated session id old=" + old +
      " new=" + s.session_id + " geo=newyork";
  const auto line = wait_for_line(expected);
  ASSERT_TRUE(line) << expected;
  EXPECT_TRUE(line->ends_with(expected)) << *line;
}

// ---- upstream authorization on a real io_context ----

UpstreamAuth run_authorization(asio::io_context& io, const SharedSession& shared) {
  // The future carries the coroutine's result or rethrows its exception from get(). restart() is
  // needed because an io_context that has run out of work stays stopped until it is restarted.
  auto future = asio::co_spawn(io, upstream_authorization(shared), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

TEST(UpstreamAuthorization, SendsTheLabelOfEachMode) {
  for (SessionMode mode : {SessionMode::Sticky, SessionMode::Rotate, SessionMode::Hold}) {
    asio::io_context io;
    Session s = alice();
    s.mode = mode;
    // The expected label is worked out before the session is moved into the shared holder.
    const std::string label = mode == SessionMode::Rotate ? "rotate" : s.session_id;
    const auto auth = run_authorization(io, make_shared_session(std::move(s)));
    EXPECT_EQ(auth.label, label);
    EXPECT_EQ(auth.proxy_authorization, proxy_authorization("alice-us-newyork-" + label, "secret"));
  }
}

TEST(UpstreamAuthorization, AppliesStickyExpiryUnderTheLock) {
  asio::io_context io;
  auto shared = make_shared_session(alice());
  const std::string old = shared->session.session_id;
  // Backdating by exactly 600 s makes elapsed equal the duration, which is the first instant at
  // which it rotates.
  shared->session.started -= 600s;
  const auto auth = run_authorization(io, shared);
  EXPECT_NE(auth.label, old);
  // The rotation is written back into the shared session, so the stored id matches the label that
  // was sent.
  EXPECT_EQ(auth.label, shared->session.session_id);
  EXPECT_EQ(auth.proxy_authorization, proxy_authorization("alice-us-newyork-" + auth.label, "secret"));
}

TEST(UpstreamAuthorization, WaitsForTheSessionLockAndReleasesIt) {
  asio::io_context io;
  auto shared = make_shared_session(alice());
  // The lock is taken first so that the authorization coroutine has to wait for it.
  runtime::AsyncMutex::Guard held = shared->lock.try_lock();
  ASSERT_TRUE(held.owns_lock());

  std::optional<UpstreamAuth> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await upstream_authorization(shared); },
      asio::detached);
  // poll() runs only handlers that are ready and never blocks, so the coroutine stays suspended at
  // the lock.
  io.poll();
  EXPECT_FALSE(result) << "authorised while another task held the session lock";

  // The holder changes the session before it lets go: the waiting dial sees the change.
  shared->session.mode = SessionMode::Rotate;
  held.release();
  io.restart();
  io.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->label, "rotate");
  // If try_lock succeeds, the coroutine's guard was released; the temporary guard then unlocks
  // again at the end of the statement.
  EXPECT_TRUE(shared->lock.try_lock().owns_lock()) << "the lock was not released";
}

TEST(UpstreamAuthorization, HeaderAndLabelComeFromOneHoldWhileIdentitiesChange) {
  // 100 regenerations race 400 authorizations on one executor. Each header must match the label
  // returned beside it, which holds only if both are taken within one hold of the lock.
  runtime::Runtime rt(4);
  auto shared = make_shared_session(alice());
  constexpr int dials = 400;

  // Capturing the shared pointer by value keeps the session alive for as long as the coroutine
  // runs.
  auto regenerate_often = [shared]() -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      // Each guard covers one regeneration and is released at the end of its loop pass, letting
      // waiting dials in between.
      auto guard = co_await shared->lock.lock();
      shared->session.regenerate();
    }
  };
  auto churn = asio::co_spawn(rt.executor(), regenerate_often(), asio::use_future);
  std::vector<std::future<UpstreamAuth>> results;
  results.reserve(dials);
  for (int i = 0; i < dials; ++i) {
    results.push_back(asio::co_spawn(rt.executor(), upstream_authorization(shared), asio::use_future));
  }

  // A 60 s bound turns a deadlock into a test failure instead of a hang.
  ASSERT_EQ(churn.wait_for(60s), std::future_status::ready);
  churn.get();
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    const UpstreamAuth auth = f.get();
    EXPECT_TRUE(is_identifier(auth.label)) << auth.label;
    EXPECT_EQ(auth.proxy_authorization, proxy_authorization("alice-us-newyork-" + auth.label, "secret"));
  }
  // Checks that no authorization left the lock held once everything has finished.
  EXPECT_TRUE(shared->lock.try_lock().owns_lock());
}

}  // namespace
}  // namespace tarnwick::session
