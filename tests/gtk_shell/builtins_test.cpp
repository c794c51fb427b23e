// The shell's built-in groups as the page calls them under the program's own permission sets.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "failing_new.hpp"
#include "shell/gtk/tray.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

// Last: its macros (None, True, Bool…) would change the names of what comes before.
#include <X11/Xlib.h>

namespace tarnwick::gtk_shell::test {
namespace {

using nlohmann::json;

json resolved(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
json rejected(json error) { return {{"ok", false}, {"error", std::move(error)}}; }

// The value of a call that must succeed.
json value_of(GtkShell& shell, const std::string& name, const json& args = json::object()) {
  const json answer = invoke(shell, name, args);
  EXPECT_TRUE(answer.value("ok", false)) << name << " " << args << ": " << answer;
  return answer.value("value", json());
}

// A menu or item made by the page with `options`; its resource id.
json new_menu(GtkShell& shell, const std::string& kind, const json& options = json::object()) {
  return value_of(shell, "plugin:menu|new", {{"kind", kind}, {"options", options}})[0];
}

std::vector<std::string> labels_of(GtkWidget* shell) {
  std::vector<std::string> labels;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* child = children; child != nullptr; child = child->next) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(child->data));
    labels.emplace_back(label != nullptr ? label : "");
  }
  g_list_free(children);
  return labels;
}

GtkWidget* child_at(GtkWidget* container, std::size_t index) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  auto* child = GTK_WIDGET(g_list_nth_data(children, static_cast<guint>(index)));
  g_list_free(children);
  return child;
}

// The window's menu bar, or null when it shows none: the first of the window's widgets, or inside
// it (a scrolled window's view, which clips the bar to the window's width).
GtkWidget* window_bar(GtkShell& shell) {
  GtkWidget* widget = child_at(gtk_bin_get_child(GTK_BIN(shell.main_gtk_window())), 0);
  while (widget != nullptr && !GTK_IS_MENU_BAR(widget)) {
    widget = GTK_IS_SCROLLED_WINDOW(widget) || GTK_IS_VIEWPORT(widget) ? gtk_bin_get_child(GTK_BIN(widget))
                                                                       : nullptr;
  }
  return widget;
}

// Runs the loop until the installed menus show the changes made to them: a burst of changes is
// shown a frame after it.
void show_menus(GtkShell& shell) {
  EXPECT_TRUE(pump_until_patient([&] { return !shell.menus_awaiting_showing(); }))
      << "the menus were not shown";
  pump_pending();
}

TEST(Builtins, EveryGrantedCommandOfTheShellsGroupsHasAHandler) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    for (const std::string& name : shell::build_manifest().granted_commands) {
      // The updater and process commands are the components', which this shell was built without.
      if (name.starts_with("plugin:updater|") || name.starts_with("plugin:process|")) continue;
      const json answer = invoke(shell, name);
      EXPECT_NE(answer, rejected("command " + name + " not found")) << name;
    }
  });
}

TEST(Builtins, WindowAndWebViewQueriesDescribeTheWindow) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const json monitor = {
        {"name", value_of(shell, "plugin:window|primary_monitor")["name"]},
        {"size", {{"width", 1280}, {"height", 800}}},
        {"position", {{"x", 0}, {"y", 0}}},
        {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1280}, {"height", 800}}}}},
        {"scaleFactor", 1}};
    struct Case {
      std::string name;
      json args;
      json value;
    };
    for (const Case& c : {
             Case{"plugin:window|get_all_windows", json::object(), {"main"}},
             Case{"plugin:window|inner_size", json::object(), {{"width", 900}, {"height", 620}}},
             Case{"plugin:window|outer_size", json::object(), {{"width", 900}, {"height", 620}}},
             Case{"plugin:window|inner_position", json::object(), {{"x", 190}, {"y", 90}}},
             Case{"plugin:window|outer_position", json::object(), {{"x", 190}, {"y", 90}}},
             Case{"plugin:window|scale_factor", json::object(), 1},
             Case{"plugin:window|primary_monitor", json::object(), monitor},
             Case{"plugin:window|current_monitor", json::object(), monitor},
             Case{"plugin:window|available_monitors", json::object(), {monitor}},
             Case{"plugin:window|monitor_from_point", {{"x", 1279}, {"y", 799}}, monitor},
             Case{"plugin:window|monitor_from_point", {{"x", 1280}, {"y", 10}}, nullptr},
             Case{"plugin:window|is_resizable", json::object(), true},
             Case{"plugin:window|is_maximizable", json::object(), true},
             Case{"plugin:window|is_decorated", json::object(), true},
             Case{"plugin:window|is_closable", json::object(), true},
             Case{"plugin:window|is_visible", json::object(), true},
             Case{"plugin:window|is_fullscreen", json::object(), false},
             Case{"plugin:window|is_minimized", json::object(), false},
             Case{"plugin:window|is_always_on_top", json::object(), false},
             Case{"plugin:webview|get_all_webviews",
                  json::object(),
                  {{{"label", "main"}, {"windowLabel", "main"}}}},
             Case{"plugin:webview|webview_size", json::object(), {{"width", 900}, {"height", 620}}},
             Case{"plugin:webview|webview_position", json::object(), {{"x", 0}, {"y", 0}}},
             Case{"plugin:app|name", json::object(), "Tarnwick"},
             Case{"plugin:app|identifier", json::object(), "com.tarnwick.client"},
             Case{"plugin:app|bundle_type", json::object(), nullptr},
         }) {
      EXPECT_EQ(value_of(shell, c.name, c.args), c.value) << c.name << " " << c.args;
    }
    EXPECT_EQ(invoke(shell, "plugin:window|activity_name"),
              rejected("a window has an activity name only on Android"));
    EXPECT_EQ(invoke(shell, "plugin:webview|internal_toggle_devtools"),
              rejected("this build has no developer tools"));
    // Maximising is the window manager's work, and none runs on the test's screen: only the
    // request is seen.
    EXPECT_EQ(invoke(shell, "plugin:window|internal_toggle_maximize"), resolved(nullptr));
  });
}

TEST(Builtins, PathsAreJoinedAndSplitAndDirectoriesResolved) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const std::string data = std::getenv("XDG_DATA_HOME");
    struct Case {
      std::string name;
      json args;
      json settled;
    };
    for (const Case& c : {
             Case{"join", {{"paths", {"/a", "b/", "../c"}}}, resolved("/a/c")},
             Case{"join", {{"paths", {"a", "/b"}}}, resolved("/b")},
             Case{"normalize", {{"path", "a/./b/../../"}}, resolved(".")},
             Case{"normalize", {{"path", "/x//y/"}}, resolved("/x/y")},
             Case{"dirname", {{"path", "/a/b/c.txt"}}, resolved("/a/b")},
             Case{"dirname", {{"path", "c.txt"}}, resolved(".")},
             Case{"dirname", {{"path", "/"}}, resolved("/")},
             Case{"basename", {{"path", "/a/b/c.tar.gz"}}, resolved("c.tar.gz")},
             Case{"basename", {{"path", "/a/b/c.tar.gz"}, {"ext", ".gz"}}, resolved("c.tar")},
             Case{"extname", {{"path", "/a/b/c.tar.gz"}}, resolved("gz")},
             Case{"extname", {{"path", "/a/b/c"}}, rejected("the path has no extension")},
             Case{"is_absolute", {{"path", "/a"}}, resolved(true)},
             Case{"is_absolute", {{"path", "a"}}, resolved(false)},
             Case{"resolve", {{"paths", {"/tmp", "x", "../y"}}}, resolved("/tmp/y")},
             Case{"resolve_directory", {{"directory", "AppData"}}, resolved(data + "/com.tarnwick.client")},
             Case{"resolve_directory",
                  {{"directory", "AppLog"}},
                  resolved(data + "/com.tarnwick.client/logs")},
             Case{"resolve_directory", {{"directory", "Data"}, {"path", "x/y"}}, resolved(data + "/x/y")},
             Case{"resolve_directory", {{"directory", "Home"}}, resolved(std::string(std::getenv("HOME")))},
             Case{"resolve_directory", {{"directory", "Attic"}}, rejected("unknown directory Attic")},
             Case{"resolve_directory", json::object(), rejected("missing argument directory")},
         }) {
      EXPECT_EQ(invoke(shell, "plugin:path|" + c.name, c.args), c.settled) << c.name << " " << c.args;
    }
  });
}

TEST(Builtins, ImagesKeepTheirPixelsUntilClosed) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const json pixels = {255, 0, 0, 255, 0, 0, 255, 128};
    const json rid = value_of(shell, "plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 1}});
    EXPECT_EQ(value_of(shell, "plugin:image|size", {{"rid", rid}}), (json{{"width", 2}, {"height", 1}}));
    EXPECT_EQ(value_of(shell, "plugin:image|rgba", {{"rid", rid}}), pixels);
    EXPECT_EQ(invoke(shell, "plugin:image|new", {{"rgba", pixels}, {"width", 3}, {"height", 1}}),
              rejected("3 × 1 RGBA pixels take 12 bytes, not 8"));

    // An image file's bytes, as the page would read them.
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 5, 3);
    gdk_pixbuf_fill(image, 0x11223344);
    gchar* png = nullptr;
    gsize png_size = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(image, &png, &png_size, "png", nullptr, nullptr));
    g_object_unref(image);
    const json bytes(std::vector<std::uint8_t>(png, png + png_size));
    g_free(png);
    const json decoded = value_of(shell, "plugin:image|from_bytes", {{"bytes", bytes}});
    EXPECT_EQ(value_of(shell, "plugin:image|size", {{"rid", decoded}}), (json{{"width", 5}, {"height", 3}}));
    EXPECT_EQ(value_of(shell, "plugin:image|rgba", {{"rid", decoded}})[0], 0x11);
    EXPECT_FALSE(invoke(shell, "plugin:image|from_bytes", {{"bytes", {1, 2, 3}}})["ok"]);

    value_of(shell, "plugin:resources|close", {{"rid", rid}});
    EXPECT_EQ(invoke(shell, "plugin:image|size", {{"rid", rid}}), rejected("no resource " + rid.dump()));
  });
}

// Resource ids wrap after 2^32 resources: a new resource then takes the next id that no resource
// has, and never 0, so that one made long before keeps its own and each answers for itself.
TEST(Builtins, ResourceIdsThatWrapPassOverTheIdsInUse) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    std::vector<std::pair<json, int>> images;
    const auto image = [&](int width) {
      const json pixels(std::vector<int>(static_cast<std::size_t>(width) * 4, 255));
      images.emplace_back(
          value_of(shell, "plugin:image|new", {{"rgba", pixels}, {"width", width}, {"height", 1}}), width);
      return images.back().first;
    };
    const json first = image(1);
    shell.count_resource_ids_from(std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(image(2), std::numeric_limits<std::uint32_t>::max());
    image(3);
    shell.count_resource_ids_from(first.get<std::uint32_t>());
    image(4);
    // A tray's own id follows its resource's.
    const json tray = value_of(shell, "plugin:tray|new");
    EXPECT_EQ(tray[1], "tray-" + tray[0].dump());
    std::set<json> rids{tray[0]};
    for (const auto& [rid, width] : images) {
      rids.insert(rid);
      EXPECT_NE(rid, 0);
      EXPECT_EQ(value_of(shell, "plugin:image|size", {{"rid", rid}}), (json{{"width", width}, {"height", 1}}))
          << "resource " << rid;
    }
    EXPECT_EQ(rids.size(), images.size() + 1);
    EXPECT_NE(shell.page_tray(tray[1].get<std::string>()), nullptr);
  });
}

