/*
 * Tests the commands that change user options: lean mode, the user agent and its HTTP rewrite,
 * incognito and clear-on-exit. Each command updates three places that the tests inspect
 * separately. These are the in-memory settings, the live shared state that running parts read, and
 * the saved settings file. A refused or ill-typed call must leave all three unchanged, and a
 * failed save must still leave the new values in memory and live.
 */
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/support.hpp"

namespace tarnwick::commands {
namespace {

using test::answered;
using test::CommandFixture;
using test::rejected;
using test::Result;

class Options : public CommandFixture {};

// The saved-byte count exceeds 32 bits, so every answer must carry it whole; set_lean_mode answers
// with the full state, not just the flag.
TEST_F(Options, LeanModeSwitchesTheLiveFlagAndKeepsTheSavedBytes) {
  EXPECT_EQ(invoke("lean_state"), answered(R"({"enabled":false,"savedBytes":0})"));
  app_.state().records->lean.saved_bytes.store(123456789012);

  EXPECT_EQ(invoke("set_lean_mode", R"({"enabled":true})"),
            answered(R"({"enabled":true,"savedBytes":123456789012})"));
  EXPECT_TRUE(app_.state().records->lean.enabled.load());
  EXPECT_EQ(saved_json()["lean_mode"], true);

  EXPECT_EQ(invoke("set_lean_mode", R"({"enabled":false})"),
            answered(R"({"enabled":false,"savedBytes":123456789012})"));
  EXPECT_FALSE(app_.state().records->lean.enabled.load());
  EXPECT_EQ(saved_json()["lean_mode"], false);
  EXPECT_EQ(invoke("lean_state"), answered(R"({"enabled":false,"savedBytes":123456789012})"));
}

// Trimming removes ASCII whitespace and Unicode spaces and separators at both ends but keeps inner
// quotes, backslashes and letters. The escaped é is stored as its UTF-8 bytes.
TEST_F(Options, TheUserAgentIsStoredTrimmedOrNotAtAll) {
  const struct {
    const char* agent;  // as JSON string content
    std::optional<std::string> stored;
  } cases[] = {
      {R"( \n Mozilla/5.0 (X11; Linux)\t\r\n)", "Mozilla/5.0 (X11; Linux)"},
      {R"(\u00a0\u3000Agent \"Q\" \\ \u00e9\u2029)", "Agent \"Q\" \\ \xc3\xa9"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {R"(\t\u2028\u0085)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    // The doubled braces are literal braces for fmt; the agent text is placed inside a JSON
    // string.
    EXPECT_EQ(invoke("set_user_agent", fmt::format(R"({{"agent":"{}"}})", c.agent)), answered("null"));
    EXPECT_EQ(memory().user_agent, c.stored);
    EXPECT_EQ(app_.state().records->live.user_agent(), c.stored);
    // When unset, the key is absent from the file rather than written as null.
    EXPECT_EQ(saved_json().contains("user_agent"), c.stored.has_value());
    ASSERT_TRUE(saved());
    EXPECT_EQ(saved()->user_agent, c.stored);
    const Result settings = invoke("ua_settings");
    // The stored agent comes back JSON-encoded, or null when unset, and rewriting stays off by
    // default.
    EXPECT_EQ(settings,
              answered(fmt::format(R"({{"userAgent":{},"rewriteHttp":false}})",
                                   c.stored ? nlohmann::json(*c.stored).dump() : std::string("null"))));
  }
}

TEST_F(Options, AnAgentThatCouldBreakAHeaderLineIsRefusedAndChangesNothing) {
  ASSERT_EQ(invoke("set_user_agent", R"({"agent":"Agent/1"})"), answered("null"));
  // The file is compared byte for byte after each refused call.
  const std::string file_before = app::test::read_file(app_.config_file());
  // Line breaks (CR, LF, NEL, U+2028), a tab, NUL, DEL and ESC are refused inside the agent. The
  // last case shows that trimming the outer spaces does not clear an inner control character.
  const char* const cases[] = {
      // as JSON string content
      R"(Mozilla/5.0\r\nX-Injected: yes\r\nProxy-Authorization: Basic eDp5)",
      R"(Agent\nX-Injected: yes)",
      R"(Agent\rX-Injected: yes)",
      R"(Agent\tTab)",
      R"(Agent\u0000)",
      R"(Agent\u007f)",
      R"(Agent\u0085Next)",
      R"(Agent\u2028X-Injected: yes)",
      R"(  Agent\u001b[0m  )",
  };
  for (const char* agent : cases) {
    SCOPED_TRACE(agent);
    EXPECT_EQ(invoke("set_user_agent", fmt::format(R"({{"agent":"{}"}})", agent)),
              rejected("The user agent can't contain line breaks or other control characters."));
    EXPECT_EQ(memory().user_agent, "Agent/1");
    EXPECT_EQ(app_.state().records->live.user_agent(), "Agent/1");
    EXPECT_EQ(app::test::read_file(app_.config_file()), file_before);
  }
}

TEST_F(Options, RewriteSwitchReachesTheSettingsAndTheLiveCopy) {
  invoke("set_user_agent", R"({"agent":"Agent/1"})");
  EXPECT_EQ(invoke("set_ua_rewrite", R"({"enabled":true})"), answered("null"));
  EXPECT_TRUE(app_.state().records->live.rewrite_http());
  // With rewriting on, the live HTTP override is the stored agent.
  EXPECT_EQ(app_.state().records->live.http_override(), "Agent/1");
  EXPECT_EQ(saved_json()["ua_rewrite_http"], true);
  EXPECT_EQ(invoke("ua_settings"), answered(R"({"userAgent":"Agent/1","rewriteHttp":true})"));

  EXPECT_EQ(invoke("set_ua_rewrite", R"({"enabled":false})"), answered("null"));
  EXPECT_FALSE(app_.state().records->live.rewrite_http());
  EXPECT_EQ(invoke("ua_settings"), answered(R"({"userAgent":"Agent/1","rewriteHttp":false})"));
}

TEST_F(Options, PrivacySettingsAnswerWhatWasSet) {
  EXPECT_EQ(invoke("privacy_settings"), answered(R"({"incognito":false,"clearOnExit":false})"));
  EXPECT_EQ(invoke("set_incognito", R"({"enabled":true})"), answered("null"));
  EXPECT_EQ(invoke("set_clear_on_exit", R"({"enabled":true})"), answered("null"));
  // Clear-on-exit is also held in a shared flag that is read live.
  EXPECT_TRUE(app_.state().clear_on_exit->load());
  EXPECT_EQ(invoke("privacy_settings"), answered(R"({"incognito":true,"clearOnExit":true})"));
  EXPECT_EQ(invoke("set_clear_on_exit", R"({"enabled":false})"), answered("null"));
  EXPECT_FALSE(app_.state().clear_on_exit->load());
  EXPECT_EQ(invoke("privacy_settings"), answered(R"({"incognito":true,"clearOnExit":false})"));
  EXPECT_EQ(saved_json()["incognito"], true);
  EXPECT_EQ(saved_json()["clear_data_on_exit"], false);
}

// Each case is a wrong type, a missing key or a misnamed key; the refusal must name the expected
// key.
TEST_F(Options, IllTypedArgumentsChangeNothing) {
  const struct {
    const char* command;
    const char* args;
    const char* key;
  } cases[] = {
      {"set_lean_mode", R"({"enabled":"true"})", "enabled"},
      {"set_lean_mode", R"({})", "enabled"},
      {"set_user_agent", R"({"agent":null})", "agent"},
      {"set_ua_rewrite", R"({"enabled":1})", "enabled"},
      {"set_incognito", R"({"on":true})", "enabled"},
      {"set_clear_on_exit", R"({"enabled":[true]})", "enabled"},
  };
  for (const auto& c : cases) {
    const Result result = invoke(c.command, c.args);
    EXPECT_FALSE(result.resolved) << c.command << ' ' << c.args;
    EXPECT_NE(result.json.find(c.key), std::string::npos) << result.json;
  }
  // After every refusal, the settings still equal the defaults and no settings file was ever
  // written.
  EXPECT_EQ(memory(), settings::default_settings());
  EXPECT_FALSE(app_.state().records->lean.enabled.load());
  EXPECT_FALSE(app_.state().clear_on_exit->load());
  EXPECT_FALSE(std::filesystem::exists(app_.config_file()));
}

TEST_F(Options, AFailedSaveKeepsEveryNewValueLiveWithoutAWord) {
  // Saving is made to fail before any command runs.
  break_saving();
  EXPECT_EQ(invoke("set_lean_mode", R"({"enabled":true})"), answered(R"({"enabled":true,"savedBytes":0})"));
  EXPECT_EQ(invoke("set_user_agent", R"({"agent":" Agent/2 "})"), answered("null"));
  EXPECT_EQ(invoke("set_ua_rewrite", R"({"enabled":true})"), answered("null"));
  EXPECT_EQ(invoke("set_incognito", R"({"enabled":true})"), answered("null"));
  EXPECT_EQ(invoke("set_clear_on_exit", R"({"enabled":true})"), answered("null"));

  EXPECT_TRUE(app_.state().records->lean.enabled.load());
  EXPECT_TRUE(app_.state().clear_on_exit->load());
  EXPECT_EQ(app_.state().records->live.http_override(), "Agent/2");
  const settings::AppConfig config = memory();
  EXPECT_TRUE(config.lean_mode);
  EXPECT_TRUE(config.incognito);
  EXPECT_TRUE(config.clear_data_on_exit);
  EXPECT_TRUE(config.ua_rewrite_http);
  // The failed saves leave no "failed to persist config" line in the log.
  EXPECT_EQ(app_.log_text().find("failed to persist config"), std::string::npos) << app_.log_text();
}

}  // namespace
}  // namespace tarnwick::commands
