// The ipc-bridge as its users meet it: through curl, with its token, its Origin and Host checks,
// its answers for unknown commands and rejections, and the front end's files.

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

#include "app/support.hpp"
#include "integration/support.hpp"

namespace tarnwick::integration {
namespace {

using app::test::read_file;
using app::test::TempDir;
using app::test::write_file;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

// Written to a file beside the served directory; every outside-path reply is checked not to
// contain it.
constexpr std::string_view secret_text = "kept outside the served directory";
constexpr std::string_view index_text = "<!doctype html><title>Tarnwick</title>";
constexpr std::string_view script_text = "console.log('tarnwick');";
// One mebibyte: the size test expects 413 for a body one byte longer and an ordinary answer for a
// body exactly this long.
constexpr std::size_t max_body_bytes = 1024 * 1024;
// Compared verbatim, with the header name and the trailing "\r\n", against each HEAD reply.
constexpr std::string_view page_policy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
// Written as gateUsername and gatePassword into the developer file the bridge is started with; the
// sign-in test logs in with them.
constexpr std::string_view dev_gate_user = "tester";
constexpr std::string_view dev_gate_password = "open sesame";

/// One HTTP exchange as curl saw it.
struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Each test gets a fresh bridge in its own scratch directory, started and parsed before the test
// body runs.
class Bridge : public testing::Test {
 protected:
  // bridge_ is initialised by start(), which writes into scratch_, so this relies on scratch_
  // being declared before bridge_; reordering the members would use a TempDir that does not yet
  // exist.
  Bridge() : bridge_(start()) {
    // If the info file never appears, construction throws with the child's error output, failing
    // the test before any request.
    if (!wait_for_file(info_file()))
      throw std::runtime_error("the bridge wrote no info file: " + bridge_.error_text());
    const std::string info = read_file(info_file());
    std::smatch match;
    // Without the multiline flag, ^ and $ anchor the whole text, so the file must be exactly these
    // two lines: a loopback URL with a port and a token of 64 lowercase hex digits.
    if (!std::regex_search(info, match,
                           std::regex("^ipc-bridge listening on (http://127\\.0\\.0\\.1:([0-9]+))\n"
                                      "token: ([0-9a-f]{64})\n$"))) {
      throw std::runtime_error("unexpected start lines: " + info);
    }
    // Group 1 is the whole URL, group 2 its port (used to forge Host and Origin headers), group 3
    // the token.
    url_ = match[1];
    port_ = match[2];
    token_ = match[3];
  }

  [[nodiscard]] std::filesystem::path info_file() const { return scratch_.path() / "bridge.info"; }
  [[nodiscard]] std::filesystem::path data_dir() const { return scratch_.path() / "data"; }
  [[nodiscard]] std::filesystem::path dev_creds() const { return scratch_.path() / "dev-creds.json"; }

  /// curl with `args`, reporting the status, the content type and the body.
  static HttpReply http(std::vector<std::string> args) {
    // -w prints a newline, the status and the content type after the body, so the last newline
    // splits them: "{..}\n200 application/json" gives body "{..}", status 200 and that type. With
    // no content type, the type is "".
    args.insert(args.begin(), {"-w", "\n%{http_code} %{content_type}"});
    const ProgramResult result = run_curl(args);
    // EXPECT rather than ASSERT, because this helper returns a value; a curl failure is recorded
    // and parsing goes on.
    EXPECT_EQ(result.exit_code, 0);
    const auto last = result.out.rfind('\n');
    HttpReply reply;
    reply.body = result.out.substr(0, last);
    const std::string tail = result.out.substr(last + 1);
    reply.status = std::stoi(tail.substr(0, tail.find(' ')));
    reply.content_type = tail.substr(tail.find(' ') + 1);
    return reply;
  }

  /// POST /ipc/`command` with `body` and the right token, plus `extra` curl arguments.
  HttpReply post(std::string_view command, std::string body = "{}", std::vector<std::string> extra = {}) {
    // --data-binary sends the body unchanged, and a body starting with "@" makes curl read the
    // named file, which the size test uses.
    std::vector<std::string> args{"-H", "X-Tarnwick-Token: " + token_, "--data-binary", std::move(body)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("{}/ipc/{}", url_, command));
    return http(args);
  }

  /// GET `path` exactly as written.
  HttpReply get(std::string_view path) { return http({"--path-as-is", url_ + std::string(path)}); }

  // Destroyed after bridge_, in reverse declaration order, so the directory outlives the process
  // that uses it.
  TempDir scratch_;
  ChildProcess bridge_;
  std::string url_;
  std::string port_;
  std::string token_;