// What names or labels a menu item or a tray icon is a line at most, a tooltip a few: a longer
// one is refused before anything changes, and one at the bound (in characters, of two bytes each
// here) is kept whole.
TEST(Builtins, MenuAndTrayTextsAreALineAtMost) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const auto text = [](std::size_t characters) {
      std::string made;
      for (std::size_t i = 0; i < characters; ++i) made += "é";
      return made;
    };
    const auto too_long = [](const char* key, int bound) {
      return rejected(fmt::format("argument {} must be at most {} characters long", key, bound));
    };
    const json item = new_menu(shell, "MenuItem", {{"text", "A"}});
    const json tray = value_of(shell, "plugin:tray|new", {{"options", {{"id", "t"}, {"tooltip", "Tip"}}}})[0];
    struct Case {
      std::string name;
      json args;
      json settled;
    };
    for (const Case& c : {
             Case{"menu|new",
                  {{"kind", "MenuItem"}, {"options", {{"text", text(257)}}}},
                  too_long("text", 256)},
             Case{"menu|new", {{"kind", "MenuItem"}, {"options", {{"id", text(257)}}}}, too_long("id", 256)},
             Case{"menu|new",
                  {{"kind", "MenuItem"}, {"options", {{"accelerator", text(257)}}}},
                  too_long("accelerator", 256)},
             Case{"menu|new",
                  {{"kind", "Predefined"}, {"options", {{"item", text(257)}}}},
                  too_long("item", 256)},
             Case{"menu|new",
                  {{"kind", "Predefined"}, {"options", {{"item", {{text(257), nullptr}}}}}},
                  too_long("item", 256)},
             Case{"menu|set_text", {{"rid", item}, {"text", text(257)}}, too_long("text", 256)},
             Case{"menu|set_accelerator",
                  {{"rid", item}, {"accelerator", text(257)}},
                  too_long("accelerator", 256)},
             Case{"tray|new", {{"options", {{"id", "u"}, {"title", text(257)}}}}, too_long("title", 256)},
             Case{"tray|new",
                  {{"options", {{"id", "u"}, {"tooltip", text(1025)}}}},
                  too_long("tooltip", 1024)},
             Case{"tray|set_title", {{"rid", tray}, {"title", text(257)}}, too_long("title", 256)},
             Case{"tray|set_tooltip", {{"rid", tray}, {"tooltip", text(1025)}}, too_long("tooltip", 1024)},
         }) {
      EXPECT_EQ(invoke(shell, "plugin:" + c.name, c.args), c.settled)
          << c.name << " " << c.args.dump().size();
    }
    // Nothing refused was made or changed: the next resource takes the next id.
    EXPECT_EQ(value_of(shell, "plugin:menu|text", {{"rid", item}}), "A");
    EXPECT_EQ(value_of(shell, "plugin:tray|get_by_id", {{"id", "u"}}), nullptr);
    EXPECT_EQ(shell.page_tray("t")->title(), "Tip");
    const json made = value_of(shell, "plugin:menu|new",
                               {{"kind", "MenuItem"}, {"options", {{"text", text(256)}, {"id", text(256)}}}});
    EXPECT_EQ(made, json({tray.get<int>() + 1, text(256)}));
    value_of(shell, "plugin:menu|set_text", {{"rid", item}, {"text", text(256)}});
    EXPECT_EQ(value_of(shell, "plugin:menu|text", {{"rid", item}}), text(256));
    value_of(shell, "plugin:tray|set_title", {{"rid", tray}, {"title", text(256)}});
    value_of(shell, "plugin:tray|set_tooltip", {{"rid", tray}, {"tooltip", text(1024)}});
    EXPECT_EQ(shell.page_tray("t")->title(), text(1024));
  });
}

TEST(Builtins, MenusAreArrangedAndShownAsTheWindowsMenuBar) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    // Clicks reach the page's channel as the item's id.
    page_js(
        shell,
        "window.clicks = []; window.onClick = new window.tarnwick.Channel((id) => window.clicks.push(id));");
    const auto make = [&](const std::string& kind, const json& options) {
      return page_js(shell,
                     "return (await window.tarnwick.invoke('plugin:menu|new', { kind: " + json(kind).dump() +
                         ", options: " + options.dump() + ", handler: window.onClick }))[0];");
    };
    const json open = json::parse(make("MenuItem", {{"id", "open"}, {"text", "_Open"}}));
    const json wrap = json::parse(make("Check", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", false}}));
    const json line = json::parse(make("Predefined", {{"item", "Separator"}}));
    const json file = json::parse(make("Submenu", {{"id", "file"}, {"text", "_File"}, {"items", {open}}}));
    const json bar = json::parse(make("Menu", {{"id", "bar"}}));
    value_of(shell, "plugin:menu|append", {{"rid", bar}, {"kind", "Menu"}, {"items", {{file, "Submenu"}}}});
    value_of(shell, "plugin:menu|append", {{"rid", file}, {"kind", "Submenu"}, {"items", {line, wrap}}});
    EXPECT_EQ(value_of(shell, "plugin:menu|items", {{"rid", file}}),
              (json{{open, "MenuItem"}, {line, "Predefined"}, {wrap, "Check"}}));
    EXPECT_EQ(value_of(shell, "plugin:menu|get", {{"rid", bar}, {"id", "wrap"}}), (json{wrap, "Check"}));
    EXPECT_EQ(value_of(shell, "plugin:menu|get", {{"rid", bar}, {"id", "nothing"}}), nullptr);
    value_of(shell, "plugin:menu|set_text", {{"rid", open}, {"text", "_Open…"}});
    EXPECT_EQ(value_of(shell, "plugin:menu|text", {{"rid", open}}), "_Open…");
    EXPECT_EQ(invoke(shell, "plugin:menu|is_checked", {{"rid", open}}),
              rejected("a MenuItem has no check mark"));

    value_of(shell, "plugin:menu|set_as_window_menu", {{"rid", bar}});
    GtkWidget* menu_bar = window_bar(shell);
    ASSERT_NE(menu_bar, nullptr);
    EXPECT_EQ(labels_of(menu_bar), (std::vector<std::string>{"_File"}));
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(child_at(menu_bar, 0)));
    EXPECT_EQ(labels_of(submenu), (std::vector<std::string>{"_Open…", "", "Wrap"}));

    gtk_menu_item_activate(GTK_MENU_ITEM(child_at(submenu, 2)));
    gtk_menu_item_activate(GTK_MENU_ITEM(child_at(submenu, 0)));
    EXPECT_EQ(value_of(shell, "plugin:menu|is_checked", {{"rid", wrap}}), true);
    EXPECT_EQ(page_js(shell, "return window.clicks;"), R"(["wrap","open"])");

    // A change shows where the menu is installed a frame later.
    value_of(shell, "plugin:menu|remove_at", {{"rid", file}, {"position", 1}});
    show_menus(shell);
    menu_bar = window_bar(shell);
    submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(child_at(menu_bar, 0)));
    EXPECT_EQ(labels_of(submenu), (std::vector<std::string>{"_Open…", "Wrap"}));
  });
}

TEST(Builtins, AMenuIsNeverPutInsideItself) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const auto make = [&](const std::string& kind) {
      return value_of(shell, "plugin:menu|new", {{"kind", kind}})[0];
    };
    const json outer = make("Submenu");
    const json middle = make("Submenu");
    const json inner = make("Submenu");
    value_of(shell, "plugin:menu|append", {{"rid", outer}, {"items", {middle}}});
    value_of(shell, "plugin:menu|append", {{"rid", middle}, {"items", {inner}}});
    struct Case {
      std::string command;
      json menu;
      json item;
      json position;
    };
    for (const Case& c : {
             Case{"append", outer, outer, nullptr},
             Case{"prepend", outer, outer, nullptr},
             Case{"insert", outer, outer, 0},
             Case{"append", middle, outer, nullptr},
             Case{"prepend", inner, outer, nullptr},
             Case{"insert", inner, middle, 0},
         }) {
      const json args = {{"rid", c.menu}, {"items", {c.item, inner}}, {"position", c.position}};
      EXPECT_EQ(invoke(shell, "plugin:menu|" + c.command, args),
                rejected("item " + c.item.dump() + " cannot go inside itself"))
          << c.command << " " << args;
    }
    // Nothing was added, and the look-up by id walks the menus to their end.
    EXPECT_EQ(value_of(shell, "plugin:menu|items", {{"rid", outer}}), (json{{middle, "Submenu"}}));
    EXPECT_EQ(value_of(shell, "plugin:menu|items", {{"rid", middle}}), (json{{inner, "Submenu"}}));
    EXPECT_EQ(value_of(shell, "plugin:menu|items", {{"rid", inner}}), json::array());
    EXPECT_EQ(value_of(shell, "plugin:menu|get", {{"rid", outer}, {"id", "nothing"}}), nullptr);
    // A submenu may appear twice where neither holds the other.
    value_of(shell, "plugin:menu|append", {{"rid", outer}, {"items", {inner}}});
    EXPECT_EQ(value_of(shell, "plugin:menu|items", {{"rid", outer}}),
              (json{{middle, "Submenu"}, {inner, "Submenu"}}));
  });
}

// Menus that share their items make a graph with far more paths than nodes: each of these
// submenus holds the one before twice, so that the last of 40 would be reached along 2^40
// paths. The walks look at each node once, and the nesting stops at its bound.
TEST(Builtins, SharedMenusAreWalkedOnceEachAndNestOnlySoDeep) {
  const std::string too_deep = "Menus can be nested at most 8 levels deep.";
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const auto make = [&](const std::string& kind) {
      return value_of(shell, "plugin:menu|new", {{"kind", kind}})[0];
    };
    std::vector<json> levels{make("MenuItem")};  // levels[n] nests n deep
    for (int level = 1; level <= 40; ++level) {
      const json answer =
          invoke(shell, "plugin:menu|new",
                 {{"kind", "Submenu"}, {"options", {{"items", {levels.back(), levels.back()}}}}});
      if (answer["ok"] == true) levels.push_back(answer["value"][0]);
      EXPECT_EQ(answer,
                level <= 8 ? resolved({levels.back(), "menu-" + levels.back().dump()}) : rejected(too_deep))
          << level;
    }
    EXPECT_EQ(levels.size(), 9U);
    const json deepest = levels.back();
    struct Case {
      std::string command;
      json menu;
      json item;
      json answer;
    };
    const json holder = make("Submenu");
    const json bar = make("Menu");
    for (const Case& c : {
             // A menu and a submenu at the bound, and the same one level deeper.
             Case{"append", bar, levels[7], resolved(nullptr)},
             Case{"append", holder, levels[7], resolved(nullptr)},
             Case{"append", holder, deepest, rejected(too_deep)},
             Case{"append", bar, holder, rejected(too_deep)},
             Case{"prepend", make("Submenu"), deepest, rejected(too_deep)},
             // Deep inside the shared graph, the way back to itself is found.
             Case{"append", levels[1], deepest,
                  rejected("item " + deepest.dump() + " cannot go inside itself")},
             Case{"insert", levels[3], levels[8],
                  rejected("item " + levels[8].dump() + " cannot go inside itself")},
         }) {
      const json args = {{"rid", c.menu}, {"items", {c.item}}, {"position", 0}};
      EXPECT_EQ(invoke(shell, "plugin:menu|" + c.command, args), c.answer) << c.command << " " << args;
    }
    // What was refused was not added; the look-up goes through the whole graph.
    EXPECT_EQ(value_of(shell, "plugin:menu|items", {{"rid", holder}}), (json{{levels[7], "Submenu"}}));
    EXPECT_EQ(value_of(shell, "plugin:menu|items", {{"rid", levels[1]}}).size(), 2U);
    EXPECT_EQ(value_of(shell, "plugin:menu|get", {{"rid", deepest}, {"id", "nothing"}}), nullptr);
    EXPECT_EQ(value_of(shell, "plugin:menu|get", {{"rid", bar}, {"id", "menu-" + levels[0].dump()}}),
              (json{levels[0], "MenuItem"}));

    // What each walk looks into, counted: a walk that followed every path would look into the
    // lower levels again and again.
    const auto walked_by = [&](const std::string& command, const json& args) {
      const std::uint64_t before = shell.menu_nodes_walked();
      invoke(shell, "plugin:menu|" + command, args);
      return shell.menu_nodes_walked() - before;
    };
    // Down the eight submenus of the chain, each once.
    EXPECT_EQ(walked_by("get", {{"rid", deepest}, {"id", "nothing"}}), 8U);
    // Up from the first level: the seven above it, and the two menus that hold the seventh.
    EXPECT_EQ(walked_by("append", {{"rid", levels[1]}, {"items", {deepest}}}), 10U);
    // One walk for a call, however many items it gives.
    const json lone = make("Submenu");
    EXPECT_EQ(walked_by("append", {{"rid", lone}, {"items", std::vector<json>(1000, levels[0])}}), 1U);
    EXPECT_EQ(value_of(shell, "plugin:menu|items", {{"rid", lone}}).size(), 1000U);
    // A menu built one item at a time costs each item the same walk, the menu and the bar above
    // it, however many items it holds already.
    const json growing = make("Submenu");
    value_of(shell, "plugin:menu|append", {{"rid", bar}, {"items", {growing}}});
    for (int item = 0; item < 200; ++item) {
      ASSERT_EQ(walked_by("append", {{"rid", growing}, {"items", {levels[0]}}}), 2U) << item;
    }
  });
}

