// The main road, as a new user walks it: the first start, a remembered sign-in, the relay,
// traffic through it, the traffic table, a routing rule in the served PAC script, a new
// identity that closes an idle tunnel of the old one, the leak check, the stop, and the next
// start signing in again by itself.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/setup.hpp"
#include "app/support.hpp"
#include "app/tray.hpp"
#include "commands/dispatcher.hpp"
#include "creds/embedded.hpp"
#include "integration/support.hpp"
#include "shell/headless.hpp"
#include "support/loopback_server.hpp"
#include "support/upstream_sim.hpp"

namespace tarnwick::integration {
namespace {

using app::test::eventually;
using app::test::patience;
using app::test::read_file;
using app::test::ScopedEnv;
using app::test::TempDir;
using app::test::write_file;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

constexpr std::string_view account = "acct";
constexpr std::string_view upstream_password = "upstream secret";
constexpr std::string_view gate_user = "newuser";
constexpr std::string_view gate_password = "Correct horse battery";
constexpr std::string_view plain_body = "hello over plain http";

/// What one command call came to.
struct Reply {
  bool resolved = false;
  json value;
  std::string text;
};

/// One start of the program on the headless shell, its event loop on a thread of its own, until
/// the end of the object ends the loop (the exit work runs then, as at a real exit).
class Program {
 public:
  Program(const std::filesystem::path& data_dir, const std::filesystem::path& dev_file)
      : shell_(data_dir, 4) {
    auto ready = std::make_shared<std::promise<void>>();
    auto set_up = ready->get_future();
    loop_ = std::thread([this, dev_file, ready] {
      shell_.run(
          [&](shell::Shell& shell) {
            app::setup_app(shell);
            // The build fixes where the developer file lives; the test gives the program its own.
            shell.state<app::AppState>()->cred_source = std::make_unique<creds::EmbeddedSource>(dev_file);
            ready->set_value();
          },
          app::on_run_event);
    });
    set_up.wait();
  }
  ~Program() {
    shell_.exit(0);
    loop_.join();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  /// Calls `name` through the dispatcher, as the page does, and waits for the answer.
  Reply call(std::string name, std::string args = "{}") {
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = answer->get_future();
    shell::Call request{name, std::move(args), [answer](bool resolved, std::string text) {
                          answer->set_value({resolved, std::move(text)});
                        }};
    if (!commands::dispatch(shell_, std::move(request))) throw std::runtime_error(name + " is no command");
    if (future.wait_for(patience) != std::future_status::ready)
      throw std::runtime_error(name + " never answered");
    auto [resolved, text] = future.get();
    return {resolved, json::parse(text), text};
  }

 private:
  shell::HeadlessShell shell_;
  std::thread loop_;
};

/// The outside world of the test: the upstream simulator, a TLS origin and a plain one, and the
/// developer credentials file that hands out the simulator's account.
class MainRoad : public testing::Test {
 protected:
  MainRoad()
      : config_home_("XDG_CONFIG_HOME", (scratch_.path() / "config").string()),
        log_filter_("TARNWICK_LOG", std::nullopt),
        cred_source_("TARNWICK_CRED_SOURCE", "embedded"),
        simulator_({"--user", std::string(account), "--password", std::string(upstream_password),
                    "--geo-host", TARNWICK_GEO_HOST}),
        tls_(scratch_.path()),
        plain_(std::string(plain_body)) {
    write_file(dev_file(), json{{"gateUsername", gate_user},
                                {"gatePassword", gate_password},
                                {"username", account},
                                {"password", upstream_password},
                                {"host", "127.0.0.1"},
                                {"port", simulator_.port()},
                                {"defaultCountry", "us"},
                                {"defaultGeo", "newyork"}}
                               .dump());
  }

  [[nodiscard]] std::filesystem::path dev_file() const { return scratch_.path() / "creds.dev.json"; }
  [[nodiscard]] std::filesystem::path data_dir() const { return scratch_.path() / "data"; }
  [[nodiscard]] std::uint16_t simulator_port() const { return simulator_.port(); }
  [[nodiscard]] std::uint16_t plain_port() const { return plain_.port(); }

