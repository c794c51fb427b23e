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
#include "result/result.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/impl.hpp"
#include "text/ascii.hpp"

namespace tarnwick::gtk_shell::builtins {
namespace {

constexpr std::string_view menu_target = "tarnwick::shell";
// How long after a change the installed menus are shown again, so that the changes a burst of
// calls makes (sent together, they still reach the loop one by one) are shown together: a frame.
constexpr guint show_again_delay_ms = 16;

// The names of an accelerator's modifiers, in lower case: case does not matter in an accelerator.
// The command key of other systems is Super here, and CmdOrCtrl is Ctrl.
using ModifierName = std::pair<std::string_view, GdkModifierType>;
constexpr ModifierName modifier_names[] = {
    {"cmdorctrl", GDK_CONTROL_MASK}, {"commandorcontrol", GDK_CONTROL_MASK},
    {"ctrl", GDK_CONTROL_MASK},      {"control", GDK_CONTROL_MASK},
    {"alt", GDK_MOD1_MASK},          {"option", GDK_MOD1_MASK},
    {"shift", GDK_SHIFT_MASK},       {"super", GDK_SUPER_MASK},
    {"cmd", GDK_SUPER_MASK},         {"command", GDK_SUPER_MASK},
    {"meta", GDK_SUPER_MASK},
};
// AltGr chooses which of a key's characters it types: GTK binds no accelerator to it.
constexpr std::string_view altgr_name = "altgr";

// The keys an accelerator names by a word or by the character they type, in lower case; the
// letters, digits, function keys and the keypad's digits are added to them by their ranges.
constexpr std::pair<std::string_view, guint> named_keys[] = {
    {"plus", GDK_KEY_plus},
    {"space", GDK_KEY_space},
    {"tab", GDK_KEY_Tab},
    {"backspace", GDK_KEY_BackSpace},
    {"delete", GDK_KEY_Delete},
    {"insert", GDK_KEY_Insert},
    {"return", GDK_KEY_Return},
    {"enter", GDK_KEY_Return},
    {"up", GDK_KEY_Up},
    {"down", GDK_KEY_Down},
    {"left", GDK_KEY_Left},
    {"right", GDK_KEY_Right},
    {"arrowup", GDK_KEY_Up},
    {"arrowdown", GDK_KEY_Down},
    {"arrowleft", GDK_KEY_Left},
    {"arrowright", GDK_KEY_Right},
    {"home", GDK_KEY_Home},
    {"end", GDK_KEY_End},
    {"pageup", GDK_KEY_Page_Up},
    {"pagedown", GDK_KEY_Page_Down},
    {"escape", GDK_KEY_Escape},
    {"esc", GDK_KEY_Escape},
    {"-", GDK_KEY_minus},
    {"=", GDK_KEY_equal},
    {",", GDK_KEY_comma},
    {".", GDK_KEY_period},
    {"/", GDK_KEY_slash},
    {";", GDK_KEY_semicolon},
    {"'", GDK_KEY_apostrophe},
    {"[", GDK_KEY_bracketleft},
    {"]", GDK_KEY_bracketright},
    {"\\", GDK_KEY_backslash},
    {"`", GDK_KEY_grave},
    {"numadd", GDK_KEY_KP_Add},
    {"numsubtract", GDK_KEY_KP_Subtract},
    {"nummultiply", GDK_KEY_KP_Multiply},
    {"numdivide", GDK_KEY_KP_Divide},
    {"numdecimal", GDK_KEY_KP_Decimal},
    {"numenter", GDK_KEY_KP_Enter},
    {"volumeup", GDK_KEY_AudioRaiseVolume},
    {"volumedown", GDK_KEY_AudioLowerVolume},
    {"volumemute", GDK_KEY_AudioMute},
    {"mediaplaypause", GDK_KEY_AudioPlay},
    {"medianexttrack", GDK_KEY_AudioNext},
    {"mediaprevtrack", GDK_KEY_AudioPrev},
    {"mediastop", GDK_KEY_AudioStop},
    {"printscreen", GDK_KEY_Print},
};

using KeyNames = std::map<std::string, guint, std::less<>>;

// Every key an accelerator may name, by its name in lower case.
const KeyNames& key_names() {
  static const KeyNames names = [] {
    KeyNames names(std::begin(named_keys), std::end(named_keys));
    for (guint letter = 0; letter < 26; ++letter)
      names.emplace(std::string(1, static_cast<char>('a' + letter)), GDK_KEY_a + letter);
    for (guint digit = 0; digit < 10; ++digit) {
      names.emplace(std::to_string(digit), GDK_KEY_0 + digit);
      names.emplace(fmt::format("num{}", digit), GDK_KEY_KP_0 + digit);
    }
    for (guint function = 1; function <= 24; ++function)
      names.emplace(fmt::format("f{}", function), GDK_KEY_F1 + function - 1);
    return names;
  }();
  return names;
}

// The key of an accelerator that is not empty, as modifiers joined by plus signs before one key
// ("CmdOrCtrl+Shift+Q"), or why it names none.
result::Result<MenuKey, std::string> parse_accelerator(const std::string& accelerator) {
  const auto refused = [&](std::string_view why) {
    return fmt::format("the accelerator {} cannot be bound: {}", accelerator, why);
  };
  // Matched in lower case as a whole: a long accelerator is copied once.
  const std::string text = text::ascii_lower(accelerator);
  MenuKey key;
  std::size_t start = 0;
  for (std::size_t plus = text.find('+');; plus = text.find('+', start)) {
    const std::size_t end = plus == std::string::npos ? text.size() : plus;
    const std::string_view name = std::string_view(text).substr(start, end - start);
    const std::string_view given = std::string_view(accelerator).substr(start, end - start);
    if (name.empty()) return refused("a plus sign has nothing on one side (the + key is written Plus)");
    if (plus == std::string::npos) {
      const auto found = key_names().find(name);
      if (found == key_names().end()) return refused(fmt::format("\"{}\" is not the name of a key", given));
      key.key = found->second;
      return key;
    }
    if (name == altgr_name)
      return refused("AltGr chooses which character a key types, and GTK binds no key with it");
    const auto* modifier = std::ranges::find(modifier_names, name, &ModifierName::first);
    if (modifier == std::end(modifier_names))
      return refused(fmt::format("\"{}\" is not a modifier (Ctrl, Alt, Shift, Super or CmdOrCtrl)", given));
    key.modifiers = GdkModifierType(key.modifiers | modifier->second);
    start = plus + 1;
  }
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
// take their turns in the order they changed: a tray that changed again while it waited would
// otherwise go behind the others again, and under changes that never stop, the last never came.
// The changes stand whatever happens here, so a failure is logged and leaves that menu as it was
// shown. Whether menus that changed remain.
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
  auto key = parse_accelerator(accelerator);
  return key ? std::optional<MenuKey>(*key) : std::nullopt;
}

std::optional<std::string> accelerator_refusal(const std::string& accelerator) {
  if (accelerator.empty()) return std::nullopt;
  auto key = parse_accelerator(accelerator);
  if (!key) return std::move(key).error();
  const bool function_key = key->key >= GDK_KEY_F1 && key->key <= GDK_KEY_F24;
  if (!function_key && (key->modifiers & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) == 0) {
    return fmt::format(
        "the accelerator {} needs Ctrl, Alt or Super: a key without them, function keys aside, "
        "belongs to typing in the page",
        accelerator);
  }
  // GTK keeps Tab for moving the focus, with any modifiers: bound, it would never click.
  if (gtk_accelerator_valid(key->key, key->modifiers) == FALSE) {
    return fmt::format("the accelerator {} cannot be bound: GTK keeps its key for itself, with any modifiers",
                       accelerator);
  }
  return std::nullopt;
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
  state.menu_nodes = 0;
  if (state.popup != nullptr) gtk_widget_destroy(state.popup);
  if (state.window_keys != nullptr) g_object_unref(state.window_keys);
  state.window_keys = nullptr;
}

}  // namespace tarnwick::gtk_shell::builtins
