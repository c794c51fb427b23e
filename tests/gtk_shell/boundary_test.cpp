// The window keeps to its own page: no navigation to another origin, no other window and no
// download; calls taken only from the committed page of our origin, and read only from it; and a
// page whose web process ended loaded again, within bounds.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "failing_new.hpp"
#include "shell/gtk/impl.hpp"
#include "support.hpp"
#include "support/loopback_server.hpp"

namespace tarnwick::gtk_shell::test {
namespace {

using asio::ip::tcp;
using nlohmann::json;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* own_page = "tarnwick://localhost/index.html";

json resolved(json value) { return {{"ok", true}, {"value", std::move(value)}}; }

// An HTTP server on 127.0.0.1 that answers every request with one page and counts the requests;
// while held, it keeps its answers back. A request for `attachment_path`, if one is given, is
// answered with the page as a file to save.
class PageServer {
 public:
  explicit PageServer(std::string page, std::string attachment_path = {})
      : page_(std::move(page)),
        attachment_path_(std::move(attachment_path)),
        server_([this](tcp::socket peer) { return answer(std::move(peer), this); }) {}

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
    const bool attachment = !server->attachment_path_.empty() &&
                            request.starts_with(fmt::format("GET {} ", server->attachment_path_));
    const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        attachment ? "application/octet-stream\r\nContent-Disposition: attachment; filename=page.bin"
                   : "text/html",
        server->page_.size(), server->page_);
    co_await asio::async_write(peer, asio::buffer(reply), use_tuple);
  }

  std::string page_;
  std::string attachment_path_;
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

// The view writes the host of its addresses in one form of its own; a development address whose
// host GLib keeps in another would have the view's first navigation refused as another origin's,
// and the window blank. The manifest check says so instead.
TEST(Boundary, ADevelopmentAddressWhoseHostTheViewWritesOtherwiseIsRefused) {
  for (const auto& [url, host] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"http://127.1:1420/", "127.1"},
           {"http://2130706433:1420/", "2130706433"},
           {"http://127.0.0.1.:1420/", "127.0.0.1."},
           {"http://LocalHost.:1420/", "LocalHost."},
           {"http://[::ffff:127.0.0.1]:1420/", "::ffff:127.0.0.1"},
       }) {
    shell::Manifest manifest = test_manifest();
    manifest.dev_url = url;
    auto built = Builder::default_builder().build(std::move(manifest));
    const auto* problem = std::get_if<std::string>(&built);
    ASSERT_NE(problem, nullptr) << url;
    EXPECT_TRUE(problem->starts_with(fmt::format(
        "the development address {} has the host {}, which the web view would write otherwise or refuse: "
        "write an IPv4 address as four decimal numbers",
        url, host)))
        << *problem;
  }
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
      // The shell's answers come as refusals.
      const answered = () => {
        if (index >= window.mark) ++window.answeredSinceMark;
      };
      handler.postMessage(JSON.stringify({ name: "echo", args: { index } })).then(answered, answered);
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

// Ends the view's web process at every load, once the load reaches `at`. The kill is sent from
// within the load's event, so the process can send nothing after it; the view learns of the end
// later, from the loop.
class ProcessKiller {
 public:
  ProcessKiller(GtkShell& shell, WebKitLoadEvent at) : view_(shell.web_view()), at_(at) {
    handler_ = g_signal_connect(view_, "load-changed",
                                G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                  if (event == static_cast<ProcessKiller*>(data)->at_) kill_web_processes();
                                }),
                                this);
  }
  ~ProcessKiller() { g_signal_handler_disconnect(view_, handler_); }
  ProcessKiller(const ProcessKiller&) = delete;
  ProcessKiller& operator=(const ProcessKiller&) = delete;

 private:
  WebKitWebView* view_;
  WebKitLoadEvent at_;
  gulong handler_ = 0;
};

// Whether a web process shows a page in the view: a script runs in it.
bool shows_a_page(GtkShell& shell) { return !page_js(shell, "return 1;").starts_with("script failed"); }

constexpr std::string_view reload_line = "the page's web process ended (it crashed); loading the page again";

// The reload budget's clock, which the test moves on by a minute at a time.
class SkippingClock {
 public:
  [[nodiscard]] ReloadClock clock() {
    return [this] { return std::chrono::steady_clock::now() + skipped_; };
  }
  void skip_a_minute() { skipped_ += std::chrono::seconds(ReloadBudget::window_seconds); }

 private:
  std::chrono::steady_clock::duration skipped_{};
};

// What the budget meets at a second of a clock of the test's: the end of the page's web process,
// and the budget's verdict on it; or, without a verdict, the commit of a load.
struct BudgetStep {
  int second = 0;
  std::optional<ReloadBudget::Verdict> verdict;
};

