// The menu group: menus and items that the page makes and arranges, kept as resources, and shown
// as GTK menus where the page installs them (the window's menu bar, a tray icon, a pop-up).
// Clicks on an item reach the channel given as `handler` when the item was made, as its id.
// An item is named by its resource id, alone or as [rid, kind].

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/builtins/menu_widgets.hpp"
#include "shell/gtk/impl.hpp"

namespace tarnwick::gtk_shell::builtins {
namespace {

nlohmann::json reference_of(GtkShell::Impl& impl, std::uint32_t rid) {
  return {rid, resource<MenuNode>(impl, rid).kind};
}

MenuNode& node_arg(GtkShell::Impl& impl, const shell::ComponentCall& call) {
  return resource<MenuNode>(impl, arg<std::uint32_t>(call, "rid"));
}

MenuNode& container_arg(GtkShell::Impl& impl, const shell::ComponentCall& call) {
  MenuNode& node = node_arg(impl, call);
  if (!holds_items(node)) throw ArgumentError(fmt::format("a {} has no items", node.kind));
  return node;
}

std::vector<std::uint32_t> items_arg(GtkShell::Impl& impl, const shell::ComponentCall& call) {
  const nlohmann::json items = arg<nlohmann::json>(call, "items");
  std::vector<std::uint32_t> rids;
  for (const auto& reference : items.is_array() ? items : nlohmann::json::array({items})) {
    const std::uint32_t rid = rid_of(reference);
    if (resource<MenuNode>(impl, rid).kind == menu_kind) throw ArgumentError("a menu cannot be an item");
    rids.push_back(rid);
  }
  return rids;
}

std::size_t position_arg(const shell::ComponentCall& call, const MenuNode& menu, bool at_end_too) {
  const std::uint32_t position = arg<std::uint32_t>(call, "position");
  if (position > menu.children.size() || (!at_end_too && position == menu.children.size())) {
    throw ArgumentError(
        fmt::format("position {} is outside the menu's {} items", position, menu.children.size()));
  }
  return position;
}

std::string text_of_predefined(const nlohmann::json& item) {
  if (item.is_string() || (item.is_object() && !item.empty())) {
    const std::string& text = item.is_string() ? item.get_ref<const std::string&>() : item.begin().key();
    check_length(text, "item", max_line_length);
    return text;
  }
  throw ArgumentError("argument item names the predefined item, e.g. \"Separator\" or \"Quit\"");
}

void measure(GtkShell::Impl& impl, MenuNode& node) {
  MenuGraph graph = menu_graph(impl);
  builtins::measure(graph, node);
}

// Refused, before anything is made, when `count` more menu nodes would take the page past its
// bound.
void check_room_for_nodes(const GtkShell::Impl& impl, std::size_t count) {
  if (impl.builtin_state.menu_nodes + count > max_menu_nodes) throw ArgumentError(menu_nodes_refusal());
}

// Made, then recorded in the nodes it holds.
std::uint32_t add_node(GtkShell::Impl& impl, MenuNode node) {
  const std::uint32_t rid = add_resource(impl, std::move(node));
  ++impl.builtin_state.menu_nodes;
  MenuGraph graph = menu_graph(impl);
  record_children(graph, rid);
  return rid;
}

void new_menu(GtkShell::Impl& impl, shell::ComponentCall& call) {
  check_room_for_nodes(impl, 1);
  MenuNode node;
  node.kind = arg<std::string>(call, "kind");
  if (std::find(std::begin(item_kinds), std::end(item_kinds), node.kind) == std::end(item_kinds)) {
    throw ArgumentError(fmt::format("unknown kind {}", node.kind));
  }
  const nlohmann::json* options = optional_arg(call, "options");
  const nlohmann::json settings =
      options != nullptr && options->is_object() ? *options : nlohmann::json::object();
  shell::ComponentCall option_call{call.name, settings, call.respond, call.open_channel};
  node.text = text_arg_or(option_call, "text", max_line_length, "");
  node.enabled = arg_or<bool>(option_call, "enabled", true);
  node.checked = arg_or<bool>(option_call, "checked", false);
  node.accelerator = text_arg_or(option_call, "accelerator", max_line_length, "");
  if (auto refusal = accelerator_refusal(node.accelerator)) throw ArgumentError(*refusal);
  if (const nlohmann::json* icon = optional_arg(option_call, "icon")) node.icon = icon_pixels(impl, *icon);
  if (node.kind == predefined_kind) node.text = text_of_predefined(arg<nlohmann::json>(option_call, "item"));
  if (optional_arg(option_call, "items") != nullptr) {
    if (!holds_items(node)) throw ArgumentError(fmt::format("a {} has no items", node.kind));
    node.children = items_arg(impl, option_call);
  }
  if (optional_arg(call, "handler") != nullptr) node.on_click = channel_arg(call, "handler");
  measure(impl, node);
  if (auto refusal = refusal_of(node, node.extent)) throw ArgumentError(*refusal);
  const std::string given_id = text_arg_or(option_call, "id", max_line_length, "");
  const std::uint32_t rid = add_node(impl, std::move(node));
  MenuNode& made = known(impl, rid);
  made.id = given_id.empty() ? fmt::format("menu-{}", rid) : given_id;
  resolve(call, {rid, made.id});
}

MenuNode node_of(std::string_view kind, std::string id, std::string text,
                 std::vector<std::uint32_t> children = {}) {
  MenuNode node;
  node.kind = kind;
  node.id = std::move(id);
  node.text = std::move(text);
  node.children = std::move(children);
  return node;
}

// One "File" menu with "Quit", which ends the loop as the tray's Quit does.
void create_default(GtkShell::Impl& impl, shell::ComponentCall& call) {
  check_room_for_nodes(impl, 3);
  const std::uint32_t quit_rid =
      add_node(impl, node_of(predefined_kind, "quit", std::string(predefined_quit)));
  MenuNode file_node = node_of(submenu_kind, "file", "_File", {quit_rid});
  measure(impl, file_node);
  const std::uint32_t file = add_node(impl, std::move(file_node));
  MenuNode menu_node = node_of(menu_kind, "default", "", {file});
  measure(impl, menu_node);
  const std::uint32_t menu = add_node(impl, std::move(menu_node));
  resolve(call, {menu, "default"});
}

// Whether a change that `reached` these menus changes the window's menu bar.
bool reaches_window_bar(GtkShell::Impl& impl, const std::vector<std::uint32_t>& reached) {
  const auto& bar = impl.builtin_state.window_menu;
  return bar && std::find(reached.begin(), reached.end(), *bar) != reached.end();
}

void insert_items(GtkShell::Impl& impl, shell::ComponentCall& call, std::size_t position) {
  container_arg(impl, call);
  const auto items = items_arg(impl, call);
  // Items that come into the window's menu bar bring their keys: the bar's own come first.
  const ReachCheck keys_free = [&](const std::vector<std::uint32_t>& reached) -> std::optional<std::string> {
    if (!reaches_window_bar(impl, reached)) return std::nullopt;
    std::vector<std::uint32_t> roots{*impl.builtin_state.window_menu};
    roots.insert(roots.end(), items.begin(), items.end());
    return key_clash(impl, roots);
  };
  MenuGraph graph = menu_graph(impl);
  auto reached = place_items(graph, arg<std::uint32_t>(call, "rid"), position, items, keys_free);
  if (!reached) throw ArgumentError(reached.error());
  show_again(impl, *reached);
  resolve(call, nullptr);
}

void append(GtkShell::Impl& impl, shell::ComponentCall& call) {
  insert_items(impl, call, container_arg(impl, call).children.size());
}
void prepend(GtkShell::Impl& impl, shell::ComponentCall& call) { insert_items(impl, call, 0); }
void insert(GtkShell::Impl& impl, shell::ComponentCall& call) {
  insert_items(impl, call, position_arg(call, container_arg(impl, call), true));
}

// A menu that shrinks is never refused.
void take_out(GtkShell::Impl& impl, std::uint32_t menu_rid, std::size_t position) {
  MenuGraph graph = menu_graph(impl);
  show_again(impl, builtins::take_out(graph, menu_rid, position));
}

void remove(GtkShell::Impl& impl, shell::ComponentCall& call) {
  MenuNode& menu = container_arg(impl, call);
  const std::uint32_t rid = rid_of(arg<nlohmann::json>(call, "item"));
  const auto found = std::find(menu.children.begin(), menu.children.end(), rid);
  if (found == menu.children.end()) throw ArgumentError(fmt::format("item {} is not in the menu", rid));
  take_out(impl, arg<std::uint32_t>(call, "rid"), static_cast<std::size_t>(found - menu.children.begin()));
  resolve(call, nullptr);
}

void remove_at(GtkShell::Impl& impl, shell::ComponentCall& call) {
  MenuNode& menu = container_arg(impl, call);
  const std::size_t position = position_arg(call, menu, false);
  const nlohmann::json removed = reference_of(impl, menu.children[position]);
  take_out(impl, arg<std::uint32_t>(call, "rid"), position);
  resolve(call, removed);
}

void items(GtkShell::Impl& impl, shell::ComponentCall& call) {
  nlohmann::json references = nlohmann::json::array();
  for (std::uint32_t rid : container_arg(impl, call).children) references.push_back(reference_of(impl, rid));
  resolve(call, references);
}

void get(GtkShell::Impl& impl, shell::ComponentCall& call) {
  container_arg(impl, call);
  MenuGraph graph = menu_graph(impl);
  const auto found = find_by_id(graph, arg<std::uint32_t>(call, "rid"), arg<std::string>(call, "id"));
  resolve(call, found ? reference_of(impl, *found) : nlohmann::json(nullptr));
}

void text(GtkShell::Impl& impl, shell::ComponentCall& call) { resolve(call, node_arg(impl, call).text); }

// A change of the node itself: shown again wherever a menu holding it is installed.
void changed_node(GtkShell::Impl& impl, shell::ComponentCall& call) {
  MenuGraph graph = menu_graph(impl);
  show_again(impl, upward(graph, {arg<std::uint32_t>(call, "rid")}));
  resolve(call, nullptr);
}

void set_text(GtkShell::Impl& impl, shell::ComponentCall& call) {
  node_arg(impl, call).text = text_arg(call, "text", max_line_length);
  changed_node(impl, call);
}

void is_enabled(GtkShell::Impl& impl, shell::ComponentCall& call) {
  resolve(call, node_arg(impl, call).enabled);
}

void set_enabled(GtkShell::Impl& impl, shell::ComponentCall& call) {
  node_arg(impl, call).enabled = arg<bool>(call, "enabled");
  changed_node(impl, call);
}

MenuNode& check_arg(GtkShell::Impl& impl, const shell::ComponentCall& call) {
  MenuNode& node = node_arg(impl, call);
  if (node.kind != check_kind) throw ArgumentError(fmt::format("a {} has no check mark", node.kind));
  return node;
}

void is_checked(GtkShell::Impl& impl, shell::ComponentCall& call) {
  resolve(call, check_arg(impl, call).checked);
}

void set_checked(GtkShell::Impl& impl, shell::ComponentCall& call) {
  check_arg(impl, call).checked = arg<bool>(call, "checked");
  changed_node(impl, call);
}

void set_icon(GtkShell::Impl& impl, shell::ComponentCall& call) {
  MenuNode& node = node_arg(impl, call);
  if (node.kind != icon_kind) throw ArgumentError(fmt::format("a {} has no icon", node.kind));
  const nlohmann::json* icon = optional_arg(call, "icon");
  node.icon = icon != nullptr ? icon_pixels(impl, *icon) : nullptr;
  changed_node(impl, call);
}

void set_accelerator(GtkShell::Impl& impl, shell::ComponentCall& call) {
  MenuNode& node = node_arg(impl, call);
  const std::pair<std::uint32_t, std::string> given{arg<std::uint32_t>(call, "rid"),
                                                    text_arg_or(call, "accelerator", max_line_length, "")};
  if (auto refusal = accelerator_refusal(given.second)) throw ArgumentError(*refusal);
  MenuGraph graph = menu_graph(impl);
  const auto reached = upward(graph, {given.first});
  if (reaches_window_bar(impl, reached)) {
    if (auto refusal = key_clash(impl, {*impl.builtin_state.window_menu}, &given))
      throw ArgumentError(*refusal);
  }
  node.accelerator = given.second;
  show_again(impl, reached);
  resolve(call, nullptr);
}

// The window that the argument `window` names (the main one when absent) is open: it is the only
// one there is.
void check_window_arg(GtkShell::Impl& impl, const shell::ComponentCall& call) {
  const std::string label = arg_or<std::string>(call, "window", impl.manifest.window.label);
  if (label != impl.manifest.window.label || impl.window == nullptr) {
    throw ArgumentError(fmt::format("window {} not found", label));
  }
}

// GTK has no menu bar apart from the windows': the application's menu is the window's. The bar
// is made before it is recorded, so a menu that cannot be shown changes nothing.
void set_as_window_menu(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const std::uint32_t rid = arg<std::uint32_t>(call, "rid");
  if (resource<MenuNode>(impl, rid).kind != menu_kind)
    throw ArgumentError("only a menu can be a window's menu");
  check_window_arg(impl, call);
  if (auto refusal = key_clash(impl, {rid})) throw ArgumentError(*refusal);
  show_window_menu(impl, rid);
  impl.builtin_state.window_menu = rid;
  impl.builtin_state.stale_menus.erase(StaleMenus::window_bar);
  resolve(call, nullptr);
}

// The help and windows menus are macOS's; here they are plain menus of the bar.
void set_as_special_menu(GtkShell::Impl& impl, shell::ComponentCall& call) {
  node_arg(impl, call);
  resolve(call, nullptr);
}

// Where a pop-up opens, in the window's coordinates: the point `at` (in the page's pixels) when
// given, else where the pointer is, as a context menu opens. A page call is not an input event,
// so there is no click to take the place from.
GdkRectangle popup_place(GtkShell::Impl& impl, const shell::ComponentCall& call, GdkWindow* surface,
                         GdkDevice* pointer) {
  const nlohmann::json* at = optional_arg(call, "at");
  if (at != nullptr) {
    const auto coordinate = [&](const char* key) {
      const auto found = at->is_object() ? at->find(key) : at->end();
      if (!at->is_object() || found == at->end() || !found->is_number()) {
        throw ArgumentError("argument at must be a point {x, y} of numbers");
      }
      return found->get<double>();
    };
    const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(impl.window));
    return {static_cast<int>(coordinate("x") / scale), static_cast<int>(coordinate("y") / scale), 1, 1};
  }
  GdkRectangle place{0, 0, 1, 1};
  if (pointer != nullptr) gdk_window_get_device_position(surface, pointer, &place.x, &place.y, nullptr);
  return place;
}

// The page's pop-up leaves the screen: its end, the destruction, comes with the next turn of the
// loop (the deactivation's handler).
void close_popup(GtkShell::Impl& impl) {
  GtkWidget* shown = impl.builtin_state.popup;
  if (shown != nullptr && gtk_widget_get_visible(shown)) gtk_menu_shell_deactivate(GTK_MENU_SHELL(shown));
}

void popup(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const std::uint32_t rid = arg<std::uint32_t>(call, "rid");
  container_arg(impl, call);
  check_window_arg(impl, call);
  GdkWindow* surface = impl.window != nullptr ? gtk_widget_get_window(GTK_WIDGET(impl.window)) : nullptr;
  if (surface == nullptr) throw ArgumentError("the window is closed");
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  const GdkRectangle place = popup_place(impl, call, surface, pointer);
  GtkWidget* menu = gtk_menu_of(impl, rid);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(impl.window), nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // The menu's own click runs first; its end is left to the next turn of the loop.
                     g_idle_add_once(
                         [](gpointer widget) {
                           gtk_widget_destroy(GTK_WIDGET(widget));
                           g_object_unref(widget);
                         },
                         g_object_ref(shell));
                   }),
                   nullptr);
  // GTK takes the pointer's grab from the event that opens a menu; a page call comes with none,
  // so the press a context menu would open on is made up, at the place and now.
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  press->button.window = GDK_WINDOW(g_object_ref(surface));
  press->button.time = GDK_CURRENT_TIME;
  press->button.x = place.x;
  press->button.y = place.y;
  press->button.button = GDK_BUTTON_SECONDARY;
  if (pointer != nullptr) gdk_event_set_device(press, pointer);
  // One pop-up at a time, as a context menu: each would keep a grab of its own, and an Escape
  // would close only the last.
  close_popup(impl);
  gtk_menu_popup_at_rect(GTK_MENU(menu), surface, &place, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         press);
  gdk_event_free(press);
  if (!gtk_widget_get_visible(menu)) {
    // No grab of the pointer, say: no deactivation will come to end it.
    gtk_widget_destroy(menu);
    reject(call, "the menu could not be shown");
    return;
  }
  impl.builtin_state.popup = menu;
  g_signal_connect(menu, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto& state = *static_cast<State*>(data);
                     if (state.popup == widget) state.popup = nullptr;
                   }),
                   &impl.builtin_state);
  resolve(call, nullptr);
}

