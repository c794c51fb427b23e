#pragma once
// The shell's built-in command groups (app, event, image, menu, path, resources, tray, web view,
// window). A handler runs on the main thread after the permission check has passed; it answers
// through the call, and a wrong argument is thrown as an ArgumentError, which becomes the
// rejection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "shell/components.hpp"
#include "shell/gtk/builtins/image_budget.hpp"
#include "shell/gtk/builtins/menu_graph.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/icon.hpp"
#include "shell/gtk/tray.hpp"

namespace tarnwick::gtk_shell::builtins {

using Handler = void (*)(GtkShell::Impl& impl, shell::ComponentCall& call);
/// Every built-in command by full name, e.g. "plugin:window|title".
using Table = std::map<std::string, Handler, std::less<>>;

/// A missing or ill-typed argument; its text is the rejection.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An image made by the page: RGBA rows, and the share of the bound they hold.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  ImageShare share;
};

/// A tray icon made by the page.
struct PageTray {
  std::string id;
  std::unique_ptr<Tray> tray;
  std::optional<std::uint32_t> menu;
  /// The folder the page chose for the icon files, checked; empty: the shell's own.
  std::string icon_dir;
  /// The file of the icon shown, which goes with the tray or the next icon.
  std::unique_ptr<IconFile> icon_file;
  bool menu_on_left_click = true;
};

using Resource = std::variant<Image, MenuNode, PageTray>;

/// The installed menus that changed since they were shown (the window's menu bar, and the page's
/// tray icons by id), in the order they did. One that changes again while it waits keeps its
/// place: each is shown again after at most one showing of every other installed menu, however
/// often the page changes them meanwhile.
class StaleMenus {
 public:
  /// Stands for the window's menu bar: no resource has this id.
  static constexpr std::uint32_t window_bar = 0;

  /// `menu` waits last, unless it waits already.
  void add(std::uint32_t menu);
  /// `menu` waits no longer (it was shown just now, or it is gone).
  void erase(std::uint32_t menu);
  /// The menu that has waited longest, which waits no longer.
  std::uint32_t take();
  [[nodiscard]] bool empty() const { return waiting_.empty(); }
  void clear() { waiting_.clear(); }

 private:
  // A few dozen at most: one for each installed menu.
  std::deque<std::uint32_t> waiting_;
};

/// The page's listeners in all, of events and of the application's: each `emit` walks the event
/// listeners, and a page that listens to a thousand things at once has lost count of its own.
inline constexpr std::size_t max_listeners = 1024;

/// A listener of the page, for events emitted within the page.
struct Listener {
  std::uint32_t id = 0;
  std::string event;
  std::string target;
  /// The page channel it hears on; a listener belongs to the page that is loaded.
  std::uint64_t channel = 0;
};

/// What the built-in groups keep between calls. Everything here belongs to the page that is
/// loaded: a new page starts without listeners.
struct State {
  /// Before the resources, whose images give their shares back to it as they go.
  std::shared_ptr<ImageBudget> image_budget = std::make_shared<ImageBudget>();
  /// The last image file decoded.
  GtkShell::ImageDecode last_decode;
  std::map<std::uint32_t, Resource> resources;
  std::uint32_t next_rid = 1;
  std::vector<Listener> listeners;
  std::vector<Listener> app_listeners;
  std::uint32_t next_listener = 1;
  std::optional<std::uint32_t> window_menu;
  /// What holds the window's menu bar in the window, or null.
  GtkWidget* menu_bar = nullptr;
  /// The keys of the accelerators of the items in the window's menu bar (ours; the window holds
  /// it too).
  GtkAccelGroup* window_keys = nullptr;
  /// The page's pop-up menu on the screen, or null: a new one replaces it.
  GtkWidget* popup = nullptr;
  /// The installed menus that changed since they were shown. The source shows them again once a
  /// burst of calls is over.
  StaleMenus stale_menus;
  guint show_again_source = 0;
  std::uint32_t next_icon = 1;
  /// Every folder the page has named for tray icons: each one that holds an icon joins GTK's icon
  /// search path, which never shrinks.
  std::set<std::string> icon_folders;
  /// Those of them that the program made, taken away again once no tray uses them and they are
  /// empty.
  std::set<std::string> made_icon_folders;
  /// How many of the resources are menu nodes.
  std::size_t menu_nodes = 0;
  /// How many menu nodes the walks through the menus have looked into, in all: a walk looks into
  /// each node it reaches once, however many paths lead there.
  std::uint64_t menu_nodes_walked = 0;
};

/// The whole table.
Table table();

/// Runs `handler`, turning an ArgumentError into the call's rejection.
void run(Handler handler, GtkShell::Impl& impl, shell::ComponentCall& call);

/// Drops what belonged to the page that was replaced and that the new one cannot name: its
/// listeners, its images and the menus that neither the window nor a tray icon shows.
void forget_page(GtkShell::Impl& impl);
/// Drops every resource, the trays with them; at the end of the loop.
void release_all(GtkShell::Impl& impl);
/// Removes the files of the page's tray icons, which a process that ends without destroying its
/// shell leaves behind otherwise.
void remove_tray_icon_files(GtkShell::Impl& impl);

/// Takes away the icon folders that the program made for the page and that no tray uses now,
/// when they are empty.
void tidy_icon_folders(GtkShell::Impl& impl);

// --- what the group files share ---------------------------------------------------------------

/// Answers the call with `value`.
void resolve(shell::ComponentCall& call, const nlohmann::json& value);
/// Rejects the call with a text.
void reject(shell::ComponentCall& call, std::string_view text);