BudgetStep ends(int second, ReloadBudget::Verdict verdict) { return {second, verdict}; }
constexpr BudgetStep commits{};

std::string_view verdict_name(ReloadBudget::Verdict verdict) {
  switch (verdict) {
    case ReloadBudget::Verdict::reload:
      return "reload";
    case ReloadBudget::Verdict::not_committed:
      return "not committed";
    case ReloadBudget::Verdict::too_often:
      return "too often";
    case ReloadBudget::Verdict::given_up:
      return "given up";
  }
  return "?";
}

TEST(ReloadBudget, BoundsABurstOfReloadsAndIsWholeAgainAfterAMinuteWithoutOne) {
  using enum ReloadBudget::Verdict;
  struct Case {
    std::string what;
    std::vector<BudgetStep> steps;
  };
  for (const Case& c : {
           Case{"a reload that has not committed counts within its minute",
                {ends(0, reload), ends(59, not_committed), ends(59, given_up), ends(60, reload)}},
           Case{"and not after it", {ends(0, reload), ends(60, reload), commits, ends(61, reload)}},
           Case{"three reloads within a minute, then a minute without one",
                {ends(0, reload), commits, ends(10, reload), commits, ends(20, reload), commits,
                 ends(30, too_often), ends(79, given_up), ends(80, reload)}},
           Case{"a reload leaves the window a minute after it",
                {ends(0, reload), commits, ends(30, reload), commits, ends(50, reload), commits,
                 ends(60, reload), commits, ends(70, too_often)}},
           Case{"reloads a minute apart",
                {ends(0, reload), commits, ends(60, reload), commits, ends(120, reload), commits,
                 ends(180, reload), commits, ends(240, reload)}},
       }) {
    ReloadBudget budget;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t step = 0; step < c.steps.size(); ++step) {
      const BudgetStep& at = c.steps[step];
      if (!at.verdict) {
        budget.committed();
        continue;
      }
      const ReloadBudget::Verdict verdict = budget.take(start + std::chrono::seconds(at.second));
      EXPECT_EQ(verdict_name(verdict), verdict_name(*at.verdict)) << c.what << ", step " << step;
    }
  }
}

TEST(Boundary, APageWhoseWebProcessKeepsEndingIsLoadedAgainAFewTimesThenLeft) {
  struct Case {
    std::string what;
    WebKitLoadEvent ends_at;
    long reloads;
    std::string_view gave_up;
  };
  for (const Case& c : {
           Case{"it ends before each load commits", WEBKIT_LOAD_STARTED, 1,
                "the page's web process ended (it crashed) before the page loaded again had committed; the "
                "page "
                "is not loaded again"},
           Case{"it ends once each load has committed", WEBKIT_LOAD_COMMITTED, 3,
                "the page's web process ended (it crashed) after 3 reloads within 60 s; the page is not "
                "loaded "
                "again"},
       }) {
    const LogWatch log;
    SkippingClock clock;
    run_shell(Builder::default_builder().reload_clock(clock.clock()), test_manifest(), [&](GtkShell& shell) {
      ViewWatch watch(shell);
      const auto reloads = [&] {
        return std::count(watch.loads.begin(), watch.loads.end(), WEBKIT_LOAD_STARTED);
      };
      {
        const ProcessKiller killer(shell, c.ends_at);
        kill_web_processes();
        // Without a bound the reloads go on; a few past the bound are enough to tell.
        ASSERT_TRUE(pump_until_patient([&] { return log.count(c.gave_up) > 0 || reloads() > c.reloads + 3; }))
            << c.what;
        EXPECT_EQ(reloads(), c.reloads) << c.what;
        EXPECT_EQ(log.count(reload_line), static_cast<std::size_t>(c.reloads)) << c.what;
        EXPECT_EQ(log.count(c.gave_up), 1U) << c.what;
        // The view is left as it is, without a page.
        EXPECT_FALSE(shows_a_page(shell)) << c.what;
        EXPECT_EQ(reloads(), c.reloads) << c.what;
      }

      // Only a load from outside gives the view a process again. One that ends within the minute
      // of the reloads given up is not loaded again; one that ends after a minute without a
      // reload is, as the first was.
      const auto load_and_end = [&] {
        watch.clear();
        load_in_view(shell, own_page);
        ASSERT_TRUE(pump_until_patient([&] { return watch.saw(WEBKIT_LOAD_FINISHED); })) << c.what;
        watch.clear();
        kill_web_processes();
        ASSERT_TRUE(pump_until_patient([&] { return watch.terminations == 1; })) << c.what;
      };
      load_and_end();
      EXPECT_EQ(
          log.count("the page's web process ended (it crashed) less than 60 s after the last reload, and "
                    "the reloads were given up; the page is not loaded again"),
          1U)
          << c.what;
      EXPECT_FALSE(shows_a_page(shell)) << c.what;
      EXPECT_EQ(reloads(), 0) << c.what;
      clock.skip_a_minute();
      load_and_end();
      ASSERT_TRUE(pump_until_patient([&] { return watch.saw(WEBKIT_LOAD_FINISHED); })) << c.what;
      EXPECT_EQ(shown(shell), own_page_shown) << c.what;
      EXPECT_EQ(log.count(reload_line), static_cast<std::size_t>(c.reloads) + 1) << c.what;
      EXPECT_EQ(log.count(c.gave_up), 1U) << c.what;
    });
  }
}