// Two paths up from one submenu meet again: the bottom sits in a left and a right submenu, both
// in one middle submenu, which a menu holds beside 87 plain items. A walk up that looked at a
// node once for each path leading to it would look into the middle and the top twice, and carry
// the middle's growth to the top twice over.
TEST(Builtins, MenusWhosePathsUpMeetAreWalkedAndCountedOnce) {
  const std::string too_many =
      "A menu can show at most 4096 items, counting those of its submenus wherever they appear.";
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const json item = new_menu(shell, "MenuItem");
    const json bottom = new_menu(shell, "Submenu", {{"items", {item}}});
    const json left = new_menu(shell, "Submenu", {{"items", {bottom}}});
    const json right = new_menu(shell, "Submenu", {{"items", {bottom}}});
    const json middle = new_menu(shell, "Submenu", {{"items", {left, right}}});
    std::vector<json> top_items(88, item);
    top_items[0] = middle;
    const json top = new_menu(shell, "Menu", {{"items", top_items}});  // shows 1 + 6 + 87 = 94
    const json wide = new_menu(shell, "Submenu", {{"items", std::vector<json>(2000, item)}});
    // The bottom shows 1 + 2001, each side one more, the middle 2 × 2004 and the top 1 + 4008 + 87:
    // at the bound, once each path's growth is counted once.
    const std::uint64_t before = shell.menu_nodes_walked();
    EXPECT_EQ(invoke(shell, "plugin:menu|append", {{"rid", bottom}, {"items", {wide}}}), resolved(nullptr));
    EXPECT_EQ(shell.menu_nodes_walked() - before, 5U)
        << "the bottom, the left, the right, the middle, the top";
    EXPECT_EQ(invoke(shell, "plugin:menu|append", {{"rid", top}, {"items", {item}}}), rejected(too_many));
    EXPECT_EQ(value_of(shell, "plugin:menu|items", {{"rid", top}}).size(), 88U);
    // Taking the wide submenu out again gives each menu back what it showed.
    value_of(shell, "plugin:menu|remove", {{"rid", bottom}, {"item", wide}});
    EXPECT_EQ(invoke(shell, "plugin:menu|append", {{"rid", top}, {"items", std::vector<json>(4002, item)}}),
              resolved(nullptr));
    EXPECT_EQ(invoke(shell, "plugin:menu|append", {{"rid", top}, {"items", {item}}}), rejected(too_many));
  });
}

// A menu shows a shared submenu again wherever it sits, so the count of what it shows grows with
// every menu that holds it; that count is bounded too, for the menu changed and for each menu
// around it.
TEST(Builtins, AMenuShowsOnlySoManyItemsCountingSharedOnesWhereverTheyAppear) {
  const std::string too_many =
      "A menu can show at most 4096 items, counting those of its submenus wherever they appear.";
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const json item = value_of(shell, "plugin:menu|new", {{"kind", "MenuItem"}})[0];
    const auto submenu_of = [&](const json& inner, std::size_t times) {
      return invoke(shell, "plugin:menu|new",
                    {{"kind", "Submenu"}, {"options", {{"items", json(std::vector<json>(times, inner))}}}});
    };
    const json leaf = submenu_of(item, 63)["value"][0];    // shows 63
    EXPECT_EQ(submenu_of(leaf, 64)["ok"], true);           // 64 × (1 + 63) = 4096
    EXPECT_EQ(submenu_of(leaf, 65), rejected(too_many));   // 4160
    const json middle = submenu_of(leaf, 63)["value"][0];  // 4032
    const json top =
        value_of(shell, "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {middle}}}}})[0];
    // The leaf alone would show 126, but the middle would show 63 × 127 and the top one more.
    EXPECT_EQ(invoke(shell, "plugin:menu|append", {{"rid", leaf}, {"items", std::vector<json>(63, item)}}),
              rejected(too_many));
    EXPECT_EQ(value_of(shell, "plugin:menu|items", {{"rid", leaf}}).size(), 63U);
    // 4033 + 63: at the bound.
    EXPECT_EQ(invoke(shell, "plugin:menu|prepend", {{"rid", top}, {"items", std::vector<json>(63, item)}}),
              resolved(nullptr));
    EXPECT_EQ(invoke(shell, "plugin:menu|insert", {{"rid", top}, {"items", {item}}, {"position", 1}}),
              rejected(too_many));
    EXPECT_EQ(value_of(shell, "plugin:menu|items", {{"rid", top}}).size(), 64U);
  });
}

// Each place of a shared submenu gets GTK widgets of its own, with the same items.
TEST(Builtins, ASharedSubmenuIsShownWhereverItSits) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const auto make = [&](const std::string& kind, const json& options) {
      return new_menu(shell, kind, options);
    };
    const json open = make("MenuItem", {{"text", "_Open"}});
    const json wrap = make("Check", {{"text", "Wrap"}});
    const json recent = make("Submenu", {{"text", "_Recent"}, {"items", {open}}});
    const json file = make("Submenu", {{"text", "_File"}, {"items", {open, recent, wrap}}});
    const json bar = make("Menu", {{"items", {file, recent, file}}});
    value_of(shell, "plugin:menu|set_as_window_menu", {{"rid", bar}});
    GtkWidget* menu_bar = window_bar(shell);
    ASSERT_NE(menu_bar, nullptr);
    EXPECT_EQ(labels_of(menu_bar), (std::vector<std::string>{"_File", "_Recent", "_File"}));
    std::set<GtkWidget*> widgets;
    for (std::size_t place : {0U, 2U}) {
      GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(child_at(menu_bar, place)));
      ASSERT_NE(submenu, nullptr) << place;
      EXPECT_EQ(labels_of(submenu), (std::vector<std::string>{"_Open", "_Recent", "Wrap"})) << place;
      GtkWidget* inner = gtk_menu_item_get_submenu(GTK_MENU_ITEM(child_at(submenu, 1)));
      ASSERT_NE(inner, nullptr) << place;
      EXPECT_EQ(labels_of(inner), (std::vector<std::string>{"_Open"})) << place;
      widgets.insert({submenu, inner});
    }
    widgets.insert(gtk_menu_item_get_submenu(GTK_MENU_ITEM(child_at(menu_bar, 1))));
    EXPECT_EQ(widgets.size(), 5U);
  });
}

// --- menus that keep their word -------------------------------------------------------------------

// A menu as the page's model holds it: each item's text, a submenu as {text: its items}.
json model_of(GtkShell& shell, const json& rid) {
  json shown = json::array();
  for (const json& item : value_of(shell, "plugin:menu|items", {{"rid", rid}})) {
    const std::string text = value_of(shell, "plugin:menu|text", {{"rid", item[0]}});
    shown.push_back(item[1] == "Submenu" ? json::object({{text, model_of(shell, item[0])}}) : json(text));
  }
  return shown;
}

// What a GTK menu shows, in the same form.
json widgets_of(GtkWidget* menu) {
  json shown = json::array();
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr; child = child->next) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(child->data));
    const std::string text = label != nullptr ? label : "";
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(child->data));
    shown.push_back(submenu != nullptr ? json::object({{text, widgets_of(submenu)}}) : json(text));
  }
  g_list_free(children);
  return shown;
}

std::size_t toplevel_windows() {
  GList* windows = gtk_window_list_toplevels();
  const std::size_t count = g_list_length(windows);
  g_list_free(windows);
  return count;
}

// The pop-up menus of the page on the screen.
std::vector<GtkWidget*> shown_popups(GtkShell& shell) {
  std::vector<GtkWidget*> found;
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window != nullptr; window = window->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window->data));
    if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_visible(child) &&
        gtk_menu_get_attach_widget(GTK_MENU(child)) == GTK_WIDGET(shell.main_gtk_window())) {
      found.push_back(child);
    }
  }
  g_list_free(windows);
  return found;
}

// A pop-up menu of the page on the screen, or null.
GtkWidget* shown_popup(GtkShell& shell) {
  const auto shown = shown_popups(shell);
  return shown.empty() ? nullptr : shown.back();
}

// The pointer held by another client of the display while it lives, so that no grab of ours
// succeeds.
class PointerHeldElsewhere {
 public:
  PointerHeldElsewhere() : display_(XOpenDisplay(nullptr)) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect, &attributes);
    XMapWindow(display_, window_);
    XSync(display_, False);
    held_ = XGrabPointer(display_, window_, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                         CurrentTime) == GrabSuccess;
    XSync(display_, False);
  }
  ~PointerHeldElsewhere() {
    XUngrabPointer(display_, CurrentTime);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  PointerHeldElsewhere(const PointerHeldElsewhere&) = delete;
  PointerHeldElsewhere& operator=(const PointerHeldElsewhere&) = delete;

  [[nodiscard]] bool held() const { return held_; }

 private:
  Display* display_;
  Window window_ = 0;
  bool held_ = false;
};

