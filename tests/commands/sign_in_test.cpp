/*
 * Exercises bootstrap, gate_login, gate_sign_out and check_service through the dispatcher,
 * checking each answer, what lands in config.json and what is logged. The app's credential source
 * reads a developer file, and some tests swap in a remote source aimed at an address expected to
 * fail with a network error. Remembered-login tests first sign in with remember on, then reset the
 * in-memory creds and session so the app looks freshly started: a login remembered, nobody signed
 * in. Removing or rewriting the developer file changes how that source would answer, which shows
 * whether it was consulted.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/relay_control.hpp"
#include "commands/support.hpp"
#include "creds/remote.hpp"

namespace tarnwick::commands {
namespace {

using app::test::read_file;
using app::test::write_file;
using test::call;
using test::Reply;

// The two logins differ only in the remember flag.
constexpr std::string_view login_remembered =
    R"({"username":"gate","password":"Secret pass","remember":true})";
constexpr std::string_view login_forgotten =
    R"({"username":"gate","password":"Secret pass","remember":false})";
// One character short of the accepted password.
constexpr std::string_view wrong_password = R"({"username":"gate","password":"Secret pas","remember":true})";
// The credential view answered after sign-in, carrying host, port and location but no username or
// password.
constexpr std::string_view creds_view = R"({"host":"127.0.0.1","port":9,"country":"us","geo":"newyork"})";
constexpr std::string_view unreachable_broker = "https://127.0.0.1:1";

class SignIn : public testing::Test {
 protected:
  nlohmann::json config() { return nlohmann::json::parse(read_file(app_.config_file())); }
  // Replaces the app's credential source with a remote one pointed at the unreachable broker,
  // built on the app's `blocking` member.
  void use_unreachable_broker() {
    app_.state().cred_source = std::make_unique<creds::RemoteSource>(
        creds::BrokerClient({std::string(unreachable_broker), "", std::chrono::seconds(10)}),
        *app_.state().blocking);
  }
  bool log_has(std::string_view line) { return app_.log_text().find(line) != std::string::npos; }
  std::string slot() { return nlohmann::json::parse(call(app_, "session_state").json)["slot"]; }

  test::TestApp app_;
};

// With nothing remembered, bootstrap resolves at once, reporting signed out, null creds and a
// stopped relay with null address and port. The reply holds no space at all, so it is compact
// JSON.
TEST_F(SignIn, BootstrapSignedOutWithNothingRememberedAnswersAtOnce) {
  const Reply reply = call(app_, "bootstrap");
  ASSERT_TRUE(reply.resolved);
  const auto answer = nlohmann::json::parse(reply.json);
  EXPECT_EQ(answer["signedIn"], false);
  EXPECT_TRUE(answer["creds"].is_null());
  EXPECT_EQ(answer["relay"].dump(), R"({"address":null,"port":null,"running":false})");
  EXPECT_TRUE(answer["chromeDetected"].is_boolean());
  EXPECT_EQ(reply.json.find(' '), std::string::npos) << reply.json;
}

TEST_F(SignIn, BootstrapWhileSignedInDoesNotAskTheSource) {
  ASSERT_TRUE(call(app_, "gate_login", std::string(login_remembered)).resolved);
  // Because the sign-in is already held in memory, a signed-in answer after removing the file
  // shows the source was never asked.
  std::filesystem::remove(app_.dev_file());  // a source that is asked now would refuse
  const Reply reply = call(app_, "bootstrap");
  const auto answer = nlohmann::json::parse(reply.json);
  EXPECT_EQ(answer["signedIn"], true);
  EXPECT_EQ(answer["creds"].dump(), nlohmann::json::parse(creds_view).dump());
  EXPECT_TRUE(reply.json.starts_with(R"({"signedIn":true,"creds":{"host":"127.0.0.1","port":9,)"))
      << reply.json;
}

// The rewritten developer file changes the gate password, so the remembered login is refused as
// unauthorized. The refusal is logged as a warning with its kind, the remembered login stays in
// memory, and config.json stays byte for byte the same.
TEST_F(SignIn, BootstrapWithARefusedRememberedLoginLogsTheKindAndKeepsIt) {
  ASSERT_TRUE(call(app_, "gate_login", std::string(login_remembered)).resolved);
  const std::string saved = read_file(app_.config_file());
  app_.state().core.creds.reset();  // as at a new start: remembered, not signed in
  app_.state().core.session.reset();
  write_file(app_.dev_file(),
             R"({"gateUsername":"gate","gatePassword":"changed","username":"u","password":"p",)"
             R"("host":"h","port":1,"defaultCountry":"c","defaultGeo":"g"})");

  const auto answer = nlohmann::json::parse(call(app_, "bootstrap").json);
  EXPECT_EQ(answer["signedIn"], false);
  EXPECT_TRUE(answer["creds"].is_null());
  EXPECT_TRUE(log_has(" WARN tarnwick::commands: remember-me re-auth failed: unauthorized\n"))
      << app_.log_text();
  EXPECT_TRUE(app_.state().core.config.remembered_gate);
  EXPECT_EQ(read_file(app_.config_file()), saved);
}

// The settings file is removed before bootstrap, so its absence afterwards shows that signing in
// from a remembered login writes nothing. Session commands work once it is installed.
TEST_F(SignIn, BootstrapWithARememberedLoginInstallsItsCredentials) {
  ASSERT_TRUE(call(app_, "gate_login", std::string(login_remembered)).resolved);
  app_.state().core.creds.reset();
  app_.state().core.session.reset();
  std::filesystem::remove(app_.config_file());

  const Reply reply = call(app_, "bootstrap");
  const auto answer = nlohmann::json::parse(reply.json);
  EXPECT_EQ(answer["signedIn"], true);
  EXPECT_EQ(answer["creds"].dump(), nlohmann::json::parse(creds_view).dump());
  EXPECT_TRUE(call(app_, "session_state").resolved);
  EXPECT_FALSE(std::filesystem::exists(app_.config_file())) << "a remembered sign-in writes nothing";
}

// An unreachable broker shows up in the log as the kind "network", and the answer stays signed
// out.
TEST_F(SignIn, BootstrapWithTheBrokerUnreachableLogsNetwork) {
  ASSERT_TRUE(call(app_, "gate_login", std::string(login_remembered)).resolved);
  app_.state().core.creds.reset();
  app_.state().core.session.reset();
  use_unreachable_broker();
  const auto answer = nlohmann::json::parse(call(app_, "bootstrap").json);
  EXPECT_EQ(answer["signedIn"], false);
  EXPECT_TRUE(log_has(" WARN tarnwick::commands: remember-me re-auth failed: network\n")) << app_.log_text();
}

// The answer equals the credential view exactly. The saved settings record the username under
// remembered_gate, but neither the gate password nor the text "up-pass" appears anywhere in the
// file.
TEST_F(SignIn, LoginAnswersTheViewWithoutSecretsAndRemembersProtected) {
  const Reply reply = call(app_, "gate_login", std::string(login_remembered));
  ASSERT_TRUE(reply.resolved);
  EXPECT_EQ(reply.json, creds_view);
  const std::string file = read_file(app_.config_file());
  EXPECT_EQ(config()["remembered_gate"]["username"], "gate");
  EXPECT_EQ(file.find("Secret pass"), std::string::npos) << file;
  EXPECT_EQ(file.find("up-pass"), std::string::npos) << file;
}

// A later login without remember leaves remembered_gate either absent or null in the saved file.
TEST_F(SignIn, LoginWithoutRememberForgetsAnEarlierRememberedLogin) {
  ASSERT_TRUE(call(app_, "gate_login", std::string(login_remembered)).resolved);
  ASSERT_TRUE(config().contains("remembered_gate"));
  ASSERT_TRUE(call(app_, "gate_login", std::string(login_forgotten)).resolved);
  EXPECT_FALSE(config().contains("remembered_gate") && !config()["remembered_gate"].is_null());
}

// A refused login is rejected with kind "unauthorized" and leaves the session identifier and
// config.json untouched.
TEST_F(SignIn, AWrongPasswordChangesNothing) {
  ASSERT_TRUE(call(app_, "gate_login", std::string(login_remembered)).resolved);
  const std::string before_slot = slot();
  const std::string before_file = read_file(app_.config_file());

  const Reply reply = call(app_, "gate_login", std::string(wrong_password));
  EXPECT_FALSE(reply.resolved);
  EXPECT_EQ(nlohmann::json::parse(reply.json)["kind"], "unauthorized");
  EXPECT_EQ(slot(), before_slot);
  EXPECT_EQ(read_file(app_.config_file()), before_file);
}

// Even after the mode was set to hold, a second login resets the session to the defaults: sticky,
// 600 seconds, us/newyork.
TEST_F(SignIn, ASecondLoginStartsAFreshSession) {
  ASSERT_TRUE(call(app_, "gate_login", std::string(login_forgotten)).resolved);
  ASSERT_TRUE(call(app_, "session_set_mode", R"({"mode":"hold"})").resolved);
  ASSERT_TRUE(call(app_, "gate_login", std::string(login_forgotten)).resolved);
  const auto state = nlohmann::json::parse(call(app_, "session_state").json);
  EXPECT_EQ(state["mode"], "sticky");
  EXPECT_EQ(state["durationSecs"], 600);
  EXPECT_EQ(state["country"], "us");
  EXPECT_EQ(state["geo"], "newyork");
}

// Creating a subdirectory under the config path turns that path into a directory, so saving fails.
// The login still answers the view, logs the save failure as a warning, and keeps the remembered
// login in memory.
TEST_F(SignIn, LoginStandsWhenTheSettingsCannotBeWritten) {
  std::filesystem::create_directories(app_.config_file() / "occupied");
  const Reply reply = call(app_, "gate_login", std::string(login_remembered));
  EXPECT_TRUE(reply.resolved);
  EXPECT_EQ(reply.json, creds_view);
  EXPECT_TRUE(log_has(" WARN tarnwick::commands: failed to persist config: ")) << app_.log_text();
  EXPECT_TRUE(app_.state().core.config.remembered_gate);
}

// Signing out with nobody signed in still answers null and writes a settings file that carries no
// remembered login.
TEST_F(SignIn, SignOutWithNobodySignedInWritesTheSettingsWithoutALogin) {
  const Reply reply = call(app_, "gate_sign_out");
  EXPECT_TRUE(reply.resolved);
  EXPECT_EQ(reply.json, "null");
  ASSERT_TRUE(std::filesystem::exists(app_.config_file()));
  EXPECT_FALSE(config().contains("remembered_gate") && !config()["remembered_gate"].is_null());
}

// By the time sign-out answers, the relay is reported stopped and its port has no listener. No
// stats file was written, and the session and relay commands refuse with their sign-in texts.
TEST_F(SignIn, SignOutStopsTheRelayBeforeAnsweringAndLeavesStatsAlone) {
  ASSERT_TRUE(call(app_, "gate_login", std::string(login_remembered)).resolved);
  const auto started = nlohmann::json::parse(call(app_, "relay_start").json);
  ASSERT_EQ(started["running"], true);

  EXPECT_EQ(call(app_, "gate_sign_out").json, "null");
  EXPECT_EQ(call(app_, "relay_status").json, R"({"running":false,"port":null,"address":null})");
  EXPECT_TRUE(app::test::nobody_listens_on(started["port"].get<std::uint16_t>()));
  EXPECT_FALSE(std::filesystem::exists(app_.stats_file()));
  EXPECT_EQ(call(app_, "session_state").json, R"("Sign in before adjusting the session.")");
  EXPECT_EQ(call(app_, "relay_start").json, R"("Sign in before starting the relay.")");
}

// check_service resolves whether or not the developer file exists; only the "configured" flag
// changes with it.
TEST_F(SignIn, CheckServiceWithTheDeveloperFileNeverRejects) {
  Reply reply = call(app_, "check_service");
  EXPECT_TRUE(reply.resolved);
  EXPECT_EQ(reply.json, R"({"configured":true,"detail":"Local dev credentials file is present."})");
  std::filesystem::remove(app_.dev_file());
  reply = call(app_, "check_service");
  EXPECT_TRUE(reply.resolved);
  EXPECT_EQ(nlohmann::json::parse(reply.json)["configured"], false);
}

// With the remote source unreachable, check_service rejects with a JSON object giving the kind and
// message.
TEST_F(SignIn, CheckServiceWithTheBrokerUnreachableRejectsWithTheGateError) {
  use_unreachable_broker();
  const Reply reply = call(app_, "check_service");
  EXPECT_FALSE(reply.resolved);
  EXPECT_EQ(reply.json, R"({"kind":"network","message":"cannot reach the credential service"})");
}

TEST_F(SignIn, LoginArgumentsOfTheWrongTypeAreRejectedBeforeTheSourceIsAsked) {
  // With the developer file gone the source would refuse, so a type error that names the field
  // shows the arguments were checked first.
  std::filesystem::remove(app_.dev_file());
  const Reply reply =
      call(app_, "gate_login", R"({"username":"gate","password":"Secret pass","remember":"yes"})");
  EXPECT_FALSE(reply.resolved);
  const std::string text = nlohmann::json::parse(reply.json).get<std::string>();
  // The rejection text names both the offending field and the command.
  EXPECT_NE(text.find("`remember`"), std::string::npos) << text;
  EXPECT_NE(text.find("gate_login"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarnwick::commands