// The menus' side of closing the node `rid`: it leaves every menu that holds it (each of which
// shrinks), the nodes it held no longer have it above them, and the window and the trays that
// show it show no menu of the page's any more.
void close_node(GtkShell::Impl& impl, std::uint32_t rid) {
  auto& state = impl.builtin_state;
  MenuGraph graph = menu_graph(impl);
  const auto reached = unlink(graph, rid);
  const std::set<std::uint32_t> trays = std::move(known(impl, rid).trays);
  const bool window = state.window_menu == rid;
  state.resources.erase(rid);
  --state.menu_nodes;
  if (window) {
    state.window_menu.reset();
    if (state.menu_bar != nullptr) gtk_widget_destroy(state.menu_bar);
    state.menu_bar = nullptr;
  }
  for (std::uint32_t tray_rid : trays) {
    PageTray& tray = std::get<PageTray>(state.resources.at(tray_rid));
    tray.menu.reset();
    state.stale_menus.erase(tray_rid);
    show_tray_menu(impl, tray);
  }
  show_again(impl, reached);
}

}  // namespace

void close_resource(GtkShell::Impl& impl, std::uint32_t rid) {
  auto& resources = impl.builtin_state.resources;
  const auto found = resources.find(rid);
  if (found == resources.end()) throw ArgumentError(fmt::format("no resource {}", rid));
  if (std::holds_alternative<MenuNode>(found->second)) {
    close_node(impl, rid);
    return;
  }
  const auto* tray = std::get_if<PageTray>(&found->second);
  if (tray != nullptr && tray->menu) known(impl, *tray->menu).trays.erase(rid);
  const bool was_tray = tray != nullptr;
  impl.builtin_state.stale_menus.erase(rid);
  resources.erase(found);
  if (was_tray) tidy_icon_folders(impl);
}

