// A real browser through the relay: the program's launcher starts Debian's Chromium (headless,
// through a wrapper of the test's) on the relay in fixed mode and in PAC mode; the browser loads
// a page of a local server, and the page's picture comes from a second name. Through the relay
// both pass the upstream simulator and the traffic meter; a name that a rule sends direct reaches
// the server without passing either. An HTTPS page comes through a CONNECT tunnel.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands/support.hpp"
#include "integration/support.hpp"
#include "support/upstream_sim.hpp"

namespace tarnwick::integration {
namespace {

namespace fs = std::filesystem;
using app::test::eventually;
using app::test::read_file;
using app::test::TestApp;
using commands::test::call;
using commands::test::Reply;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

constexpr std::string_view account = "acct";
constexpr std::string_view upstream_password = "upstream secret";
constexpr std::string_view page_host = "page.test";
constexpr std::string_view direct_host = "direct.test";
constexpr std::string_view page_marker = "served by the page server";
// The smallest GIF there is: one transparent pixel.
constexpr std::string_view pixel = std::string_view(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00"
    "\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
    43);

/// The page server: answers "/" with a page whose picture comes from the direct name, the
/// picture itself, and 404 otherwise; remembers each request as "<path> host=<Host>".
class PageServer {
 public:
  PageServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("the page server cannot listen");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PageServer() {
    // Ends accept and every read still waiting; each thread then finds its socket shut.
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
    for (const int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view host) const {
    return fmt::format("http://{}:{}/", host, port_);
  }
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string path =
        head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    const std::string host = header(head, "host");
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(fmt::format("{} host={}", path, host));
    }
    const std::string reply = answer(path);
    for (std::size_t sent = 0; sent < reply.size();) {
      const auto wrote = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return;
      sent += static_cast<std::size_t>(wrote);
    }
    ::shutdown(fd, SHUT_WR);
  }

  [[nodiscard]] std::string answer(std::string_view path) const {
    if (path == "/") {
      const std::string page = fmt::format(
          "<!doctype html><html><head><title>page</title></head><body><p>{}</p>"
          "<img src=\"http://{}:{}/pixel.gif\"></body></html>",
          page_marker, direct_host, port_);
      return reply("200 OK", "text/html; charset=utf-8", page);
    }
    if (path == "/pixel.gif") return reply("200 OK", "image/gif", pixel);
    return reply("404 Not Found", "text/plain", "not here\n");
  }

  static std::string reply(std::string_view status, std::string_view type, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\n{}",
        status, type, body.size(), body);
  }

  // The value of the field `name` (lower case) in `head`, or the empty text.
  static std::string header(std::string_view head, std::string_view name) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
      const auto end = head.find("\r\n", at + 2);
      const std::string_view line = head.substr(at + 2, end - at - 2);
      const auto colon = line.find(':');
      std::string field(line.substr(0, colon));
      for (auto& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (colon != std::string_view::npos && field == name) {
        const auto value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(' ');
        return first == std::string_view::npos ? std::string() : std::string(value.substr(first));
      }
      at = end;
    }
    return {};
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

/// The wrapper that the program starts as its Chrome, and what it leaves behind: it records the
/// launcher's arguments, starts Chromium in a process group of its own with those arguments and
/// the test's, prints the loaded page's DOM and notes Chromium's exit status. Whatever is still
/// running of the browser when the object ends is killed with its process group.
class BrowserWrapper {
 public:
  explicit BrowserWrapper(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "home");
    std::ofstream(script()) << fmt::format(R"sh(#!/bin/sh
dir='{0}'
printf '%s\n' "$@" > "$dir/args"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache"
unset DBUS_SESSION_BUS_ADDRESS
# A session of its own, so that the test can end the browser with all its helpers at once. The
# test's switches follow the launcher's: headless, no sandbox (it cannot start as root in a
# container), loopback targets through the proxy too, no calls home, the TLS server's made-up
# certificate taken, and no name resolved but the one a rule sends direct (what goes through
# the proxy is named to the proxy, not resolved).
exec setsid sh -c 'echo $$ > "$0/pgid"; "$@" > "$0/dom" 2> "$0/chromium.log"; echo $? > "$0/status"' "$dir" \
  '{1}' "$@" \
  --headless --no-sandbox --disable-gpu --proxy-bypass-list='<-loopback>' \
  --disable-background-networking --disable-component-update --disable-sync --disable-default-apps \
  --disable-extensions --disable-domain-reliability --disable-client-side-phishing-detection \
  --disable-breakpad --metrics-recording-only --no-pings --safebrowsing-disable-auto-update \
  --password-store=basic --ignore-certificate-errors \
  --host-resolver-rules='MAP {2} 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' \
  --dump-dom "$(cat "$dir/url")"
)sh",
                                           dir_.string(), TARNWICK_CHROMIUM, direct_host);
    fs::permissions(script(), fs::perms::owner_all);
  }
  ~BrowserWrapper() { end_browser(); }
  BrowserWrapper(const BrowserWrapper&) = delete;
  BrowserWrapper& operator=(const BrowserWrapper&) = delete;

  [[nodiscard]] fs::path script() const { return dir_ / "chrome"; }

  /// Makes the next start load `url` and forgets what the last one left.
  void next_url(std::string_view url) {
    end_browser();
    for (const char* name : {"args", "pgid", "dom", "chromium.log", "status"}) fs::remove(dir_ / name);
    std::ofstream(dir_ / "url") << url;
  }

  /// Waits for Chromium to end; its exit status, or -1 when it was never started or never ended.
  int wait_for_exit() {
    if (!eventually([&] { return !read_file(dir_ / "status").empty(); })) return -1;
    return std::stoi(read_file(dir_ / "status"));
  }

  [[nodiscard]] std::vector<std::string> arguments() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / "args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  [[nodiscard]] std::string dom() const { return read_file(dir_ / "dom"); }
  [[nodiscard]] std::string log() const { return read_file(dir_ / "chromium.log"); }

 private:
  void end_browser() {
    const std::string group = read_file(dir_ / "pgid");
    if (group.empty()) return;
    const pid_t pgid = std::stoi(group);
    if (pgid > 1) ::kill(-pgid, SIGKILL);
    fs::remove(dir_ / "pgid");
  }

  fs::path dir_;
};

