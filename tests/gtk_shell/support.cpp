/*
 * Helpers for the GTK shell's tests: a manifest carrying a Brotli-compressed test page and script
 * and a generated icon, image files made with GdkPixbuf, and loops that run the default GLib main
 * context. run_shell builds a shell and, through the builder's setup hook, queues an idle callback
 * that waits for the page to finish loading, runs the test body and then exits the shell with 0.
 * page_js runs a JavaScript function body in the web view and runs the loop until its JSON result
 * is back; post_from_page and invoke build on it. ViewWatch records a view's navigation requests,
 * load events and web process terminations for as long as it exists.
 */
#include "support.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <sys/wait.h>

#include "logging/log.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::gtk_shell::test {
namespace {

constexpr std::string_view test_page = R"(<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <title>Tarnwick</title>
    <script>window.inlineRan = true;</script>
    <script type="module" crossorigin src="/app.js"></script>
  </head>
  <body><p id="greeting">Test page</p></body>
</html>
)";

constexpr std::string_view test_script = "window.appLoaded = true;\n";

std::vector<unsigned char> compressed(std::string_view text) {
  // The bound is the most the encoder can ever need. `size` goes in as the buffer's capacity and
  // comes back as the bytes written, which the resize below keeps.
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  const bool ok =
      BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                            reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()) == BROTLI_TRUE;
  if (!ok) throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// The table lives for the whole test program, as the embedded one does.
const std::vector<shell::Asset>& test_assets() {
  // Each static is built once, on the first call, and kept until the test program ends.
  static const auto page = compressed(test_page);
  static const auto script = compressed(test_script);
  static const std::vector<shell::Asset> assets = {
      {"/app.js", "text/javascript", script},
      {"/index.html", "text/html", page},
  };
  return assets;
}

// `text` as one word of a POSIX shell's command line.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  // Each quote closes the quoted word, adds an escaped quote and reopens it, so it's becomes
  // 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::vector<std::uint8_t> image_file_of(int width, int height, const char* type) {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  // The fill value is read as 0xRRGGBBAA, which gives every pixel red 0x11, green 0x22, blue 0x33
  // and alpha 0x44.
  gdk_pixbuf_fill(image, 0x11223344);
  gchar* file = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(image, &file, &size, type, nullptr, nullptr));
  g_object_unref(image);
  std::vector<std::uint8_t> bytes(file, file + size);
  g_free(file);
  return bytes;
}

std::vector<std::uint8_t> png_of(int width, int height) { return image_file_of(width, height, "png"); }

std::string images_bound_refusal(std::size_t taken, std::size_t needed) {
  return fmt::format(
      "the page's images and the image files being decoded may hold 256 MiB in all, and {} of its "
      "bytes are taken: this image needs {} more (close an image to make room)",
      taken, needed);
}

const std::vector<std::uint8_t>& test_icon() {
  static const std::vector<std::uint8_t> pixels = [] {
    // These are RGBA bytes, four to a pixel. For example, pixel 0 is (0, 0, 0x40, 0) and
    // transparent, and pixel 1 is (1, 0, 0x40, 0xff). Every third pixel has alpha 0, and green
    // wraps around once pixel / 7 passes 255.
    std::vector<std::uint8_t> rgba(shell::window_icon_side * shell::window_icon_side * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      const std::size_t pixel = i / 4;
      rgba[i] = static_cast<std::uint8_t>(pixel % 251);
      rgba[i + 1] = static_cast<std::uint8_t>(pixel / 7);
      rgba[i + 2] = 0x40;
      rgba[i + 3] = pixel % 3 == 0 ? 0 : 0xff;
    }
    return rgba;
  }();
  return pixels;
}

shell::Manifest test_manifest() {
  shell::Manifest manifest;
  manifest.product_name = "Tarnwick";
  manifest.version = "0.1.1";
  manifest.identifier = "com.tarnwick.client";
  manifest.window = {"main", "Tarnwick", "index.html", 900, 620, 820, 560, true};
  manifest.content_security_policy = std::string(shell::content_security_policy);
  manifest.assets = test_assets();
  manifest.window_icon_rgba = test_icon();
  // The real manifest's granted commands come first, and the test commands are added to them.
  manifest.granted_commands = shell::build_manifest().granted_commands;
  for (std::string_view name : granted_test_commands) manifest.granted_commands.emplace(name);
  return manifest;
}

