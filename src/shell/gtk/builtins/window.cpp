// The window group: queries of the window `main` (sizes and positions in physical pixels, the
// logical ones times the scale factor, as the page's devicePixelRatio counts them), its
// monitors and its flags, and the one change granted, the toggle of maximisation.

#include <fmt/format.h>

#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/impl.hpp"

namespace tarnwick::gtk_shell::builtins {
namespace {

// Only the manifest's single window can be named, and `label` defaults to its label; any other
// label throws ArgumentError, as does any call after the window has been destroyed and the pointer
// cleared.
GtkWindow* window_of(GtkShell::Impl& impl, const shell::ComponentCall& call) {
  const std::string label = arg_or<std::string>(call, "label", impl.manifest.window.label);
  if (label != impl.manifest.window.label || impl.window == nullptr) {
    throw ArgumentError(fmt::format("window {} not found", label));
  }
  return impl.window;
}

// GTK 3 scale factors are integers, and every physical value this group answers is a logical value
// times this factor.
int scale_of(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

nlohmann::json position(int x, int y) { return {{"x", x}, {"y", y}}; }
nlohmann::json size(int width, int height) { return {{"width", width}, {"height", height}}; }

nlohmann::json monitor_json(GdkMonitor* monitor) {
  // A null monitor becomes JSON null, so callers can pass GDK lookups through unchecked.
  if (monitor == nullptr) return nullptr;
  // The monitor's own factor is used, not the window's: a 1920 × 1080 logical geometry at factor 2
  // answers 3840 × 2160.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  // The model name can be absent, and the name field is then null.
  return {{"name", model != nullptr ? nlohmann::json(model) : nlohmann::json(nullptr)},
          {"size", size(area.width * scale, area.height * scale)},
          {"position", position(area.x * scale, area.y * scale)},
          {"workArea",
           {{"position", position(work.x * scale, work.y * scale)},
            {"size", size(work.width * scale, work.height * scale)}}},
          {"scaleFactor", scale}};
}

GdkWindowState state_of(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  // An unrealized window has no GdkWindow; its state is then empty, so every flag that is read
  // through has_state is false.
  return surface != nullptr ? gdk_window_get_state(surface) : GdkWindowState{};
}

bool has_state(GtkWindow* window, GdkWindowState flag) { return (state_of(window) & flag) != 0; }

// The window as drawn with its frame: what the window manager adds around the content.
GdkRectangle frame_of(GtkWindow* window) {
  GdkRectangle frame{};
  // Once the window is realized, the frame extents are in root coordinates and include the
  // decorations. Before that, the frame is the content size at origin 0, 0, and the outer size
  // then equals the inner size.
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window))) {
    gdk_window_get_frame_extents(surface, &frame);
  } else {
    gtk_window_get_size(window, &frame.width, &frame.height);
  }
  return frame;
}

void get_all_windows(GtkShell::Impl& impl, shell::ComponentCall& call) {
  nlohmann::json labels = nlohmann::json::array();
  // The list is empty after the window has been destroyed.
  if (impl.window != nullptr) labels.push_back(impl.manifest.window.label);
  resolve(call, labels);
}

// Answers a logical position or size of `window` in physical pixels.
void resolve_position(shell::ComponentCall& call, GtkWindow* window, int x, int y) {
  // The window's scale factor is used, not that of the monitor under a given point.
  const int scale = scale_of(window);
  resolve(call, position(x * scale, y * scale));
}

void resolve_size(shell::ComponentCall& call, GtkWindow* window, int width, int height) {
  const int scale = scale_of(window);
  resolve(call, size(width * scale, height * scale));
}

void inner_position(GtkShell::Impl& impl, shell::ComponentCall& call) {
  GtkWindow* window = window_of(impl, call);
  int x = 0;
  int y = 0;
  // The origin is the client area's position in root coordinates; an unrealized window answers 0,
  // 0.
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_get_origin(surface, &x, &y);
  resolve_position(call, window, x, y);
}

void outer_position(GtkShell::Impl& impl, shell::ComponentCall& call) {
  GtkWindow* window = window_of(impl, call);
  const GdkRectangle frame = frame_of(window);
  resolve_position(call, window, frame.x, frame.y);
}

void inner_size(GtkShell::Impl& impl, shell::ComponentCall& call) {
  GtkWindow* window = window_of(impl, call);
  int width = 0;
  int height = 0;
  // The content size is logical: 800 × 600 at factor 2 answers 1600 × 1200.
  gtk_window_get_size(window, &width, &height);
  resolve_size(call, window, width, height);
}

void outer_size(GtkShell::Impl& impl, shell::ComponentCall& call) {
  GtkWindow* window = window_of(impl, call);
  const GdkRectangle frame = frame_of(window);
  resolve_size(call, window, frame.width, frame.height);
}

void current_monitor(GtkShell::Impl& impl, shell::ComponentCall& call) {
  GtkWindow* window = window_of(impl, call);
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  // Without a realized window there is no monitor to find, and the answer is null.
  resolve(call,
          monitor_json(surface != nullptr ? gdk_display_get_monitor_at_window(display, surface) : nullptr));
}

void primary_monitor(GtkShell::Impl&, shell::ComponentCall& call) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // When no primary monitor is set, the first monitor stands in; a display with none answers null.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  resolve(call, monitor_json(monitor));
}

void available_monitors(GtkShell::Impl&, shell::ComponentCall& call) {
  GdkDisplay* display = gdk_display_get_default();
  nlohmann::json monitors = nlohmann::json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    // Monitors are listed in the display's own order.
    monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  }
  resolve(call, monitors);
}