 private:
  // The served directory holds the front end; a file beside it, and a link to that file from
  // inside, must stay out of reach.
  ChildProcess start() {
    const auto dist = scratch_.path() / "dist";
    std::filesystem::create_directories(dist / "assets");
    write_file(dist / "index.html", index_text);
    write_file(dist / "assets" / "app.js", script_text);
    write_file(scratch_.path() / "secret.txt", secret_text);
    // link.txt lies inside dist but points at secret.txt outside it; the serving test expects 404
    // for it.
    std::filesystem::create_symlink(scratch_.path() / "secret.txt", dist / "link.txt");
    // The sign-in test expects host and port back unchanged, with defaultCountry and defaultGeo
    // returned as country and geo.
    write_file(dev_creds(), json{{"gateUsername", dev_gate_user},
                                 {"gatePassword", dev_gate_password},
                                 {"username", "account"},
                                 {"password", "upstream secret"},
                                 {"host", "127.0.0.1"},
                                 {"port", 9},
                                 {"defaultCountry", "us"},
                                 {"defaultGeo", "city_reno"}}
                                .dump());
    // Arguments, then environment, then working directory: credentials come from the embedded
    // source, and config files stay under the scratch directory.
    return ChildProcess(
        {IPC_BRIDGE_PATH, "--data-dir", data_dir().string(), "--info-file", info_file().string(),
         "--dev-creds", dev_creds().string(), dist.string()},
        {{"TARNWICK_CRED_SOURCE", "embedded"}, {"XDG_CONFIG_HOME", (scratch_.path() / "config").string()}},
        scratch_.path());
  }
};

// The lines on the bridge's output must match those in the info file, and the file holding the
// token must be readable by its owner alone, mode 0600.
TEST_F(Bridge, PrintsItsAddressAndTokenAndKeepsThemPrivate) {
  EXPECT_EQ(bridge_.wait_for_line("ipc-bridge listening on "), url_);
  EXPECT_EQ(bridge_.wait_for_line("token: "), token_);
  struct stat info {};
  ASSERT_EQ(::stat(info_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(Bridge, CommandsNeedTheToken) {
  const HttpReply none = http({"-d", "{}", url_ + "/ipc/relay_status"});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(json::parse(none.body)["ok"], false);
  std::string wrong = token_;
  // Changing only the first character keeps the length and the hex form, so only the value
  // differs; the next request shortens the token by one.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(http({"-H", "X-Tarnwick-Token: " + wrong, "-d", "{}", url_ + "/ipc/relay_status"}).status, 401);
  EXPECT_EQ(
      http({"-H", "X-Tarnwick-Token: " + token_.substr(1), "-d", "{}", url_ + "/ipc/relay_status"}).status,
      401);

  // The relay was never started, so the value reports it stopped, with null port and address.
  const HttpReply right = post("relay_status");
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(right.content_type, "application/json");
  EXPECT_EQ(right.body, R"({"ok":true,"value":{"running":false,"port":null,"address":null}})");
}

// Only the exact Origin url_ passes: a foreign host, localhost on the same port and "null" are all
// refused, as is a Host with another name. A GET without an Origin is served, but a foreign Origin
// refuses it too.
TEST_F(Bridge, RefusesAnotherOriginAndAnotherHost) {
  EXPECT_EQ(post("relay_status", "{}", {"-H", "Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(post("relay_status", "{}", {"-H", "Origin: http://localhost:" + port_}).status, 403);
  EXPECT_EQ(post("relay_status", "{}", {"-H", "Origin: null"}).status, 403);
  EXPECT_EQ(post("relay_status", "{}", {"-H", "Host: evil.example:" + port_}).status, 403);
  EXPECT_EQ(get("/").status, 200);
  EXPECT_EQ(http({"-H", "Origin: http://evil.example", url_ + "/"}).status, 403);
  EXPECT_EQ(post("relay_status", "{}", {"-H", "Origin: " + url_}).status, 200);
}

// Names match case-sensitively, and a trailing path segment is not a command either.
TEST_F(Bridge, UnknownCommandIsNotFound) {
  const HttpReply unknown = post("relay_Status");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"ok":false,"error":"command relay_Status not found"})");
  EXPECT_EQ(post("relay_status/x").status, 404);
}

// Command rejections travel with status 200 and ok false. A signed-out rejection carries a plain
// string, a failed login carries an object with kind and message, and a bad argument's text names
// the field.
TEST_F(Bridge, RejectionsArriveAsTheCommandGaveThem) {
  const HttpReply signed_out = post("session_state");
  EXPECT_EQ(signed_out.status, 200);
  EXPECT_EQ(signed_out.body, R"({"ok":false,"error":"Sign in before adjusting the session."})");

  const json refused = json::parse(
      post("gate_login", json{{"username", "nobody"}, {"password", token_}, {"remember", false}}.dump())
          .body);
  EXPECT_EQ(refused["ok"], false);
  ASSERT_TRUE(refused["error"].is_object()) << refused.dump();
  EXPECT_TRUE(refused["error"]["kind"].is_string());
  EXPECT_TRUE(refused["error"]["message"].is_string());

  const json bad_args = json::parse(post("session_set_duration", R"({"minutes":-1})").body);
  EXPECT_EQ(bad_args["ok"], false);
  EXPECT_THAT(bad_args["error"].get<std::string>(), HasSubstr("minutes"));
}

// A GET to a command gives 405. For the size limit, "{}" plus max_body_bytes - 2 spaces is exactly
// the limit and is answered normally.
TEST_F(Bridge, CommandsTakeOnlyPostsOfBoundedSize) {
  const HttpReply got = http({"-H", "X-Tarnwick-Token: " + token_, url_ + "/ipc/relay_status"});
  EXPECT_EQ(got.status, 405);
  const auto big = scratch_.path() / "big.json";
  write_file(big, std::string(max_body_bytes + 1, ' '));
  EXPECT_EQ(post("relay_status", "@" + big.string()).status, 413);
  const auto fits = scratch_.path() / "fits.json";
  write_file(fits, "{}" + std::string(max_body_bytes - 2, ' '));
  EXPECT_EQ(post("relay_status", "@" + fits.string()).body,
            R"({"ok":true,"value":{"running":false,"port":null,"address":null}})");
}

// --path-as-is keeps curl from resolving "..", so "/assets/../index.html" reaches the bridge as
// written and is served because it stays inside. Each path in the loop reaches outside through raw
// or percent-encoded dots, an encoded or doubled slash, the symlink, or an encoded NUL.
TEST_F(Bridge, ServesTheFrontEndAndNothingOutsideIt) {
  const HttpReply index = get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, index_text);
  const HttpReply script = get("/assets/app.js");
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(script.body, script_text);
  EXPECT_EQ(get("/assets/../index.html").body, index_text);
  EXPECT_EQ(get("/missing.js").status, 404);

  for (const std::string_view path :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/assets/%2E%2E/%2e%2e/secret.txt", "/link.txt",
        "//etc/passwd", "/%2fetc/passwd", "/assets/..%2f..%2fsecret.txt", "/index.html%00.js"}) {
    const HttpReply outside = get(path);
    EXPECT_EQ(outside.status, 404) << path;
    EXPECT_THAT(outside.body, Not(HasSubstr(secret_text))) << path;
  }
}

// A browser enforces on the served page exactly the policy the desktop window gives it.
TEST_F(Bridge, ServedFilesCarryThePagePolicy) {
  for (const std::string_view path : {"/", "/assets/app.js"}) {
    // -I sends a HEAD request, so the output is only the headers.
    const ProgramResult head = run_curl({"-I", url_ + std::string(path)});
    EXPECT_THAT(head.out, HasSubstr(fmt::format("Content-Security-Policy: {}\r\n", page_policy))) << path;
  }
}

// The wrong password is refused with kind "unauthorized"; the right one returns the upstream
// settings from the developer file.
TEST_F(Bridge, SignsInThroughTheGivenDeveloperFile) {
  const json wrong = json::parse(
      post("gate_login", json{{"username", dev_gate_user}, {"password", "guess"}, {"remember", false}}.dump())
          .body);
  EXPECT_EQ(wrong["error"]["kind"], "unauthorized");
  const json right = json::parse(
      post("gate_login",
           json{{"username", dev_gate_user}, {"password", dev_gate_password}, {"remember", false}}.dump())
          .body);
  ASSERT_EQ(right["ok"], true) << right.dump();
  EXPECT_EQ(right["value"],
            json({{"host", "127.0.0.1"}, {"port", 9}, {"country", "us"}, {"geo", "city_reno"}}));
}

/// The disposition of signal `number` in process `pid`, as its /proc status tells: "ignored",
/// "caught" or "default".
std::string disposition(pid_t pid, int number) {
  // SigIgn and SigCgt are hexadecimal masks in which bit n - 1 stands for signal n: SIGINT (2) is
  // bit 1, value 0x2. Ignored is checked first, and a signal in neither mask is "default".
  const std::string status = read_file(fmt::format("/proc/{}/status", pid));
  const auto in_mask = [&](const std::string& field) {
    std::smatch match;
    if (!std::regex_search(status, match, std::regex("\n" + field + ":\\s*([0-9a-f]+)\n"))) return false;
    return ((std::stoull(match[1], nullptr, 16) >> (number - 1)) & 1U) == 1U;
  };
  if (in_mask("SigIgn")) return "ignored";
  return in_mask("SigCgt") ? "caught" : "default";
}

// A bridge with no page to serve, started by `sh` with the signal `ignored` (none: "") ignored,
// as nohup or a script's background job starts it; its address once it accepts requests.
std::unique_ptr<ChildProcess> start_plain_bridge(const TempDir& scratch, std::string_view ignored,
                                                 std::string& url) {
  // No --dev-creds and no directory argument are passed, so this bridge serves no page.
  const auto info = scratch.path() / "bridge.info";
  std::vector<std::string> argv{IPC_BRIDGE_PATH, "--data-dir", (scratch.path() / "data").string(),
                                "--info-file", info.string()};
  if (!ignored.empty())
    argv.insert(argv.begin(), {"sh", "-c", fmt::format("trap '' {} && exec \"$0\" \"$@\"", ignored)});
  auto bridge = std::make_unique<ChildProcess>(
      argv, std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (scratch.path() / "config").string()}},
      scratch.path());
  if (!wait_for_file(info))
    throw std::runtime_error("the bridge wrote no info file: " + bridge->error_text());
  std::smatch match;
  const std::string lines = read_file(info);
  // Only the address line is required here; the URL goes back through `url`, and the returned
  // pointer owns the process.
  if (!std::regex_search(lines, match, std::regex("^ipc-bridge listening on (\\S+)\n"))) {
    throw std::runtime_error("unexpected start lines: " + lines);
  }
  url = match[1];
  return bridge;
}

// A Ctrl-C, a shutdown or a hang-up ends the bridge as it ends the desktop program: with 0,
// after the exit work.
TEST(BridgeProgram, EndsAtEachEndingSignalWithTheExitWorkDone) {
  // Each signal gets a fresh directory and bridge. The handler must be installed, the exit code
  // must be 0, and stats.json must be written by the exit work.
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(number));
    const TempDir scratch;
    std::string url;
    const auto bridge = start_plain_bridge(scratch, "", url);
    EXPECT_EQ(disposition(bridge->pid(), number), "caught");
    EXPECT_EQ(bridge->end_by(number), 0) << bridge->error_text();
    EXPECT_TRUE(std::filesystem::exists(scratch.path() / "data" / "stats.json"));
  }
}

