// The menu group: menus and items that the page makes and arranges, kept as resources, and shown
// as GTK menus where the page installs them (the window's menu bar, a tray icon, a pop-up).
// Clicks on an item reach the channel given as `handler` when the item was made, as its id.
// An item is named by its resource id, alone or as [rid, kind].

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/guard.hpp"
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

constexpr std::string_view menu_target = "tarnwick::shell";
// How long after a change the installed menus are shown again, so that the changes a burst of
// calls makes (sent together, they still reach the loop one by one) are shown together: a frame.
constexpr guint show_again_delay_ms = 16;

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

// --- the graph's records ------------------------------------------------------------------------

// A node that the records name: the menus hold only nodes that exist, and a node's parents and
// a tray's menu are kept with them.
MenuNode& known(GtkShell::Impl& impl, std::uint32_t rid) {
  return std::get<MenuNode>(impl.builtin_state.resources.at(rid));
}

// `starts` and every menu above them, each looked into once however many paths lead to it, in an
// order where each node comes before every menu that holds it: a depth-first walk up the parents,
// each node listed once the menus above it are, read backwards.
std::vector<std::uint32_t> upward(GtkShell::Impl& impl, const std::vector<std::uint32_t>& starts) {
  using Parents = std::map<std::uint32_t, std::size_t>;
  struct Step {
    std::uint32_t rid;
    const Parents* parents;
    Parents::const_iterator next;
  };
  std::vector<std::uint32_t> order;
  std::set<std::uint32_t> entered;
  std::vector<Step> path;
  const auto enter = [&](std::uint32_t rid) {
    if (!entered.insert(rid).second) return;
    ++impl.builtin_state.menu_nodes_walked;
    const Parents& parents = known(impl, rid).parents;
    path.push_back({rid, &parents, parents.begin()});
  };
  for (std::uint32_t start : starts) {
    enter(start);
    while (!path.empty()) {
      Step& step = path.back();
      if (step.next == step.parents->end()) {
        order.push_back(step.rid);
        path.pop_back();
      } else {
        enter((step.next++)->first);
      }
    }
  }
  std::reverse(order.begin(), order.end());
  return order;
}

using Extents = std::map<std::uint32_t, MenuExtent>;

std::size_t depth_of(const MenuNode& node, const MenuExtent& extent) {
  if (!holds_items(node)) return 0;
  std::size_t deepest = 0;
  for (std::size_t depth = 0; depth < extent.child_depths.size(); ++depth) {
    if (extent.child_depths[depth] != 0) deepest = depth;
  }
  return 1 + deepest;
}

std::string tray_refusal() {
  return fmt::format(
      "A tray icon's menu can show at most {} items, counting those of its submenus wherever they appear.",
      max_tray_items);
}

// The refusal of a node nested too deep or showing too many items, as it would be with `extent`.
std::optional<std::string> refusal_of(const MenuNode& node, const MenuExtent& extent) {
  if (extent.depth > max_menu_depth)
    return fmt::format("Menus can be nested at most {} levels deep.", max_menu_depth);
  if (extent.shown > max_shown_items) {
    return fmt::format(
        "A menu can show at most {} items, counting those of its submenus wherever they appear.",
        max_shown_items);
  }
  if (!node.trays.empty() && extent.shown > max_tray_items) return tray_refusal();
  return std::nullopt;
}

// `places` more places of a node of extent `inner` among the children of a menu of `extent`.
void add_places(MenuExtent& extent, const MenuExtent& inner, std::size_t places) {
  extent.child_depths[inner.depth] += places;
  extent.shown += places * (1 + inner.shown);
}

void drop_places(MenuExtent& extent, const MenuExtent& inner, std::size_t places) {
  extent.child_depths[inner.depth] -= places;
  extent.shown -= places * (1 + inner.shown);
}