void pump_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

void pump_pending() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

bool pump_until_patient(const std::function<bool()>& done) {
  // A wake-up now and then, so that an idle loop does not wait past the deadline.
  const guint wake = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + tarnwick::test::patience;
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  // `done` is checked once more here, so a condition met in the last iteration still counts as
  // reached.
  return done();
}

ViewWatch::ViewWatch(GtkShell& shell)
    : view_(shell.web_view()), policy_signal_(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW)) {
  // An emission hook runs before every handler, so it sees the requests the shell refuses too.
  policy_hook_ = g_signal_add_emission_hook(
      policy_signal_, 0,
      [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
        // For decide-policy, values[0] is the view, values[1] the decision and values[2] its type.
        // Response decisions carry no navigation action, so they are skipped. Returning TRUE keeps
        // the hook installed.
        const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
        auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
        static_cast<ViewWatch*>(data)->asked.emplace_back(
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        return TRUE;
      },
      this, nullptr);
  handlers_.push_back(g_signal_connect(view_, "load-changed",
                                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                         static_cast<ViewWatch*>(data)->loads.push_back(event);
                                       }),
                                       this));
  handlers_.push_back(
      g_signal_connect(view_, "web-process-terminated",
                       G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                         ++static_cast<ViewWatch*>(data)->terminations;
                       }),
                       this));
}

ViewWatch::~ViewWatch() {
  // The hook and handlers hold `this` as their data, so they are removed here. The view must
  // therefore still exist when the watch is destroyed.
  g_signal_remove_emission_hook(policy_signal_, policy_hook_);
  for (gulong handler : handlers_) g_signal_handler_disconnect(view_, handler);
}

bool ViewWatch::asked_for(const std::string& uri) const {
  return std::find(asked.begin(), asked.end(), uri) != asked.end();
}

bool ViewWatch::saw(WebKitLoadEvent event) const {
  return std::find(loads.begin(), loads.end(), event) != loads.end();
}

void ViewWatch::clear() {
  asked.clear();
  loads.clear();
  terminations = 0;
}

void show_foreign_page(GtkShell& shell, const std::string& html, const std::string& base_uri) {
  WebKitWebView* view = shell.web_view();
  const guint policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  // GLib blocks a group of handlers only by their function or data, which are the shell's own;
  // by the signal alone it finds them one at a time.
  std::vector<gulong> held;
  // A handler that has been blocked no longer matches G_SIGNAL_MATCH_UNBLOCKED, so each search
  // finds a different one. The loop ends when the search returns 0.
  while (const gulong handler =
             g_signal_handler_find(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                   policy, 0, nullptr, nullptr, nullptr)) {
    g_signal_handler_block(view, handler);
    held.push_back(handler);
  }
  // The watch's emission hook still sees requests while every handler is blocked. The handlers are
  // unblocked only after the foreign page has finished loading.
  ViewWatch watch(shell);
  webkit_web_view_load_html(view, html.c_str(), base_uri.c_str());
  pump_until([&] { return watch.saw(WEBKIT_LOAD_FINISHED); });
  for (gulong handler : held) g_signal_handler_unblock(view, handler);
}

RunResult run_shell(Builder builder, shell::Manifest manifest, const std::function<void(GtkShell&)>& body) {
  struct Context {
    GtkShell* shell = nullptr;
    const std::function<void(GtkShell&)>* body = nullptr;
    bool loaded = false;
  } context{nullptr, &body, false};
  RunResult result;
  builder.setup([&context](shell::Shell&) {
    // context.shell is set only after build returns, so this setup code depends on running during
    // run and not during build.
    g_signal_connect(context.shell->web_view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<Context*>(data)->loaded = true;
                     }),
                     &context);
    // After the hook and the Ready event, once the page has loaded.
    g_idle_add_once(
        [](gpointer data) {
          auto& run = *static_cast<Context*>(data);
          // This runs a nested loop inside the idle callback until the load-changed handler above
          // has seen WEBKIT_LOAD_FINISHED.
          pump_until([&] { return run.loaded; });
          (*run.body)(*run.shell);
          // A body that returns early on a failed assertion ends the loop all the same.
          run.shell->exit(0);
        },
        &context);
  });
  auto built = builder.build(std::move(manifest));
  // When the build fails, the result keeps its default status and has no events.
  if (auto* failure = std::get_if<std::string>(&built)) {
    ADD_FAILURE() << "the shell was not built: " << *failure;
    return result;
  }
  auto& shell = std::get<std::unique_ptr<GtkShell>>(built);
  context.shell = shell.get();
  // Events are stored in the order run reports them.
  result.status = shell->run([&](shell::Shell&, shell::RunEvent event) { result.events.push_back(event); });
  return result;
}