/// The argument `key`, or null when it is absent or null.
const nlohmann::json* optional_arg(const shell::ComponentCall& call, std::string_view key);
/// The argument `key` of type T (text, flag, number, or JSON), or an ArgumentError.
template <class T>
T arg(const shell::ComponentCall& call, std::string_view key);
template <>
std::string arg<std::string>(const shell::ComponentCall& call, std::string_view key);
template <>
bool arg<bool>(const shell::ComponentCall& call, std::string_view key);
template <>
double arg<double>(const shell::ComponentCall& call, std::string_view key);
template <>
std::uint32_t arg<std::uint32_t>(const shell::ComponentCall& call, std::string_view key);
template <>
nlohmann::json arg<nlohmann::json>(const shell::ComponentCall& call, std::string_view key);
/// The text argument `key` that names a file or folder: one holding a NUL is refused, since the
/// path that the system is given would end there and name another file.
std::string path_arg(const shell::ComponentCall& call, std::string_view key);
/// An ArgumentError when `text`, the path argument `key`, holds a NUL.
void check_path(const std::string& text, std::string_view key);
/// What names or labels a thing, in characters: an event, the target of a listener, a menu item's
/// id, text and accelerator, a tray icon's title. Each is shown on one line if at all, and 256
/// characters are wider than a screen at the menus' font; an item's text is laid out on the main
/// thread whenever a menu holding it is made, which a longer text makes slower still.
inline constexpr std::size_t max_line_length = 256;
/// A tray icon's tooltip, in characters: a sentence or a few lines for the tray host.
inline constexpr std::size_t max_tooltip_length = 1024;
/// An ArgumentError naming the bound when `text`, the argument `key`, is longer than `max_length`
/// characters.
void check_length(std::string_view text, std::string_view key, std::size_t max_length);
/// The text argument `key`, refused when longer than `max_length` characters.
std::string text_arg(const shell::ComponentCall& call, std::string_view key, std::size_t max_length);
/// The text argument `key` as text_arg has it when present, else `fallback`.
std::string text_arg_or(const shell::ComponentCall& call, std::string_view key, std::size_t max_length,
                        std::string fallback);
/// The argument `key` of type T when present, else `fallback`.
template <class T>
T arg_or(const shell::ComponentCall& call, std::string_view key, T fallback) {
  return optional_arg(call, key) != nullptr ? arg<T>(call, key) : fallback;
}
/// A page channel given as the argument `key`.
shell::ChannelSend channel_arg(const shell::ComponentCall& call, std::string_view key);
/// The id of the page channel given as the argument `key`.
std::uint64_t channel_id_arg(const shell::ComponentCall& call, std::string_view key);

/// The resource `rid` of type T, or an ArgumentError naming it.
template <class T>
T& resource(GtkShell::Impl& impl, std::uint32_t rid);
/// The resource id of a reference the page writes: the id, or [id, kind].
std::uint32_t rid_of(const nlohmann::json& reference);
/// The id the next resource will have: the ids wrap, and one in use is passed over, as is 0.
std::uint32_t next_resource_id(GtkShell::Impl& impl);
/// Keeps `value` as a new resource; its id, which no other resource has.
std::uint32_t add_resource(GtkShell::Impl& impl, Resource value);

/// Keeps `listener` in `listeners` under a new id; the id. An ArgumentError naming the bound, with
/// nothing kept, when the page has as many listeners as it may.
std::uint32_t add_listener(GtkShell::Impl& impl, std::vector<Listener>& listeners, Listener listener);
/// Drops the listener `id` of `event`, if there is one.
void drop_listener(std::vector<Listener>& listeners, const std::string& event, std::uint32_t id);

/// A GTK menu made whole from the menu resource `rid`, its clicks going to the menu's handler;
/// what was made of it is destroyed when making it fails.
GtkWidget* gtk_menu_of(GtkShell::Impl& impl, std::uint32_t rid);
/// Closes the resource `rid` and takes it out of everything that holds it: the menus it sits in,
/// the window's menu bar and the tray icons it is shown by; a tray icon leaves its menu's
/// record. An ArgumentError when there is no such resource.
void close_resource(GtkShell::Impl& impl, std::uint32_t rid);
/// Records that the page's tray `tray_rid` shows the menu `menu` (none: no menu of the page's),
/// as made just now.
void record_tray_menu(GtkShell::Impl& impl, std::uint32_t tray_rid, std::optional<std::uint32_t> menu);
/// An ArgumentError naming the bound when the menu resource `rid` shows more than a tray's menu
/// may.
void check_tray_menu(GtkShell::Impl& impl, std::uint32_t rid);
/// Drops the installed menus' pending showing again, the pop-up shown, the window's keys and the
/// count of the menu nodes, when the resources go.
void release_menus(GtkShell::Impl& impl);
/// The pixels of the image resource named by `reference` (its id, or [id, kind]), for an icon; an
/// ArgumentError naming it when it is not an image.
std::shared_ptr<GdkPixbuf> icon_pixels(GtkShell::Impl& impl, const nlohmann::json& reference);

/// Adds the commands of `group` as "plugin:<group>|<name>".
void add_group(Table& table, std::string_view group,
               std::initializer_list<std::pair<std::string_view, Handler>> commands);

void add_app_commands(Table& table);
void add_event_commands(Table& table);
void add_image_commands(Table& table);
void add_menu_commands(Table& table);
void add_path_commands(Table& table);
void add_tray_commands(Table& table);
void add_webview_commands(Table& table);
void add_window_commands(Table& table);

}  // namespace tarnwick::gtk_shell::builtins
