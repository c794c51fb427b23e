#include "shell/gtk/builtins/menu_graph.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tarnwick::gtk_shell::builtins {
namespace {

using Extents = std::map<std::uint32_t, MenuExtent>;

std::size_t depth_of(const MenuNode& node, const MenuExtent& extent) {
  if (!holds_items(node)) return 0;
  std::size_t deepest = 0;
  for (std::size_t depth = 0; depth < extent.child_depths.size(); ++depth) {
    if (extent.child_depths[depth] != 0) deepest = depth;
  }
  return 1 + deepest;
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
std::optional<std::string> carry_up(MenuGraph& graph, const std::vector<std::uint32_t>& order,
                                    Extents& changed) {
  for (std::uint32_t rid : order) {
    const auto found = changed.find(rid);
    if (found == changed.end()) continue;
    const MenuNode& node = graph.node(rid);
    MenuExtent& now = found->second;
    now.depth = depth_of(node, now);
    if (auto refusal = refusal_of(node, now)) return refusal;
    const MenuExtent& before = node.extent;
    if (now.depth == before.depth && now.shown == before.shown) continue;
    for (const auto& [parent, places] : node.parents) {
      MenuExtent& above = changed.try_emplace(parent, graph.node(parent).extent).first->second;
      add_places(above, now, places);
      drop_places(above, before, places);
    }
  }
  return std::nullopt;
}

void keep_extents(MenuGraph& graph, const Extents& changed) {
  for (const auto& [rid, extent] : changed) graph.node(rid).extent = extent;
}

}  // namespace

bool holds_items(const MenuNode& node) { return node.kind == menu_kind || node.kind == submenu_kind; }

// A depth-first walk up the parents, each node looked into once however many paths lead to it and
// listed once the menus above it are, read backwards.
std::vector<std::uint32_t> upward(MenuGraph& graph, const std::vector<std::uint32_t>& starts) {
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
    ++graph.walked;
    const Parents& parents = graph.node(rid).parents;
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

std::string menu_nodes_refusal() {
  return fmt::format("The page can have at most {} menus and menu items.", max_menu_nodes);
}

std::string tray_refusal() {
  return fmt::format(
      "A tray icon's menu can show at most {} items, counting those of its submenus wherever they appear.",
      max_tray_items);
}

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

void measure(MenuGraph& graph, MenuNode& node) {
  for (std::uint32_t child : node.children) add_places(node.extent, graph.node(child).extent, 1);
  node.extent.depth = depth_of(node, node.extent);
}

void record_children(MenuGraph& graph, std::uint32_t rid) {
  for (std::uint32_t child : graph.node(rid).children) ++graph.node(child).parents[rid];
}

// One walk up from the menu answers for every item whether it would hold itself, and gives the
// menus whose extents grow.
result::Result<std::vector<std::uint32_t>, std::string> place_items(MenuGraph& graph, std::uint32_t menu_rid,
                                                                    std::size_t position,
                                                                    const std::vector<std::uint32_t>& items,
                                                                    const ReachCheck& check) {
  MenuNode& menu = graph.node(menu_rid);
  auto reached = upward(graph, {menu_rid});
  const std::set<std::uint32_t> above(reached.begin(), reached.end());
  for (std::uint32_t item : items) {
    if (above.contains(item)) return fmt::format("item {} cannot go inside itself", item);
  }
  Extents changed{{menu_rid, menu.extent}};
  for (std::uint32_t item : items) add_places(changed.at(menu_rid), graph.node(item).extent, 1);
  if (auto refusal = carry_up(graph, reached, changed)) return std::move(*refusal);
  if (auto refusal = check(reached)) return std::move(*refusal);
  menu.children.insert(menu.children.begin() + static_cast<std::ptrdiff_t>(position), items.begin(),
                       items.end());
  for (std::uint32_t item : items) ++graph.node(item).parents[menu_rid];
  keep_extents(graph, changed);
  return reached;
}

std::vector<std::uint32_t> take_out(MenuGraph& graph, std::uint32_t menu_rid, std::size_t position) {
  MenuNode& menu = graph.node(menu_rid);
  const std::uint32_t item = menu.children[position];
  MenuNode& inner = graph.node(item);
  auto reached = upward(graph, {menu_rid});
  Extents changed{{menu_rid, menu.extent}};
  drop_places(changed.at(menu_rid), inner.extent, 1);
  (void)carry_up(graph, reached, changed);
  menu.children.erase(menu.children.begin() + static_cast<std::ptrdiff_t>(position));
  if (--inner.parents[menu_rid] == 0) inner.parents.erase(menu_rid);
  keep_extents(graph, changed);
  return reached;
}

std::vector<std::uint32_t> unlink(MenuGraph& graph, std::uint32_t rid) {
  MenuNode& node = graph.node(rid);
  std::vector<std::uint32_t> holders;
  Extents changed;
  for (const auto& [parent, places] : node.parents) {
    holders.push_back(parent);
    drop_places(changed.try_emplace(parent, graph.node(parent).extent).first->second, node.extent, places);
  }
  auto reached = upward(graph, holders);
  (void)carry_up(graph, reached, changed);
  for (std::uint32_t parent : holders) std::erase(graph.node(parent).children, rid);
  for (std::uint32_t child : node.children) graph.node(child).parents.erase(rid);
  keep_extents(graph, changed);
  return reached;
}

// A shared submenu is looked into once: where it comes again, it was already searched.
std::optional<std::uint32_t> find_by_id(MenuGraph& graph, std::uint32_t menu_rid, const std::string& id) {
  std::set<std::uint32_t> searched{menu_rid};
  ++graph.walked;
  std::vector<std::pair<const MenuNode*, std::size_t>> path{
      {&graph.node(menu_rid), 0}};  // a menu, its next child
  while (!path.empty()) {
    auto& [node, next] = path.back();
    if (next == node->children.size()) {
      path.pop_back();
      continue;
    }
    const std::uint32_t rid = node->children[next++];
    const MenuNode& child = graph.node(rid);
    if (child.id == id) return rid;
    if (holds_items(child) && searched.insert(rid).second) {
      ++graph.walked;
      path.emplace_back(&child, 0);
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::gtk_shell::builtins
