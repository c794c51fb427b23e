#pragma once
// The records of the menus the page makes: the nodes, which menus hold each of them, which trays
// show them, and how deep and how large each menu is. They need nothing of GTK, so that what a
// change to the menus does to them can be read and checked on its own; the widgets are made
// from them elsewhere.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"
#include "shell/components.hpp"

// The icon's pixels are GdkPixbuf's, which the records only hold.
struct _GdkPixbuf;
typedef struct _GdkPixbuf GdkPixbuf;  // NOLINT(modernize-use-using): GdkPixbuf's own declaration

namespace tarnwick::gtk_shell::builtins {

inline constexpr std::string_view menu_kind = "Menu";
inline constexpr std::string_view submenu_kind = "Submenu";
inline constexpr std::string_view check_kind = "Check";
inline constexpr std::string_view icon_kind = "Icon";
inline constexpr std::string_view predefined_kind = "Predefined";
inline constexpr std::string_view item_kinds[] = {"Menu",  "Submenu", "MenuItem",
                                                  "Check", "Icon",    "Predefined"};
/// The texts of the predefined items that do something of their own.
inline constexpr std::string_view predefined_separator = "Separator";
inline constexpr std::string_view predefined_quit = "Quit";

// An item may sit in several menus, so the menus form a shared graph, and a GTK menu repeats a
// shared submenu wherever it sits. These bounds keep every menu small enough to show, however
// the page shares its items: the nesting (a menu of plain items is one level deep) and the items
// a menu shows, those of its submenus counted wherever they appear. The tray needs one level.
inline constexpr std::size_t max_menu_depth = 8;
inline constexpr std::size_t max_shown_items = 4096;
// A tray icon's menu is exported over the session bus whole each time it is shown again, and
// the export's cost grows faster than its items (about 0.2 ms an item at this bound, over 0.5 ms
// at a thousand): a change to a menu that ten trays show costs them a quarter of a second here.
inline constexpr std::size_t max_tray_items = 128;
// The menus and items the page keeps, whether a menu holds them or not: as many as one menu may
// show. Each holds records of its own, and an icon item its pixels, of which the images' bound
// counts only the bytes: the icon of an image of one pixel takes 4 of them.
inline constexpr std::size_t max_menu_nodes = 4096;

/// How deep a menu node nests menus and how many items it shows, kept up to date as the menus
/// change, so that a change looks only at the nodes it reaches.
struct MenuExtent {
  std::size_t depth = 0;
  std::size_t shown = 0;
  /// The node's children by their depth, each place counted: its depth follows from the deepest.
  std::array<std::size_t, max_menu_depth + 1> child_depths{};
};

/// One node of a menu made by the page: a menu, a submenu or an item of one of the item kinds.
struct MenuNode {
  std::string kind;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  /// The icon's pixels at the size menus draw icons, taken from the image named when it was
  /// set, which may be closed since.
  std::shared_ptr<GdkPixbuf> icon;
  std::vector<std::uint32_t> children;
  /// Where the page hears of clicks on the items of a menu (the handler given when it was made).
  shell::ChannelSend on_click;
  /// The menus that hold this node, each with the number of places it has there.
  std::map<std::uint32_t, std::size_t> parents;
  /// The page's tray icons that show this menu.
  std::set<std::uint32_t> trays;
  MenuExtent extent;
};

/// The nodes as the walks through the menus reach them.
struct MenuGraph {
  /// The node `rid`: the records name only nodes that exist.
  std::function<MenuNode&(std::uint32_t rid)> node;
  /// How many nodes the walks have looked into, in all: a walk looks into each node it reaches
  /// once, however many paths lead there.
  std::uint64_t& walked;
};

/// Whether the node is a menu or a submenu.
bool holds_items(const MenuNode& node);

/// `starts` and every menu above them, each once, each node before every menu that holds it.
std::vector<std::uint32_t> upward(MenuGraph& graph, const std::vector<std::uint32_t>& starts);

/// The refusal of a menu or an item that would take the page past its number of them.
std::string menu_nodes_refusal();
/// The refusal of a menu that a tray would show with more items than a tray's menu may.
std::string tray_refusal();
/// The refusal of a node nested too deep or showing too many items, as it would be with `extent`.
std::optional<std::string> refusal_of(const MenuNode& node, const MenuExtent& extent);

/// A new node's extent, from the extents of the nodes it holds.
void measure(MenuGraph& graph, MenuNode& node);
/// The new node `rid` recorded in the nodes it holds.
void record_children(MenuGraph& graph, std::uint32_t rid);

/// A check of the caller's on the menus that a change reaches (the menu changed and every menu
/// above it): its refusal, or none.
using ReachCheck = std::function<std::optional<std::string>(const std::vector<std::uint32_t>& reached)>;

/// Puts `items` at `position` of the menu `menu_rid`; the menu and every menu above it, whose
/// extents grew. Refused, with nothing changed, when an item is the menu or one above it (a menu
/// never holds itself, or every walk through it would go round for ever), when a menu would
/// nest too deep or show too many items, or when `check` refuses.
result::Result<std::vector<std::uint32_t>, std::string> place_items(MenuGraph& graph, std::uint32_t menu_rid,
                                                                    std::size_t position,
                                                                    const std::vector<std::uint32_t>& items,
                                                                    const ReachCheck& check);
/// Takes the item at `position` out of the menu `menu_rid`, which is never refused; the menu and
/// every menu above it.
std::vector<std::uint32_t> take_out(MenuGraph& graph, std::uint32_t menu_rid, std::size_t position);
/// The records' side of closing the node `rid`: it leaves every menu that holds it (each of which
/// shrinks) and the nodes it held no longer have it above them; the menus that held it and every
/// menu above them. The node itself is left to the caller.
std::vector<std::uint32_t> unlink(MenuGraph& graph, std::uint32_t rid);

/// The first item named `id` in the order the menu `menu_rid` shows them, a submenu's items
/// right after the submenu.
std::optional<std::uint32_t> find_by_id(MenuGraph& graph, std::uint32_t menu_rid, const std::string& id);

}  // namespace tarnwick::gtk_shell::builtins
