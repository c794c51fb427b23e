// The GTK widgets made from the menus' records: the items, the window's menu bar with the keys of
// its items, and the menus of the trays; and the showing again of the installed menus after a
// change, once a burst of calls is over.

#include "shell/gtk/builtins/menu_widgets.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/impl.hpp"

namespace tarnwick::gtk_shell::builtins {
namespace {

constexpr std::string_view menu_target = "tarnwick::shell";
// How long after a change the installed menus are shown again, so that the changes a burst of
// calls makes (sent together, they still reach the loop one by one) are shown together: a frame.
constexpr guint show_again_delay_ms = 16;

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

// The item's key is bound where its menu is the window's menu bar: a submenu's only opens it.
bool binds_key(const MenuNode& node) {
  return node.kind != submenu_kind && !(node.kind == predefined_kind && node.text == predefined_separator);
}

// The keys that the items of the window's menu bar bind, each with the first item that has it, in
// the order the bar shows them. An item shared in several places binds its key once for itself.
class BarKeys {
 public:
  explicit BarKeys(GtkShell::Impl& impl) : impl_(impl) {}

  // The items of `rid` (the node itself too unless it is the bar) taken in, but for the item
  // `apart`; the refusal of the first whose key is another item's.
  std::optional<std::string> add(std::uint32_t rid, const std::uint32_t* apart) {
    std::vector<std::uint32_t> next{rid};
    while (!next.empty()) {
      const std::uint32_t at = next.back();
      next.pop_back();
      if (!seen_.insert(at).second) continue;
      const MenuNode& node = known(impl_, at);
      if (node.kind != menu_kind && binds_key(node) && (apart == nullptr || at != *apart)) {
        if (auto refusal = take(at, node.accelerator)) return refusal;
      }
      next.insert(next.end(), node.children.rbegin(), node.children.rend());
    }
    return std::nullopt;
  }

  // The item `rid` taken in with `accelerator`; the refusal when its key is another item's.
  std::optional<std::string> take(std::uint32_t rid, const std::string& accelerator) {
    const auto key = key_of(accelerator);
    if (!key) return std::nullopt;
    const auto [owner, added] = owners_.try_emplace(*key, rid);
    if (added) return std::nullopt;
    const MenuNode& first = known(impl_, owner->second);
    return fmt::format(
        "the item {} cannot have the key {}: the item {} has it in the window's menu bar already, and a key "
        "clicks one item",
        known(impl_, rid).id, accelerator, first.id);
  }

 private:
  GtkShell::Impl& impl_;
  std::map<MenuKey, std::uint32_t> owners_;
  std::set<std::uint32_t> seen_;
};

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

// `keys`: where the item's accelerator is bound, for the window's menu bar, whose items the keys
// reach while it is shown; null for a pop-up or a tray's menu. `in_bar`: the item sits in the
// bar's own row, which shares the window's width among its items.
GtkWidget* gtk_item_of(GtkShell::Impl& impl, std::uint32_t rid, GtkAccelGroup* keys, bool in_bar) {
  const MenuNode& node = known(impl, rid);
  if (node.kind == predefined_kind && node.text == predefined_separator) return gtk_separator_menu_item_new();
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
      gtk_container_add(GTK_CONTAINER(content), gtk_image_new_from_pixbuf(node.icon.get()));
      gtk_container_add(GTK_CONTAINER(content), label);
    }
    gtk_container_add(GTK_CONTAINER(item), content);
    if (const auto key = key_of(node.accelerator)) {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key->key, key->modifiers);
      // The key activates the item as a click does; it leaves the window with the item.
      if (keys != nullptr && binds_key(node)) {
        gtk_widget_add_accelerator(item, "activate", keys, key->key, key->modifiers, GTK_ACCEL_VISIBLE);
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
    if (node.kind == predefined_kind && node.text == predefined_quit) ref.impl->request_exit(0);
    if (node.on_click) node.on_click(shell::to_json_text(node.id));
  });
}

// The installed menu that has waited longest, made again and shown in place of the old one. A
// tray's menu of the most items it may show takes some 20–30 ms to make and export, so the menus
// of a change are spread over the loop's turns instead of holding it for all of them, and they
// take their turns in the order they changed: a tray that changes again while it waits would
// otherwise go behind the others again, and under changes that never stop, the last never came. The changes
// stand whatever happens here, so a failure is logged and leaves that menu as it was shown. Whether menus
// that changed remain.
bool show_one_stale_menu(GtkShell::Impl& impl) {
  auto& state = impl.builtin_state;
  const auto attempt = [&](std::string_view where, auto&& show) {
    try {
      show();
    } catch (const std::exception& error) {
      logging::log(logging::Level::Warn, menu_target, {}, "the {} shows a menu that changed as it was: {}",
                   where, error.what());
    }
  };
  if (state.stale_menus.empty()) return false;
  const std::uint32_t rid = state.stale_menus.take();
  if (rid == StaleMenus::window_bar) {
    if (state.window_menu) attempt("window's menu bar", [&] { show_window_menu(impl, *state.window_menu); });
  } else if (const auto found = state.resources.find(rid); found != state.resources.end()) {
    attempt("tray icon", [&] { show_tray_menu(impl, std::get<PageTray>(found->second)); });
  }
  return !state.stale_menus.empty();
}

