// The tray: the program's icon with its menu in order, clicks reaching the handler on the main
// thread, the manifest's window icon as its image, and the description of a failure.

#include "shell/gtk/tray.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace tarnwick::gtk_shell::test {
namespace {

// The menu both shell tests build: the title that tray->title() must return, then four items whose
// ids reach the click handler and whose labels the first test checks in this order.
const shell::TraySpec spec = {"Tarnwick",
                              {{"show", "Show Tarnwick"},
                               {"toggle_relay", "Start / Stop relay"},
                               {"new_identity", "New Identity"},
                               {"quit", "Quit"}}};

// Collects the menu's children in their container order, the order compared against spec.items;
// only the list GTK returns is freed, and the widgets stay with the menu.
std::vector<GtkMenuItem*> items_of(GtkMenu* menu) {
  std::vector<GtkMenuItem*> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr; child = child->next)
    items.push_back(GTK_MENU_ITEM(child->data));
  g_list_free(children);
  return items;
}

TEST(Tray, ShowsTheMenuInOrderAndReportsClicksOnTheMainThread) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    std::vector<std::string> clicked;
    const auto main_thread = std::this_thread::get_id();
    // Starts true and is ANDed on each click, so a single click from another thread leaves it
    // false for good.
    bool on_main_thread = true;
    const auto failure = shell.build_tray(spec, [&](std::string_view id) {
      clicked.emplace_back(id);
      on_main_thread = on_main_thread && std::this_thread::get_id() == main_thread;
    });
    // No StatusNotifierWatcher runs on the test's bus: that is no failure.
    ASSERT_EQ(failure, std::nullopt);

    const Tray* tray = shell.tray();
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->title(), "Tarnwick");
    const auto items = items_of(tray->menu());
    ASSERT_EQ(items.size(), 4U);
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_STREQ(gtk_menu_item_get_label(items[i]), spec.items[i].label.c_str());
      EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(items[i])));
      EXPECT_EQ(gtk_menu_item_get_submenu(items[i]), nullptr);
    }
    // The checks below come with no pump of the loop, so each activation must reach the handler
    // before it returns; items 1 and 3 give the ids toggle_relay and quit.
    gtk_menu_item_activate(items[1]);
    gtk_menu_item_activate(items[3]);
    EXPECT_EQ(clicked, (std::vector<std::string>{"toggle_relay", "quit"}));
    EXPECT_TRUE(on_main_thread);

    // The image is the manifest's window icon, written where the tray reads it.
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(tray->icon_file().c_str(), &error);
    ASSERT_NE(image, nullptr) << (error != nullptr ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(image), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 32);
    // Asserted before the pixel check because test_icon() holds RGBA pixels, four bytes each, so a
    // file without alpha would lay its bytes out differently.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image));
    const guint8* pixels = gdk_pixbuf_read_pixels(image);
    EXPECT_TRUE(std::equal(test_icon().begin(), test_icon().end(), pixels));
    g_object_unref(image);
  });
}

TEST(Tray, AClickHandlerThatThrowsEndsOnlyItsOwnClick) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    std::vector<std::string> clicked;
    const auto failure = shell.build_tray(spec, [&](std::string_view id) {
      // The throw on "new_identity" must stop only that click: it records nothing, and the later
      // click on "show" is still recorded.
      if (id == "new_identity") throw std::runtime_error("no identity to be had");
      clicked.emplace_back(id);
    });
    ASSERT_EQ(failure, std::nullopt);
    const auto items = items_of(shell.tray()->menu());
    gtk_menu_item_activate(items[2]);
    gtk_menu_item_activate(items[0]);
    EXPECT_EQ(clicked, (std::vector<std::string>{"show"}));
  });
}

TEST(Tray, AMissingLibraryIsDescribed) {
  // A library name that cannot be opened makes create return the error text instead of a tray, and
  // that text must name the library that failed to open.
  const auto made = Tray::create("com.tarnwick.test", "Tarnwick", "", "libtarnwick-no-such-tray.so.1");
  ASSERT_TRUE(std::holds_alternative<std::string>(made));
  EXPECT_TRUE(std::get<std::string>(made).starts_with("cannot open libtarnwick-no-such-tray.so.1: "))
      << std::get<std::string>(made);
}

}  // namespace
}  // namespace tarnwick::gtk_shell::test
