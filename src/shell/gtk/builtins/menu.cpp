// The menu group: menus and items that the page makes and arranges, kept as resources, and shown
// as GTK menus where the page installs them (the window's menu bar, a tray icon, a pop-up).
// Clicks on an item reach the channel given as `handler` when the item was made, as its id.
// An item is named by its resource id, alone or as [rid, kind].

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/icon.hpp"
#include "shell/gtk/impl.hpp"

namespace tarnwick::gtk_shell::builtins {
namespace {

constexpr std::string_view menu_kind = "Menu";
constexpr std::string_view submenu_kind = "Submenu";
constexpr std::string_view check_kind = "Check";
constexpr std::string_view icon_kind = "Icon";
constexpr std::string_view predefined_kind = "Predefined";
constexpr std::string_view item_kinds[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};
constexpr std::string_view separator = "Separator";
constexpr std::string_view quit = "Quit";

// An item may sit in several menus, so the menus form a shared graph, and a GTK menu repeats a
// shared submenu wherever it sits. These bounds keep every menu small enough to show, however
// the page shares its items: the nesting (a menu of plain items is one level deep) and the items
// a menu shows, those of its submenus counted wherever they appear. The tray needs one level.
constexpr std::size_t max_menu_depth = 8;
constexpr std::size_t max_shown_items = 4096;

bool holds_items(const MenuNode& node) { return node.kind == menu_kind || node.kind == submenu_kind; }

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

// GTK writes accelerators as "<Control><Shift>q"; the page writes "CmdOrCtrl+Shift+Q".
std::string gtk_accelerator(const std::string& text) {
  std::string result;
  std::size_t start = 0;
  for (std::size_t plus = text.find('+'); plus != std::string::npos; plus = text.find('+', start)) {
    const std::string modifier = text.substr(start, plus - start);
    if (modifier == "CmdOrCtrl" || modifier == "CommandOrControl" || modifier == "Ctrl" ||
        modifier == "Control") {
      result += "<Control>";
    } else if (modifier == "Shift") {
      result += "<Shift>";
    } else if (modifier == "Alt" || modifier == "Option") {
      result += "<Alt>";
    } else if (modifier == "Super" || modifier == "Cmd" || modifier == "Command" || modifier == "Meta") {
      result += "<Super>";
    }
    start = plus + 1;
  }
  return result + text.substr(start);
}

void on_item_activated(GtkMenuItem* widget, gpointer data);

// After a change of a menu: shown again where it is installed, and answered.
void changed(GtkShell::Impl& impl, shell::ComponentCall& call) {
  refresh_menus(impl);
  resolve(call, nullptr);
}

struct ItemRef {
  GtkShell::Impl* impl;
  std::uint32_t rid;
};

GtkWidget* gtk_item_of(GtkShell::Impl& impl, std::uint32_t rid) {
  const MenuNode& node = resource<MenuNode>(impl, rid);
  if (node.kind == predefined_kind && node.text == separator) return gtk_separator_menu_item_new();
  GtkWidget* item = node.kind == check_kind ? gtk_check_menu_item_new() : gtk_menu_item_new();
  GtkWidget* label = gtk_accel_label_new(node.text.c_str());
  gtk_label_set_use_underline(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  if (!node.accelerator.empty()) {
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(gtk_accelerator(node.accelerator).c_str(), &key, &modifiers);
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, modifiers);
  }
  GtkWidget* content = label;
  if (node.kind == icon_kind && node.icon && impl.builtin_state.resources.contains(*node.icon)) {
    const Image& image = resource<Image>(impl, *node.icon);
    GdkPixbuf* pixels = pixbuf_from_rgba(image.rgba, image.width, image.height);
    content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_container_add(GTK_CONTAINER(content), gtk_image_new_from_pixbuf(pixels));
    gtk_container_add(GTK_CONTAINER(content), label);
    g_object_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(item), content);
  gtk_widget_set_sensitive(item, node.enabled);
  if (node.kind == check_kind) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
  if (node.kind == submenu_kind) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), gtk_menu_of(impl, rid, false));
  } else {
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_item_activated), new ItemRef{&impl, rid},
        [](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }, GConnectFlags{});
  }
  return item;
}

void on_item_activated(GtkMenuItem* widget, gpointer data) {
  const auto& ref = *static_cast<ItemRef*>(data);
  guard_callback("a click on a menu item of the page", [&] {
    auto& resources = ref.impl->builtin_state.resources;
    auto found = resources.find(ref.rid);
    if (found == resources.end()) return;
    auto& node = std::get<MenuNode>(found->second);
    if (node.kind == check_kind)
      node.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
    if (node.kind == predefined_kind && node.text == quit) ref.impl->request_exit(0);
    if (node.on_click) node.on_click(shell::to_json_text(node.id));
  });
}

