// The window `main` as the manifest describes it, seen in-process and by the X server, and the
// ends of the loop: closing the window, an exit request, and a signal.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "support/eventually.hpp"

namespace tarnwick::gtk_shell::test {
namespace {

struct Geometry {
  int x = -1;
  int y = -1;
  int width = -1;
  int height = -1;
};

// What the X server has for our window while it is mapped, as xdotool reports it.
Geometry x_geometry() {
  const auto output = run_command("xdotool search --onlyvisible --name '^Tarnwick$' getwindowgeometry");
  Geometry geometry;
  std::smatch match;
  if (std::regex_search(output.out, match, std::regex(R"(Position: (-?\d+),(-?\d+))"))) {
    geometry.x = std::stoi(match[1]);
    geometry.y = std::stoi(match[2]);
  }
  if (std::regex_search(output.out, match, std::regex(R"(Geometry: (\d+)x(\d+))"))) {
    geometry.width = std::stoi(match[1]);
    geometry.height = std::stoi(match[2]);
  }
  return geometry;
}

void resize_and_settle(GtkWindow* window, int width, int height) {
  gtk_window_resize(window, width, height);
  // The size changes when the X server confirms it; a round trip ensures the reply is in.
  gdk_display_sync(gdk_display_get_default());
  pump_pending();
}

TEST(Window, OpensCentredAtTheManifestSizeWithItsTitleAndIcon) {
  const auto run = run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    GtkWindow* window = shell.main_gtk_window();
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(window), "Tarnwick");
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 900);
    EXPECT_EQ(height, 620);

    // No window manager runs under Xvfb, so the place is the one the shell asked for.
    const Geometry geometry = x_geometry();
    EXPECT_EQ(geometry.width, 900);
    EXPECT_EQ(geometry.height, 620);
    EXPECT_EQ(geometry.x, (1280 - 900) / 2);
    EXPECT_EQ(geometry.y, (800 - 620) / 2);

    // Every other setting is GTK's own.
    EXPECT_TRUE(gtk_window_get_resizable(window));
    EXPECT_TRUE(gtk_window_get_decorated(window));
    EXPECT_TRUE(gtk_window_get_deletable(window));
    EXPECT_FALSE(gtk_window_is_maximized(window));
    EXPECT_TRUE(gtk_widget_is_visible(GTK_WIDGET(window)));
    // No WebDriver may drive the program's own window: only the test build asks for that.
    EXPECT_FALSE(webkit_web_view_is_controlled_by_automation(shell.web_view()));
    EXPECT_FALSE(webkit_web_context_is_automation_allowed(webkit_web_view_get_context(shell.web_view())));

    GList* icons = gtk_window_get_default_icon_list();
    ASSERT_EQ(g_list_length(icons), 1U);
    auto* icon = GDK_PIXBUF(icons->data);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    const guint8* pixels = gdk_pixbuf_read_pixels(icon);
    EXPECT_TRUE(std::equal(test_icon().begin(), test_icon().end(), pixels));
    g_list_free(icons);
  });
  EXPECT_EQ(run.status, 0);
}

TEST(Window, HoldsItsMinimumWhenShrunkAndHasNoMaximum) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    GtkWindow* window = shell.main_gtk_window();
    struct Case {
      int asked_width, asked_height, width, height;
    };
    for (const Case& c : {Case{600, 400, 820, 560}, Case{810, 700, 820, 700}, Case{1200, 780, 1200, 780},
                          Case{2000, 1500, 2000, 1500}}) {
      resize_and_settle(window, c.asked_width, c.asked_height);
      // GTK applies a resize in its next layout pass, which a loaded machine may run only after
      // the first round trip: read again until the size is the expected one or 5 s have gone.
      Geometry geometry = x_geometry();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while ((geometry.width != c.width || geometry.height != c.height) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        resize_and_settle(window, c.asked_width, c.asked_height);
        geometry = x_geometry();
      }
      EXPECT_EQ(geometry.width, c.width) << c.asked_width << "×" << c.asked_height;
      EXPECT_EQ(geometry.height, c.height) << c.asked_width << "×" << c.asked_height;
    }
  });
}