class RealBrowser : public testing::Test {
 protected:
  RealBrowser()
      : app_([](const app::test::Environment& env) {
          fs::create_directories(env.data_dir());
          std::ofstream(env.data_dir() / "config.json")
              << json{{"custom_chrome_path", (env.root() / "browser" / "chrome").string()}}.dump();
        }),
        simulator_({"--user", std::string(account), "--password", std::string(upstream_password), "--verbose",
                    "--loopback-name", std::string(page_host), "--loopback-name", std::string(direct_host)}),
        browser_(app_.env().root() / "browser") {
    app::test::write_file(app_.dev_file(), json{{"gateUsername", "gate"},
                                                {"gatePassword", "Secret pass"},
                                                {"username", account},
                                                {"password", upstream_password},
                                                {"host", "127.0.0.1"},
                                                {"port", simulator_.port()},
                                                {"defaultCountry", "us"},
                                                {"defaultGeo", "newyork"}}
                                               .dump());
  }

  /// Signs in, starts the relay and answers its port.
  std::uint16_t start_relay() {
    commands::test::sign_in(app_);
    const Reply started = call(app_, "relay_start");
    EXPECT_TRUE(started.resolved) << started.json;
    return json::parse(started.json)["port"].get<std::uint16_t>();
  }

  void command(std::string name, const json& args) {
    const Reply reply = call(app_, name, args.dump());
    ASSERT_TRUE(reply.resolved) << name << ": " << reply.json;
  }

  /// Launches Chrome through the program on `url` and waits until it has shown `marker`.
  void browse(const std::string& url, std::string_view marker = page_marker) {
    browser_.next_url(url);
    const Reply launched = call(app_, "launch_chrome");
    ASSERT_TRUE(launched.resolved) << launched.json;
    EXPECT_EQ(launched.json, "null");
    ASSERT_EQ(browser_.wait_for_exit(), 0) << browser_.log();
    ASSERT_THAT(browser_.dom(), HasSubstr(marker)) << browser_.log();
  }

  /// The hosts in the traffic meter once it holds all of `wanted` (a tunnel or an exchange is
  /// recorded when it ends, a moment after the browser has what it asked for), or after patience.
  std::vector<std::string> metered_hosts(const std::vector<std::string>& wanted) {
    std::vector<std::string> hosts;
    eventually([&] {
      hosts.clear();
      const json snapshot = json::parse(call(app_, "traffic_snapshot").json);
      for (const auto& entry : snapshot["domains"]) hosts.push_back(entry["domain"].get<std::string>());
      return std::ranges::all_of(wanted,
                                 [&](const auto& host) { return std::ranges::count(hosts, host) > 0; });
    });
    return hosts;
  }