// The point is in physical pixels, like every position the group answers.
void monitor_from_point(GtkShell::Impl&, shell::ComponentCall& call) {
  const double x = arg<double>(call, "x");
  const double y = arg<double>(call, "y");
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // Each monitor's rectangle is scaled by that monitor's own factor before the comparison,
    // because the point is physical.
    const double scale = gdk_monitor_get_scale_factor(monitor);
    // The ranges are half-open, so a point on a shared edge belongs to the monitor to the right or
    // below. For example, a monitor at x 0, width 1920 and factor 2 covers x 0 up to but not
    // including 3840. The first match wins, and a point on no monitor answers null.
    if (x >= area.x * scale && x < (area.x + area.width) * scale && y >= area.y * scale &&
        y < (area.y + area.height) * scale) {
      resolve(call, monitor_json(monitor));
      return;
    }
  }
  resolve(call, nullptr);
}

void cursor_position(GtkShell::Impl&, shell::ComponentCall& call) {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) {
    reject(call, "no pointer device");
    return;
  }
  int x = 0;
  int y = 0;
  GdkScreen* screen = nullptr;
  // The pointer position comes back in logical root coordinates.
  gdk_device_get_position(pointer, &screen, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  // The factor is that of the monitor under the pointer, or 1 when no monitor is there.
  const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
  resolve(call, position(x * scale, y * scale));
}

void scale_factor(GtkShell::Impl& impl, shell::ComponentCall& call) {
  resolve(call, scale_of(window_of(impl, call)));
}

// GTK has no system theme setting of its own beyond a preference for dark variants and the
// theme's name.
void theme(GtkShell::Impl& impl, shell::ComponentCall& call) {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_of(impl, call)));
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  // Either setting makes the answer dark: a theme named "Adwaita-dark", for instance, counts even
  // without the preference. The name is a copy and is freed below.
  const bool dark = prefer_dark || (name != nullptr && g_str_has_suffix(name, "-dark"));
  g_free(name);
  resolve(call, dark ? "dark" : "light");
}

void title(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const char* text = gtk_window_get_title(window_of(impl, call));
  // An unset title answers an empty string, not null.
  resolve(call, text != nullptr ? text : "");
}

void activity_name(GtkShell::Impl&, shell::ComponentCall& call) {
  // These two queries have no GTK meaning and are always rejected.
  reject(call, "a window has an activity name only on Android");
}

void scene_identifier(GtkShell::Impl&, shell::ComponentCall& call) {
  reject(call, "a window has a scene identifier only on iOS");
}

// One instantiation exists per query function, and each resolves the call with the query's bool.
template <bool (*Query)(GtkWindow*)>
void flag(GtkShell::Impl& impl, shell::ComponentCall& call) {
  resolve(call, Query(window_of(impl, call)));
}

bool always_on_top(GtkWindow* w) { return has_state(w, GDK_WINDOW_STATE_ABOVE); }
bool closable(GtkWindow* w) { return gtk_window_get_deletable(w) != FALSE; }
bool decorated(GtkWindow* w) { return gtk_window_get_decorated(w) != FALSE; }
bool enabled(GtkWindow* w) { return gtk_widget_get_sensitive(GTK_WIDGET(w)) != FALSE; }
bool focused(GtkWindow* w) { return gtk_window_is_active(w) != FALSE; }
bool fullscreen(GtkWindow* w) { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); }
bool resizable(GtkWindow* w) { return gtk_window_get_resizable(w) != FALSE; }
bool maximized(GtkWindow* w) { return gtk_window_is_maximized(w) != FALSE; }
// Only a window with the normal type hint counts as minimizable; dialogs, utility windows and
// other types do not.
bool minimizable(GtkWindow* w) { return gtk_window_get_type_hint(w) == GDK_WINDOW_TYPE_HINT_NORMAL; }
bool minimized(GtkWindow* w) { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); }
bool visible(GtkWindow* w) { return gtk_widget_is_visible(GTK_WIDGET(w)) != FALSE; }

void internal_toggle_maximize(GtkShell::Impl& impl, shell::ComponentCall& call) {
  GtkWindow* window = window_of(impl, call);
  // A window that cannot be resized is left as it is, and the call still resolves with null.
  if (resizable(window)) {
    if (maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  }
  resolve(call, nullptr);
}

}  // namespace

// is_maximizable and is_resizable both answer from the same resizable query, which matches the
// rule in internal_toggle_maximize.
void add_window_commands(Table& table) {
  add_group(table, "window",
            {
                {"get_all_windows", get_all_windows},
                {"inner_position", inner_position},
                {"outer_position", outer_position},
                {"inner_size", inner_size},
                {"outer_size", outer_size},
                {"current_monitor", current_monitor},
                {"primary_monitor", primary_monitor},
                {"available_monitors", available_monitors},
                {"monitor_from_point", monitor_from_point},
                {"cursor_position", cursor_position},
                {"scale_factor", scale_factor},
                {"theme", theme},
                {"title", title},
                {"activity_name", activity_name},
                {"scene_identifier", scene_identifier},
                {"is_always_on_top", flag<always_on_top>},
                {"is_closable", flag<closable>},
                {"is_decorated", flag<decorated>},
                {"is_enabled", flag<enabled>},
                {"is_focused", flag<focused>},
                {"is_fullscreen", flag<fullscreen>},
                {"is_maximizable", flag<resizable>},
                {"is_maximized", flag<maximized>},
                {"is_minimizable", flag<minimizable>},
                {"is_minimized", flag<minimized>},
                {"is_resizable", flag<resizable>},
                {"is_visible", flag<visible>},
                {"internal_toggle_maximize", internal_toggle_maximize},
            });
}

}  // namespace tarnwick::gtk_shell::builtins
