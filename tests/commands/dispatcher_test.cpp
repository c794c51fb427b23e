/*
 * Tests the command table and the dispatcher. Dispatch takes the shell and a call made of a name,
 * a JSON argument text and a callback receiving (ok, json). It returns whether the name matched a
 * command; only then is the callback invoked. Answers are compact JSON, and rejections are a
 * single JSON string. A parameterised suite feeds ill-typed "minutes" arguments to one command and
 * checks that each is refused by name without touching the session.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/support.hpp"

namespace tarnwick::commands {
namespace {

using test::call;
using test::Reply;
using test::TestApp;

// Names are collected in a set, so a duplicate counts once. Each name must also map back to its
// own handler through find_command.
TEST(CommandTable, HoldsThirtySevenDistinctNamesOfNineToTwentyCharacters) {
  std::set<std::string_view> names;
  for (const Command& command : command_table()) {
    names.insert(command.name);
    EXPECT_GE(command.name.size(), 9U) << command.name;
    EXPECT_LE(command.name.size(), 20U) << command.name;
    EXPECT_EQ(find_command(command.name), command.handler) << command.name;
  }
  EXPECT_EQ(names.size(), 37U);
}

class Dispatch : public testing::Test {
 protected:
  TestApp app_;
};

// Matching is exact and case-sensitive: case changes, surrounding whitespace, a missing letter, a
// hyphen and the empty name are all unhandled.
TEST_F(Dispatch, NamesThatAreNotExactlyACommandAreNotHandled) {
  for (const char* name : {"Relay_status", "relay_Status", " relay_status", "relay_status ", "relay_statu",
                           "relay_status\n", "", "relay-status", "RELAY_STATUS"}) {
    bool answered = false;
    const bool handled =
        dispatch(app_.shell(), {name, "{}", [&answered](bool, std::string) { answered = true; }});
    EXPECT_FALSE(handled) << '"' << name << '"';
    // An unhandled call never reaches its callback.
    EXPECT_FALSE(answered);
  }
}

TEST_F(Dispatch, AnswersAreCompactJson) {
  const Reply reply = call(app_, "relay_status");
  EXPECT_TRUE(reply.handled);
  EXPECT_TRUE(reply.resolved);
  // With no relay running, port and address are null, and the JSON has no spaces.
  EXPECT_EQ(reply.json, R"({"running":false,"port":null,"address":null})");
}

// Signed out, relay_start is refused, and the refusal text arrives as one JSON string.
TEST_F(Dispatch, RejectionsAreOneJsonString) {
  const Reply reply = call(app_, "relay_start");
  EXPECT_FALSE(reply.resolved);
  EXPECT_EQ(reply.json, R"("Sign in before starting the relay.")");
}

TEST_F(Dispatch, ArgumentsThatAreNotJsonAreRejectedBeforeTheBody) {
  const Reply reply = call(app_, "session_set_duration", "{minutes: 5}");
  EXPECT_FALSE(reply.resolved);
  // Unquoted keys make the argument text invalid JSON; the refusal names the command.
  EXPECT_NE(reply.json.find("session_set_duration"), std::string::npos) << reply.json;
}

TEST_F(Dispatch, ExtraKeysAreIgnored) {
  // The unknown "extra" key, however nested, does not stop the login from resolving.
  const Reply reply = call(app_, "gate_login",
                           R"({"username":"gate","password":"Secret pass","remember":false,"extra":[1,{}]})");
  EXPECT_TRUE(reply.resolved) << reply.json;
}

// Sixty-four calls are issued before any answer is awaited, alternating two commands. Each
// callback fulfils its own promise, so a crossed answer would show up as the wrong ok flag at that
// index.
TEST_F(Dispatch, ManyCallsAtOnceEachGetTheirOwnAnswer) {
  std::vector<std::future<std::pair<bool, std::string>>> answers;
  for (int i = 0; i < 64; ++i) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    answers.push_back(promise->get_future());
    ASSERT_TRUE(dispatch(
        app_.shell(), {i % 2 ? "relay_status" : "session_state", "{}", [promise](bool ok, std::string json) {
                         promise->set_value({ok, std::move(json)});
                       }}));
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i].wait_for(app::test::patience), std::future_status::ready);
    auto [ok, json] = answers[i].get();
    // Odd indices ran relay_status, which resolves; even ones ran session_state, which is refused
    // here with no sign-in.
    EXPECT_EQ(ok, i % 2 == 1) << json;
  }
}

/// An argument object and the reason its key must be refused.
struct BadArgument {
  // Used as the test-name suffix by the instantiation below.
  const char* what;
  const char* args;
};

class IllTypedMinutes : public Dispatch, public testing::WithParamInterface<BadArgument> {};

TEST_P(IllTypedMinutes, AreRejectedNamingKeyAndCommandAndLeaveTheSession) {
  test::sign_in(app_);
  // A known duration of seven minutes is set first, so the session check afterwards can see
  // whether the bad call changed it.
  ASSERT_TRUE(call(app_, "session_set_duration", R"({"minutes":7})").resolved);

  const Reply reply = call(app_, "session_set_duration", GetParam().args);
  EXPECT_FALSE(reply.resolved);
  const std::string text = nlohmann::json::parse(reply.json).get<std::string>();
  EXPECT_NE(text.find("minutes"), std::string::npos) << text;
  EXPECT_NE(text.find("session_set_duration"), std::string::npos) << text;

  const auto state = nlohmann::json::parse(call(app_, "session_state").json);
  // 420 is the 7 minutes set above, in seconds, so the refused call left the duration as it was.
  EXPECT_EQ(state["durationSecs"], 420);
}

// Only integral, non-negative numbers that fit 32 bits and are written without an exponent pass.
// The "above_u32" case is one past the largest unsigned 32-bit value. The last two cases lack the
// key or the object altogether.
INSTANTIATE_TEST_SUITE_P(Cases, IllTypedMinutes,
                         testing::Values(BadArgument{"negative", R"({"minutes":-1})"},
                                         BadArgument{"fraction", R"({"minutes":1.5})"},
                                         BadArgument{"string", R"({"minutes":"5"})"},
                                         BadArgument{"above_u32", R"({"minutes":4294967296})"},
                                         BadArgument{"exponent", R"({"minutes":5e0})"},
                                         BadArgument{"null", R"({"minutes":null})"},
                                         BadArgument{"missing", R"({"minute":5})"},
                                         BadArgument{"not_an_object", "[5]"}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tarnwick::commands