const MenuNode* menu_node(GtkShell::Impl& impl, std::uint32_t rid) {
  const auto found = impl.builtin_state.resources.find(rid);
  return found == impl.builtin_state.resources.end() ? nullptr : std::get_if<MenuNode>(&found->second);
}

// Whether the node `rid` is `inner` or holds it at any depth. Each node is looked into once,
// however many paths lead to it. A node that was closed holds nothing any more.
bool encloses(GtkShell::Impl& impl, std::uint32_t rid, std::uint32_t inner) {
  std::set<std::uint32_t> seen{rid};
  std::vector<std::uint32_t> waiting{rid};
  while (!waiting.empty()) {
    const std::uint32_t next = waiting.back();
    waiting.pop_back();
    if (next == inner) return true;
    const MenuNode* node = menu_node(impl, next);
    if (node == nullptr) continue;
    for (std::uint32_t child : node->children) {
      if (seen.insert(child).second) waiting.push_back(child);
    }
  }
  return false;
}

// How deep a node nests menus and how many items it shows.
struct Extent {
  std::size_t depth = 0;
  std::size_t items = 0;
};
using Extents = std::map<std::uint32_t, Extent>;

// From the extents of its children; a child not measured (a closed one) counts as a plain item.
// The count stops just past the bound, so that no sum can overflow.
Extent extent_of(const MenuNode& node, const Extents& measured) {
  Extent extent{holds_items(node) ? std::size_t{1} : std::size_t{0}, 0};
  for (std::uint32_t child : node.children) {
    const auto found = measured.find(child);
    const Extent inner = found != measured.end() ? found->second : Extent{};
    extent.depth = std::max(extent.depth, inner.depth + 1);
    extent.items = std::min(extent.items + 1 + inner.items, max_shown_items + 1);
  }
  return extent;
}

// The extent of every node, each measured once, after its children.
Extents extents(GtkShell::Impl& impl) {
  Extents measured;
  std::set<std::uint32_t> entered;
  std::vector<std::pair<std::uint32_t, bool>> waiting;  // a node, and whether its children are measured
  for (const auto& [root, resource] : impl.builtin_state.resources) {
    if (std::holds_alternative<MenuNode>(resource)) waiting.emplace_back(root, false);
    while (!waiting.empty()) {
      const auto [rid, children_measured] = waiting.back();
      waiting.pop_back();
      const MenuNode& node = *menu_node(impl, rid);
      if (children_measured) {
        measured.emplace(rid, extent_of(node, measured));
      } else if (entered.insert(rid).second) {
        waiting.emplace_back(rid, true);
        for (std::uint32_t child : node.children) {
          if (menu_node(impl, child) != nullptr && !entered.contains(child)) waiting.emplace_back(child, false);
        }
      }
    }
  }
  return measured;
}

// The refusal of a node nested too deep or showing too many items.
std::optional<std::string> refusal_of(const Extent& extent) {
  if (extent.depth > max_menu_depth)
    return fmt::format("Menus can be nested at most {} levels deep.", max_menu_depth);
  if (extent.items > max_shown_items) {
    return fmt::format("A menu can show at most {} items, counting those of its submenus wherever they appear.",
                       max_shown_items);
  }
  return std::nullopt;
}

std::string text_of_predefined(const nlohmann::json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (item.is_object() && !item.empty()) return item.begin().key();
  throw ArgumentError("argument item names the predefined item, e.g. \"Separator\" or \"Quit\"");
}