  /// The simulator's lines for requests of hosts other than the test's own: the browser's calls
  /// home, which must all have been refused there rather than dialled.
  [[nodiscard]] std::vector<std::string> dialled_elsewhere() const {
    std::vector<std::string> lines;
    std::istringstream in(simulator_.error_text());
    for (std::string line; std::getline(in, line);) {
      const bool own = line.find(fmt::format("{}:", page_host)) != std::string::npos ||
                       line.find(fmt::format("{}:", direct_host)) != std::string::npos;
      if (!own && line.find("-> 403 remote target") == std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  /// What the simulator logged for requests of `host`.
  [[nodiscard]] std::vector<std::string> upstream_lines(std::string_view host) const {
    std::vector<std::string> lines;
    std::istringstream in(simulator_.error_text());
    for (std::string line; std::getline(in, line);)
      if (line.find(fmt::format("{}:", host)) != std::string::npos) lines.push_back(line);
    return lines;
  }

  [[nodiscard]] std::string page_request() const {
    return fmt::format("/ host={}:{}", page_host, pages_.port());
  }
  [[nodiscard]] std::string pixel_request() const {
    return fmt::format("/pixel.gif host={}:{}", direct_host, pages_.port());
  }

  TestApp app_;
  tarnwick::test::UpstreamSim simulator_;
  PageServer pages_;
  BrowserWrapper browser_;
};

TEST_F(RealBrowser, FixedModeSendsThePageAndItsPictureThroughTheRelay) {
  const std::uint16_t relay = start_relay();
  command("set_proxy_mode", {{"mode", "fixed"}});
  browse(pages_.url(page_host));
  if (HasFatalFailure()) return;

  // Exactly what the launcher passes, and nothing of the test's own.
  const std::string profile = (app_.env().data_dir() / "chrome-profile").string();
  EXPECT_THAT(
      browser_.arguments(),
      testing::ElementsAre(fmt::format("--proxy-server=http://127.0.0.1:{}", relay),
                           "--user-data-dir=" + profile, "--disable-features=WebRtcHideLocalIpsWithMdns",
                           "--force-webrtc-ip-handling-policy=disable_non_proxied_udp", "--no-first-run",
                           "--no-default-browser-check"));
  EXPECT_THAT(pages_.requests(), testing::IsSupersetOf({page_request(), pixel_request()}));
  EXPECT_THAT(upstream_lines(page_host), testing::Contains(HasSubstr("-> forwarded")));
  EXPECT_THAT(upstream_lines(direct_host), testing::Contains(HasSubstr("-> forwarded")));
  const std::vector<std::string> both{std::string(page_host), std::string(direct_host)};
  EXPECT_THAT(metered_hosts(both), testing::IsSupersetOf(both));
  EXPECT_THAT(dialled_elsewhere(), testing::IsEmpty());
}

TEST_F(RealBrowser, PacModeSendsThePageThroughTheRelayAndADirectNameAroundIt) {
  const std::uint16_t relay = start_relay();
  command("set_rules", {{"rules", json::array({{{"id", "r1"},
                                                {"pattern", std::string(direct_host)},
                                                {"target", "direct"},
                                                {"enabled", true}}})}});
  command("set_default_target", {{"target", "proxy"}});
  command("set_proxy_mode", {{"mode", "pac"}});
  browse(pages_.url(page_host));
  if (HasFatalFailure()) return;

  EXPECT_EQ(browser_.arguments().front(),
            fmt::format("--proxy-pac-url=http://127.0.0.1:{}/proxy.pac", relay));
  // The picture reached the server, but neither the simulator nor the meter saw it go by.
  EXPECT_THAT(pages_.requests(), testing::IsSupersetOf({page_request(), pixel_request()}));
  EXPECT_THAT(upstream_lines(page_host), testing::Contains(HasSubstr("-> forwarded")));
  EXPECT_THAT(upstream_lines(direct_host), testing::IsEmpty()) << simulator_.error_text();
  const auto hosts = metered_hosts({std::string(page_host)});
  EXPECT_THAT(hosts, testing::Contains(std::string(page_host)));
  EXPECT_THAT(hosts, Not(testing::Contains(std::string(direct_host))));
  EXPECT_THAT(dialled_elsewhere(), testing::IsEmpty());
}

TEST_F(RealBrowser, AnHttpsPageComesThroughATunnel) {
  TlsServer tls(app_.env().root());
  start_relay();
  command("set_proxy_mode", {{"mode", "fixed"}});
  // openssl's status page; the browser is told to take the server's made-up certificate.
  browse(fmt::format("https://{}:{}/", page_host, tls.port()), "s_server");
  if (HasFatalFailure()) return;

  EXPECT_THAT(upstream_lines(page_host),
              testing::Contains(testing::AllOf(HasSubstr(fmt::format("CONNECT {}:{}", page_host, tls.port())),
                                               HasSubstr("-> 200 tunnel open"))));
  EXPECT_THAT(metered_hosts({std::string(page_host)}), testing::Contains(std::string(page_host)));
  EXPECT_THAT(dialled_elsewhere(), testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::integration
