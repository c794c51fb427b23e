// The window keeps to its own page: no navigation to another origin and no other window, calls
// taken only from the committed page of our origin, and a page whose web process ended loaded
// again.

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "logging/log.hpp"
#include "support.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::gtk_shell::test {
namespace {

using asio::ip::tcp;
using nlohmann::json;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* own_page = "tarnwick://localhost/index.html";

json resolved(json value) { return {{"ok", true}, {"value", std::move(value)}}; }

// An HTTP server on 127.0.0.1 that answers every request with one page and counts the requests;
// while held, it keeps its answers back.
class PageServer {
 public:
  explicit PageServer(std::string page)
      : page_(std::move(page)), server_([this](tcp::socket peer) { return answer(std::move(peer), this); }) {}

  [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}/", server_.port()); }
  [[nodiscard]] int requests() const { return requests_; }
  void hold(bool held) { held_ = held; }

 private:
  static asio::awaitable<void> answer(tcp::socket peer, PageServer* server) {
    std::string request;
    auto buffer = asio::dynamic_buffer(request);
    auto [read_error, size] = co_await asio::async_read_until(peer, buffer, "\r\n\r\n", use_tuple);
    if (read_error) co_return;
    ++server->requests_;
    asio::steady_timer pause(peer.get_executor());
    while (server->held_) {
      pause.expires_after(std::chrono::milliseconds(5));
      auto [waited] = co_await pause.async_wait(use_tuple);
      if (waited) co_return;
    }
    const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        server->page_.size(), server->page_);
    co_await asio::async_write(peer, asio::buffer(reply), use_tuple);
  }

  std::string page_;
  std::atomic<int> requests_{0};
  std::atomic<bool> held_{false};
  // Last, so that its thread ends before the page and the counters go.
  tarnwick::test::LoopbackServer server_;
};

// Stands in for the dispatcher: counts every call that reaches it and echoes its arguments.
struct Program {
  std::atomic<int> calls{0};

  CommandHandler handler() {
    return [this](shell::Shell& shell, shell::Call call) {
      ++calls;
      asio::post(shell.executor(), [call] { call.respond(true, call.args); });
      return true;
    };
  }
};

// What the page shows, read in the page: its address and its greeting.
std::string shown(GtkShell& shell) {
  return page_js(shell, "return [location.href, document.getElementById('greeting')?.textContent ?? null];");
}

const std::string own_page_shown = fmt::format(R"(["{}","Test page"])", own_page);

// The ways a navigation reaches the view: from a script of the page, from a click on a link of
// it, from the program.
void go_from_page(GtkShell& shell, const std::string& url) {
  page_js(shell, fmt::format("location.assign({}); return true;", json(url).dump()));
}

void click_link_opening_window(GtkShell& shell, const std::string& url) {
  // A link over the whole page; only a click opens a window, a script alone may not.
  page_js(shell, fmt::format("const link = document.createElement('a');"
                             "link.href = {}; link.target = '_blank';"
                             "link.style = 'position: fixed; inset: 0';"
                             "document.body.append(link); return true;",
                             json(url).dump()));
  run_command("xdotool mousemove 600 380 click 1");
}

void load_in_view(GtkShell& shell, const std::string& url) {
  webkit_web_view_load_uri(shell.web_view(), url.c_str());
}

using Navigate = void (*)(GtkShell&, const std::string&);

TEST(Boundary, NoNavigationOrWindowTakesThePageToAnotherOrigin) {
  PageServer elsewhere("<!doctype html><title>Elsewhere</title><p>elsewhere</p>");
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    struct Case {
      std::string what;
      Navigate navigate;
    };
    ViewWatch watch(shell);
    int asked = 0;
    for (const Case& c : {
             Case{"a script of the page sets its location", go_from_page},
             Case{"a click on a link of the page that opens a window", click_link_opening_window},
             Case{"the program loads another address", load_in_view},
         }) {
      const std::string url = fmt::format("{}{}", elsewhere.url(), ++asked);
      watch.clear();
      c.navigate(shell, url);
      // Once the shell has answered the request, a script's round trip through the page comes
      // after anything an allowed navigation would have started.
      ASSERT_TRUE(pump_until_patient([&] { return watch.asked_for(url); })) << c.what;
      EXPECT_EQ(shown(shell), own_page_shown) << c.what;
      EXPECT_FALSE(watch.saw(WEBKIT_LOAD_STARTED)) << c.what;
      EXPECT_STREQ(webkit_web_view_get_uri(shell.web_view()), own_page) << c.what;
      // Nothing is left pending that would lock the page out.
      EXPECT_EQ(invoke(shell, "plugin:app|version"), resolved("0.1.1")) << c.what;
    }
  });
  EXPECT_EQ(elsewhere.requests(), 0);
}

