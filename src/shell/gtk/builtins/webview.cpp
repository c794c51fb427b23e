// The web view group: the one web view of the window `main`, its place and size in the window
// (physical pixels), and the developer tools where the build has them.

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/impl.hpp"

namespace tarnwick::gtk_shell::builtins {
namespace {

// Only one web view exists, so `label` can only name the manifest's window label, which is also
// the default when the call gives none; any other label throws ArgumentError, as does any call
// once the view pointer has been cleared.
WebKitWebView* view_of(GtkShell::Impl& impl, const shell::ComponentCall& call) {
  const std::string label = arg_or<std::string>(call, "label", impl.manifest.window.label);
  if (label != impl.manifest.window.label || impl.view == nullptr) {
    throw ArgumentError(fmt::format("web view {} not found", label));
  }
  return impl.view;
}

GtkAllocation allocation_of(WebKitWebView* view) {
  GtkAllocation allocation{};
  // The allocation is in logical units as GTK lays the widget out; the callers turn it into
  // physical pixels.
  gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
  return allocation;
}

void get_all_webviews(GtkShell::Impl& impl, shell::ComponentCall& call) {
  nlohmann::json views = nlohmann::json::array();
  const std::string& label = impl.manifest.window.label;
  // The view shares the window's label, so both fields hold it; with no view the answer is an
  // empty array rather than an error.
  if (impl.view != nullptr) views.push_back({{"label", label}, {"windowLabel", label}});
  resolve(call, views);
}

void webview_position(GtkShell::Impl& impl, shell::ComponentCall& call) {
  WebKitWebView* view = view_of(impl, call);
  const GtkAllocation allocation = allocation_of(view);
  // With an allocation at x 10 and a scale factor of 2, the answer is x 20.
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  resolve(call, {{"x", allocation.x * scale}, {"y", allocation.y * scale}});
}

void webview_size(GtkShell::Impl& impl, shell::ComponentCall& call) {
  WebKitWebView* view = view_of(impl, call);
  const GtkAllocation allocation = allocation_of(view);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  resolve(call, {{"width", allocation.width * scale}, {"height", allocation.height * scale}});
}

void internal_toggle_devtools(GtkShell::Impl& impl, shell::ComponentCall& call) {
  WebKitWebView* view = view_of(impl, call);
  // Developer extras are switched on only when the manifest has a development address, so an
  // embedded-page build is rejected here and nothing is toggled.
  if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view))) {
    reject(call, "this build has no developer tools");
    return;
  }
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // The inspector has a web view of its own only while it is shown, so a non-null one means the
  // tools are open and this call closes them.
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  resolve(call, nullptr);
}

}  // namespace

// The names below are the command names that calls use within the group "webview".
void add_webview_commands(Table& table) {
  add_group(table, "webview",
            {
                {"get_all_webviews", get_all_webviews},
                {"webview_position", webview_position},
                {"webview_size", webview_size},
                {"internal_toggle_devtools", internal_toggle_devtools},
            });
}

}  // namespace tarnwick::gtk_shell::builtins