// The menus of one round: the window's menu bar [A, Sub [S1, S2], B], the page's tray icon "t"
// showing [C, D], and an icon item I in no menu; made in one call of the page's.
struct PageMenus {
  explicit PageMenus(GtkShell& shell) {
    const json made = json::parse(page_js(shell, R"(
      const call = (name, args) => window.tarnwick.invoke(name, args);
      const make = async (kind, options) => (await call('plugin:menu|new', { kind, options }))[0];
      const image = await call('plugin:image|new', { rgba: [0, 0, 0, 255], width: 1, height: 1 });
      const a = await make('MenuItem', { text: 'A' }), b = await make('MenuItem', { text: 'B' });
      const s1 = await make('MenuItem', { text: 'S1' }), s2 = await make('MenuItem', { text: 'S2' });
      const sub = await make('Submenu', { text: 'Sub', items: [s1, s2] });
      const bar = await make('Menu', { items: [a, sub, b] });
      await call('plugin:menu|set_as_window_menu', { rid: bar });
      const c = await make('MenuItem', { text: 'C' }), d = await make('MenuItem', { text: 'D' });
      const tm = await make('Menu', { items: [c, d] });
      const tray = (await call('plugin:tray|new', { options: { id: 't', menu: tm } }))[0];
      const icon = await make('Icon', { text: 'I', icon: image });
      return { image, a, b, s1, s2, sub, bar, c, d, tm, tray, icon };)"));
    for (const auto& [name, rid] : made.items()) rids[name] = rid;
  }

  // Everything made since this round began is closed, what a case made too.
  void close_all(GtkShell& shell) const {
    page_js(shell,
            "const last = (await window.tarnwick.invoke('plugin:menu|new', { kind: 'MenuItem' }))[0];"
            "for (let rid = " +
                rids.at("image").dump() +
                "; rid <= last; ++rid)"
                "  await window.tarnwick.invoke('plugin:resources|close', { rid }).catch(() => {});"
                "return true;");
  }

  json operator[](const std::string& name) const { return rids.at(name); }
  std::map<std::string, json> rids;
};

// An item whose accelerator is 250 characters long (Alt+H, with Ctrl said again and again before
// it), so that showing it asks for 251 bytes (its copy in lower case, with its end): a size that
// the test can make fail, and that no other part of a small call asks for.
constexpr std::size_t failing_size = 251;
json heavy_item(GtkShell& shell) {
  return json::parse(page_js(shell, R"(
    const rid = (await window.tarnwick.invoke('plugin:menu|new', { kind: 'MenuItem', options: { text: 'H' } }))[0];
    const accelerator = 'Ctrl+'.repeat(49) + 'Alt+H';
    await window.tarnwick.invoke('plugin:menu|set_accelerator', { rid, accelerator });
    return rid;)"));
}

// One sequence of menu calls of the page's: what it does, what it answers (it may name the menus'
// ids), and what the window's menu bar and the tray's menu hold afterwards.
struct MenuCase {
  std::string name;
  std::function<json(GtkShell&, const PageMenus&)> act;
  std::function<json(const PageMenus&)> answer;
  json bar;
  json tray;
};

std::ostream& operator<<(std::ostream& out, const MenuCase& c) { return out << c.name; }

std::vector<MenuCase> menu_cases() {
  const json base_bar = {"A", {{"Sub", {"S1", "S2"}}}, "B!"};
  const json base_tray = {"C", "D!"};
  const auto done = [](const PageMenus&) { return resolved(nullptr); };
  const auto close = [](std::string name) {
    return [name](GtkShell& shell, const PageMenus& m) {
      return invoke(shell, "plugin:resources|close", {{"rid", m[name]}});
    };
  };
  const auto not_an_image = [](const PageMenus& m) {
    return rejected("an icon must be an image, and resource " + m["a"].dump() + " is not one");
  };
  return {
      {"AnItemOfTheWindowsMenuIsClosed", close("a"), done, {{{"Sub", {"S1", "S2"}}}, "B!"}, base_tray},
      {"AnItemOfASubmenuOfTheWindowsMenuIsClosed",
       close("s1"),
       done,
       {"A", {{"Sub", {"S2"}}}, "B!"},
       base_tray},
      {"TheSubmenuOfTheWindowsMenuIsClosed", close("sub"), done, {"A", "B!"}, base_tray},
      {"AnItemOfThePageTraysMenuIsClosed", close("c"), done, base_bar, {"D!"}},
      {"AnIconThatNamesNoImage",
       [](GtkShell& shell, const PageMenus& m) {
         return json{invoke(shell, "plugin:menu|new", {{"kind", "Icon"}, {"options", {{"icon", m["a"]}}}}),
                     invoke(shell, "plugin:menu|set_icon", {{"rid", m["icon"]}, {"icon", m["a"]}})};
       },
       [not_an_image](const PageMenus& m) {
         return json{not_an_image(m), not_an_image(m)};
       },
       base_bar, base_tray},
      {"TheTrayIsGivenAMenuThatFailsToBeMade",
       [](GtkShell& shell, const PageMenus& m) {
         const json heavy = heavy_item(shell);
         const json inner = new_menu(shell, "MenuItem", {{"text", "E"}});
         const json sub = new_menu(shell, "Submenu", {{"text", "Big"}, {"items", {inner}}});
         const json menu = new_menu(shell, "Menu", {{"items", {sub, heavy}}});
         fail_allocations_of(failing_size, 1);
         const json answer = invoke(shell, "plugin:tray|set_menu", {{"rid", m["tray"]}, {"menu", menu}});
         const int failed = stop_failing_allocations();
         // The tray keeps its menu, and the menu refused is not shown there when it changes.
         value_of(shell, "plugin:menu|set_text", {{"rid", inner}, {"text", "E!"}});
         return json{answer, failed};
       },
       [](const PageMenus&) {
         return json{rejected("command plugin:tray|set_menu failed: std::bad_alloc"), 1};
       },
       base_bar, base_tray},
      {"AChangeWhoseMenuFailsToBeShownAgain",
       [](GtkShell& shell, const PageMenus& m) {
         value_of(shell, "plugin:menu|append", {{"rid", m["bar"]}, {"items", {heavy_item(shell)}}});
         show_menus(shell);
         fail_allocations_of(failing_size, 1);
         const json answer = invoke(shell, "plugin:menu|set_text", {{"rid", m["a"]}, {"text", "A2"}});
         show_menus(shell);
         const int failed = stop_failing_allocations();
         // Right after the failed showing the bar is the one shown before the change.
         GtkWidget* bar = window_bar(shell);
         return json{answer, failed, value_of(shell, "plugin:menu|text", {{"rid", m["a"]}}),
                     bar != nullptr ? widgets_of(bar) : json()};
       },
       [](const PageMenus&) {
         return json{resolved(nullptr), 1, "A2", {"A", {{"Sub", {"S1", "S2"}}}, "B", "H"}};
       },
       {"A2", {{"Sub", {"S1", "S2"}}}, "B!", "H"},
       base_tray},
      {"APopUpWithoutAPlaceFromACallOfThePages",
       [](GtkShell& shell, const PageMenus& m) {
         const json answer = invoke(shell, "plugin:menu|popup", {{"rid", m["sub"]}});
         GtkWidget* menu = shown_popup(shell);
         const json shown = menu != nullptr ? widgets_of(menu) : json();
         if (menu != nullptr) gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
         pump_pending();
         return json{answer, shown};
       },
       [](const PageMenus&) {
         return json{resolved(nullptr), {"S1", "S2"}};
       },
       base_bar, base_tray},
      {"APopUpReplacesTheOneShown",
       [](GtkShell& shell, const PageMenus& m) {
         json answers = json::array();
         for (int popup = 0; popup < 5; ++popup)
           answers.push_back(invoke(shell, "plugin:menu|popup", {{"rid", m["sub"]}}));
         pump_pending();
         const std::size_t shown = shown_popups(shell).size();
         // One Escape, or a click elsewhere, closes what the page opened.
         if (GtkWidget* menu = shown_popup(shell)) gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
         pump_pending();
         return json{answers, shown, shown_popups(shell).size()};
       },
       [](const PageMenus&) {
         return json{std::vector<json>(5, resolved(nullptr)), 1, 0};
       },
       base_bar, base_tray},
      {"APopUpForAWindowThatIsNotThere",
       [](GtkShell& shell, const PageMenus& m) {
         const json answer =
             invoke(shell, "plugin:menu|popup", {{"rid", m["sub"]}, {"window", "no-such-window"}});
         return json{answer, shown_popup(shell) != nullptr};
       },
       [](const PageMenus&) {
         return json{rejected("window no-such-window not found"), false};
       },
       base_bar, base_tray},
      {"APopUpWhosePointerGrabFails",
       [](GtkShell& shell, const PageMenus& m) {
         const PointerHeldElsewhere elsewhere;
         const json answer = invoke(shell, "plugin:menu|popup", {{"rid", m["sub"]}});
         return json{elsewhere.held(), answer, shown_popup(shell) != nullptr};
       },
       [](const PageMenus&) {
         return json{true, rejected("the menu could not be shown"), false};
       },
       base_bar, base_tray},
      {"APopUpAtAPlaceThatIsNoPoint",
       [](GtkShell& shell, const PageMenus& m) {
         const json answer =
             invoke(shell, "plugin:menu|popup", {{"rid", m["sub"]}, {"at", {{"x", "left"}, {"y", 4}}}});
         return json{answer, shown_popup(shell) != nullptr};
       },
       [](const PageMenus&) {
         return json{rejected("argument at must be a point {x, y} of numbers"), false};
       },
       base_bar, base_tray},
  };
}

// Every call of the menu group answers for what it did: a change made is answered as done
// whatever showing it again does, a resource closed leaves every menu that held it, and nothing
// refused changes anything. The installed menus show what the model holds, and no round leaves a
// widget behind: each is run a hundred times more, and the top-level windows counted (every GTK
// menu has one of its own, for its pop-up).
class MenuCalls : public testing::TestWithParam<MenuCase> {};

TEST_P(MenuCalls, KeepTheirWordAndLeaveNoWidgetBehind) {
  const MenuCase& c = GetParam();
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const auto round = [&](bool check) {
      const PageMenus menus(shell);
      const json answer = c.act(shell, menus);
      // Every later change is made, answered as done and shown.
      value_of(shell, "plugin:menu|set_text", {{"rid", menus["b"]}, {"text", "B!"}});
      value_of(shell, "plugin:menu|set_text", {{"rid", menus["d"]}, {"text", "D!"}});
      show_menus(shell);
      if (check) {
        EXPECT_EQ(answer, c.answer(menus));
        EXPECT_EQ(model_of(shell, menus["bar"]), c.bar);
        EXPECT_EQ(model_of(shell, menus["tm"]), c.tray);
        EXPECT_EQ(value_of(shell, "plugin:menu|get", {{"rid", menus["bar"]}, {"id", "nothing"}}), nullptr);
        GtkWidget* bar = window_bar(shell);
        ASSERT_NE(bar, nullptr) << "the window shows no menu bar";
        EXPECT_EQ(widgets_of(bar), c.bar);
        const Tray* tray = shell.page_tray("t");
        ASSERT_NE(tray, nullptr);
        EXPECT_EQ(widgets_of(GTK_WIDGET(tray->menu())), c.tray);
      }
      menus.close_all(shell);
      pump_pending();
    };
    // Whatever GTK makes once, on first use, is made before the count.
    round(true);
    const std::size_t before = toplevel_windows();
    for (int repeat = 0; repeat < 100; ++repeat) round(false);
    EXPECT_EQ(toplevel_windows(), before) << "top-level windows left behind by 100 rounds";
    EXPECT_EQ(window_bar(shell), nullptr);
  });
}

INSTANTIATE_TEST_SUITE_P(Builtins, MenuCalls, testing::ValuesIn(menu_cases()),
                         [](const testing::TestParamInfo<MenuCase>& info) { return info.param.name; });

