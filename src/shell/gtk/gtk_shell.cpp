#include "shell/gtk/gtk_shell.hpp"

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <glib-unix.h>

#include "logging/log.hpp"
#include "platform/linux/signals.hpp"
#include "platform/paths.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/icon.hpp"
#include "shell/gtk/impl.hpp"
#include "shell/gtk/scheme.hpp"
#include "shell/gtk/x_display.hpp"
#include "shell/page_address.hpp"

namespace tarnwick::gtk_shell {
namespace {

constexpr std::string_view tray_icon_prefix = "tarnwick-tray-";
constexpr std::string_view shell_target = "tarnwick::shell";
/// How much of an address a log line shows.
constexpr std::size_t logged_address_limit = 200;

struct EndingSignal {
  int number;
  std::string_view name;
};
/// What a logout, a shutdown or a Ctrl-C in the terminal sends the program.
constexpr std::array<EndingSignal, 3> watched_signals{
    {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}};

std::string page_path(const std::string& page) { return page.starts_with('/') ? page : "/" + page; }

std::optional<std::string> check_manifest(const shell::Manifest& manifest) {
  const shell::WindowSpec& window = manifest.window;
  if (window.label.empty()) return std::string("the manifest names no window");
  if (window.width <= 0 || window.height <= 0) return fmt::format("the window {} has no size", window.label);
  if (manifest.dev_url.empty()) {
    const std::string path = page_path(window.page);
    bool found = false;
    for (const shell::Asset& asset : manifest.assets) found = found || asset.path == path;
    if (!found) return fmt::format("the page {} is not among the embedded assets", path);
  } else if (const auto origin = shell::page_origin_of(manifest.dev_url); !origin) {
    return fmt::format("the development address {} {}", manifest.dev_url, origin.error());
  }
  const std::size_t icon_bytes = shell::window_icon_side * shell::window_icon_side * 4;
  if (!manifest.window_icon_rgba.empty() && manifest.window_icon_rgba.size() != icon_bytes) {
    return fmt::format("the window icon has {} bytes, not the {} of {} × {} RGBA pixels",
                       manifest.window_icon_rgba.size(), icon_bytes, shell::window_icon_side,
                       shell::window_icon_side);
  }
  return std::nullopt;
}

// GTK takes the display from DISPLAY unless it was named on the command line; a display that is
// named but cannot be opened (its server is gone, say) is told as such, not as a missing one, with
// what a connection to it meets.
std::string display_problem() {
  const char* name = gdk_get_display_arg_name();
  if (name == nullptr || *name == '\0') name = g_getenv("DISPLAY");
  return name != nullptr && *name != '\0'
             ? fmt::format("cannot open display {}: {}", name, x_display_failure(name))
             : std::string("cannot open a display: DISPLAY is not set");
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  impl.window = nullptr;
  impl.content = nullptr;
  impl.view = nullptr;
  impl.builtin_state.menu_bar = nullptr;
  if (impl.tearing_down) return;
  // Closing the last window ends the loop; the hook hears of it but cannot hold it back.
  if (impl.on_event) impl.on_event(*impl.self, shell::RunEvent::ExitRequested);
  impl.request_exit(0);
}

// What the script interface trusts is the document the view has committed: a load that has only
// started leaves the old document in place and posting, and one that ends before it commits
// (refused, failed, replaced) leaves it there for good.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      impl.navigation_pending = true;
      break;
    case WEBKIT_LOAD_COMMITTED:
      // The document before is gone whatever follows: its origin and its channels go first, so
      // that a failure to read the new one leaves the page's calls refused, not served as the
      // old page's.
      impl.committed_origin.clear();
      impl.navigation_pending = false;
      ++impl.page_generation;
      impl.reloads.committed();
      guard_callback("a load's commit", [&] {
        builtins::forget_page(impl);
        const char* uri = webkit_web_view_get_uri(view);
        if (uri != nullptr) impl.committed_origin = shell::origin_of(uri);
      });
      break;
    case WEBKIT_LOAD_FINISHED:
      impl.navigation_pending = false;
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
  }
}

// The view shows our page and nothing else: a navigation to any other origin is refused, whether
// a script of the page, a dropped link or file, or a call of the program asks for it, and no
// other window opens.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto& impl = *static_cast<const GtkShell::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A navigation whose origin cannot be told (the reading failed) is refused like a foreign one.
    bool own = false;
    guard_callback("a navigation's check",
                   [&] { own = uri != nullptr && shell::origin_of(uri) == impl.page_origin; });
    if (own) return FALSE;
  } else if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was terminated";
  }
  return "for an unknown reason";
}

