#pragma once
// A tray icon through Ayatana AppIndicator (a StatusNotifierItem on the session bus). The library
// is opened when the first icon is made, so that a machine without it still runs the program,
// only without a tray.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <gtk/gtk.h>

#include "shell/shell.hpp"

namespace tarnwick::gtk_shell {

/// The library opened for the tray.
inline constexpr const char* tray_library = "libayatana-appindicator3.so.1";

/// One tray icon; it goes away with the object.
class Tray {
 public:
  /// A visible icon with the id `id` (unique on the bus per process), titled `title`, showing the
  /// PNG file `icon_file` when not empty. The failure's description when the library cannot be
  /// opened or the icon cannot be made.
  static std::variant<std::unique_ptr<Tray>, std::string> create(const std::string& id,
                                                                 const std::string& title,
                                                                 const std::string& icon_file,
                                                                 const char* library = tray_library);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

  /// Shows `menu`, which the tray keeps: the menu it replaces, and the last at its end, are
  /// destroyed. The items' "activate" signals are the clicks.
  void set_menu(GtkMenu* menu);
  /// The menu shown, or null.
  [[nodiscard]] GtkMenu* menu() const;
  /// Shows the PNG file `icon_file`; empty: no image.
  void set_icon(const std::string& icon_file);
  /// The name the tray host shows for the icon (its tooltip, in most hosts).
  void set_title(const std::string& title);
  /// A text shown beside the icon; empty: none.
  void set_label(const std::string& label);
  void set_visible(bool visible);
  [[nodiscard]] std::string title() const;
  /// The icon's file, as last set.
  [[nodiscard]] const std::string& icon_file() const { return icon_file_; }

  struct Api;

 private:
  Tray(const Api& api, void* indicator, std::string icon_file)
      : api_(api), indicator_(indicator), icon_file_(std::move(icon_file)) {}

  const Api& api_;
  void* indicator_;
  std::string icon_file_;
};

/// A menu of plain items in the given order, each reporting its id to `handler` when clicked,
/// on the main thread.
GtkMenu* menu_of(const std::vector<shell::MenuItem>& items, shell::MenuHandler handler);

}  // namespace tarnwick::gtk_shell