// A change is shown again where a menu that holds it is installed, and nowhere else: each menu
// shown is marked, and a menu made again carries no mark.
TEST(Builtins, AChangeIsShownAgainOnlyByTheInstalledMenusThatHoldIt) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const auto make = [&](const std::string& kind, const json& options) {
      return new_menu(shell, kind, options);
    };
    const json x = make("MenuItem", {{"text", "X"}});
    const json y = make("MenuItem", {{"text", "Y"}});
    const json z = make("MenuItem", {{"text", "Z"}});
    const json loose = make("MenuItem", {{"text", "W"}});
    const json shared = make("Submenu", {{"text", "Shared"}, {"items", {y}}});
    value_of(shell, "plugin:tray|new",
             {{"options", {{"id", "one"}, {"menu", make("Menu", {{"items", {x}}})}}}});
    value_of(shell, "plugin:tray|new",
             {{"options", {{"id", "two"}, {"menu", make("Menu", {{"items", {shared}}})}}}});
    value_of(shell, "plugin:menu|set_as_window_menu", {{"rid", make("Menu", {{"items", {z, shared}}})}});
    const auto shown = [&] {
      return std::vector<GtkWidget*>{GTK_WIDGET(shell.page_tray("one")->menu()),
                                     GTK_WIDGET(shell.page_tray("two")->menu()), window_bar(shell)};
    };
    struct Case {
      json item;
      std::vector<bool> made_again;  // tray one, tray two, the window's bar
    };
    for (const Case& c : {
             Case{loose, {false, false, false}},
             Case{x, {true, false, false}},
             Case{z, {false, false, true}},
             Case{y, {false, true, true}},
         }) {
      for (GtkWidget* menu : shown()) g_object_set_data(G_OBJECT(menu), "seen", menu);
      value_of(shell, "plugin:menu|set_text", {{"rid", c.item}, {"text", "changed"}});
      show_menus(shell);
      std::vector<bool> made_again;
      for (GtkWidget* menu : shown()) made_again.push_back(g_object_get_data(G_OBJECT(menu), "seen") != menu);
      EXPECT_EQ(made_again, c.made_again) << c.item;
    }
    EXPECT_EQ(widgets_of(shown()[1]), (json{{{"Shared", {"changed"}}}}));
  });
}

// The menu items made into GTK menus while it lives: each is inserted into its menu once.
class MadeItems {
 public:
  MadeItems() {
    g_type_class_unref(g_type_class_ref(GTK_TYPE_MENU_SHELL));
    signal_ = g_signal_lookup("insert", GTK_TYPE_MENU_SHELL);
    hook_ = g_signal_add_emission_hook(
        signal_, 0,
        [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
          ++*static_cast<std::size_t*>(data);
          return TRUE;
        },
        &count, nullptr);
  }
  ~MadeItems() { g_signal_remove_emission_hook(signal_, hook_); }
  MadeItems(const MadeItems&) = delete;
  MadeItems& operator=(const MadeItems&) = delete;

  std::size_t count = 0;

 private:
  guint signal_ = 0;
  gulong hook_ = 0;
};

// While it lives the loop always has work just above idle, as it has while calls come in faster
// than it answers them.
class BusyLoop {
 public:
  BusyLoop()
      : source_(g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE - 1, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
            nullptr)) {}
  ~BusyLoop() { g_source_remove(source_); }
  BusyLoop(const BusyLoop&) = delete;
  BusyLoop& operator=(const BusyLoop&) = delete;

 private:
  guint source_;
};

// A burst of changes to the items of the window's menu bar and of two tray icons' menus: every
// call is answered as done, and once the burst is over each installed menu is made again once.
TEST(Builtins, ABurstOfChangesShowsEachInstalledMenuAgainOnce) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    std::vector<json> items;
    for (int item = 0; item < 8; ++item) items.push_back(new_menu(shell, "MenuItem", {{"text", "item"}}));
    value_of(shell, "plugin:menu|set_as_window_menu", {{"rid", new_menu(shell, "Menu", {{"items", items}})}});
    const json tray_menu = new_menu(shell, "Menu", {{"items", items}});
    for (const char* id : {"one", "two"})
      value_of(shell, "plugin:tray|new", {{"options", {{"id", id}, {"menu", tray_menu}}}});
    pump_pending();
    const MadeItems made;
    std::string answers;
    {
      const BusyLoop busy;
      answers = page_js(shell, "return await Promise.all(" + json(items).dump() +
                                   ".map((rid) => window.tarnwick.invoke('plugin:menu|set_enabled', "
                                   "{ rid, enabled: false })));");
    }
    EXPECT_EQ(json::parse(answers), json(std::vector<json>(8, nullptr)));
    show_menus(shell);
    EXPECT_EQ(made.count, 3U * 8U) << "the window's menu bar and each tray's menu, made again once";
    for (GtkWidget* menu : {window_bar(shell), GTK_WIDGET(shell.page_tray("one")->menu()),
                            GTK_WIDGET(shell.page_tray("two")->menu())}) {
      for (std::size_t item = 0; item < items.size(); ++item)
        EXPECT_FALSE(gtk_widget_get_sensitive(child_at(menu, item))) << item;
    }
  });
}

// A burst of calls reaches the loop one call at a time: the menus it changes are shown again a
// frame after the change, not at the next turn of the loop that finds nothing else to do.
TEST(Builtins, AChangeIsShownAgainAFrameAfterIt) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const json item = new_menu(shell, "MenuItem", {{"text", "item"}});
    value_of(shell, "plugin:menu|set_as_window_menu",
             {{"rid", new_menu(shell, "Menu", {{"items", {item}}})}});
    const std::int64_t before = g_get_monotonic_time();
    value_of(shell, "plugin:menu|set_text", {{"rid", item}, {"text", "changed"}});
    ASSERT_TRUE(shell.menus_awaiting_showing());
    EXPECT_GE(shell.menus_shown_again_at(), before + 16 * 1000);
    show_menus(shell);
  });
}

// A change to a menu that many trays show makes each tray's menu again at a turn of the loop of
// its own, the window's menu bar first, so that no turn holds the loop for all of them.
TEST(Builtins, TheTraysOfAChangeAreShownAgainOneAtATurnOfTheLoop) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    std::vector<json> items;
    for (int item = 0; item < 8; ++item) items.push_back(new_menu(shell, "MenuItem", {{"text", "item"}}));
    const json menu = new_menu(shell, "Menu", {{"items", items}});
    value_of(shell, "plugin:menu|set_as_window_menu", {{"rid", menu}});
    for (const char* id : {"one", "two", "three", "four"})
      value_of(shell, "plugin:tray|new", {{"options", {{"id", id}, {"menu", menu}}}});
    pump_pending();
    const MadeItems made;
    value_of(shell, "plugin:menu|set_text", {{"rid", items[0]}, {"text", "changed"}});
    std::vector<std::size_t> made_at_turns;
    while (shell.menus_awaiting_showing()) {
      const std::size_t before = made.count;
      g_main_context_iteration(nullptr, TRUE);
      if (made.count != before) made_at_turns.push_back(made.count - before);
    }
    EXPECT_EQ(made_at_turns, std::vector<std::size_t>(5, items.size())) << "the bar and each tray at a turn";
    EXPECT_EQ(labels_of(window_bar(shell))[0], "changed");
    for (const char* id : {"one", "two", "three", "four"})
      EXPECT_EQ(labels_of(GTK_WIDGET(shell.page_tray(id)->menu()))[0], "changed") << id;
  });
}

// Which of the installed menus (the trays by id, the window's menu bar as "bar") are made again
// as the loop turns: each menu shown is marked, and a menu made again carries no mark.
class MenusMadeAgain {
 public:
  MenusMadeAgain(GtkShell& shell, std::vector<std::string> trays) : shell_(shell), trays_(std::move(trays)) {
    for (const auto& [name, menu] : shown()) mark(menu);
  }

  // Turns of the loop until one of the menus is made again; its name.
  std::string next() {
    std::string made;
    EXPECT_TRUE(pump_until_patient([&] {
      for (const auto& [name, menu] : shown()) {
        if (menu != nullptr && g_object_get_data(G_OBJECT(menu), "seen") != menu) {
          made += made.empty() ? name : " " + name;
          mark(menu);
        }
      }
      return !made.empty();
    })) << "no menu was made again";
    return made;
  }

 private:
  std::vector<std::pair<std::string, GtkWidget*>> shown() {
    std::vector<std::pair<std::string, GtkWidget*>> menus{{"bar", window_bar(shell_)}};
    for (const std::string& id : trays_) menus.emplace_back(id, GTK_WIDGET(shell_.page_tray(id)->menu()));
    return menus;
  }
  static void mark(GtkWidget* menu) {
    if (menu != nullptr) g_object_set_data(G_OBJECT(menu), "seen", menu);
  }

  GtkShell& shell_;
  std::vector<std::string> trays_;
};

// The installed menus that changed take their turns in the order they changed, whichever tray was
// made first, and the window's menu bar takes its turn among them.
TEST(Builtins, ChangedMenusAreShownAgainInTheOrderTheyChanged) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const std::vector<std::string> trays = {"one", "two", "three", "four"};
    std::map<std::string, json> items;
    for (const std::string name : {"one", "two", "three", "four", "bar"}) {
      items[name] = new_menu(shell, "MenuItem", {{"text", name}});
      const json menu = new_menu(shell, "Menu", {{"items", {items[name]}}});
      if (name == "bar") {
        value_of(shell, "plugin:menu|set_as_window_menu", {{"rid", menu}});
      } else {
        value_of(shell, "plugin:tray|new", {{"options", {{"id", name}, {"menu", menu}}}});
      }
    }
    pump_pending();
    MenusMadeAgain made(shell, trays);
    const std::vector<std::string> order = {"three", "bar", "one", "four", "two"};
    {
      // The loop has other work meanwhile, so that none is shown again before the last change.
      const BusyLoop busy;
      for (const std::string& name : order)
        value_of(shell, "plugin:menu|set_text", {{"rid", items[name]}, {"text", name + "!"}});
      // A tray that changes again keeps its place.
      value_of(shell, "plugin:menu|set_text", {{"rid", items["three"]}, {"text", "three!!"}});
    }
    std::vector<std::string> shown;
    for (std::size_t menu = 0; menu < order.size(); ++menu) shown.push_back(made.next());
    EXPECT_EQ(shown, order);
    EXPECT_FALSE(shell.menus_awaiting_showing());
    EXPECT_EQ(labels_of(GTK_WIDGET(shell.page_tray("three")->menu())), std::vector<std::string>{"three!!"});
  });
}

// A menu that many trays and the window's menu bar show changes again each time one of them has
// been shown again: each takes its turn all the same, none made twice before the others once.
TEST(Builtins, UnderChangesThatNeverStopEveryInstalledMenuIsShownAgainInTurn) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const std::vector<std::string> trays = {"one", "two", "three", "four"};
    const json item = new_menu(shell, "MenuItem", {{"text", "item"}});
    const json menu = new_menu(shell, "Menu", {{"items", {item}}});
    value_of(shell, "plugin:menu|set_as_window_menu", {{"rid", menu}});
    for (const std::string& id : trays)
      value_of(shell, "plugin:tray|new", {{"options", {{"id", id}, {"menu", menu}}}});
    pump_pending();
    MenusMadeAgain made(shell, trays);
    std::vector<std::string> shown;
    for (int change = 0; change < 10; ++change) {
      {
        const BusyLoop busy;
        value_of(shell, "plugin:menu|set_text",
                 {{"rid", item}, {"text", "change " + std::to_string(change)}});
      }
      shown.push_back(made.next());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"bar", "one", "two", "three", "four", "bar", "one", "two",
                                               "three", "four"}));
    show_menus(shell);
    for (const std::string& id : trays)
      EXPECT_EQ(labels_of(GTK_WIDGET(shell.page_tray(id)->menu())), std::vector<std::string>{"change 9"})
          << id;
  });
}