// The page is gone with its process and the view stays blank until something loads it again.
// A process that cannot show the page (it fails to start, or dies on every load) would have it
// loaded again without end, so the reloads are bounded; past the bound the view is left blank.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  guard_callback("the page's reload", [&] {
    const std::string_view why = termination_reason(reason);
    if (impl.ending()) {
      logging::log(logging::Level::Info, shell_target, {},
                   "the page's web process ended ({}) while the program is ending", why);
      return;
    }
    switch (impl.reloads.take(impl.reload_clock())) {
      case ReloadBudget::Verdict::reload:
        logging::log(logging::Level::Warn, shell_target, {},
                     "the page's web process ended ({}); loading the page again", why);
        webkit_web_view_load_uri(view, impl.page_url.c_str());
        break;
      case ReloadBudget::Verdict::not_committed:
        logging::log(logging::Level::Error, shell_target, {},
                     "the page's web process ended ({}) before the page loaded again had committed; the page "
                     "is not loaded again",
                     why);
        break;
      case ReloadBudget::Verdict::too_often:
        logging::log(
            logging::Level::Error, shell_target, {},
            "the page's web process ended ({}) after {} reloads within {} s; the page is not loaded again",
            why, ReloadBudget::max_reloads, ReloadBudget::window_seconds);
        break;
      case ReloadBudget::Verdict::given_up:
        logging::log(
            logging::Level::Warn, shell_target, {},
            "the page's web process ended ({}) less than {} s after the last reload, and the reloads "
            "were given up; the page is not loaded again",
            why, ReloadBudget::window_seconds);
        break;
    }
  });
}

// The page has nothing to download: a response that asks to be saved (an attachment), or a link
// of the page marked for download, would otherwise be saved to the Downloads folder unasked.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
  guard_callback("a download's refusal", [&] {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    std::string_view address = uri != nullptr ? uri : "";
    // An address can be long: a data: address holds the whole file.
    const bool cut = address.size() > logged_address_limit;
    logging::log(logging::Level::Warn, shell_target, {},
                 "cancelled a download of {}{}: the window downloads nothing",
                 address.substr(0, logged_address_limit), cut ? "…" : "");
  });
}

// A driver's session drives the one window there is: every browsing context it asks for is the
// window's own web view.
WebKitWebView* on_automation_view_wanted(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl.manifest.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view_wanted), data);
}

struct SignalWatch {
  GtkShell::Impl* impl;
  std::string_view name;
};

// The end that the signal asks for is Quit's: the loop ends with 0, and the Exit event after it
// does the exit work.
gboolean on_ending_signal(gpointer data) {
  const auto& watch = *static_cast<const SignalWatch*>(data);
  guard_callback("a signal's exit request", [&] {
    logging::log(logging::Level::Info, shell_target, {}, "{} received: the program ends as at Quit",
                 watch.name);
    watch.impl->request_exit(0);
  });
  return G_SOURCE_CONTINUE;
}

}  // namespace

// --- the loop's ending signals -----------------------------------------------------------------

void EndingSignals::watch(GtkShell::Impl& impl) {
  if (watched_) return;
  watched_ = true;
  for (const EndingSignal& ending : watched_signals) {
    if (platform::signal_ignored(ending.number)) continue;
    sources_.push_back(g_unix_signal_add_full(G_PRIORITY_DEFAULT, ending.number, &on_ending_signal,
                                              new SignalWatch{&impl, ending.name},
                                              [](gpointer data) { delete static_cast<SignalWatch*>(data); }));
  }
}

EndingSignals::~EndingSignals() {
  for (guint source : sources_) g_source_remove(source);
}

// --- the window --------------------------------------------------------------------------------

void MainWindow::show() {
  if (impl_.window != nullptr) gtk_widget_show(GTK_WIDGET(impl_.window));
}

// Presenting maps the window again, and a window manager restores a minimised window that its
// client maps or asks to have activated, so "show" needs no de-iconify of its own.
void MainWindow::set_focus() {
  if (impl_.window != nullptr) gtk_window_present(impl_.window);
}