// `changed` holds the extents of the nodes whose own children changed, as they would be; this
// carries them up through `order` (those nodes and every menu above them, each before the menus
// holding it), so that each node reached is looked at once and `changed` ends with the extent of
// every node whose extent changes. The refusal of the first node that would nest too deep or show
// too many items: then nothing may change.
std::optional<std::string> carry_up(GtkShell::Impl& impl, const std::vector<std::uint32_t>& order,
                                    Extents& changed) {
  for (std::uint32_t rid : order) {
    const auto found = changed.find(rid);
    if (found == changed.end()) continue;
    const MenuNode& node = known(impl, rid);
    MenuExtent& now = found->second;
    now.depth = depth_of(node, now);
    if (auto refusal = refusal_of(node, now)) return refusal;
    const MenuExtent& before = node.extent;
    if (now.depth == before.depth && now.shown == before.shown) continue;
    for (const auto& [parent, places] : node.parents) {
      MenuExtent& above = changed.try_emplace(parent, known(impl, parent).extent).first->second;
      add_places(above, now, places);
      drop_places(above, before, places);
    }
  }
  return std::nullopt;
}

void keep_extents(GtkShell::Impl& impl, const Extents& changed) {
  for (const auto& [rid, extent] : changed) known(impl, rid).extent = extent;
}

// --- the widgets ------------------------------------------------------------------------------

// A widget made for a menu that is not shown after all: it may be floating (an item or a bar
// not yet placed) or held by the popup window of its own that GTK gives a menu.
void discard(GtkWidget* widget) {
  g_object_ref_sink(widget);
  gtk_widget_destroy(widget);
  g_object_unref(widget);
}

void on_item_activated(GtkMenuItem* widget, gpointer data);

struct ItemRef {
  GtkShell::Impl* impl;
  std::uint32_t rid;
};

GtkWidget* filled(GtkShell::Impl& impl, std::uint32_t rid, GtkWidget* menu, GtkAccelGroup* keys);

// An item's icon at most as large as the menus' icons: the page's image may have any size, and an
// item of the window's menu bar as tall as its icon would make the window as tall.
GtkWidget* icon_image(GdkPixbuf* icon) {
  int width = 0;
  int height = 0;
  gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &width, &height);
  const int icon_width = gdk_pixbuf_get_width(icon);
  const int icon_height = gdk_pixbuf_get_height(icon);
  if (icon_width <= width && icon_height <= height) return gtk_image_new_from_pixbuf(icon);
  const double scale =
      std::min(static_cast<double>(width) / icon_width, static_cast<double>(height) / icon_height);
  GdkPixbuf* scaled =
      gdk_pixbuf_scale_simple(icon, std::max(1, static_cast<int>(icon_width * scale)),
                              std::max(1, static_cast<int>(icon_height * scale)), GDK_INTERP_BILINEAR);
  GtkWidget* image = gtk_image_new_from_pixbuf(scaled);
  if (scaled != nullptr) g_object_unref(scaled);
  return image;
}

