/*
 * Fills the application manifest from compiled-in constants and generated data: the identity
 * strings, the one window's size and page, the content security policy, the embedded assets with
 * their hashes, the window icon, the updater's endpoint and key, and the set of shell commands the
 * page may call. Two static_asserts check the icon's byte count and the shape of every granted
 * command name at compile time, so a malformed generated table or entry stops the build instead of
 * surfacing at run time. build_manifest assembles all of it into a fresh Manifest each time it is
 * called. Only a development build also gets a page address.
 */
#include "shell/manifest.hpp"

#include <array>

#include "manifest_settings.hpp"
#include "shell/detail/embedded_hashes.hpp"
#include "shell/shell.hpp"
#include "window_icon.hpp"

namespace tarnwick::shell {
namespace {

constexpr std::string_view product_name = "Tarnwick";
constexpr std::string_view description = "Routes a dedicated Chrome instance through a residential proxy.";
constexpr std::string_view identifier = "com.tarnwick.client";

// The window opens at 900 × 620 and cannot be made smaller than 820 × 560. Keep each minimum at or
// below the matching opening size.
constexpr std::string_view window_title = "Tarnwick";
constexpr std::string_view window_page = "index.html";
constexpr int window_width = 900;
constexpr int window_height = 620;
constexpr int window_min_width = 820;
constexpr int window_min_height = 560;

// The update manifest lies under the broker's origin.
constexpr std::string_view update_manifest_path = "/latest.json";
// Used only when detail::dev_server is set. It is the loopback address, so a development page is
// loaded from this machine.
constexpr std::string_view dev_server_url = "http://127.0.0.1:1420";

// The icon must be window_icon_side² pixels of 4 bytes each: 32 × 32 × 4 = 4096 bytes. Generated
// icon data of any other size fails the build.
static_assert(detail::window_icon_rgba.size() == window_icon_side * window_icon_side * 4);

/// A command of the shell's built-in groups or components that the page may call.
struct GrantedCommand {
  // The full name, "plugin:<group>|<command>", exactly as it is placed in the manifest's
  // granted_commands set.
  std::string_view name;
  /// What it does for the page; the shell answers it from the window `main` only.
  std::string_view does;
};

// Everything the page may call of the shell's own, and nothing else of its groups: in particular
// nothing that moves, resizes, hides, closes or re-titles a window, makes windows or web views,
// clears browsing data or changes the zoom. The program's own commands are the dispatcher's and
// are not listed here.
constexpr std::array<GrantedCommand, 98> granted_commands = {{
    // app (8)
    {"plugin:app|name", "the application's product name"},
    {"plugin:app|version", "the application's version"},
    {"plugin:app|identifier", "the application's identifier"},
    {"plugin:app|bundle_type", "the kind of package the application was installed from"},
    {"plugin:app|shell_version", "the shell's own version"},
    {"plugin:app|supports_multiple_windows", "whether the shell can have more than one window"},
    {"plugin:app|register_listener", "register a listener for an application event"},
    {"plugin:app|remove_listener", "remove an application event listener"},
    // event (4)
    {"plugin:event|emit", "emit an event to every target"},
    {"plugin:event|emit_to", "emit an event to one target"},
    {"plugin:event|listen", "listen to an event"},
    {"plugin:event|unlisten", "stop listening to an event"},
    // image (5)
    {"plugin:image|from_bytes", "make an image from the bytes of an image file"},
    {"plugin:image|from_path", "make an image from an image file's path"},
    {"plugin:image|new", "make an image from raw RGBA pixels and a size"},
    {"plugin:image|rgba", "an image's RGBA pixels"},
    {"plugin:image|size", "an image's width and height"},
    // menu (22)
    {"plugin:menu|new", "create a menu or menu item"},
    {"plugin:menu|create_default", "create the shell's default menu"},
    {"plugin:menu|append", "append items to a menu"},
    {"plugin:menu|prepend", "prepend items to a menu"},
    {"plugin:menu|insert", "insert items into a menu at a position"},
    {"plugin:menu|remove", "remove an item from a menu"},
    {"plugin:menu|remove_at", "remove the item at a position"},
    {"plugin:menu|items", "list a menu's items"},
    {"plugin:menu|get", "get a menu's item by id"},
    {"plugin:menu|text", "an item's text"},
    {"plugin:menu|set_text", "set an item's text"},
    {"plugin:menu|is_enabled", "whether an item is enabled"},
    {"plugin:menu|set_enabled", "enable or disable an item"},
    {"plugin:menu|is_checked", "whether a check item is checked"},
    {"plugin:menu|set_checked", "check or uncheck a check item"},
    {"plugin:menu|set_icon", "set an item's icon"},
    {"plugin:menu|set_accelerator", "set an item's keyboard accelerator"},
    {"plugin:menu|set_as_app_menu", "install a menu as the application's menu"},
    {"plugin:menu|set_as_window_menu", "install a menu as a window's menu"},
    {"plugin:menu|set_as_help_menu", "install a menu as the help menu"},
    {"plugin:menu|set_as_windows_menu", "install a menu as the windows menu"},
    {"plugin:menu|popup", "pop a menu up at a position in a window"},
    // path (8)
    {"plugin:path|resolve_directory", "resolve a well-known directory, with an optional path below it"},
    {"plugin:path|basename", "a path's last component"},
    {"plugin:path|dirname", "a path's directory"},
    {"plugin:path|extname", "a path's extension"},
    {"plugin:path|is_absolute", "whether a path is absolute"},
    {"plugin:path|join", "join paths"},
    {"plugin:path|normalize", "normalise a path"},
    {"plugin:path|resolve", "resolve paths to an absolute path"},
    // resources (1)
    {"plugin:resources|close", "close a resource handle"},
    // tray (12)
    {"plugin:tray|new", "create a tray icon"},
    {"plugin:tray|get_by_id", "find a tray icon by id"},
    {"plugin:tray|remove_by_id", "remove a tray icon by id"},
    {"plugin:tray|set_icon", "set a tray icon's image"},
    {"plugin:tray|set_icon_as_template", "set whether the image is a template image"},
    {"plugin:tray|set_menu", "set a tray icon's menu"},
    {"plugin:tray|set_title", "set a tray icon's title"},
    {"plugin:tray|set_tooltip", "set a tray icon's tooltip"},
    {"plugin:tray|set_visible", "show or hide a tray icon"},
    {"plugin:tray|set_temp_dir_path", "set the directory where the tray's icon images are kept"},
    {"plugin:tray|set_show_menu_on_left_click", "set whether a left click opens the menu"},
    {"plugin:tray|set_menu_on_left_click", "the older name of set_show_menu_on_left_click, the same setting"},
    // web view (4)
    {"plugin:webview|get_all_webviews", "list the web views"},
    {"plugin:webview|webview_position", "a web view's position"},
    {"plugin:webview|webview_size", "a web view's size"},
    {"plugin:webview|internal_toggle_devtools", "open or close the developer tools"},
    // window (28): queries, and the shell's own toggle of maximisation
    {"plugin:window|get_all_windows", "list the windows"},
    {"plugin:window|inner_position", "the position of the window's content"},
    {"plugin:window|outer_position", "the position of the window with its frame"},
    {"plugin:window|inner_size", "the size of the window's content"},
    {"plugin:window|outer_size", "the size of the window with its frame"},
    {"plugin:window|current_monitor", "the monitor the window is on"},
    {"plugin:window|primary_monitor", "the primary monitor"},
    {"plugin:window|available_monitors", "every monitor"},
    {"plugin:window|monitor_from_point", "the monitor at a point"},
    {"plugin:window|cursor_position", "the cursor's position"},
    {"plugin:window|scale_factor", "the window's scale factor"},
    {"plugin:window|theme", "the window's theme"},
    {"plugin:window|title", "the window's title"},
    {"plugin:window|activity_name", "the name of the window's activity"},
    {"plugin:window|scene_identifier", "the identifier of the window's scene"},
    {"plugin:window|is_always_on_top", "whether the window stays on top"},
    {"plugin:window|is_closable", "whether the window can be closed"},
    {"plugin:window|is_decorated", "whether the window is decorated"},
    {"plugin:window|is_enabled", "whether the window takes input"},
    {"plugin:window|is_focused", "whether the window has the keyboard focus"},
    {"plugin:window|is_fullscreen", "whether the window is full screen"},
    {"plugin:window|is_maximizable", "whether the window can be maximised"},
    {"plugin:window|is_maximized", "whether the window is maximised"},
    {"plugin:window|is_minimizable", "whether the window can be minimised"},
    {"plugin:window|is_minimized", "whether the window is minimised"},
    {"plugin:window|is_resizable", "whether the window can be resized"},
    {"plugin:window|is_visible", "whether the window is visible"},
    {"plugin:window|internal_toggle_maximize", "maximise the window, or restore it when maximised"},
    // updater (4)
    {"plugin:updater|check", "check the update manifest for a newer version"},
    {"plugin:updater|download", "download the update, reporting progress on a channel"},
    {"plugin:updater|install", "install a downloaded update whose signature verifies"},
    {"plugin:updater|download_and_install", "download the update and install it when its signature verifies"},
    // process (2)
    {"plugin:process|exit", "end the program with an exit code"},
    {"plugin:process|restart", "restart the program"},
}};

// Checks that each entry begins with "plugin:" and contains a '|'. For example,
// "plugin:window|title" passes and "window|title" fails. The array's size is fixed at 98, which
// matches the group counts 8+4+5+22+8+1+12+4+28+4+2. If an entry is removed without lowering that
// size, a value-initialised entry with an empty name is left at the end and fails this check. An
// entry beyond 98 does not compile at all.
constexpr bool every_command_named() {
  for (const GrantedCommand& command : granted_commands) {
    if (!command.name.starts_with("plugin:") || command.name.find('|') == std::string_view::npos)
      return false;
  }
  return true;
}
// Being constexpr, the check runs during compilation, so a misnamed command is a build error
// rather than a silent refusal when the page calls it.
static_assert(every_command_named(), "each granted command is named plugin:<group>|<command>");

}  // namespace

Manifest build_manifest() {
  Manifest manifest;
  manifest.product_name = product_name;
  manifest.version = detail::version;
  manifest.description = description;
  manifest.identifier = identifier;
  // The label comes from main_window_label, the same constant that the shells compare in window(),
  // so the window looked up by label is the one described here. Designated initialisers must stay
  // in WindowSpec's declaration order.
  manifest.window = WindowSpec{
      .label = std::string(main_window_label),
      .title = std::string(window_title),
      .page = std::string(window_page),
      .width = window_width,
      .height = window_height,
      .min_width = window_min_width,
      .min_height = window_min_height,
      .centred = true,
  };
  // The header's policy is copied into an owned string, so the manifest carries the same policy
  // text that the header states.
  manifest.content_security_policy = content_security_policy;
  manifest.assets = embedded_assets();
  manifest.script_hashes = detail::embedded_script_hashes();
  manifest.page_hashes = detail::embedded_page_hashes();
  manifest.window_icon_rgba = detail::window_icon_rgba;
  // This is the only endpoint: the broker origin with "/latest.json" appended. An origin written
  // as scheme and host without a trailing slash therefore yields that origin followed by
  // /latest.json.
  manifest.updater.endpoints = {std::string(detail::broker_origin) + std::string(update_manifest_path)};
  // In a build without a key this is empty, and every update check then fails.
  manifest.updater.pubkey = detail::updater_pubkey;
  // The set sorts the names and merges duplicates, so a name listed twice grants nothing more and
  // the set may hold fewer than 98 entries. Its std::less<> comparator lets callers look names up
  // by string_view without building a string.
  for (const GrantedCommand& command : granted_commands) manifest.granted_commands.emplace(command.name);
  // Otherwise dev_url stays empty, which tells the shell to serve the embedded page.
  if (detail::dev_server) manifest.dev_url = dev_server_url;
  return manifest;
}

}  // namespace tarnwick::shell