gboolean on_next_stale_menu(gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  bool more = false;
  guard_callback("showing the page's changed menus again", [&] { more = show_one_stale_menu(impl); });
  if (!more) impl.builtin_state.show_again_source = 0;
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// The burst is over: the menus are shown again from now on, one at each turn of the loop that has
// nothing else to do.
gboolean on_menus_stale(gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  impl.builtin_state.show_again_source = 0;
  if (on_next_stale_menu(data) == G_SOURCE_CONTINUE) {
    impl.builtin_state.show_again_source =
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_next_stale_menu, &impl, nullptr);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void StaleMenus::add(std::uint32_t menu) {
  if (std::find(waiting_.begin(), waiting_.end(), menu) == waiting_.end()) waiting_.push_back(menu);
}

void StaleMenus::erase(std::uint32_t menu) { std::erase(waiting_, menu); }

std::uint32_t StaleMenus::take() {
  const std::uint32_t menu = waiting_.front();
  waiting_.pop_front();
  return menu;
}

std::optional<MenuKey> key_of(const std::string& accelerator) {
  if (accelerator.empty()) return std::nullopt;
  MenuKey key;
  gtk_accelerator_parse(gtk_accelerator(accelerator).c_str(), &key.key, &key.modifiers);
  if (key.key == 0) return std::nullopt;
  key.key = gdk_keyval_to_lower(key.key);
  key.modifiers = GdkModifierType(key.modifiers & gtk_accelerator_get_default_mod_mask());
  return key;
}

std::optional<std::string> plain_key_refusal(const std::string& accelerator) {
  const auto key = key_of(accelerator);
  if (!key) return std::nullopt;
  const bool function_key = key->key >= GDK_KEY_F1 && key->key <= GDK_KEY_F24;
  const auto modifiers = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK;
  if (function_key || (key->modifiers & modifiers) != 0) return std::nullopt;
  return fmt::format(
      "the accelerator {} needs Ctrl, Alt or Super: a key without them, function keys aside, "
      "belongs to typing in the page",
      accelerator);
}

std::optional<std::string> key_clash(GtkShell::Impl& impl, const std::vector<std::uint32_t>& roots,
                                     const std::pair<std::uint32_t, std::string>* given) {
  BarKeys keys(impl);
  const std::uint32_t* apart = given != nullptr ? &given->first : nullptr;
  for (std::uint32_t root : roots) {
    if (auto refusal = keys.add(root, apart)) return refusal;
  }
  return given != nullptr ? keys.take(given->first, given->second) : std::nullopt;
}

MenuNode& known(GtkShell::Impl& impl, std::uint32_t rid) {
  return std::get<MenuNode>(impl.builtin_state.resources.at(rid));
}

MenuGraph menu_graph(GtkShell::Impl& impl) {
  return {[&impl](std::uint32_t rid) -> MenuNode& { return known(impl, rid); },
          impl.builtin_state.menu_nodes_walked};
}

// The bar sits in a holder that asks for none of the window's width: a bar wider than the window
// (many items, say) is cut at its edge instead of widening the window, which would keep that width
// after the bar was gone.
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

// After a change that `reached` (the node changed and every menu above it): the installed menus
// among them are marked to be shown again. They are made again a frame later, once the loop has
// nothing else to do, each once however many changes a burst of calls made to it meanwhile.
void show_again(GtkShell::Impl& impl, const std::vector<std::uint32_t>& reached) {
  auto& state = impl.builtin_state;
  for (std::uint32_t rid : reached) {
    if (state.window_menu == rid) state.stale_menus.add(StaleMenus::window_bar);
    for (std::uint32_t tray : known(impl, rid).trays) state.stale_menus.add(tray);
  }
  if (!state.stale_menus.empty() && state.show_again_source == 0) {
    state.show_again_source =
        g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, show_again_delay_ms, on_menus_stale, &impl, nullptr);
  }
}

GtkWidget* gtk_menu_of(GtkShell::Impl& impl, std::uint32_t rid) {
  return filled(impl, rid, gtk_menu_new(), nullptr);
}

void release_menus(GtkShell::Impl& impl) {
  auto& state = impl.builtin_state;
  if (state.show_again_source != 0) g_source_remove(state.show_again_source);
  state.show_again_source = 0;
  state.stale_menus.clear();
  if (state.popup != nullptr) gtk_widget_destroy(state.popup);
  if (state.window_keys != nullptr) g_object_unref(state.window_keys);
  state.window_keys = nullptr;
}

}  // namespace tarnwick::gtk_shell::builtins