// A signal that the bridge was started with ignored stays ignored: sent, it is dropped there and
// then, the bridge still answers, and the ending signal that was not ignored ends it as ever.
TEST(BridgeProgram, LeavesASignalIgnoredAtStartIgnored) {
  // Each ending signal differs from the ignored one, so the bridge can still be stopped by a
  // caught signal.
  const struct Case {
    int ignored;
    int ending;
  } cases[] = {{SIGINT, SIGTERM}, {SIGHUP, SIGTERM}, {SIGTERM, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(sigabbrev_np(c.ignored));
    const TempDir scratch;
    std::string url;
    const auto bridge = start_plain_bridge(scratch, sigabbrev_np(c.ignored), url);
    ASSERT_EQ(disposition(bridge->pid(), c.ignored), "ignored");
    // After the ignored signal arrives, a tokenless request must still get 401, which shows the
    // process is alive and serving.
    ASSERT_EQ(::kill(bridge->pid(), c.ignored), 0);
    EXPECT_EQ(run_curl({"-o", "/dev/null", "-w", "%{http_code}", "-d", "{}", url + "/ipc/relay_status"}).out,
              "401");
    EXPECT_EQ(disposition(bridge->pid(), c.ending), "caught");
    EXPECT_EQ(bridge->end_by(c.ending), 0) << bridge->error_text();
    EXPECT_TRUE(std::filesystem::exists(scratch.path() / "data" / "stats.json"));
  }
}

// An unknown option must end the program with exit code 2, apart from the 0 of --help.
TEST(BridgeProgram, HelpDescribesIt) {
  const ProgramResult help = run_program({IPC_BRIDGE_PATH, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: ipc-bridge"));
  EXPECT_THAT(help.out, HasSubstr("X-Tarnwick-Token"));
  EXPECT_EQ(run_program({IPC_BRIDGE_PATH, "--no-such-option"}).exit_code, 2);
}

}  // namespace
}  // namespace tarnwick::integration