ReloadBudget::Verdict ReloadBudget::take(std::chrono::steady_clock::time_point now) {
  std::erase_if(recent_, [&](auto started) { return now - started >= std::chrono::seconds(window_seconds); });
  if (recent_.empty()) {
    awaiting_commit_ = false;
    given_up_ = false;
  }
  if (given_up_) return Verdict::given_up;
  if (awaiting_commit_ || recent_.size() >= max_reloads) {
    given_up_ = true;
    return awaiting_commit_ ? Verdict::not_committed : Verdict::too_often;
  }
  recent_.push_back(now);
  awaiting_commit_ = true;
  return Verdict::reload;
}

void GtkShell::Impl::request_exit(int status) {
  if (!exit_status) exit_status = status;
  if (loop_running) g_main_loop_quit(loop);
}

// Only the manifest's settings are set; everything else keeps GTK's and WebKit's defaults.
void GtkShell::Impl::create_window() {
  WebKitWebContext* context = webkit_web_context_new();
  register_asset_scheme(*this, context);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  install_script_interface(*this, manager);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                      manager, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(manager);
  g_object_unref(context);
  // Developer tools belong to the development build, which loads the page from its server.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), !manifest.dev_url.empty());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_download_started),
                   nullptr);

  const shell::WindowSpec& spec = manifest.window;
  window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // A box, so that a menu the page installs as the window's can go above the page.
  content = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_box_pack_end(content, GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(content));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);

  webkit_web_view_load_uri(view, page_url.c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
}

const std::string& GtkShell::Impl::tray_icon_dir() {
  if (icon_dir.empty()) {
    GError* error = nullptr;
    gchar* made = g_dir_make_tmp(fmt::format("{}XXXXXX", tray_icon_prefix).c_str(), &error);
    if (made != nullptr) icon_dir = made;
    g_free(made);
    g_clear_error(&error);
  }
  return icon_dir;
}

void GtkShell::Impl::destroy_window() {
  if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
  // No loop runs any more to send the window's end to the display server.
  gdk_display_flush(gdk_display_get_default());
}

