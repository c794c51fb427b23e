#pragma once
// What the menu group's commands share with the GTK widgets made from the menus' records: the
// records as the shell keeps them, and the showing of the installed menus.

#include <cstdint>
#include <vector>

#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/builtins/menu_graph.hpp"

namespace tarnwick::gtk_shell::builtins {

/// The menu node `rid` among the resources; the records name only nodes that exist.
MenuNode& known(GtkShell::Impl& impl, std::uint32_t rid);
/// The page's menu nodes, for the records' walks.
MenuGraph menu_graph(GtkShell::Impl& impl);

/// The window's menu bar made again from `rid` and put in place of the one shown; when making it
/// fails, the one shown stays.
void show_window_menu(GtkShell::Impl& impl, std::uint32_t rid);
/// The tray shows its menu made again (an empty one when it has none of the page's).
void show_tray_menu(GtkShell::Impl& impl, PageTray& tray);
/// After a change that `reached` (the node changed and every menu above it): the installed menus
/// among them are shown again once the burst of calls is over.
void show_again(GtkShell::Impl& impl, const std::vector<std::uint32_t>& reached);

}  // namespace tarnwick::gtk_shell::builtins