TEST(Window, ClosingItEndsTheLoopWithZeroAfterTheExitEvents) {
  bool window_gone = false;
  const auto run = run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    EXPECT_NE(shell.window("main"), nullptr);
    EXPECT_EQ(shell.window("other"), nullptr);
    // As the close button does: the request reaches the window as an event of its own.
    gtk_window_close(shell.main_gtk_window());
    pump_until([&] { return shell.main_gtk_window() == nullptr; });
    window_gone = shell.window("main") == nullptr;
  });
  EXPECT_TRUE(window_gone);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.events,
            (std::vector{shell::RunEvent::Ready, shell::RunEvent::ExitRequested, shell::RunEvent::Exit}));
}

TEST(Window, AnExitRequestFromAWorkerEndsTheLoopWithItsStatus) {
  const auto run = run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    std::thread([&shell] { shell.exit(7); }).join();
    pump_pending();
    shell.exit(3);  // the first request counts
  });
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(run.events, (std::vector{shell::RunEvent::Ready, shell::RunEvent::Exit}));
}

/// The action the process takes for signal `number`.
void (*action_of(int number))(int) {
  struct sigaction current {};
  sigaction(number, nullptr, &current);
  return current.sa_handler;
}

std::string action_name(int number) {
  const auto action = action_of(number);
  if (action == SIG_DFL) return "default";
  return action == SIG_IGN ? "ignored" : "caught";
}

/// The line the shell logs when signal `number` ends the program.
std::string received_line(int number) {
  return fmt::format("SIG{} received: the program ends as at Quit\n", sigabbrev_np(number));
}

std::string event_names(const std::vector<shell::RunEvent>& events) {
  std::string names;
  for (const shell::RunEvent event : events) {
    if (!names.empty()) names += ' ';
    names += event == shell::RunEvent::Ready  ? "Ready"
             : event == shell::RunEvent::Exit ? "Exit"
                                              : "ExitRequested";
  }
  return names;
}

/// What a run of the shell that signals were raised in came to, the shell gone.
struct SignalledRun {
  int status = -1;
  std::vector<shell::RunEvent> events;
  /// What the shell logged meanwhile.
  std::string log;
};

// Runs the shell and raises the signals `at_load` in turn on the process itself once the page has
// loaded, as a user's signal comes, and `in_exit_work` (unless 0) in the Exit event, while the
// exit work runs. A signal that is not caught ends the test program.
SignalledRun run_raising(const std::vector<int>& at_load, int in_exit_work) {
  const LogWatch log;
  auto builder = Builder::default_builder();
  GtkShell* target = nullptr;
  builder.setup([&](shell::Shell&) {
    g_signal_connect(target->web_view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer numbers) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       for (const int number : *static_cast<const std::vector<int>*>(numbers))
                         std::raise(number);
                     }),
                     const_cast<std::vector<int>*>(&at_load));
  });
  auto built = builder.build(test_manifest());
  auto* made = std::get_if<std::unique_ptr<GtkShell>>(&built);
  if (made == nullptr) {
    ADD_FAILURE() << std::get<std::string>(built);
    return {};
  }
  GtkShell& shell = **made;
  target = &shell;
  // Only a hang outlasts this; it ends the loop with a status of its own.
  const guint hang = g_timeout_add_seconds(
      static_cast<guint>(tarnwick::test::patience.count()),
      [](gpointer data) {
        static_cast<GtkShell*>(data)->exit(9);
        return G_SOURCE_REMOVE;
      },
      &shell);
  SignalledRun run;
  run.status = shell.run([&](shell::Shell&, shell::RunEvent event) {
    run.events.push_back(event);
    if (event == shell::RunEvent::Exit && in_exit_work != 0) std::raise(in_exit_work);
  });
  if (in_exit_work != 0) {
    // The one in the exit work reaches the shell once the loop's context runs again.
    const auto raised =
        static_cast<std::size_t>(std::count(at_load.begin(), at_load.end(), in_exit_work)) + 1;
    pump_until_patient([&] { return log.count(received_line(in_exit_work)) == raised; });
  }
  shell.close_for_exit();
  g_source_remove(hang);
  made->reset();
  run.log = log.text();
  return run;
}