// `keys`: where the item's accelerator is bound, for the window's menu bar, whose items the keys
// reach while it is shown; null for a pop-up or a tray's menu. `in_bar`: the item sits in the
// bar's own row, which shares the window's width among its items.
GtkWidget* gtk_item_of(GtkShell::Impl& impl, std::uint32_t rid, GtkAccelGroup* keys, bool in_bar) {
  const MenuNode& node = known(impl, rid);
  if (node.kind == predefined_kind && node.text == separator) return gtk_separator_menu_item_new();
  GtkWidget* item = node.kind == check_kind ? gtk_check_menu_item_new() : gtk_menu_item_new();
  try {
    GtkWidget* label = gtk_accel_label_new(node.text.c_str());
    gtk_label_set_use_underline(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    if (in_bar) {
      // A long text is cut short instead of widening the bar, and stays on one line.
      gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
      gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
    }
    GtkWidget* content = label;
    if (node.kind == icon_kind && node.icon) {
      content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      gtk_container_add(GTK_CONTAINER(content), icon_image(node.icon.get()));
      gtk_container_add(GTK_CONTAINER(content), label);
    }
    gtk_container_add(GTK_CONTAINER(item), content);
    if (!node.accelerator.empty()) {
      guint key = 0;
      GdkModifierType modifiers{};
      gtk_accelerator_parse(gtk_accelerator(node.accelerator).c_str(), &key, &modifiers);
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, modifiers);
      // The key activates the item as a click does; it leaves the window with the item.
      if (keys != nullptr && key != 0 && node.kind != submenu_kind) {
        gtk_widget_add_accelerator(item, "activate", keys, key, modifiers, GTK_ACCEL_VISIBLE);
      }
    }
    gtk_widget_set_sensitive(item, node.enabled);
    if (node.kind == check_kind) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
    if (node.kind == submenu_kind) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), filled(impl, rid, gtk_menu_new(), keys));
    } else {
      auto* ref = new ItemRef{&impl, rid};
      g_signal_connect_data(
          item, "activate", G_CALLBACK(on_item_activated), ref,
          [](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }, GConnectFlags{});
    }
  } catch (...) {
    discard(item);
    throw;
  }
  return item;
}

// `menu` (a menu or a bar) given the items of `rid`, with widgets of their own wherever a shared
// node sits; the recursion goes no deeper than the nesting bound and makes no more widgets than a
// menu may show, both checked when the menus were arranged.
GtkWidget* filled(GtkShell::Impl& impl, std::uint32_t rid, GtkWidget* menu, GtkAccelGroup* keys) {
  try {
    for (std::uint32_t child : known(impl, rid).children) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_item_of(impl, child, keys, GTK_IS_MENU_BAR(menu)));
    }
  } catch (...) {
    discard(menu);
    throw;
  }
  gtk_widget_show_all(menu);
  return menu;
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

// The window's menu bar made again from `rid` and put in place of the one shown; when making it
// fails, the one shown stays. The bar sits in a holder that asks for none of the window's width:
// a bar wider than the window (many items, say) is cut at its edge instead of widening the window,
// which would keep that width after the bar was gone.
void show_window_menu(GtkShell::Impl& impl, std::uint32_t rid) {
  auto& state = impl.builtin_state;
  if (impl.content == nullptr) return;
  if (state.window_keys == nullptr) {
    state.window_keys = gtk_accel_group_new();
    gtk_window_add_accel_group(impl.window, state.window_keys);
  }
  GtkWidget* bar = filled(impl, rid, gtk_menu_bar_new(), state.window_keys);
  GtkWidget* holder = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(holder), GTK_POLICY_EXTERNAL, GTK_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(holder), bar);
  gtk_widget_show_all(holder);
  if (state.menu_bar != nullptr) gtk_widget_destroy(state.menu_bar);
  state.menu_bar = holder;
  gtk_box_pack_start(impl.content, holder, FALSE, FALSE, 0);
}

void show_tray_menu(GtkShell::Impl& impl, PageTray& tray) {
  tray.tray->set_menu(GTK_MENU(tray.menu ? gtk_menu_of(impl, *tray.menu) : gtk_menu_new()));
}

// The installed menus that changed, made again and shown in place of the old ones. The changes
// stand whatever happens here, so a failure is logged and leaves that menu as it was shown.
void show_stale_menus(GtkShell::Impl& impl) {
  auto& state = impl.builtin_state;
  state.show_again_source = 0;
  const bool window = std::exchange(state.window_menu_stale, false);
  const std::set<std::uint32_t> trays = std::exchange(state.stale_trays, {});
  const auto attempt = [&](std::string_view where, auto&& show) {
    try {
      show();
    } catch (const std::exception& error) {
      logging::log(logging::Level::Warn, menu_target, {}, "the {} shows a menu that changed as it was: {}",
                   where, error.what());
    }
  };
  if (window && state.window_menu) {
    attempt("window's menu bar", [&] { show_window_menu(impl, *state.window_menu); });
  }
  for (std::uint32_t rid : trays) {
    const auto found = state.resources.find(rid);
    if (found == state.resources.end()) continue;
    attempt("tray icon", [&] { show_tray_menu(impl, std::get<PageTray>(found->second)); });
  }
}

