#pragma once
// Test support for the GTK shell: a small manifest of our own with a test page, a run of the
// shell whose test body runs inside the loop, waiting on the loop, and scripts in the page.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/manifest.hpp"

namespace tarnwick::gtk_shell::test {

/// The commands of the stand-in component that the manifest grants (but for "plugin:test|secret").
inline constexpr std::string_view granted_test_commands[] = {"plugin:test|count", "plugin:test|ghost"};

/// The program's manifest (its permission sets too, and the stand-in component's commands but
/// for "plugin:test|secret"), with a test page: /index.html (title "Tarnwick", an inline
/// script that the policy must block, the module /app.js) and /app.js.
shell::Manifest test_manifest();

/// The 32 × 32 RGBA pixels of the test manifest's window icon.
const std::vector<std::uint8_t>& test_icon();

/// The bytes of a PNG file of `width` × `height` pixels of one colour.
std::vector<std::uint8_t> png_of(int width, int height);
/// The same image as a file of the loader's `type` ("png", "ico", …).
std::vector<std::uint8_t> image_file_of(int width, int height, const char* type);

/// The refusal of an image, or an icon, that needs `needed` bytes of the bound on the page's images
/// while `taken` of them are taken.
std::string images_bound_refusal(std::size_t taken, std::size_t needed);

/// Runs the event loop until `done` holds.
void pump_until(const std::function<bool()>& done);

/// Runs the loop while it has work ready, without waiting for more.
void pump_pending();

/// Runs the event loop until `done` holds or the tests' patience is used up; whether it held.
/// For a wait that a fault would leave unanswered, so that the fault fails the test.
bool pump_until_patient(const std::function<bool()>& done);

/// What the window's web view goes through while the watch lives: the addresses it was asked to
/// navigate to or open a window for (before the shell's own policy answers), its load events
/// and the ends of its web process.
class ViewWatch {
 public:
  explicit ViewWatch(GtkShell& shell);
  ~ViewWatch();
  ViewWatch(const ViewWatch&) = delete;
  ViewWatch& operator=(const ViewWatch&) = delete;

  [[nodiscard]] bool asked_for(const std::string& uri) const;
  [[nodiscard]] bool saw(WebKitLoadEvent event) const;
  /// Forgets what was seen so far.
  void clear();

  std::vector<std::string> asked;
  std::vector<WebKitLoadEvent> loads;
  int terminations = 0;

 private:
  WebKitWebView* view_;
  guint policy_signal_;
  gulong policy_hook_;
  std::vector<gulong> handlers_;
};

/// Shows `html` as a page of `base_uri` in the window, which the window's own policy would
/// refuse: the view's navigation handlers are held back for this one load. Returns once it has
/// finished loading.
void show_foreign_page(GtkShell& shell, const std::string& html, const std::string& base_uri);

/// What a run of the shell came to.
struct RunResult {
  int status = -1;
  std::vector<shell::RunEvent> events;
};

/// Builds the shell from `builder` and `manifest` and runs it; `body` runs inside the loop once
/// set-up and the Ready event are over, with the page loaded; the loop ends with 0 after it
/// unless the body ended it otherwise.
RunResult run_shell(Builder builder, shell::Manifest manifest, const std::function<void(GtkShell&)>& body);

/// `body` of an async function run in the page; its result as JSON text.
std::string page_js(GtkShell& shell, const std::string& body);

/// What a page's own post of `call_js` (a script expression giving the call's text) to the
/// message handler came to, past window.tarnwick, as any document could post: the shell's answer
/// (the message of the refusal it comes as) as JSON, or another outcome as a text.
nlohmann::json post_from_page(GtkShell& shell, const std::string& call_js);

/// Calls `window.tarnwick.invoke(name, args)` in the page; {"ok": true, "value": …} or
/// {"ok": false, "error": …} as the promise settled.
nlohmann::json invoke(GtkShell& shell, const std::string& name,
                      const nlohmann::json& args = nlohmann::json::object());

/// What the shell has logged: the process-wide logger, installed on the first call in a folder of
/// this test program's, as the program installs it once.
std::string shell_log();

/// How often `part` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view part);

/// What the shell has logged since the watch was made.
class LogWatch {
 public:
  LogWatch() : start_(shell_log().size()) {}
  [[nodiscard]] std::string text() const { return shell_log().substr(start_); }
  [[nodiscard]] std::size_t count(std::string_view line) const { return occurrences(text(), line); }

 private:
  std::size_t start_;
};

/// How long a test's call to the X server (xdotool's, say) may take before it is taken as stuck.
inline constexpr std::chrono::seconds x_call_limit{30};

/// The output of a command line, and its exit status. The command asks the X server, so it is
/// ended after `x_call_limit`, which fails the test with the command.
struct CommandOutput {
  int status = -1;
  std::string out;
};
CommandOutput run_command(const std::string& command);

}  // namespace tarnwick::gtk_shell::test