void GtkShell::Impl::remove_tray_icon_dir() {
  if (icon_dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(icon_dir, ignored);
  icon_dir.clear();
}

// --- the builder -------------------------------------------------------------------------------

Builder Builder::default_builder() { return Builder(); }

Builder& Builder::component(shell::ComponentCommands commands) {
  components_.push_back(
      [commands = std::move(commands)](shell::Shell&, const shell::Manifest&) { return commands; });
  return *this;
}

Builder& Builder::component(ComponentFactory factory) {
  components_.push_back(std::move(factory));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::automation(bool allowed) {
  automation_ = allowed;
  return *this;
}

Builder& Builder::reload_clock(ReloadClock clock) {
  reload_clock_ = std::move(clock);
  return *this;
}

std::variant<std::unique_ptr<GtkShell>, std::string> Builder::build(shell::Manifest manifest) {
  if (auto problem = check_manifest(manifest)) return *problem;
  if (!gtk_init_check(nullptr, nullptr)) return display_problem();

  auto impl = std::make_unique<GtkShell::Impl>(std::move(manifest));
  impl->main_thread = std::this_thread::get_id();
  const shell::Manifest& spec = impl->manifest;
  impl->page_url = spec.dev_url.empty() ? fmt::format("{}://{}{}", shell::asset_scheme, shell::asset_host,
                                                      page_path(spec.window.page))
                                        : spec.dev_url;
  // The development address was checked above, and the embedded page's origin is our own.
  shell::PageOrigin origin =
      shell::page_origin_of(spec.dev_url.empty()
                                ? fmt::format("{}://{}/", shell::asset_scheme, shell::asset_host)
                                : spec.dev_url)
          .value();
  impl->page_origin = std::move(origin.origin);
  impl->page_pattern = std::move(origin.pattern);
  impl->icon = pixbuf_from_rgba(spec.window_icon_rgba, shell::window_icon_side, shell::window_icon_side);
  if (impl->icon != nullptr) gtk_window_set_default_icon(impl->icon);
  impl->builtins = builtins::table();
  impl->command_handler = command_handler_;
  impl->setup = setup_;
  impl->automation = automation_;
  impl->reload_clock = reload_clock_;
  impl->runtime = std::make_unique<runtime::Runtime>();

  auto built = std::make_unique<GtkShell>(std::move(impl));
  for (const ComponentFactory& factory : components_) {
    for (auto& [name, handler] : factory(*built, built->impl_->manifest))
      built->impl_->components.try_emplace(name, std::move(handler));
  }
  return built;
}

// --- the shell ---------------------------------------------------------------------------------

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

GtkShell::~GtkShell() {
  impl_->runtime->shutdown();
  release_states();
  impl_->queue->close();
  impl_->tearing_down = true;
  impl_->tray.reset();
  builtins::release_all(*impl_);
  impl_->destroy_window();
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
  if (impl_->icon != nullptr) g_object_unref(impl_->icon);
  impl_->remove_tray_icon_dir();
}

void GtkShell::close_for_exit() {
  impl_->tearing_down = true;
  // The process ends without destroying the shell, and so without its trays.
  builtins::remove_tray_icon_files(*impl_);
  impl_->destroy_window();
  impl_->remove_tray_icon_dir();
}

std::optional<std::filesystem::path> GtkShell::app_data_dir() {
  auto folder = platform::roaming_data_folder();
  if (!folder) return std::nullopt;
  return *folder / impl_->manifest.identifier;
}

shell::Window* GtkShell::window(std::string_view label) {
  if (label != impl_->manifest.window.label || impl_->window == nullptr) return nullptr;
  return &impl_->window_handle;
}

std::optional<std::string> GtkShell::build_tray(shell::TraySpec spec, shell::MenuHandler handler) {
  std::string icon_file;
  if (impl_->icon != nullptr && !impl_->tray_icon_dir().empty()) {
    icon_file = (std::filesystem::path(impl_->icon_dir) / "icon.png").string();
    if (auto failure = write_png(impl_->icon, icon_file)) return failure;
  }
  auto made = Tray::create(impl_->manifest.identifier, spec.tooltip, icon_file);
  if (auto* failure = std::get_if<std::string>(&made)) return *failure;
  impl_->tray = std::move(std::get<std::unique_ptr<Tray>>(made));
  impl_->tray->set_menu(menu_of(spec.items, std::move(handler)));
  return std::nullopt;
}

void GtkShell::exit(int status) {
  if (impl_->on_main_thread()) {
    impl_->request_exit(status);
  } else {
    impl_->queue->post([impl = impl_.get(), status] { impl->request_exit(status); });
  }
}

runtime::Executor GtkShell::executor() { return impl_->runtime->executor(); }

int GtkShell::run(RunEventHook on_event) {
  Impl& impl = *impl_;
  impl.on_event = std::move(on_event);
  // Before anything of the run exists: a signal from here on waits for the loop, which it ends.
  impl.ending_signals.watch(impl);
  impl.loop = g_main_loop_new(nullptr, FALSE);
  impl.queue->post([&impl] {
    impl.create_window();
    if (impl.setup) impl.setup(*impl.self);
    if (impl.on_event) impl.on_event(*impl.self, shell::RunEvent::Ready);
  });
  impl.loop_running = true;
  g_main_loop_run(impl.loop);
  impl.loop_running = false;
  if (impl.on_event) impl.on_event(*this, shell::RunEvent::Exit);
  return impl.exit_status.value_or(0);
}

GtkWindow* GtkShell::main_gtk_window() const { return impl_->window; }

WebKitWebView* GtkShell::web_view() const { return impl_->view; }

const Tray* GtkShell::tray() const { return impl_->tray.get(); }

const Tray* GtkShell::page_tray(std::string_view id) const {
  for (const auto& [rid, resource] : impl_->builtin_state.resources) {
    if (const auto* tray = std::get_if<builtins::PageTray>(&resource); tray != nullptr && tray->id == id)
      return tray->tray.get();
  }
  return nullptr;
}

const std::string& GtkShell::page_url() const { return impl_->page_url; }

std::uint64_t GtkShell::menu_nodes_walked() const { return impl_->builtin_state.menu_nodes_walked; }

void GtkShell::count_resource_ids_from(std::uint32_t rid) { impl_->builtin_state.next_rid = rid; }

bool GtkShell::menus_awaiting_showing() const { return impl_->builtin_state.show_again_source != 0; }

std::int64_t GtkShell::menus_shown_again_at() const {
  const guint id = impl_->builtin_state.show_again_source;
  GSource* source = id != 0 ? g_main_context_find_source_by_id(nullptr, id) : nullptr;
  return source != nullptr ? g_source_get_ready_time(source) : 0;
}

}  // namespace tarnwick::gtk_shell