gboolean on_menus_stale(gpointer data) {
  guard_callback("showing the page's changed menus again",
                 [&] { show_stale_menus(*static_cast<GtkShell::Impl*>(data)); });
  return G_SOURCE_REMOVE;
}

// After a change that `reached` (the node changed and every menu above it): the installed menus
// among them are marked to be shown again. They are made again a frame later, once the loop has
// nothing else to do, each once however many changes a burst of calls made to it meanwhile.
void show_again(GtkShell::Impl& impl, const std::vector<std::uint32_t>& reached) {
  auto& state = impl.builtin_state;
  for (std::uint32_t rid : reached) {
    state.window_menu_stale = state.window_menu_stale || state.window_menu == rid;
    const MenuNode& node = known(impl, rid);
    state.stale_trays.insert(node.trays.begin(), node.trays.end());
  }
  const bool stale = state.window_menu_stale || !state.stale_trays.empty();
  if (stale && state.show_again_source == 0) {
    state.show_again_source =
        g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, show_again_delay_ms, on_menus_stale, &impl, nullptr);
  }
}

// --- the commands -------------------------------------------------------------------------------

std::string text_of_predefined(const nlohmann::json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (item.is_object() && !item.empty()) return item.begin().key();
  throw ArgumentError("argument item names the predefined item, e.g. \"Separator\" or \"Quit\"");
}

// A new node's extent, from the extents of the nodes it holds.
void measure(GtkShell::Impl& impl, MenuNode& node) {
  for (std::uint32_t child : node.children) add_places(node.extent, known(impl, child).extent, 1);
  node.extent.depth = depth_of(node, node.extent);
}

// Made, then recorded in the nodes it holds.
std::uint32_t add_node(GtkShell::Impl& impl, MenuNode node) {
  const std::vector<std::uint32_t> children = node.children;
  const std::uint32_t rid = add_resource(impl, std::move(node));
  for (std::uint32_t child : children) ++known(impl, child).parents[rid];
  return rid;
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
  if (const nlohmann::json* icon = optional_arg(option_call, "icon")) node.icon = icon_pixels(impl, *icon);
  if (node.kind == predefined_kind) node.text = text_of_predefined(arg<nlohmann::json>(option_call, "item"));
  if (optional_arg(option_call, "items") != nullptr) {
    if (!holds_items(node)) throw ArgumentError(fmt::format("a {} has no items", node.kind));
    node.children = items_arg(impl, option_call);
  }
  if (optional_arg(call, "handler") != nullptr) node.on_click = channel_arg(call, "handler");
  measure(impl, node);
  if (auto refusal = refusal_of(node, node.extent)) throw ArgumentError(*refusal);
  const std::string given_id = arg_or<std::string>(option_call, "id", "");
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
  const std::uint32_t quit_rid = add_node(impl, node_of(predefined_kind, "quit", std::string(quit)));
  MenuNode file_node = node_of(submenu_kind, "file", "_File", {quit_rid});
  measure(impl, file_node);
  const std::uint32_t file = add_node(impl, std::move(file_node));
  MenuNode menu_node = node_of(menu_kind, "default", "", {file});
  measure(impl, menu_node);
  const std::uint32_t menu = add_node(impl, std::move(menu_node));
  resolve(call, {menu, "default"});
}