std::string page_js(GtkShell& shell, const std::string& body) {
  struct Outcome {
    bool done = false;
    std::string json;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      shell.web_view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto& out = *static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value != nullptr) {
          gchar* json = jsc_value_to_json(value, 0);
          // jsc_value_to_json can return null, for example for undefined, and then the text
          // "undefined" stands in.
          out.json = json != nullptr ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        } else {
          // This text is not JSON, so callers that parse it see it as discarded.
          out.json = fmt::format("script failed: {}", error != nullptr ? error->message : "?");
          g_clear_error(&error);
        }
        out.done = true;
      },
      &outcome);
  pump_until([&] { return outcome.done; });
  return outcome.json;
}

nlohmann::json post_from_page(GtkShell& shell, const std::string& call_js) {
  const std::string reply = page_js(
      shell,
      fmt::format("try {{ return await window.webkit.messageHandlers.tarnwick.postMessage({}); }}"
                  " catch (error) {{ return error instanceof Error ? error.message : String(error); }}",
                  call_js));
  // A reply that is a JSON string is parsed a second time. For example, "\"{\\\"a\\\":1}\""
  // becomes {"a":1}, while a message that is not JSON stays as the plain string. A reply that is
  // not a string is returned as its raw text.
  const nlohmann::json text = nlohmann::json::parse(reply, nullptr, false);
  if (!text.is_string()) return reply;
  const nlohmann::json answer = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
  return answer.is_discarded() ? text : answer;
}

nlohmann::json invoke(GtkShell& shell, const std::string& name, const nlohmann::json& args) {
  // The name is dumped as a JSON string, so any quotes in it are escaped. The page returns {ok:
  // true, value} or {ok: false, error}.
  const std::string body = fmt::format(
      "try {{ return {{ ok: true, value: await window.tarnwick.invoke({}, {}) }}; }}"
      " catch (error) {{ return {{ ok: false, error }}; }}",
      nlohmann::json(name).dump(), args.dump());
  const std::string text = page_js(shell, body);
  auto answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded()) ADD_FAILURE() << name << ": " << text;
  return answer;
}

CommandOutput run_command(const std::string& command) {
  CommandOutput output;
  // Each of these asks the X server: a connection that the server takes but never sets up would
  // leave it waiting for good, so it is ended after a while and the test fails with what it waited
  // for. `timeout` says 124 when it ended the command, 137 when that took a kill.
  const std::string limited =
      fmt::format("timeout -k 5 {} sh -c {}", x_call_limit.count(), shell_quoted(command));
  FILE* pipe = ::popen(limited.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer{};
  // fread returns 0 at end of file, and that ends the loop.
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  // The status is -1 when the command did not exit normally.
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (output.status == 124 || output.status == 137)
    ADD_FAILURE() << "`" << command << "` had no answer in " << x_call_limit.count() << " s, and was ended";
  return output;
}

std::string shell_log() {
  // The directory and the logging set-up are created once per test program, on the first call.
  // TARNWICK_LOG is unset before init_logging so that it does not see the variable.
  static const tarnwick::test::TempDir dir;
  static const logging::WriterHandle handle = [] {
    ::unsetenv("TARNWICK_LOG");
    return logging::init_logging(dir.path());
  }();
  // The flush makes the files hold every line written so far before they are read.
  handle.flush();
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    text += tarnwick::test::read_file(entry.path());
  return text;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Matches are counted without overlap, so "aa" occurs twice in "aaaa".
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

}  // namespace tarnwick::gtk_shell::test