// A reload that has not committed (its development server does not answer) keeps the next end
// of the process from a reload only within the minute of that reload.
TEST(Boundary, AReloadThatHasNotCommittedHoldsBackTheNextOnlyWithinItsMinute) {
  PageServer development(R"(<!doctype html><title>Tarnwick</title><p id="greeting">Test page</p>)");
  shell::Manifest manifest = test_manifest();
  manifest.dev_url = development.url();
  const LogWatch log;
  SkippingClock clock;
  run_shell(
      Builder::default_builder().reload_clock(clock.clock()), std::move(manifest), [&](GtkShell& shell) {
        ViewWatch watch(shell);
        development.hold(true);
        kill_web_processes();
        ASSERT_TRUE(
            pump_until_patient([&] { return watch.terminations == 1 && watch.saw(WEBKIT_LOAD_STARTED); }));
        clock.skip_a_minute();
        watch.clear();
        kill_web_processes();
        ASSERT_TRUE(pump_until_patient([&] { return watch.terminations == 1; }));
        EXPECT_EQ(log.count(reload_line), 2U);
        EXPECT_EQ(log.count("the page is not loaded again"), 0U);
        development.hold(false);
        ASSERT_TRUE(pump_until_patient([&] { return watch.saw(WEBKIT_LOAD_FINISHED); }));
        EXPECT_EQ(shown(shell), fmt::format(R"(["{}","Test page"])", development.url()));
      });
}

TEST(Boundary, APageWhoseWebProcessEndsAsTheProgramEndsIsNotLoadedAgain) {
  const LogWatch log;
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    ViewWatch watch(shell);
    shell.exit(0);
    kill_web_processes();
    // The loop has been asked to end; what it still runs meanwhile must not load the page.
    ASSERT_TRUE(pump_until_patient([&] { return watch.terminations == 1; }));
    EXPECT_FALSE(shows_a_page(shell));
    EXPECT_FALSE(watch.saw(WEBKIT_LOAD_STARTED));
    EXPECT_EQ(log.count("the page's web process ended (it crashed) while the program is ending"), 1U);
    EXPECT_EQ(log.count(reload_line), 0U);
  });
}

const json refused_as_foreign = {{"ok", false}, {"error", "calls from another origin are refused"}};

// Makes the next allocation on this thread fail while the view's load reaches `at`: the hook runs
// before every handler of the event, the shell's among them.
class FailingLoadEvent {
 public:
  explicit FailingLoadEvent(WebKitLoadEvent at)
      : at_(at), signal_(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW)) {
    hook_ = g_signal_add_emission_hook(
        signal_, 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
          if (static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1])) ==
              static_cast<FailingLoadEvent*>(data)->at_)
            fail_allocations(0, 1);
          return TRUE;
        },
        this, nullptr);
  }
  ~FailingLoadEvent() { g_signal_remove_emission_hook(signal_, hook_); }
  FailingLoadEvent(const FailingLoadEvent&) = delete;
  FailingLoadEvent& operator=(const FailingLoadEvent&) = delete;

 private:
  WebKitLoadEvent at_;
  guint signal_;
  gulong hook_ = 0;
};

TEST(Boundary, ACommitWhoseHandlingFailsLeavesThePageWithoutTheInterface) {
  const LogWatch log;
  Program program;
  run_shell(
      Builder::default_builder().invoke_handler(program.handler()), test_manifest(), [&](GtkShell& shell) {
        {
          const FailingLoadEvent failing(WEBKIT_LOAD_COMMITTED);
          show_foreign_page(shell, "<html><body>elsewhere</body></html>", "http://127.0.0.1:9/");
        }
        EXPECT_EQ(stop_failing_allocations(), 1);
        EXPECT_EQ(log.count("a load's commit failed: std::bad_alloc"), 1U);
        // The document before was ours; its origin must not carry over to the one that replaced it.
        EXPECT_EQ(post_from_page(shell, "JSON.stringify({ name: 'echo', args: {} })"), refused_as_foreign);
      });
  EXPECT_EQ(program.calls, 0);
}