// Each tray icon of the page is an item on the session bus with a menu of its own to make again:
// the page has only so many, however many other resources it holds, and closing one leaves room
// for another.
TEST(Builtins, ThePageHasOnlySoManyTrayIcons) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    for (int other = 0; other < 40; ++other) {
      value_of(shell, "plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}});
      new_menu(shell, "MenuItem", {{"text", "i"}});
    }
    for (int tray = 0; tray < 32; ++tray)
      value_of(shell, "plugin:tray|new", {{"options", {{"id", "tray-" + std::to_string(tray)}}}});
    EXPECT_EQ(invoke(shell, "plugin:tray|new", {{"options", {{"id", "over"}}}}),
              rejected("The page can have at most 32 tray icons."));
    EXPECT_EQ(value_of(shell, "plugin:tray|get_by_id", {{"id", "over"}}), nullptr);
    value_of(shell, "plugin:tray|remove_by_id", {{"id", "tray-0"}});
    value_of(shell, "plugin:tray|new", {{"options", {{"id", "over"}}}});
    EXPECT_EQ(invoke(shell, "plugin:tray|new", {{"options", {{"id", "more"}}}}),
              rejected("The page can have at most 32 tray icons."));
  });
}

// Each menu and item the page makes is kept until it is closed, whether a menu shows it or not:
// the page has only so many, counted apart from its images and tray icons, and a call that would
// make more is refused before it makes anything or takes an icon's pixels.
TEST(Builtins, ThePageHasOnlySoManyMenusAndItems) {
  const json too_many = rejected("The page can have at most 4096 menus and menu items.");
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const json image =
        value_of(shell, "plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}});
    value_of(shell, "plugin:tray|new", {{"options", {{"id", "t"}}}});
    const json last = json::parse(page_js(shell, R"(
      let last = null;
      for (let made = 0; made < 4095; made += 256) {
        const batch = [];
        for (let item = made; item < Math.min(made + 256, 4095); ++item)
          batch.push(window.tarnwick.invoke('plugin:menu|new', { kind: 'MenuItem' }));
        last = (await Promise.all(batch)).at(-1)[0];
      }
      return last;)"));
    // The default menu is three.
    EXPECT_EQ(invoke(shell, "plugin:menu|create_default"), too_many);
    const json icon = new_menu(shell, "Icon", {{"text", "I"}, {"icon", image}});
    EXPECT_EQ(invoke(shell, "plugin:menu|new", {{"kind", "Submenu"}}), too_many);
    // The icon is not looked at: an item that is no image would be named.
    EXPECT_EQ(invoke(shell, "plugin:menu|new", {{"kind", "Icon"}, {"options", {{"icon", last}}}}), too_many);
    value_of(shell, "plugin:resources|close", {{"rid", icon}});
    const json again = new_menu(shell, "Icon", {{"text", "I"}, {"icon", image}});
    EXPECT_EQ(invoke(shell, "plugin:menu|new", {{"kind", "MenuItem"}}), too_many);
    for (const json& rid : {again, last, json(last.get<std::uint32_t>() - 1)})
      value_of(shell, "plugin:resources|close", {{"rid", rid}});
    EXPECT_TRUE(invoke(shell, "plugin:menu|create_default")["ok"]);
    EXPECT_EQ(invoke(shell, "plugin:menu|new", {{"kind", "MenuItem"}}), too_many);
  });
}

// An item's icon keeps pixels of its own, at the menus' icon size, and they are charged to the
// bound on the images' pixels as an image's are: an icon is refused when the bound has no room for
// it, and its share goes back when its icon is taken away or its item is closed.
TEST(Builtins, AMenuIconsPixelsAreChargedToTheImagesBound) {
  constexpr std::size_t largest = std::size_t{4096} * 4096 * 4;
  constexpr std::size_t almost = std::size_t{4096} * 4080 * 4;
  constexpr std::size_t bound = std::size_t{256} << 20;
  // Each image is charged its entry besides its pixels: five of them take what the fifth, of
  // 256 × 251 pixels, leaves of 256 × 256.
  constexpr std::size_t entry = 1024;
  constexpr std::size_t rest = bound - 3 * largest - almost - 4 * entry;
  static_assert(rest == std::size_t{256} * 251 * 4 + entry);
  constexpr std::size_t icon = 16 * 16 * 4;
  const auto refusal = [](std::size_t taken, std::size_t needed) {
    return rejected(images_bound_refusal(taken, needed));
  };
  const std::vector<std::uint8_t> png = png_of(4096, 4096);
  const std::vector<std::uint8_t> almost_png = png_of(4096, 4080);
  // Its file is held beside its pixels while it is decoded.
  ASSERT_LT(almost_png.size(), rest);
  const json rest_args = {{"rgba", std::vector<int>(rest - entry, 0)}, {"width", 256}, {"height", 251}};
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    std::vector<json> held;
    for (const auto* bytes : {&png, &png, &png, &almost_png})
      held.push_back(value_of(shell, "plugin:image|from_bytes", {{"bytes", *bytes}}));
    const json filler = value_of(shell, "plugin:image|new", rest_args);
    const json bare = new_menu(shell, "Icon", {{"text", "Bare"}});
    EXPECT_EQ(invoke(shell, "plugin:menu|new", {{"kind", "Icon"}, {"options", {{"icon", held[0]}}}}),
              refusal(bound, icon));
    EXPECT_EQ(invoke(shell, "plugin:menu|set_icon", {{"rid", bare}, {"icon", held[0]}}),
              refusal(bound, icon));
    value_of(shell, "plugin:resources|close", {{"rid", filler}});
    const json item = new_menu(shell, "Icon", {{"text", "I"}, {"icon", held[0]}});
    EXPECT_EQ(invoke(shell, "plugin:image|new", rest_args), refusal(bound - rest + icon, rest));
    // Taken away, the icon gives its pixels back; and so does its item, closed.
    value_of(shell, "plugin:menu|set_icon", {{"rid", item}, {"icon", nullptr}});
    value_of(shell, "plugin:resources|close", {{"rid", value_of(shell, "plugin:image|new", rest_args)}});
    value_of(shell, "plugin:menu|set_icon", {{"rid", bare}, {"icon", held[0]}});
    EXPECT_EQ(invoke(shell, "plugin:image|new", rest_args), refusal(bound - rest + icon, rest));
    value_of(shell, "plugin:resources|close", {{"rid", bare}});
    EXPECT_TRUE(invoke(shell, "plugin:image|new", rest_args)["ok"]);
  });
}

// A tray icon's menu is exported whole each time it is shown, so it shows fewer items than a
// menu may: the bound holds when a tray is made or given a menu, and when a menu that a tray
// shows grows, however deep down the growth is.
TEST(Builtins, ATrayIconsMenuShowsOnlySoManyItems) {
  const json too_many = rejected(
      "A tray icon's menu can show at most 128 items, counting those of its submenus wherever they appear.");
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const json item = new_menu(shell, "MenuItem", {{"text", "i"}});
    const auto menu_of = [&](const std::string& kind, std::size_t items) {
      return new_menu(shell, kind, {{"items", std::vector<json>(items, item)}});
    };
    const json full = menu_of("Menu", 128);
    const json over = menu_of("Menu", 129);
    const json half = menu_of("Submenu", 63);
    const json shared = new_menu(shell, "Menu", {{"items", {half, half}}});  // 2 × 64
    const json first =
        value_of(shell, "plugin:tray|new", {{"options", {{"id", "first"}, {"menu", full}}}})[0];
    const json second =
        value_of(shell, "plugin:tray|new", {{"options", {{"id", "second"}, {"menu", shared}}}})[0];
    struct Case {
      std::string command;
      json args;
      json answer;
    };
    for (const Case& c : {
             Case{"tray|new", {{"options", {{"id", "third"}, {"menu", over}}}}, too_many},
             Case{"tray|set_menu", {{"rid", first}, {"menu", over}}, too_many},
             Case{"menu|append", {{"rid", full}, {"items", {item}}}, too_many},
             Case{"menu|insert", {{"rid", half}, {"items", {item}}, {"position", 0}}, too_many},
             // A menu that no tray shows is bound by the menus' own bound alone.
             Case{"menu|append", {{"rid", over}, {"items", {item}}}, resolved(nullptr)},
             // Once the tray shows another menu, the one it showed may grow.
             Case{"tray|set_menu", {{"rid", second}, {"menu", full}}, resolved(nullptr)},
             Case{"menu|prepend", {{"rid", half}, {"items", {item}}}, resolved(nullptr)},
         }) {
      EXPECT_EQ(invoke(shell, "plugin:" + c.command, c.args), c.answer) << c.command << " " << c.args;
    }
    EXPECT_EQ(value_of(shell, "plugin:tray|get_by_id", {{"id", "third"}}), nullptr);
    show_menus(shell);
    for (const char* id : {"first", "second"})
      EXPECT_EQ(widgets_of(GTK_WIDGET(shell.page_tray(id)->menu())).size(), 128U) << id;
    EXPECT_EQ(value_of(shell, "plugin:menu|items", {{"rid", full}}).size(), 128U);
    EXPECT_EQ(value_of(shell, "plugin:menu|items", {{"rid", half}}).size(), 64U);
  });
}

// The window's size as the X server has it, once the window has laid itself out and painted
// again, so that what it asks for since has reached the server.
std::string window_size(GtkShell& shell) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(shell.main_gtk_window()));
  for (int frame = 0; frame < 2; ++frame) {
    bool painted = false;
    const gulong handler = g_signal_connect(
        clock, "after-paint",
        G_CALLBACK(+[](GdkFrameClock*, gpointer data) { *static_cast<bool*>(data) = true; }), &painted);
    gtk_widget_queue_draw(GTK_WIDGET(shell.main_gtk_window()));
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
    EXPECT_TRUE(pump_until_patient([&] { return painted; })) << "the window did not paint";
    g_signal_handler_disconnect(clock, handler);
  }
  gdk_display_sync(gdk_display_get_default());
  const auto output = run_command("xdotool search --onlyvisible --name '^Tarnwick$' getwindowgeometry");
  std::smatch size;
  return std::regex_search(output.out, size, std::regex("Geometry: ([0-9]+x[0-9]+)")) ? size[1].str()
                                                                                      : output.out;
}

// Whatever the page puts in the window's menu bar, the window keeps its size, and has it still
// once the bar is gone: a long text is cut short, a tall icon is drawn at the menus' icon size,
// a text of many lines is shown on one, and a bar of many items is cut at the window's edge.
TEST(Builtins, TheWindowsMenuBarNeverResizesTheWindow) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const std::string size = window_size(shell);
    ASSERT_EQ(size, "900x620");
    const json tall = value_of(shell, "plugin:image|new",
                               {{"rgba", std::vector<int>(4 * 3000, 255)}, {"width", 1}, {"height", 3000}});
    std::string wide_letters;
    for (int letter = 0; letter < 256; ++letter) wide_letters += "\xEF\xBC\xB7";  // U+FF37, a full-width W
    struct Case {
      std::string name;
      std::string kind;
      json options;
      std::size_t items;
    };
    for (const Case& c : {
             // As long as a text may be: either is wider than the window.
             Case{"a long text", "MenuItem", {{"text", std::string(256, 'W')}}, 1},
             Case{"a long text of wide letters", "MenuItem", {{"text", wide_letters}}, 1},
             Case{"a tall icon", "Icon", {{"text", "I"}, {"icon", tall}}, 1},
             Case{"many lines", "MenuItem", {{"text", std::string(200, '\n')}}, 1},
             Case{"many items", "MenuItem", {{"text", "Item"}}, 400},
         }) {
      const json item = new_menu(shell, c.kind, c.options);
      const json bar = new_menu(shell, "Menu", {{"items", std::vector<json>(c.items, item)}});
      value_of(shell, "plugin:menu|set_as_window_menu", {{"rid", bar}});
      ASSERT_NE(window_bar(shell), nullptr) << c.name;
      EXPECT_EQ(window_size(shell), size) << c.name << ", with the bar";
      value_of(shell, "plugin:resources|close", {{"rid", bar}});
      EXPECT_EQ(window_size(shell), size) << c.name << ", once the bar is gone";
    }
  });
}