  void sign_in_remembered(Program& program) {
    const Reply first = program.call("bootstrap");
    ASSERT_TRUE(first.resolved) << first.text;
    EXPECT_EQ(first.value["signedIn"], false);
    EXPECT_TRUE(first.value["creds"].is_null());
    const Reply login = program.call(
        "gate_login", json{{"username", gate_user}, {"password", gate_password}, {"remember", true}}.dump());
    ASSERT_TRUE(login.resolved) << login.text;
    EXPECT_EQ(login.text, fmt::format(R"({{"host":"127.0.0.1","port":{},"country":"us","geo":"newyork"}})",
                                      simulator_port()));
    // The remembered password is kept protected, never as it was typed.
    EXPECT_THAT(read_file(data_dir() / "config.json"), Not(HasSubstr(gate_password)));
  }

  void send_traffic(std::uint16_t relay) {
    const std::string proxy = fmt::format("http://127.0.0.1:{}", relay);
    const ProgramResult tunnelled = run_curl({"-x", proxy, "--cacert", tls_.certificate().string(),
                                              fmt::format("https://localhost:{}/", tls_.port())});
    ASSERT_EQ(tunnelled.exit_code, 0) << "curl through a CONNECT tunnel failed";
    EXPECT_THAT(tunnelled.out, HasSubstr("s_server"));
    const ProgramResult plain =
        run_curl({"-x", proxy, fmt::format("http://127.0.0.1:{}/page", plain_.port())});
    ASSERT_EQ(plain.exit_code, 0) << "curl with a plain-HTTP request failed";
    EXPECT_EQ(plain.out, plain_body);
  }

  static bool has_domain(const json& snapshot, std::string_view host) {
    for (const auto& entry : snapshot["domains"]) {
      if (entry["domain"] == host && entry["requests"].get<std::uint64_t>() >= 1 &&
          entry["bytes"].get<std::uint64_t>() > 0)
        return true;
    }
    return false;
  }

  void expect_both_hosts(Program& program) {
    // A tunnel is counted once its copying has ended, a moment after curl has gone.
    json snapshot;
    EXPECT_TRUE(eventually([&] {
      snapshot = program.call("traffic_snapshot").value;
      return has_domain(snapshot, "localhost") && has_domain(snapshot, "127.0.0.1");
    })) << snapshot.dump();
    EXPECT_GE(snapshot["totalRequests"].get<std::uint64_t>(), 2U);
  }

  static void rule_reaches_pac(Program& program, std::uint16_t relay) {
    const Reply rules = program.call("quick_rule", R"({"domain":"  Shop.Example.ORG ","target":"proxy"})");
    ASSERT_TRUE(rules.resolved) << rules.text;
    ASSERT_FALSE(rules.value["rules"].empty()) << rules.text;
    const json& added = rules.value["rules"].back();  // a new pattern goes to the end of the list
    EXPECT_EQ(added["pattern"], "shop.example.org");
    EXPECT_EQ(added["target"], "proxy");
    EXPECT_EQ(added["enabled"], true);
    const ProgramResult pac = run_curl({fmt::format("http://127.0.0.1:{}/proxy.pac", relay)});
    ASSERT_EQ(pac.exit_code, 0);
    EXPECT_THAT(pac.out, HasSubstr("shop.example.org"));
    EXPECT_THAT(pac.out, HasSubstr(fmt::format("PROXY 127.0.0.1:{}", relay)));
  }

