#include "shell/gtk/tray.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <dlfcn.h>
#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>

#include "shell/gtk/guard.hpp"

namespace tarnwick::gtk_shell {

// The functions of the library that the tray uses, looked up once per library.
struct Tray::Api {
  decltype(&app_indicator_new_with_path) create = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_get_menu) get_menu = nullptr;
  decltype(&app_indicator_set_icon_full) set_icon = nullptr;
  decltype(&app_indicator_set_icon_theme_path) set_theme_path = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
  decltype(&app_indicator_get_title) get_title = nullptr;
  decltype(&app_indicator_set_label) set_label = nullptr;
};

namespace {

template <class Function>
bool look_up(void* library, const char* name, Function& function, std::string& missing) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function == nullptr && missing.empty()) missing = name;
  return function != nullptr;
}

// The library stays loaded for the life of the process: the GObject types it registers cannot
// be unloaded.
std::variant<const Tray::Api*, std::string> open_api(const char* library_name) {
  static std::mutex mutex;
  static std::map<std::string, Tray::Api> opened;
  std::lock_guard lock(mutex);
  if (auto found = opened.find(library_name); found != opened.end()) return &found->second;
  dlerror();
  void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = dlerror();
    return fmt::format("cannot open {}: {}", library_name, error != nullptr ? error : "unknown error");
  }
  Tray::Api api;
  std::string missing;
  look_up(library, "app_indicator_new_with_path", api.create, missing);
  look_up(library, "app_indicator_set_status", api.set_status, missing);
  look_up(library, "app_indicator_set_menu", api.set_menu, missing);
  look_up(library, "app_indicator_get_menu", api.get_menu, missing);
  look_up(library, "app_indicator_set_icon_full", api.set_icon, missing);
  look_up(library, "app_indicator_set_icon_theme_path", api.set_theme_path, missing);
  look_up(library, "app_indicator_set_title", api.set_title, missing);
  look_up(library, "app_indicator_get_title", api.get_title, missing);
  look_up(library, "app_indicator_set_label", api.set_label, missing);
  if (!missing.empty()) return fmt::format("{} has no function {}", library_name, missing);
  return &opened.emplace(library_name, api).first->second;
}

// AppIndicator names an icon by theme directory and name; a file is the directory it is in and
// its name without the extension.
struct IconName {
  std::string directory;
  std::string name;
};

IconName icon_name(const std::string& file) {
  if (file.empty()) return {};
  const std::filesystem::path path(file);
  return {path.parent_path().string(), path.stem().string()};
}

// Without a tray host on the session bus the library falls back to a status icon, and that
// fallback looks for the icon's directory in GTK's icon search path with a loop that reads past
// the list's end when the directory is not in it (a crash where the memory beyond is unmapped).
// With the directory already in the path the loop ends at its entry.
void add_to_icon_search_path(const std::string& directory) {
  if (directory.empty()) return;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = directory == path[i];
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, directory.c_str());
}

AppIndicator* as_indicator(void* indicator) { return static_cast<AppIndicator*>(indicator); }

struct ItemClick {
  std::string id;
  shell::MenuHandler handler;
};

// A menu's popup window holds it as long as it lives, so the indicator letting go of a menu does
// not end it: the tray destroys the menu it no longer shows.
void destroy_menu(GtkMenu* menu) {
  if (menu == nullptr) return;
  gtk_widget_destroy(GTK_WIDGET(menu));
  g_object_unref(menu);
}

}  // namespace

std::variant<std::unique_ptr<Tray>, std::string> Tray::create(const std::string& id, const std::string& title,
                                                              const std::string& icon_file,
                                                              const char* library) {
  auto api = open_api(library);
  if (auto* failure = std::get_if<std::string>(&api)) return *failure;
  const Api& functions = *std::get<const Api*>(api);
  const IconName icon = icon_name(icon_file);
  add_to_icon_search_path(icon.directory);
  AppIndicator* indicator =
      functions.create(id.c_str(), icon.name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                       icon.directory.empty() ? nullptr : icon.directory.c_str());
  if (indicator == nullptr) return fmt::format("the tray icon {} cannot be created", id);
  std::unique_ptr<Tray> tray(new Tray(functions, indicator, icon_file));
  functions.set_title(indicator, title.c_str());
  functions.set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  GtkMenu* shown = menu();
  if (shown != nullptr) g_object_ref(shown);
  api_.set_status(as_indicator(indicator_), APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);
  destroy_menu(shown);
}

void Tray::set_menu(GtkMenu* menu) {
  GtkMenu* replaced = this->menu();
  if (replaced == menu) return;
  if (replaced != nullptr) g_object_ref(replaced);
  api_.set_menu(as_indicator(indicator_), menu);
  destroy_menu(replaced);
}

GtkMenu* Tray::menu() const { return api_.get_menu(as_indicator(indicator_)); }

void Tray::set_icon(const std::string& icon_file) {
  icon_file_ = icon_file;
  const IconName icon = icon_name(icon_file);
  add_to_icon_search_path(icon.directory);
  if (!icon.directory.empty()) api_.set_theme_path(as_indicator(indicator_), icon.directory.c_str());
  api_.set_icon(as_indicator(indicator_), icon.name.c_str(), title().c_str());
}

void Tray::set_title(const std::string& title) { api_.set_title(as_indicator(indicator_), title.c_str()); }

void Tray::set_label(const std::string& label) {
  api_.set_label(as_indicator(indicator_), label.c_str(), label.c_str());
}

void Tray::set_visible(bool visible) {
  api_.set_status(as_indicator(indicator_),
                  visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

std::string Tray::title() const {
  const char* title = api_.get_title(as_indicator(indicator_));
  return title != nullptr ? title : "";
}

GtkMenu* menu_of(const std::vector<shell::MenuItem>& items, shell::MenuHandler handler) {
  GtkWidget* menu = gtk_menu_new();
  for (const shell::MenuItem& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          const auto& click = *static_cast<const ItemClick*>(data);
          guard_callback("the tray menu's click handler", [&] { click.handler(click.id); });
        }),
        new ItemClick{item.id, handler},
        [](gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return GTK_MENU(menu);
}

}  // namespace tarnwick::gtk_shell