TEST(Boundary, SameDocumentNavigationsKeepTheInterface) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    for (std::string_view navigate :
         {"location.hash = 'part'", "history.pushState({}, '', '/index.html?view=2')", "history.back()"}) {
      page_js(shell, fmt::format("{}; return true;", navigate));
      EXPECT_EQ(invoke(shell, "plugin:app|version"), resolved("0.1.1")) << navigate;
    }
  });
}

// The foreign page posts calls without pause. While the view loads our page, whose answer the
// server holds back, the foreign document is still the one posting, and the view's address may
// be ours already.
constexpr std::string_view poster = R"(<!doctype html><body><script>
  window.sent = 0;
  window.mark = Infinity;
  window.answeredSinceMark = 0;
  const handler = window.webkit.messageHandlers.tarnwick;
  const post = () => {
    for (let i = 0; i < 10; ++i) {
      const index = window.sent++;
      handler.postMessage(JSON.stringify({ name: "echo", args: { index } })).then(() => {
        if (index >= window.mark) ++window.answeredSinceMark;
      });
    }
    setTimeout(post, 0);
  };
  post();
</script></body>)";

TEST(Boundary, AForeignPageNavigatingToOursGetsNoCallThrough) {
  PageServer ours(R"(<!doctype html><title>Tarnwick</title><p id="greeting">Test page</p>)");
  shell::Manifest manifest = test_manifest();
  manifest.dev_url = ours.url();
  Program program;
  run_shell(Builder::default_builder().invoke_handler(program.handler()), std::move(manifest),
            [&](GtkShell& shell) {
              struct Case {
                std::string what;
                Navigate navigate;
              };
              for (const Case& c : {Case{"the foreign page goes to our address", go_from_page},
                                    Case{"the view is given our address", load_in_view}}) {
                show_foreign_page(shell, std::string(poster), "http://127.0.0.1:9/");
                ViewWatch watch(shell);
                ours.hold(true);
                c.navigate(shell, ours.url());
                ASSERT_TRUE(pump_until_patient([&] { return watch.saw(WEBKIT_LOAD_STARTED); })) << c.what;
                // Calls posted from here on reach the shell after it has seen the load start.
                page_js(shell, "window.mark = window.sent; return true;");
                int answered = 0;
                while (answered < 50)
                  answered = std::stoi(page_js(shell, "return window.answeredSinceMark;"));
                ours.hold(false);
                ASSERT_TRUE(pump_until_patient([&] { return watch.saw(WEBKIT_LOAD_FINISHED); })) << c.what;
                EXPECT_EQ(program.calls, 0) << c.what;
                EXPECT_EQ(shown(shell), fmt::format(R"(["{}","Test page"])", ours.url())) << c.what;
                // Our page, once committed, is served.
                EXPECT_EQ(invoke(shell, "echo", {{"n", 1}}), resolved({{"n", 1}})) << c.what;
                program.calls = 0;
              }
            });
}

// What the shell has logged: the process-wide logger, installed on the first call in a folder of
// this test program's, as the program installs it once.
std::string shell_log() {
  static const tarnwick::test::TempDir dir;
  static const logging::WriterHandle handle = [] {
    ::unsetenv("TARNWICK_LOG");
    return logging::init_logging(dir.path());
  }();
  handle.flush();
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    text += tarnwick::test::read_file(entry.path());
  return text;
}

// The view does not tell which of its web processes shows the page; they are all ours to end.
void kill_web_processes() {
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size()) continue;
    // A process may end between the listing and the read, which then fails with ESRCH: getline
    // turns that into an empty line where a whole-file read would throw.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (name) state parent …; the name may hold spaces and brackets of its own.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (stat.substr(open + 1, close - open - 1) == "WebKitWebProces" && ppid == parent) ::kill(pid, SIGKILL);
  }
}

TEST(Boundary, APageWhoseWebProcessEndedIsLoadedAgain) {
  (void)shell_log();
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    struct Case {
      std::string what;
      std::function<void(GtkShell&)> end;
      std::string_view logged;
    };
    ViewWatch watch(shell);
    for (const Case& c : {
             Case{"terminated",
                  [](GtkShell& shell) { webkit_web_view_terminate_web_process(shell.web_view()); },
                  "the page's web process ended (it was terminated); loading the page again"},
             Case{"killed", [](GtkShell&) { kill_web_processes(); },
                  "the page's web process ended (it crashed); loading the page again"},
         }) {
      watch.clear();
      c.end(shell);
      ASSERT_TRUE(pump_until_patient([&] {
        return watch.terminations == 1 && watch.saw(WEBKIT_LOAD_FINISHED);
      })) << c.what;
      EXPECT_EQ(shown(shell), own_page_shown) << c.what;
      EXPECT_EQ(invoke(shell, "plugin:app|version"), resolved("0.1.1")) << c.what;
      EXPECT_NE(shell_log().find(c.logged), std::string::npos) << c.what;
    }
  });
}

}  // namespace
}  // namespace tarnwick::gtk_shell::test