void new_menu(GtkShell::Impl& impl, shell::ComponentCall& call) {
  MenuNode node;
  node.kind = arg<std::string>(call, "kind");
  if (std::find(std::begin(item_kinds), std::end(item_kinds), node.kind) == std::end(item_kinds)) {
    throw ArgumentError(fmt::format("unknown kind {}", node.kind));
  }
  const nlohmann::json* options = optional_arg(call, "options");
  const nlohmann::json settings =
      options != nullptr && options->is_object() ? *options : nlohmann::json::object();
  shell::ComponentCall option_call{call.name, settings, call.respond, call.open_channel};
  node.text = arg_or<std::string>(option_call, "text", "");
  node.enabled = arg_or<bool>(option_call, "enabled", true);
  node.checked = arg_or<bool>(option_call, "checked", false);
  node.accelerator = arg_or<std::string>(option_call, "accelerator", "");
  if (optional_arg(option_call, "icon") != nullptr)
    node.icon = rid_of(arg<nlohmann::json>(option_call, "icon"));
  if (node.kind == predefined_kind) node.text = text_of_predefined(arg<nlohmann::json>(option_call, "item"));
  if (optional_arg(option_call, "items") != nullptr) {
    if (!holds_items(node)) throw ArgumentError(fmt::format("a {} has no items", node.kind));
    node.children = items_arg(impl, option_call);
  }
  if (optional_arg(call, "handler") != nullptr) node.on_click = channel_arg(call, "handler");
  if (auto refusal = refusal_of(extent_of(node, extents(impl)))) throw ArgumentError(*refusal);
  const std::string given_id = arg_or<std::string>(option_call, "id", "");
  const std::uint32_t rid = add_resource(impl, std::move(node));
  MenuNode& made = resource<MenuNode>(impl, rid);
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
  const std::uint32_t quit_rid = add_resource(impl, node_of(predefined_kind, "quit", std::string(quit)));
  const std::uint32_t file = add_resource(impl, node_of(submenu_kind, "file", "_File", {quit_rid}));
  const std::uint32_t menu = add_resource(impl, node_of(menu_kind, "default", "", {file}));
  resolve(call, {menu, "default"});
}

// A menu never holds itself, or every walk through it (the look-up by id, the making of its
// GTK menu) would go round for ever.
void insert_items(GtkShell::Impl& impl, shell::ComponentCall& call, std::size_t position) {
  MenuNode& menu = container_arg(impl, call);
  const auto items = items_arg(impl, call);
  const std::uint32_t menu_rid = arg<std::uint32_t>(call, "rid");
  for (std::uint32_t item : items) {
    if (encloses(impl, item, menu_rid))
      throw ArgumentError(fmt::format("item {} cannot go inside itself", item));
  }
  const auto at = static_cast<std::ptrdiff_t>(position);
  menu.children.insert(menu.children.begin() + at, items.begin(), items.end());
  // The menu and every menu that holds it have grown.
  for (const auto& [rid, extent] : extents(impl)) {
    if (auto refusal = refusal_of(extent)) {
      menu.children.erase(menu.children.begin() + at,
                          menu.children.begin() + at + static_cast<std::ptrdiff_t>(items.size()));
      throw ArgumentError(*refusal);
    }
  }
  changed(impl, call);
}

void append(GtkShell::Impl& impl, shell::ComponentCall& call) {
  insert_items(impl, call, container_arg(impl, call).children.size());
}
void prepend(GtkShell::Impl& impl, shell::ComponentCall& call) { insert_items(impl, call, 0); }
void insert(GtkShell::Impl& impl, shell::ComponentCall& call) {
  insert_items(impl, call, position_arg(call, container_arg(impl, call), true));
}

void remove(GtkShell::Impl& impl, shell::ComponentCall& call) {
  MenuNode& menu = container_arg(impl, call);
  const std::uint32_t rid = rid_of(arg<nlohmann::json>(call, "item"));
  const auto found = std::find(menu.children.begin(), menu.children.end(), rid);
  if (found == menu.children.end()) throw ArgumentError(fmt::format("item {} is not in the menu", rid));
  menu.children.erase(found);
  changed(impl, call);
}

void remove_at(GtkShell::Impl& impl, shell::ComponentCall& call) {
  MenuNode& menu = container_arg(impl, call);
  const std::size_t position = position_arg(call, menu, false);
  const std::uint32_t rid = menu.children[position];
  menu.children.erase(menu.children.begin() + static_cast<std::ptrdiff_t>(position));
  refresh_menus(impl);
  resolve(call, reference_of(impl, rid));
}

void items(GtkShell::Impl& impl, shell::ComponentCall& call) {
  nlohmann::json references = nlohmann::json::array();
  for (std::uint32_t rid : container_arg(impl, call).children) references.push_back(reference_of(impl, rid));
  resolve(call, references);
}

// The first item named `id` in the order the menu shows them, a submenu's items right after the
// submenu. A shared submenu is searched once: where it comes again, it was already searched.
std::optional<std::uint32_t> find_by_id(GtkShell::Impl& impl, const MenuNode& menu, const std::string& id) {
  std::set<std::uint32_t> searched;
  std::vector<std::pair<const MenuNode*, std::size_t>> path{{&menu, 0}};  // a menu, and its next child
  while (!path.empty()) {
    auto& [node, next] = path.back();
    if (next == node->children.size()) {
      path.pop_back();
      continue;
    }
    const std::uint32_t rid = node->children[next++];
    const MenuNode& child = resource<MenuNode>(impl, rid);
    if (child.id == id) return rid;
    if (holds_items(child) && searched.insert(rid).second) path.emplace_back(&child, 0);
  }
  return std::nullopt;
}