// How many of the window's keys bind `key` with `modifiers`, in whichever of its groups.
guint bound(GtkShell& shell, guint key, GdkModifierType modifiers) {
  guint found = 0;
  for (GSList* group = gtk_accel_groups_from_object(G_OBJECT(shell.main_gtk_window())); group != nullptr;
       group = group->next) {
    guint entries = 0;
    gtk_accel_group_query(GTK_ACCEL_GROUP(group->data), key, modifiers, &entries);
    found += entries;
  }
  return found;
}

// A key as xdotool names it ("ctrl+shift+Next": modifiers, then the X key's name), as GTK binds it.
struct Press {
  guint key = 0;
  GdkModifierType modifiers{};
};
Press press_of(const std::string& keys) {
  static const std::map<std::string, GdkModifierType> modifiers = {{"ctrl", GDK_CONTROL_MASK},
                                                                   {"alt", GDK_MOD1_MASK},
                                                                   {"shift", GDK_SHIFT_MASK},
                                                                   {"super", GDK_SUPER_MASK}};
  Press press;
  std::size_t start = 0;
  for (std::size_t plus = keys.find('+'); plus != std::string::npos; plus = keys.find('+', start)) {
    press.modifiers = GdkModifierType(press.modifiers | modifiers.at(keys.substr(start, plus - start)));
    start = plus + 1;
  }
  press.key = gdk_keyval_from_name(keys.substr(start).c_str());
  return press;
}

// Whether the screen's keyboard has the key: xdotool would press another one by changing the
// keyboard's map for the moment, which the window may read too late.
bool on_the_keyboard(guint key) {
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  const bool found = gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                                       key, &keys, &count);
  g_free(keys);
  return found && count > 0;
}

// An item's accelerator is a key of the window while the item is in the window's menu bar: the
// key, pressed for real, clicks the item as a click in the bar does, and the key is free again
// once the bar is gone.
TEST(Builtins, AnAcceleratorInTheWindowsMenuBarClicksItsItem) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    page_js(
        shell,
        "window.clicks = []; window.onClick = new window.tarnwick.Channel((id) => window.clicks.push(id));");
    const json bar = json::parse(page_js(shell, R"(
      const make = async (kind, options) =>
        (await window.tarnwick.invoke('plugin:menu|new', { kind, options, handler: window.onClick }))[0];
      const open = await make('MenuItem', { id: 'open', text: 'Open', accelerator: 'CmdOrCtrl+K' });
      const wrap = await make('Check', { id: 'wrap', text: 'Wrap', accelerator: 'Ctrl+Shift+W' });
      const file = await make('Submenu', { text: 'File', items: [open] });
      return await make('Menu', { items: [file, wrap] });)"));
    value_of(shell, "plugin:menu|set_as_window_menu", {{"rid", bar}});
    window_size(shell);
    EXPECT_EQ(bound(shell, GDK_KEY_k, GDK_CONTROL_MASK), 1U);
    // The pointer over the window gives it the keys: no window manager runs on the test's screen.
    run_command("xdotool mousemove 640 400 key ctrl+k key ctrl+shift+w");
    EXPECT_TRUE(pump_until_patient([&] { return page_js(shell, "return window.clicks.length;") == "2"; }))
        << page_js(shell, "return window.clicks;");
    EXPECT_EQ(page_js(shell, "return window.clicks;"), R"(["open","wrap"])");
    value_of(shell, "plugin:resources|close", {{"rid", bar}});
    EXPECT_EQ(bound(shell, GDK_KEY_k, GDK_CONTROL_MASK), 0U);
    EXPECT_EQ(bound(shell, GDK_KEY_w, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)), 0U);
  });
}

// Every name of a key or a modifier that an accelerator may use, in any case, binds the key that
// it names: pressed for real, the key clicks its item of the window's menu bar. A key that this
// screen's keyboard lacks is looked up among the window's keys instead.
TEST(Builtins, EveryKeyNameOfAnAcceleratorBindsItsKey) {
  struct Case {
    std::string accelerator;
    std::string press;
  };
  const std::vector<Case> cases = {
      {"Cmd+A", "super+a"},
      {"Command+B", "super+b"},
      {"Super+C", "super+c"},
      {"Meta+D", "super+d"},
      {"Ctrl+E", "ctrl+e"},
      {"Control+F", "ctrl+f"},
      {"CmdOrCtrl+G", "ctrl+g"},
      {"CommandOrControl+H", "ctrl+h"},
      {"Alt+I", "alt+i"},
      {"Option+J", "alt+j"},
      {"ctrl+alt+k", "ctrl+alt+k"},
      {"CMDORCTRL+SHIFT+Z", "ctrl+shift+z"},
      {"Ctrl+0", "ctrl+0"},
      {"Alt+9", "alt+9"},
      {"F1", "F1"},
      {"Shift+F12", "shift+F12"},
      {"Ctrl+F13", "ctrl+F13"},
      {"Ctrl+F24", "ctrl+F24"},
      {"CmdOrCtrl+Plus", "ctrl+plus"},
      {"Ctrl+Space", "ctrl+space"},
      {"Ctrl+Backspace", "ctrl+BackSpace"},
      {"Ctrl+Delete", "ctrl+Delete"},
      {"Ctrl+Insert", "ctrl+Insert"},
      {"Alt+Return", "alt+Return"},
      {"CmdOrCtrl+Enter", "ctrl+Return"},
      {"Ctrl+Up", "ctrl+Up"},
      {"Ctrl+Down", "ctrl+Down"},
      {"Ctrl+Left", "ctrl+Left"},
      {"Ctrl+Right", "ctrl+Right"},
      {"Alt+ArrowUp", "alt+Up"},
      {"Alt+ArrowDown", "alt+Down"},
      {"Alt+ArrowLeft", "alt+Left"},
      {"Alt+ArrowRight", "alt+Right"},
      {"Ctrl+Home", "ctrl+Home"},
      {"Ctrl+End", "ctrl+End"},
      {"Ctrl+PageUp", "ctrl+Prior"},
      {"CmdOrCtrl+PageDown", "ctrl+Next"},
      {"Ctrl+Escape", "ctrl+Escape"},
      {"Alt+esc", "alt+Escape"},
      {"Ctrl+-", "ctrl+minus"},
      {"Alt+=", "alt+equal"},
      {"Ctrl+,", "ctrl+comma"},
      {"Ctrl+.", "ctrl+period"},
      {"Ctrl+/", "ctrl+slash"},
      {"Ctrl+;", "ctrl+semicolon"},
      {"Ctrl+'", "ctrl+apostrophe"},
      {"Ctrl+[", "ctrl+bracketleft"},
      {"Ctrl+]", "ctrl+bracketright"},
      {"Ctrl+\\", "ctrl+backslash"},
      {"Ctrl+`", "ctrl+grave"},
      {"Ctrl+Num0", "ctrl+KP_0"},
      {"Ctrl+Num9", "ctrl+KP_9"},
      {"Ctrl+NumAdd", "ctrl+KP_Add"},
      {"Ctrl+NumSubtract", "ctrl+KP_Subtract"},
      {"Ctrl+NumMultiply", "ctrl+KP_Multiply"},
      {"Ctrl+NumDivide", "ctrl+KP_Divide"},
      {"Ctrl+NumDecimal", "ctrl+KP_Decimal"},
      {"Ctrl+NumEnter", "ctrl+KP_Enter"},
      {"Ctrl+VolumeUp", "ctrl+XF86AudioRaiseVolume"},
      {"Ctrl+VolumeDown", "ctrl+XF86AudioLowerVolume"},
      {"Ctrl+VolumeMute", "ctrl+XF86AudioMute"},
      {"Ctrl+MediaPlayPause", "ctrl+XF86AudioPlay"},
      {"Ctrl+MediaNextTrack", "ctrl+XF86AudioNext"},
      {"Ctrl+MediaPrevTrack", "ctrl+XF86AudioPrev"},
      {"Ctrl+MediaStop", "ctrl+XF86AudioStop"},
      {"Ctrl+PrintScreen", "ctrl+Print"},
  };
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    page_js(
        shell,
        "window.clicks = []; window.onClick = new window.tarnwick.Channel((id) => window.clicks.push(id));");
    // Each item is given its accelerator on its own, so that a refusal names it.
    json items = json::array();
    for (const Case& c : cases) {
      const json options = {{"id", c.accelerator}, {"text", c.accelerator}};
      const json item = json::parse(page_js(shell,
                                            "return (await window.tarnwick.invoke('plugin:menu|new', { kind: "
                                            "'MenuItem', handler: window.onClick, options: " +
                                                options.dump() + " }))[0];"));
      EXPECT_EQ(invoke(shell, "plugin:menu|set_accelerator", {{"rid", item}, {"accelerator", c.accelerator}}),
                resolved(nullptr))
          << c.accelerator;
      items.push_back(item);
    }
    const json keys_menu = new_menu(shell, "Submenu", {{"text", "Keys"}, {"items", items}});
    const json bar = new_menu(shell, "Menu", {{"items", {keys_menu}}});
    value_of(shell, "plugin:menu|set_as_window_menu", {{"rid", bar}});
    window_size(shell);
    std::string keys;
    json pressed = json::array();
    for (const Case& c : cases) {
      const Press press = press_of(c.press);
      EXPECT_EQ(bound(shell, press.key, press.modifiers), 1U) << c.accelerator << " as " << c.press;
      if (!on_the_keyboard(press.key)) continue;
      keys += " " + c.press;
      pressed.push_back(c.accelerator);
    }
    EXPECT_GE(pressed.size(), cases.size() - 12) << "the keys pressed: " << pressed;
    // The pointer over the window gives it the keys: no window manager runs on the test's screen.
    run_command("xdotool mousemove 640 400 key" + keys);
    const auto clicks = [&] { return json::parse(page_js(shell, "return window.clicks;")); };
    EXPECT_TRUE(pump_until_patient([&] { return clicks().size() >= pressed.size(); })) << clicks();
    EXPECT_EQ(clicks(), pressed);
  });
}