// A menu never holds itself, or every walk through it (the look-up by id, the making of its GTK
// menu) would go round for ever: no item may be the menu or one of the menus above it. One walk
// up from the menu answers that for every item of the call, and gives the menus whose extents
// grow.
void insert_items(GtkShell::Impl& impl, shell::ComponentCall& call, std::size_t position) {
  MenuNode& menu = container_arg(impl, call);
  const auto items = items_arg(impl, call);
  const std::uint32_t menu_rid = arg<std::uint32_t>(call, "rid");
  const auto reached = upward(impl, {menu_rid});
  const std::set<std::uint32_t> above(reached.begin(), reached.end());
  for (std::uint32_t item : items) {
    if (above.contains(item)) throw ArgumentError(fmt::format("item {} cannot go inside itself", item));
  }
  Extents changed{{menu_rid, menu.extent}};
  for (std::uint32_t item : items) add_places(changed.at(menu_rid), known(impl, item).extent, 1);
  if (auto refusal = carry_up(impl, reached, changed)) throw ArgumentError(*refusal);
  menu.children.insert(menu.children.begin() + static_cast<std::ptrdiff_t>(position), items.begin(),
                       items.end());
  for (std::uint32_t item : items) ++known(impl, item).parents[menu_rid];
  keep_extents(impl, changed);
  show_again(impl, reached);
  resolve(call, nullptr);
}

void append(GtkShell::Impl& impl, shell::ComponentCall& call) {
  insert_items(impl, call, container_arg(impl, call).children.size());
}
void prepend(GtkShell::Impl& impl, shell::ComponentCall& call) { insert_items(impl, call, 0); }
void insert(GtkShell::Impl& impl, shell::ComponentCall& call) {
  insert_items(impl, call, position_arg(call, container_arg(impl, call), true));
}

// Takes the item at `position` out of the menu `menu_rid`; a menu that shrinks is never refused.
void take_out(GtkShell::Impl& impl, std::uint32_t menu_rid, std::size_t position) {
  MenuNode& menu = known(impl, menu_rid);
  const std::uint32_t item = menu.children[position];
  MenuNode& inner = known(impl, item);
  const auto reached = upward(impl, {menu_rid});
  Extents changed{{menu_rid, menu.extent}};
  drop_places(changed.at(menu_rid), inner.extent, 1);
  (void)carry_up(impl, reached, changed);
  menu.children.erase(menu.children.begin() + static_cast<std::ptrdiff_t>(position));
  if (--inner.parents[menu_rid] == 0) inner.parents.erase(menu_rid);
  keep_extents(impl, changed);
  show_again(impl, reached);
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

// The first item named `id` in the order the menu shows them, a submenu's items right after the
// submenu. A shared submenu is looked into once: where it comes again, it was already searched.
std::optional<std::uint32_t> find_by_id(GtkShell::Impl& impl, std::uint32_t menu_rid, const std::string& id) {
  std::set<std::uint32_t> searched{menu_rid};
  ++impl.builtin_state.menu_nodes_walked;
  std::vector<std::pair<const MenuNode*, std::size_t>> path{
      {&known(impl, menu_rid), 0}};  // a menu, its next child
  while (!path.empty()) {
    auto& [node, next] = path.back();
    if (next == node->children.size()) {
      path.pop_back();
      continue;
    }
    const std::uint32_t rid = node->children[next++];
    const MenuNode& child = known(impl, rid);
    if (child.id == id) return rid;
    if (holds_items(child) && searched.insert(rid).second) {
      ++impl.builtin_state.menu_nodes_walked;
      path.emplace_back(&child, 0);
    }
  }
  return std::nullopt;
}

void get(GtkShell::Impl& impl, shell::ComponentCall& call) {
  container_arg(impl, call);
  const auto found = find_by_id(impl, arg<std::uint32_t>(call, "rid"), arg<std::string>(call, "id"));
  resolve(call, found ? reference_of(impl, *found) : nlohmann::json(nullptr));
}

void text(GtkShell::Impl& impl, shell::ComponentCall& call) { resolve(call, node_arg(impl, call).text); }

// A change of the node itself: shown again wherever a menu holding it is installed.
void changed_node(GtkShell::Impl& impl, shell::ComponentCall& call) {
  show_again(impl, upward(impl, {arg<std::uint32_t>(call, "rid")}));
  resolve(call, nullptr);
}

void set_text(GtkShell::Impl& impl, shell::ComponentCall& call) {
  node_arg(impl, call).text = arg<std::string>(call, "text");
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
  node_arg(impl, call).accelerator = arg_or<std::string>(call, "accelerator", "");
  changed_node(impl, call);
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
  show_window_menu(impl, rid);
  impl.builtin_state.window_menu = rid;
  impl.builtin_state.window_menu_stale = false;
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
  MenuNode& node = known(impl, rid);
  std::vector<std::uint32_t> holders;
  Extents changed;
  for (const auto& [parent, places] : node.parents) {
    holders.push_back(parent);
    drop_places(changed.try_emplace(parent, known(impl, parent).extent).first->second, node.extent, places);
  }
  const auto reached = upward(impl, holders);
  (void)carry_up(impl, reached, changed);
  for (std::uint32_t parent : holders) std::erase(known(impl, parent).children, rid);
  for (std::uint32_t child : node.children) known(impl, child).parents.erase(rid);
  keep_extents(impl, changed);
  const std::set<std::uint32_t> trays = std::move(node.trays);
  const bool window = state.window_menu == rid;
  state.resources.erase(rid);
  if (window) {
    state.window_menu.reset();
    if (state.menu_bar != nullptr) gtk_widget_destroy(state.menu_bar);
    state.menu_bar = nullptr;
  }
  for (std::uint32_t tray_rid : trays) {
    PageTray& tray = std::get<PageTray>(state.resources.at(tray_rid));
    tray.menu.reset();
    state.stale_trays.erase(tray_rid);
    show_tray_menu(impl, tray);
  }
  show_again(impl, reached);
}

}  // namespace

