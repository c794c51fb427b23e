/*
 * Exercises the session commands through the shell dispatcher on a fresh test app per test:
 * reading the session state and changing its mode, duration, geo and identity. The Session fixture
 * wraps `call` so that each step records a failure when the command was rejected and hands back
 * the parsed state, and `slot` reads the current identifier from session_state. Most tests sign in
 * first, because signed-out calls are refused with one fixed text, though malformed mode or geo
 * input is refused even before that check. Tunnels are registered straight into the app's tunnel
 * records with a chosen last-activity time, so identity changes can be seen closing only the idle
 * ones.
 */
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/support.hpp"
#include "relay/tunnels.hpp"

namespace tarnwick::commands {
namespace {

using app::test::eventually;
using test::call;
using test::Reply;

// The exact reply text, one JSON string, that every session command rejects with while nobody is
// signed in.
constexpr std::string_view signed_out = R"("Sign in before adjusting the session.")";

/// A command with arguments that it accepts.
struct SessionCall {
  const char* name;
  const char* args;
};

class Session : public testing::Test {
 protected:
  // A rejection only records a failure and the reply is still parsed, so later checks see the
  // rejection text rather than a state object.
  nlohmann::json state_after(const char* name, const std::string& args = "{}") {
    const Reply reply = call(app_, name, args);
    EXPECT_TRUE(reply.resolved) << name << ' ' << reply.json;
    return nlohmann::json::parse(reply.json);
  }
  std::string slot() { return state_after("session_state")["slot"]; }
  bool log_has(std::string_view text) { return app_.log_text().find(text) != std::string::npos; }

  // A tunnel under `label` whose last activity lies `idle_ms` in the past (negative: future).
  runtime::CancelToken open_tunnel(const std::string& label, std::int64_t idle_ms) {
    runtime::CancelToken token;
    // The stamp is now minus idle_ms, computed signed and then cast back: with the clock at 5000
    // and idle_ms 1000 it is 4000, idle for a second; with idle_ms -60000 it is 65000, a minute
    // ahead of the clock.
    const auto activity = static_cast<std::uint64_t>(static_cast<std::int64_t>(relay::now_ms()) - idle_ms);
    // The returned token is the tunnel's cancel handle, so a test can check afterwards whether a
    // command closed it.
    app_.state().records->tunnels.register_tunnel(label, token,
                                                  std::make_shared<std::atomic<std::uint64_t>>(activity));
    return token;
  }