// An accelerator names modifiers joined by plus signs before one key, in any case. One that names
// no key is refused, naming it; and a key that typing gives belongs to the page's fields: one
// without Ctrl, Alt or Super is refused (function keys aside), whatever its name, so a bar never
// takes a key from a field the user types in.
TEST(Builtins, AnAcceleratorThatNamesNoKeyOrTakesOneFromTypingIsRefused) {
  const auto plain = [](const std::string& accelerator) {
    return rejected(
        "the accelerator " + accelerator +
        " needs Ctrl, Alt or Super: a key without them, function keys aside, belongs to typing in "
        "the page");
  };
  const auto no_key = [](const std::string& accelerator, const std::string& why) {
    return rejected("the accelerator " + accelerator + " cannot be bound: " + why);
  };
  const auto not_a_key = [&](const std::string& accelerator, const std::string& name) {
    return no_key(accelerator, "\"" + name + "\" is not the name of a key");
  };
  const auto not_a_modifier = [&](const std::string& accelerator, const std::string& name) {
    return no_key(accelerator, "\"" + name + "\" is not a modifier (Ctrl, Alt, Shift, Super or CmdOrCtrl)");
  };
  const std::string lone_plus = "a plus sign has nothing on one side (the + key is written Plus)";
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const json item = new_menu(shell, "MenuItem", {{"text", "Item"}});
    struct Case {
      std::string accelerator;
      json answer;
    };
    for (const Case& c : {
             Case{"Q", plain("Q")},
             Case{"A", plain("A")},
             Case{"Shift+Q", plain("Shift+Q")},
             Case{"Enter", plain("Enter")},
             Case{"Shift+Enter", plain("Shift+Enter")},
             Case{"Backspace", plain("Backspace")},
             Case{"ArrowLeft", plain("ArrowLeft")},
             Case{"Plus", plain("Plus")},
             Case{"Home", plain("Home")},
             Case{"Delete", plain("Delete")},
             Case{"Escape", plain("Escape")},
             Case{"space", plain("space")},
             Case{"Num0", plain("Num0")},
             Case{"VolumeUp", plain("VolumeUp")},
             Case{"Ctrl+Foo", not_a_key("Ctrl+Foo", "Foo")},
             Case{"Ctrl+Page_Down", not_a_key("Ctrl+Page_Down", "Page_Down")},
             Case{"Ctrl+KP_Add", not_a_key("Ctrl+KP_Add", "KP_Add")},
             Case{"<Control>q", not_a_key("<Control>q", "<Control>q")},
             Case{"Ctrl+F25", not_a_key("Ctrl+F25", "F25")},
             Case{"Ctrl+Shift", not_a_key("Ctrl+Shift", "Shift")},
             Case{"Ctrl+ä", not_a_key("Ctrl+ä", "ä")},
             Case{"Enterprise", not_a_key("Enterprise", "Enterprise")},
             Case{"Hyper+Q", not_a_modifier("Hyper+Q", "Hyper")},
             Case{"Ctrl+Q+W", not_a_modifier("Ctrl+Q+W", "Q")},
             Case{"Ctrl+", no_key("Ctrl+", lone_plus)},
             Case{"Ctrl++", no_key("Ctrl++", lone_plus)},
             Case{"+Q", no_key("+Q", lone_plus)},
             Case{"Ctrl+Tab", no_key("Ctrl+Tab", "GTK keeps its key for itself, with any modifiers")},
             Case{"Alt+Shift+tab",
                  no_key("Alt+Shift+tab", "GTK keeps its key for itself, with any modifiers")},
             Case{"Tab", plain("Tab")},
             Case{"AltGr+Q",
                  no_key("AltGr+Q",
                         "AltGr chooses which character a key types, and GTK binds no key with it")},
             Case{"F5", resolved(nullptr)},
             Case{"Shift+F24", resolved(nullptr)},
             Case{"CmdOrCtrl+Q", resolved(nullptr)},
             Case{"Alt+Q", resolved(nullptr)},
             Case{"Super+Shift+Q", resolved(nullptr)},
             Case{"", resolved(nullptr)},
         }) {
      const json made =
          invoke(shell, "plugin:menu|new",
                 {{"kind", "MenuItem"}, {"options", {{"text", "I"}, {"accelerator", c.accelerator}}}});
      EXPECT_EQ(made["ok"], c.answer["ok"]) << c.accelerator << ": " << made;
      if (c.answer["ok"] == false) {
        EXPECT_EQ(made, c.answer);
      }
      EXPECT_EQ(invoke(shell, "plugin:menu|set_accelerator", {{"rid", item}, {"accelerator", c.accelerator}}),
                c.answer)
          << c.accelerator;
    }
    // The page tries to give an item of the bar the key Q, then types into a field of its own.
    page_js(shell, R"(
      window.clicks = [];
      window.onClick = new window.tarnwick.Channel((id) => window.clicks.push(id));
      const field = document.createElement('input');
      field.id = 'field';
      document.body.prepend(field);
      field.focus();)");
    const json bar = json::parse(page_js(shell, R"(
      const make = async (kind, options) =>
        (await window.tarnwick.invoke('plugin:menu|new', { kind, options, handler: window.onClick }))[0];
      const quit = await make('MenuItem', { id: 'quit', text: 'Quit', accelerator: 'Q' }).catch(() => null) ??
        await make('MenuItem', { id: 'quit', text: 'Quit' });
      await window.tarnwick.invoke('plugin:menu|set_accelerator', { rid: quit, accelerator: 'Q' }).catch(() => null);
      return await make('Menu', { items: [quit] });)"));
    value_of(shell, "plugin:menu|set_as_window_menu", {{"rid", bar}});
    window_size(shell);
    gtk_widget_grab_focus(GTK_WIDGET(shell.web_view()));
    run_command("xdotool mousemove 640 400 type quiq");
    EXPECT_TRUE(pump_until_patient([&] {
      return page_js(shell, "return document.getElementById('field').value.length;") == "4";
    })) << page_js(shell, "return document.getElementById('field').value;");
    EXPECT_EQ(page_js(shell, "return document.getElementById('field').value;"), R"("quiq")");
    EXPECT_EQ(page_js(shell, "return window.clicks;"), "[]");
  });
}

// A key clicks one item of the window's menu bar: a second item with a key that an item of the bar
// has is refused, naming the first, whether the bar is installed with both, the second comes into
// the installed bar or is given the key there. A menu that is not the bar binds no key.
TEST(Builtins, NoTwoItemsOfTheWindowsMenuBarHaveOneKey) {
  const auto clash = [](const json& second, const std::string& accelerator, const std::string& first) {
    return rejected("the item " + second.get<std::string>() + " cannot have the key " + accelerator +
                    ": the item " + first +
                    " has it in the window's menu bar already, and a key clicks one item");
  };
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    page_js(
        shell,
        "window.clicks = []; window.onClick = new window.tarnwick.Channel((id) => window.clicks.push(id));");
    const auto make = [&](const std::string& kind, const json& options) {
      return json::parse(page_js(
          shell, "return (await window.tarnwick.invoke('plugin:menu|new', { kind: " + json(kind).dump() +
                     ", options: " + options.dump() + ", handler: window.onClick }))[0];"));
    };
    const json jump = make("MenuItem", {{"id", "jump"}, {"text", "Jump"}, {"accelerator", "Ctrl+J"}});
    const json join = make("MenuItem", {{"id", "join"}, {"text", "Join"}, {"accelerator", "CmdOrCtrl+j"}});
    const json other = make("MenuItem", {{"id", "other"}, {"text", "Other"}, {"accelerator", "Ctrl+O"}});
    const json file = make("Submenu", {{"text", "File"}, {"items", {jump}}});
    const json both = make("Menu", {{"items", {file, join}}});
    // Shared, the one item binds its key once, wherever it sits.
    const json bar = make("Menu", {{"items", {file, other, jump}}});
    const json loose = make("Submenu", {{"text", "Loose"}, {"items", {join}}});
    struct Case {
      std::string command;
      json args;
      json answer;
    };
    for (const Case& c : {
             Case{"menu|set_as_window_menu", {{"rid", both}}, clash("join", "CmdOrCtrl+j", "jump")},
             Case{"menu|set_as_window_menu", {{"rid", bar}}, resolved(nullptr)},
             Case{"menu|append", {{"rid", file}, {"items", {join}}}, clash("join", "CmdOrCtrl+j", "jump")},
             Case{"menu|insert",
                  {{"rid", bar}, {"items", {loose}}, {"position", 0}},
                  clash("join", "CmdOrCtrl+j", "jump")},
             Case{"menu|set_accelerator",
                  {{"rid", other}, {"accelerator", "Ctrl+J"}},
                  clash("other", "Ctrl+J", "jump")},
             // Outside the bar keys are only shown; once it is out of the bar, another may have it.
             Case{"menu|append", {{"rid", loose}, {"items", {other}}}, resolved(nullptr)},
             Case{"menu|set_accelerator", {{"rid", other}, {"accelerator", "Ctrl+O"}}, resolved(nullptr)},
             Case{"menu|set_accelerator",
                  {{"rid", jump}, {"accelerator", "Ctrl+O"}},
                  clash("jump", "Ctrl+O", "other")},
             Case{"menu|remove", {{"rid", bar}, {"item", other}}, resolved(nullptr)},
             Case{"menu|set_accelerator", {{"rid", join}, {"accelerator", "Ctrl+O"}}, resolved(nullptr)},
             Case{"menu|append", {{"rid", both}, {"items", {other}}}, resolved(nullptr)},
         }) {
      EXPECT_EQ(invoke(shell, "plugin:" + c.command, c.args), c.answer) << c.command << " " << c.args;
    }
    show_menus(shell);
    window_size(shell);
    run_command("xdotool mousemove 640 400 key ctrl+j");
    EXPECT_TRUE(pump_until_patient([&] { return page_js(shell, "return window.clicks.length;") == "1"; }))
        << page_js(shell, "return window.clicks;");
    EXPECT_EQ(page_js(shell, "return window.clicks;"), R"(["jump"])");
  });
}

TEST(Builtins, ATrayIconsFileStaysInTheIconFolderWhateverTheTraysId) {
  namespace fs = std::filesystem;
  const tarnwick::test::TempDir root;
  const fs::path folder = root.path() / "one" / "two";
  fs::create_directories(folder);
  // The last is longer than a file name may be, even before it is written in hexadecimal.
  const std::vector<std::string> ids = {"../../x", "a/b", "..", "plain", std::string(300, 'l')};
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const json icon =
        value_of(shell, "plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}});
    for (const std::string& id : ids) {
      const json made = invoke(shell, "plugin:tray|new",
                               {{"options", {{"id", id}, {"icon", icon}, {"tempDirPath", folder.string()}}}});
      ASSERT_EQ(made["ok"], true) << id << ": " << made;
      value_of(shell, "plugin:tray|set_icon", {{"rid", made["value"][0]}, {"icon", icon}});
    }
    // One file for each tray, the icon that was replaced gone, side by side in the folder, named
    // by hexadecimal digits that differ from tray to tray.
    std::set<std::string> names;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
      if (entry.is_directory()) continue;
      ++files;
      EXPECT_EQ(entry.path().parent_path(), folder) << entry.path();
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]+-[0-9]+\\.png"))) << name;
      names.insert(name.substr(0, name.find('-')));
    }
    EXPECT_EQ(files, ids.size());
    EXPECT_EQ(names.size(), ids.size());
  });
}

TEST(Builtins, ThePageMakesTrayIconsOfItsOwn) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const json icon =
        value_of(shell, "plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}});
    const json menu = value_of(shell, "plugin:menu|create_default")[0];
    const json made =
        value_of(shell, "plugin:tray|new",
                 {{"options", {{"id", "extra"}, {"icon", icon}, {"menu", menu}, {"tooltip", "Extra"}}}});
    EXPECT_EQ(made[1], "extra");
    EXPECT_EQ(value_of(shell, "plugin:tray|get_by_id", {{"id", "extra"}}), made[0]);
    EXPECT_EQ(invoke(shell, "plugin:tray|new", {{"options", {{"id", "extra"}}}}),
              rejected("a tray icon extra exists already"));
    value_of(shell, "plugin:tray|set_tooltip", {{"rid", made[0]}, {"tooltip", "Other"}});
    value_of(shell, "plugin:tray|set_icon", {{"rid", made[0]}, {"icon", icon}});
    value_of(shell, "plugin:tray|set_visible", {{"rid", made[0]}, {"visible", false}});
    value_of(shell, "plugin:tray|remove_by_id", {{"id", "extra"}});
    EXPECT_EQ(value_of(shell, "plugin:tray|get_by_id", {{"id", "extra"}}), nullptr);
  });
}

}  // namespace
}  // namespace tarnwick::gtk_shell::test