TEST(Boundary, WhatAnotherDocumentPostsIsNotRead) {
  Program program;
  run_shell(Builder::default_builder().invoke_handler(program.handler()), test_manifest(),
            [&](GtkShell& shell) {
              show_foreign_page(shell, "<html><body>elsewhere</body></html>", "http://127.0.0.1:9/");
              // Reading a call of 2 MiB takes allocations of a MiB and more; none of them may be asked for.
              fail_allocations(std::size_t{1} << 20, 1000);
              const json answer = post_from_page(
                  shell, "JSON.stringify({ name: 'echo', args: { text: 'a'.repeat(2 * 1024 * 1024) } })");
              EXPECT_EQ(stop_failing_allocations(), 0);
              EXPECT_EQ(answer, refused_as_foreign);
            });
  EXPECT_EQ(program.calls, 0);
}

// The downloads that web views start while the watch lives, how many of them were cancelled and
// how many have ended.
class DownloadWatch {
 public:
  DownloadWatch() : signal_(g_signal_lookup("download-started", WEBKIT_TYPE_WEB_CONTEXT)) {
    // Before every handler, so that the download's end is heard of even when one ends it at once.
    hook_ = g_signal_add_emission_hook(
        signal_, 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
          auto& watch = *static_cast<DownloadWatch*>(data);
          ++watch.started;
          gpointer download = g_value_get_object(&values[1]);
          // A cancelled download fails with the cancel's own error, whatever else went wrong.
          g_signal_connect(
              download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer watch) {
                if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                  ++static_cast<DownloadWatch*>(watch)->cancelled;
              }),
              &watch);
          g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer watch) {
                             ++static_cast<DownloadWatch*>(watch)->ended;
                           }),
                           &watch);
          return TRUE;
        },
        this, nullptr);
  }
  ~DownloadWatch() { g_signal_remove_emission_hook(signal_, hook_); }
  DownloadWatch(const DownloadWatch&) = delete;
  DownloadWatch& operator=(const DownloadWatch&) = delete;

  int started = 0;
  int cancelled = 0;
  int ended = 0;

 private:
  guint signal_;
  gulong hook_ = 0;
};

// The files where the view saves a download it is not told where to put: the user's Downloads
// folder, or the home folder when there is none.
std::vector<std::filesystem::path> files_a_download_could_make() {
  std::vector<std::filesystem::path> files;
  for (const char* folder : {g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir()}) {
    std::error_code ignored;
    if (folder == nullptr || !std::filesystem::is_directory(folder, ignored)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

TEST(Boundary, TheViewDownloadsNothing) {
  PageServer development(R"(<!doctype html><title>Tarnwick</title><p id="greeting">Test page</p>)",
                         "/report.bin");
  struct Case {
    std::string what;
    std::string dev_url;
    std::string start_js;
    std::string logged;
  };
  const auto link_js = [](std::string_view href) {
    return fmt::format(
        "const link = document.createElement('a'); link.href = {}; link.download = 'saved';"
        "document.body.append(link); link.click(); return true;",
        json(href).dump());
  };
  const auto logged = [](std::string_view address) {
    return fmt::format("cancelled a download of {}: the window downloads nothing", address);
  };
  for (const Case& c : {
           Case{"a link of the page to one of its files, marked for download", "", link_js("/app.js"),
                logged("tarnwick://localhost/app.js")},
           Case{"a link of the development page to one of its files, marked for download", development.url(),
                link_js("/app.js"), logged(development.url() + "app.js")},
           Case{"an address of the development page's origin answered with a file to save", development.url(),
                "location.assign('/report.bin'); return true;", logged(development.url() + "report.bin")},
       }) {
    const LogWatch log;
    shell::Manifest manifest = test_manifest();
    manifest.dev_url = c.dev_url;
    run_shell(Builder::default_builder(), std::move(manifest), [&](GtkShell& shell) {
      const std::string page = shown(shell);
      const auto files_before = files_a_download_could_make();
      DownloadWatch downloads;
      page_js(shell, c.start_js);
      ASSERT_TRUE(pump_until_patient([&] { return downloads.ended == 1; })) << c.what;
      EXPECT_EQ(downloads.started, 1) << c.what;
      // A download of an embedded file fails by itself and saves nothing (what saves a download
      // does not serve the program's own scheme), so only the cancel tells that the shell
      // refused it.
      EXPECT_EQ(downloads.cancelled, 1) << c.what;
      EXPECT_EQ(files_a_download_could_make(), files_before) << c.what;
      EXPECT_EQ(log.count(c.logged), 1U) << c.what;
      EXPECT_EQ(shown(shell), page) << c.what;
    });
  }
}

}  // namespace
}  // namespace tarnwick::gtk_shell::test