void record_tray_menu(GtkShell::Impl& impl, std::uint32_t tray_rid, std::optional<std::uint32_t> menu) {
  PageTray& tray = resource<PageTray>(impl, tray_rid);
  if (tray.menu) known(impl, *tray.menu).trays.erase(tray_rid);
  tray.menu = menu;
  if (menu) known(impl, *menu).trays.insert(tray_rid);
  // The caller has just shown the menu made now.
  impl.builtin_state.stale_menus.erase(tray_rid);
}

void check_tray_menu(GtkShell::Impl& impl, std::uint32_t rid) {
  if (resource<MenuNode>(impl, rid).extent.shown > max_tray_items) throw ArgumentError(tray_refusal());
}

void add_menu_commands(Table& table) {
  add_group(table, "menu",
            {
                {"new", new_menu},
                {"create_default", create_default},
                {"append", append},
                {"prepend", prepend},
                {"insert", insert},
                {"remove", remove},
                {"remove_at", remove_at},
                {"items", items},
                {"get", get},
                {"text", text},
                {"set_text", set_text},
                {"is_enabled", is_enabled},
                {"set_enabled", set_enabled},
                {"is_checked", is_checked},
                {"set_checked", set_checked},
                {"set_icon", set_icon},
                {"set_accelerator", set_accelerator},
                {"set_as_app_menu", set_as_window_menu},
                {"set_as_window_menu", set_as_window_menu},
                {"set_as_help_menu", set_as_special_menu},
                {"set_as_windows_menu", set_as_special_menu},
                {"popup", popup},
            });
}

}  // namespace tarnwick::gtk_shell::builtins