  test::TestApp app_;
};

class SignedOut : public Session, public testing::WithParamInterface<SessionCall> {};

TEST_P(SignedOut, EverySessionCommandRefuses) {
  const Reply reply = call(app_, GetParam().name, GetParam().args);
  EXPECT_FALSE(reply.resolved);
  EXPECT_EQ(reply.json, signed_out);
}

// Each of the five session commands carries arguments it would accept when signed in, so the
// refusal can only come from the missing sign-in; each case is named after its command.
INSTANTIATE_TEST_SUITE_P(
    Commands, SignedOut,
    testing::Values(SessionCall{"session_state", "{}"}, SessionCall{"session_set_mode", R"({"mode":"hold"})"},
                    SessionCall{"session_set_duration", R"({"minutes":5})"},
                    SessionCall{"session_new_identity", "{}"},
                    SessionCall{"session_set_geo", R"({"country":"de","geo":"berlin"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A new sign-in starts in sticky mode with a 600-second duration at us/newyork, and the countdown
// has already begun, so up to 100 seconds of elapsed run time are tolerated.
TEST_F(Session, AFreshSignInIsStickyForTenMinutesAtTheDefaultLocation) {
  test::sign_in(app_);
  const Reply reply = call(app_, "session_state");
  const auto state = nlohmann::json::parse(reply.json);
  EXPECT_EQ(state["mode"], "sticky");
  EXPECT_EQ(state["durationSecs"], 600);
  EXPECT_LE(state["remainingSecs"].get<int>(), 600);
  EXPECT_GE(state["remainingSecs"].get<int>(), 500);
  EXPECT_EQ(state["country"], "us");
  EXPECT_EQ(state["geo"], "newyork");
  EXPECT_EQ(state["slot"].get<std::string>().size(), 6U);
  // The raw text puts mode first and remainingSecs second, so key order is part of the answer and
  // not just its content.
  EXPECT_TRUE(reply.json.starts_with(R"({"mode":"sticky","remainingSecs":)")) << reply.json;
}

// Mode names match exactly: case changes, surrounding spaces, the empty text and "rotating" are
// all refused with the offending text echoed. The same refusal arrives in both passes, so the
// check runs before the sign-in is consulted.
TEST_F(Session, ModeTextsOtherThanTheThreeNamesAreRefusedBeforeTheSignInIsLookedAt) {
  for (bool signed_in : {false, true}) {
    if (signed_in) test::sign_in(app_);
    for (const char* mode : {"Sticky", "STICKY", " sticky", "sticky ", "", "rotating"}) {
      const Reply reply = call(app_, "session_set_mode", nlohmann::json{{"mode", mode}}.dump());
      EXPECT_FALSE(reply.resolved);
      EXPECT_EQ(nlohmann::json::parse(reply.json), std::string("unknown session mode: ") + mode);
    }
  }
}

// In hold the identifier stays and there is no countdown (remainingSecs null) while the duration
// is kept. In rotate the label "rotate" replaces the identifier. Back in sticky the earlier
// identifier returns and the countdown restarts near its full 600 seconds.
TEST_F(Session, ModeChangesKeepTheIdentifierBehindTheRotateLabel) {
  test::sign_in(app_);
  const std::string id = slot();

  auto state = state_after("session_set_mode", R"({"mode":"hold"})");
  EXPECT_EQ(state["slot"], id);
  EXPECT_TRUE(state["remainingSecs"].is_null());
  EXPECT_EQ(state["durationSecs"], 600);

  state = state_after("session_set_mode", R"({"mode":"rotate"})");
  EXPECT_EQ(state["slot"], "rotate");
  EXPECT_TRUE(state["remainingSecs"].is_null());

  state = state_after("session_set_mode", R"({"mode":"sticky"})");
  EXPECT_EQ(state["slot"], id);
  EXPECT_GE(state["remainingSecs"].get<int>(), 500);
}

struct DurationCase {
  std::uint64_t minutes;
  int seconds;
};

class Duration : public Session, public testing::WithParamInterface<DurationCase> {};

// Duration is clamped to 1..30 minutes and the countdown restarts from the new duration, with up
// to 30 seconds allowed for elapsed time.
TEST_P(Duration, IsClampedToOneToThirtyMinutes) {
  test::sign_in(app_);
  const auto state =
      state_after("session_set_duration", nlohmann::json{{"minutes", GetParam().minutes}}.dump());
  EXPECT_EQ(state["durationSecs"], GetParam().seconds);
  EXPECT_LE(state["remainingSecs"].get<int>(), GetParam().seconds);
  EXPECT_GE(state["remainingSecs"].get<int>(), GetParam().seconds - 30);
}

// 0 minutes becomes 60 seconds, 7 gives 420, and 31 as well as 4294967295 are capped at 1800.
// Cases are named "m" plus the minutes.
INSTANTIATE_TEST_SUITE_P(Minutes, Duration,
                         testing::Values(DurationCase{0, 60}, DurationCase{1, 60}, DurationCase{7, 420},
                                         DurationCase{30, 1800}, DurationCase{31, 1800},
                                         DurationCase{4294967295, 1800}),
                         [](const auto& info) { return "m" + std::to_string(info.param.minutes); });

// In hold and rotate, a new duration (3 minutes, 180 seconds) is stored without starting a
// countdown and without changing the mode. Returning to sticky afterwards still brings back the
// original identifier.
TEST_F(Session, DurationOutsideStickyModeChangesOnlyTheDuration) {
  test::sign_in(app_);
  const std::string id = slot();
  for (const char* mode : {"hold", "rotate"}) {
    state_after("session_set_mode", nlohmann::json{{"mode", mode}}.dump());
    const auto state = state_after("session_set_duration", R"({"minutes":3})");
    EXPECT_EQ(state["durationSecs"], 180);
    EXPECT_TRUE(state["remainingSecs"].is_null());
    EXPECT_EQ(state["mode"], mode);
  }
  EXPECT_EQ(state_after("session_set_mode", R"({"mode":"sticky"})")["slot"], id);
}

// Trimming removes a leading no-break space and a tab as well as plain spaces, so " US " gives
// "us" and the padded "NewYork" gives "newyork". Lower-casing touches ASCII only, so "ÉVORA"
// becomes "Évora" with É kept. A geo change takes a new identifier and logs the regeneration.
TEST_F(Session, GeoIsTrimmedAndLowerCasedInAsciiOnlyAndTakesANewIdentifier) {
  test::sign_in(app_);
  const std::string id = slot();
  const auto state =
      state_after("session_set_geo", nlohmann::json{{"country", " US "}, {"geo", "\u00a0NewYork\t"}}.dump());
  EXPECT_EQ(state["country"], "us");
  EXPECT_EQ(state["geo"], "newyork");
  EXPECT_NE(state["slot"], id);
  EXPECT_TRUE(log_has("New Identity: regenerated session id (applies to new connections)"));

  const auto accented =
      state_after("session_set_geo", nlohmann::json{{"country", "PT"}, {"geo", "ÉVORA"}}.dump());
  EXPECT_EQ(accented["geo"], "Évora");
}

// Values that are blank after trimming are refused as empty, including a lone ideographic space
// (U+3000). The refusal is the same in both passes, and the geo stays at its default afterwards.
TEST_F(Session, EmptyCountryOrGeoIsRefusedBeforeTheSignInIsLookedAt) {
  for (bool signed_in : {false, true}) {
    if (signed_in) test::sign_in(app_);
    for (const auto& [country, geo] :
         {std::pair{"us", "   "}, std::pair{"", "newyork"}, std::pair{"\u3000", "x"}}) {
      const Reply reply =
          call(app_, "session_set_geo", nlohmann::json{{"country", country}, {"geo", geo}}.dump());
      EXPECT_FALSE(reply.resolved);
      EXPECT_EQ(reply.json, R"("Country and geo must both be set.")");
    }
  }
  EXPECT_EQ(state_after("session_state")["geo"], "newyork");
}

// Even a new identity leaves the rotate label showing, and with no tunnels open no closing line is
// logged.
TEST_F(Session, NewIdentityInRotateModeKeepsTheRotateLabel) {
  test::sign_in(app_);
  state_after("session_set_mode", R"({"mode":"rotate"})");
  EXPECT_EQ(state_after("session_new_identity")["slot"], "rotate");
  EXPECT_TRUE(log_has("New Identity: regenerated session id (applies to new connections)"));
  EXPECT_FALSE(log_has("closed idle tunnels"));
}

TEST_F(Session, NewIdentityClosesOnlyTheIdleTunnelsOfTheOldIdentity) {
  test::sign_in(app_);
  // The stamp "now minus 1000" in open_tunnel would wrap below zero in the unsigned cast if the
  // clock were still under 1000, so the test waits first.
  ASSERT_TRUE(eventually([] { return relay::now_ms() >= 1000; }));
  const std::string old = slot();
  auto idle = open_tunnel(old, 1000);
  // Activity a minute in the future never counts as idle, so only the first tunnel is closed and
  // the log reports closed=1.
  auto busy = open_tunnel(old, -60000);

  const auto state = state_after("session_new_identity");
  EXPECT_NE(state["slot"], old);
  EXPECT_TRUE(idle.is_cancelled());
  EXPECT_FALSE(busy.is_cancelled());
  EXPECT_TRUE(log_has(" INFO tarnwick::commands: New Identity: closed idle tunnels for re-dial closed=1\n"))
      << app_.log_text();
}

// A geo change closes idle tunnels under the old identifier just as a new identity does, with its
// own log prefix.
TEST_F(Session, GeoChangeClosesTheIdleTunnelsOfTheOldIdentity) {
  test::sign_in(app_);
  ASSERT_TRUE(eventually([] { return relay::now_ms() >= 1000; }));
  auto idle = open_tunnel(slot(), 1000);
  state_after("session_set_geo", R"({"country":"de","geo":"berlin"})");
  EXPECT_TRUE(idle.is_cancelled());
  EXPECT_TRUE(log_has(" INFO tarnwick::commands: Geo change: closed idle tunnels for re-dial closed=1\n"))
      << app_.log_text();
}

TEST_F(Session, AnExpiredStickySessionGetsANewIdentifierAtTheNextLook) {
  test::sign_in(app_);
  const std::string id = slot();
  {
    auto shared = app_.state().core.session;
    // Moving the start back by one sticky duration leaves the session exactly expired.
    shared->session.started -= shared->session.sticky;  // nobody else touches the session now
  }
  // Merely reading the state notices the expiry, takes a new identifier, restarts the countdown
  // and logs the rotation.
  const auto state = state_after("session_state");
  EXPECT_NE(state["slot"], id);
  EXPECT_GE(state["remainingSecs"].get<int>(), 500);
  EXPECT_TRUE(log_has("sticky session expired; rotated session id"));
}

TEST_F(Session, TheSessionCommandsWriteNoFile) {
  test::sign_in(app_);
  // The settings file is removed after sign-in, so its absence at the end shows that none of the
  // four commands writes it, nor the stats file.
  std::filesystem::remove(app_.config_file());
  state_after("session_set_mode", R"({"mode":"hold"})");
  state_after("session_set_duration", R"({"minutes":2})");
  state_after("session_new_identity");
  state_after("session_set_geo", R"({"country":"de","geo":"berlin"})");
  EXPECT_FALSE(std::filesystem::exists(app_.config_file()));
  EXPECT_FALSE(std::filesystem::exists(app_.stats_file()));
}

}  // namespace
}  // namespace tarnwick::commands