GtkWidget* gtk_menu_of(GtkShell::Impl& impl, std::uint32_t rid) {
  return filled(impl, rid, gtk_menu_new(), nullptr);
}

void close_resource(GtkShell::Impl& impl, std::uint32_t rid) {
  auto& resources = impl.builtin_state.resources;
  const auto found = resources.find(rid);
  if (found == resources.end()) throw ArgumentError(fmt::format("no resource {}", rid));
  if (std::holds_alternative<MenuNode>(found->second)) {
    close_node(impl, rid);
    return;
  }
  if (const auto* tray = std::get_if<PageTray>(&found->second); tray != nullptr && tray->menu) {
    known(impl, *tray->menu).trays.erase(rid);
  }
  impl.builtin_state.stale_trays.erase(rid);
  resources.erase(found);
}

void record_tray_menu(GtkShell::Impl& impl, std::uint32_t tray_rid, std::optional<std::uint32_t> menu) {
  PageTray& tray = resource<PageTray>(impl, tray_rid);
  if (tray.menu) known(impl, *tray.menu).trays.erase(tray_rid);
  tray.menu = menu;
  if (menu) known(impl, *menu).trays.insert(tray_rid);
  // The caller has just shown the menu made now.
  impl.builtin_state.stale_trays.erase(tray_rid);
}

void check_tray_menu(GtkShell::Impl& impl, std::uint32_t rid) {
  if (resource<MenuNode>(impl, rid).extent.shown > max_tray_items) throw ArgumentError(tray_refusal());
}

void release_menus(GtkShell::Impl& impl) {
  auto& state = impl.builtin_state;
  if (state.show_again_source != 0) g_source_remove(state.show_again_source);
  state.show_again_source = 0;
  state.window_menu_stale = false;
  state.stale_trays.clear();
  if (state.popup != nullptr) gtk_widget_destroy(state.popup);
  if (state.window_keys != nullptr) g_object_unref(state.window_keys);
  state.window_keys = nullptr;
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