// Run in a process of its own, which ends with 0 once it has told on its standard error how the
// run went: a process that a signal ended on the spot, with 0 as well, has nothing to tell.
[[noreturn]] void tell_how_a_signal_ends_the_run(int number) {
  std::signal(number, SIG_DFL);  // as a desktop starts the program
  const SignalledRun run = run_raising({number}, number);
  fmt::print(stderr, "status {}; events {}; received {} times; then the {} action\n", run.status,
             event_names(run.events), occurrences(run.log, received_line(number)), action_name(number));
  std::fflush(stderr);
  std::_Exit(0);
}

// A logout, a shutdown or a Ctrl-C ends the loop as Quit does: with 0, and with no ExitRequested,
// and the Exit event after it does the exit work. The same signal again while the Exit event does
// the exit work is caught, and ends nothing: the process must not end halfway through it. The
// shell gone, the signal has its default action back.
TEST(Window, AnEndingSignalEndsTheLoopAsQuitDoesAndNotTheExitWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh, with no window yet
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(number));
    EXPECT_EXIT(tell_how_a_signal_ends_the_run(number), testing::ExitedWithCode(0),
                "status 0; events Ready Exit; received 2 times; then the default action");
  }
}

// A signal that the program was started with ignored (under nohup, as a background job of a
// non-interactive shell) stays ignored while it runs and after: raised, it ends nothing, and an
// ending signal that was not ignored still ends the loop as Quit does.
TEST(Window, ASignalIgnoredAtStartStaysIgnored) {
  const struct Case {
    int ignored;
    int ending;
  } cases[] = {{SIGHUP, SIGTERM}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(sigabbrev_np(c.ignored));
    std::signal(c.ignored, SIG_IGN);
    std::signal(c.ending, SIG_DFL);
    const SignalledRun run = run_raising({c.ignored, c.ending}, 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(event_names(run.events), "Ready Exit");
    EXPECT_EQ(occurrences(run.log, received_line(c.ignored)), 0U) << run.log;
    EXPECT_EQ(occurrences(run.log, received_line(c.ending)), 1U) << run.log;
    EXPECT_EQ(action_name(c.ignored), "ignored");
    EXPECT_EQ(action_name(c.ending), "default");
    std::signal(c.ignored, SIG_DFL);
  }
}

// No window manager runs under Xvfb, so a minimised window is made here as a window manager
// makes one: another client unmaps the window that the program still shows, and GTK then counts
// it as iconified.
bool iconified(GtkWindow* window) {
  return (gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(window))) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

void minimise_as_a_window_manager_does(GtkWindow* window) {
  const auto unmapped = run_command("xdotool search --name '^Tarnwick$' windowunmap");
  ASSERT_EQ(unmapped.status, 0) << unmapped.out;
  ASSERT_TRUE(pump_until_patient([&] { return iconified(window); }));
  EXPECT_TRUE(gtk_widget_is_visible(GTK_WIDGET(window)));
}

void hide(GtkWindow* window) {
  gtk_widget_hide(GTK_WIDGET(window));
  pump_pending();
}

// The tray's "show" asks the window to show itself, then to take the focus, and nothing else.
TEST(Window, ShowThenFocusBringTheWindowBackWhenHiddenOrMinimised) {
  const struct Case {
    const char* name;
    void (*leave)(GtkWindow*);
  } cases[] = {{"hidden", hide}, {"minimised", minimise_as_a_window_manager_does}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
      GtkWindow* window = shell.main_gtk_window();
      c.leave(window);
      gdk_display_sync(gdk_display_get_default());
      EXPECT_EQ(x_geometry().width, -1);  // an unmapped window is not found
      shell::Window* main = shell.window("main");
      ASSERT_NE(main, nullptr);
      main->show();
      main->set_focus();
      gdk_display_sync(gdk_display_get_default());
      pump_pending();
      EXPECT_TRUE(gtk_widget_is_visible(GTK_WIDGET(window)));
      EXPECT_EQ(x_geometry().width, 900);
      EXPECT_FALSE(iconified(window));
    });
  }
}

}  // namespace
}  // namespace tarnwick::gtk_shell::test
