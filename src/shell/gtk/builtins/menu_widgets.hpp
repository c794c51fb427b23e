#pragma once
// What the menu group's commands share with the GTK widgets made from the menus' records: the
// records as the shell keeps them, and the showing of the installed menus.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/builtins/menu_graph.hpp"

namespace tarnwick::gtk_shell::builtins {

/// The menu node `rid` among the resources; the records name only nodes that exist.
MenuNode& known(GtkShell::Impl& impl, std::uint32_t rid);
/// The page's menu nodes, for the records' walks.
MenuGraph menu_graph(GtkShell::Impl& impl);

/// A key as an accelerator binds it: the key in lower case, with the modifiers that tell keys apart.
struct MenuKey {
  guint key = 0;
  GdkModifierType modifiers{};
  auto operator<=>(const MenuKey&) const = default;
};

/// The key of the page's accelerator ("CmdOrCtrl+Shift+Q"), or none when it is empty or refused.
std::optional<MenuKey> key_of(const std::string& accelerator);
/// The refusal of an accelerator that names no key of the menus' grammar (modifiers joined by plus
/// signs before one key, any case), or that would take a key from typing in the page: one without
/// Ctrl, Alt or Super, function keys aside. None for an empty one, which binds no key.
std::optional<std::string> accelerator_refusal(const std::string& accelerator);
/// The refusal of the first item that would have a key that an item before it has, were the items
/// of `roots` (in this order, a bar's own node giving only its items) the window's menu bar, and
/// the item `given->first` of them given the accelerator `given->second`, after the others, when
/// `given` is not null. A key bound twice would click only one of its items.
std::optional<std::string> key_clash(GtkShell::Impl& impl, const std::vector<std::uint32_t>& roots,
                                     const std::pair<std::uint32_t, std::string>* given = nullptr);

/// The window's menu bar made again from `rid` and put in place of the one shown; when making it
/// fails, the one shown stays.
void show_window_menu(GtkShell::Impl& impl, std::uint32_t rid);
/// The tray shows its menu made again (an empty one when it has none of the page's).
void show_tray_menu(GtkShell::Impl& impl, PageTray& tray);
/// After a change that `reached` (the node changed and every menu above it): the installed menus
/// among them are shown again once the burst of calls is over.
void show_again(GtkShell::Impl& impl, const std::vector<std::uint32_t>& reached);

}  // namespace tarnwick::gtk_shell::builtins