void get(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const auto found = find_by_id(impl, container_arg(impl, call), arg<std::string>(call, "id"));
  resolve(call, found ? reference_of(impl, *found) : nlohmann::json(nullptr));
}

void text(GtkShell::Impl& impl, shell::ComponentCall& call) { resolve(call, node_arg(impl, call).text); }

void set_text(GtkShell::Impl& impl, shell::ComponentCall& call) {
  node_arg(impl, call).text = arg<std::string>(call, "text");
  changed(impl, call);
}

void is_enabled(GtkShell::Impl& impl, shell::ComponentCall& call) {
  resolve(call, node_arg(impl, call).enabled);
}

void set_enabled(GtkShell::Impl& impl, shell::ComponentCall& call) {
  node_arg(impl, call).enabled = arg<bool>(call, "enabled");
  changed(impl, call);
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
  changed(impl, call);
}

void set_icon(GtkShell::Impl& impl, shell::ComponentCall& call) {
  MenuNode& node = node_arg(impl, call);
  if (node.kind != icon_kind) throw ArgumentError(fmt::format("a {} has no icon", node.kind));
  const nlohmann::json* icon = optional_arg(call, "icon");
  node.icon = icon != nullptr ? std::optional(rid_of(*icon)) : std::nullopt;
  changed(impl, call);
}

void set_accelerator(GtkShell::Impl& impl, shell::ComponentCall& call) {
  node_arg(impl, call).accelerator = arg_or<std::string>(call, "accelerator", "");
  changed(impl, call);
}

// GTK has no menu bar apart from the windows': the application's menu is the window's.
void set_as_window_menu(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const std::uint32_t rid = arg<std::uint32_t>(call, "rid");
  if (resource<MenuNode>(impl, rid).kind != menu_kind)
    throw ArgumentError("only a menu can be a window's menu");
  const std::string label = arg_or<std::string>(call, "window", impl.manifest.window.label);
  if (label != impl.manifest.window.label || impl.window == nullptr) {
    throw ArgumentError(fmt::format("window {} not found", label));
  }
  impl.builtin_state.window_menu = rid;
  changed(impl, call);
}

// The help and windows menus are macOS's; here they are plain menus of the bar.
void set_as_special_menu(GtkShell::Impl& impl, shell::ComponentCall& call) {
  node_arg(impl, call);
  resolve(call, nullptr);
}

void popup(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const std::uint32_t rid = arg<std::uint32_t>(call, "rid");
  container_arg(impl, call);
  if (impl.window == nullptr) throw ArgumentError("the window is closed");
  GtkWidget* menu = gtk_menu_of(impl, rid, false);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(impl.window), nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // The menu's own click runs first; its end is left to the next turn of the loop.
                     g_idle_add_once([](gpointer widget) { gtk_widget_destroy(GTK_WIDGET(widget)); }, shell);
                   }),
                   nullptr);
  const nlohmann::json* at = optional_arg(call, "at");
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(impl.window));
  if (at != nullptr && at->is_object() && surface != nullptr) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(impl.window));
    const GdkRectangle point{at->value("x", 0) / scale, at->value("y", 0) / scale, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), surface, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
  }
  resolve(call, nullptr);
}

}  // namespace

// Widgets of their own wherever a shared node sits; the recursion goes no deeper than the
// nesting bound and makes no more widgets than a menu may show, both checked when the menus
// were arranged.
GtkWidget* gtk_menu_of(GtkShell::Impl& impl, std::uint32_t rid, bool bar) {
  GtkWidget* menu = bar ? gtk_menu_bar_new() : gtk_menu_new();
  for (std::uint32_t child : resource<MenuNode>(impl, rid).children) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_item_of(impl, child));
  }
  gtk_widget_show_all(menu);
  return menu;
}

void refresh_menus(GtkShell::Impl& impl) {
  auto& state = impl.builtin_state;
  if (state.menu_bar != nullptr) {
    gtk_widget_destroy(state.menu_bar);
    state.menu_bar = nullptr;
  }
  if (state.window_menu && impl.content != nullptr) {
    state.menu_bar = gtk_menu_of(impl, *state.window_menu, true);
    gtk_box_pack_start(impl.content, state.menu_bar, FALSE, FALSE, 0);
  }
  for (auto& [rid, resource] : state.resources) {
    auto* tray = std::get_if<PageTray>(&resource);
    if (tray == nullptr || !tray->menu) continue;
    if (state.resources.contains(*tray->menu)) {
      tray->tray->set_menu(GTK_MENU(gtk_menu_of(impl, *tray->menu, false)));
    } else {
      tray->menu.reset();
    }
  }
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