  void new_identity_closes_idle_tunnel(Program& program, std::uint16_t relay) {
    RawConnection tunnel(relay);
    tunnel.send(fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", plain_.port()));
    EXPECT_THAT(tunnel.read_until("\r\n\r\n"), HasSubstr(" 200 "));
    const Reply before = program.call("session_state");
    ASSERT_TRUE(before.resolved) << before.text;
    EXPECT_TRUE(tunnel.stays_open_for(std::chrono::seconds(1)))
        << "an idle tunnel of the current identity stays";
    const Reply after = program.call("session_new_identity");
    ASSERT_TRUE(after.resolved) << after.text;
    EXPECT_NE(after.value["slot"], before.value["slot"]);
    EXPECT_TRUE(tunnel.closes_eventually()) << "the idle tunnel of the old identity was left open";
  }

  static void leak_check_answers_four_rows(Program& program) {
    const Reply rows = program.call("leak_check");
    ASSERT_TRUE(rows.resolved) << rows.text;
    ASSERT_EQ(rows.value.size(), 4U) << rows.text;
    EXPECT_EQ(rows.value[0]["id"], "exit_ip");
    EXPECT_EQ(rows.value[0]["status"], "ok") << rows.text;
    EXPECT_EQ(rows.value[1]["id"], "timezone");
    EXPECT_EQ(rows.value[2]["id"], "webrtc");
    EXPECT_EQ(rows.value[3]["id"], "dns");
  }

  void stop_writes_stats(Program& program) {
    const auto stats = data_dir() / "stats.json";
    EXPECT_FALSE(std::filesystem::exists(stats)) << "nothing has saved the month's count yet";
    const Reply stopped = program.call("relay_stop");
    ASSERT_TRUE(stopped.resolved) << stopped.text;
    EXPECT_TRUE(stopped.value.is_null());
    const json saved = json::parse(read_file(stats));
    EXPECT_GT(saved["month_bytes"].get<std::uint64_t>(), 0U) << saved.dump();
    EXPECT_EQ(program.call("relay_status").text, R"({"running":false,"port":null,"address":null})");
  }

 private:
  TempDir scratch_;
  ScopedEnv config_home_;
  ScopedEnv log_filter_;
  ScopedEnv cred_source_;
  tarnwick::test::UpstreamSim simulator_;
  TlsServer tls_;
  OriginServer plain_;
};

TEST_F(MainRoad, FromTheFirstStartToARememberedSignIn) {
  {
    Program program(data_dir(), dev_file());
    sign_in_remembered(program);
    if (HasFatalFailure()) return;
    const Reply started = program.call("relay_start");
    ASSERT_TRUE(started.resolved) << started.text;
    ASSERT_EQ(started.value["running"], true);
    const auto relay = started.value["port"].get<std::uint16_t>();
    EXPECT_EQ(started.value["address"], fmt::format("http://127.0.0.1:{}", relay));

    send_traffic(relay);
    if (HasFatalFailure()) return;
    expect_both_hosts(program);
    rule_reaches_pac(program, relay);
    new_identity_closes_idle_tunnel(program, relay);
    leak_check_answers_four_rows(program);
    stop_writes_stats(program);
  }
  Program again(data_dir(), dev_file());
  const Reply boot = again.call("bootstrap");
  ASSERT_TRUE(boot.resolved) << boot.text;
  EXPECT_EQ(boot.value["signedIn"], true) << boot.text;
  EXPECT_EQ(boot.value["creds"]["port"], simulator_port());
  EXPECT_EQ(boot.value["relay"]["running"], false);
}

// The end of the program (a quit, or a restart before its successor starts) stops the relay: a
// tunnel still open is counted in the month's total, which the next start shows, and the port is
// closed, so that a client is refused instead of left waiting for a process that accepts nothing.
TEST_F(MainRoad, TheEndCountsTheTunnelsStillOpenAndClosesThePort) {
  // A target that echoes and never closes first, so the tunnel to it is open at the end.
  tarnwick::test::LoopbackServer echo(tarnwick::test::echo);
  std::uint16_t relay = 0;
  std::uint64_t counted = 0;
  {
    Program program(data_dir(), dev_file());
    sign_in_remembered(program);
    if (HasFatalFailure()) return;
    const Reply started = program.call("relay_start");
    ASSERT_TRUE(started.resolved) << started.text;
    relay = started.value["port"].get<std::uint16_t>();

    RawConnection tunnel(relay);
    tunnel.send(fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", echo.port()));
    ASSERT_THAT(tunnel.read_until("\r\n\r\n"), HasSubstr(" 200 "));
    const std::string message = std::string(20000, 'x') + "end";
    tunnel.send(message);
    ASSERT_EQ(tunnel.read_until("end"), message);
    counted = 2 * message.size();
    // An open tunnel is counted when it closes; nothing of it is in the month's total yet.
    EXPECT_EQ(program.call("bandwidth_state").value["monthBytes"], 0U);
  }
  EXPECT_TRUE(RawConnection::refused(relay)) << "the relay's port still accepts after the end";
  const json saved = json::parse(read_file(data_dir() / "stats.json"));
  EXPECT_GE(saved["month_bytes"].get<std::uint64_t>(), counted) << saved.dump();

  Program again(data_dir(), dev_file());
  const Reply state = again.call("bandwidth_state");
  ASSERT_TRUE(state.resolved) << state.text;
  EXPECT_GE(state.value["monthBytes"].get<std::uint64_t>(), counted) << state.text;
}

}  // namespace
}  // namespace tarnwick::integration
