// The application manifest this build compiles in.

#include "shell/manifest.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "shell/shell.hpp"

namespace {

using tarnwick::shell::build_manifest;
using tarnwick::shell::Manifest;

// "plugin:window|title" gives "window", where 7 is the length of "plugin:". A name without that
// form gives "", which would then show as an extra group in the counts.
std::string group_of(std::string_view name) {
  const std::size_t bar = name.find('|');
  if (!name.starts_with("plugin:") || bar == std::string_view::npos) return {};
  return std::string(name.substr(7, bar - 7));
}

TEST(Manifest, CarriesTheIdentityWindowAndPolicy) {
  const Manifest manifest = build_manifest();
  EXPECT_EQ(manifest.product_name, "Tarnwick");
  EXPECT_EQ(manifest.version, "0.1.1");
  // The one the project names, which the Windows resources carry too.
  EXPECT_EQ(manifest.version, PROJECT_VERSION);
  EXPECT_EQ(manifest.description, "Routes a dedicated Chrome instance through a residential proxy.");
  EXPECT_EQ(manifest.identifier, "com.tarnwick.client");
  EXPECT_EQ(manifest.identifier, tarnwick::platform::app_identifier);

  EXPECT_EQ(manifest.window.label, tarnwick::shell::main_window_label);
  EXPECT_EQ(manifest.window.label, "main");
  EXPECT_EQ(manifest.window.title, "Tarnwick");
  EXPECT_EQ(manifest.window.page, "index.html");
  EXPECT_EQ(manifest.window.width, 900);
  EXPECT_EQ(manifest.window.height, 620);
  EXPECT_EQ(manifest.window.min_width, 820);
  EXPECT_EQ(manifest.window.min_height, 560);
  EXPECT_TRUE(manifest.window.centred);

  // Style attributes are allowed through 'unsafe-inline', while scripts come only from the app's
  // own origin.
  EXPECT_EQ(manifest.content_security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
}

TEST(Manifest, CarriesTheEmbeddedFilesAndTheWindowIcon) {
  const Manifest manifest = build_manifest();
  // Equal data pointers mean the manifest refers to the same table storage, not just an equal
  // table.
  EXPECT_EQ(manifest.assets.data(), tarnwick::shell::embedded_assets().data());
  EXPECT_EQ(manifest.assets.size(), tarnwick::shell::embedded_assets().size());
  EXPECT_EQ(manifest.window_icon_rgba.size(), 4096U);
  // The page the window loads is one of the embedded files.
  EXPECT_NE(tarnwick::shell::find_asset("/" + manifest.window.page), nullptr);
}

TEST(Manifest, UpdatesComeFromTheBrokersOriginWithTheBuildsKey) {
  const Manifest manifest = build_manifest();
  ASSERT_EQ(manifest.updater.endpoints.size(), 1U);
  // There is one endpoint, the broker origin given by the build plus /latest.json, with no {{
  // placeholder left unfilled.
  EXPECT_EQ(manifest.updater.endpoints[0], std::string(BROKER_ORIGIN) + "/latest.json");
  EXPECT_EQ(manifest.updater.endpoints[0].find("{{"), std::string::npos);
  EXPECT_EQ(manifest.updater.pubkey, UPDATER_PUBKEY);
  // dev_url is set only in builds made with DEV_SERVER.
  EXPECT_EQ(manifest.dev_url, DEV_SERVER ? "http://127.0.0.1:1420" : "");
}

TEST(Manifest, GrantsThe98ShellCommandsByGroup) {
  const Manifest manifest = build_manifest();
  EXPECT_EQ(manifest.granted_commands.size(), 98U);
  std::map<std::string, int> counts;
  for (const std::string& name : manifest.granted_commands) ++counts[group_of(name)];
  // The groups add up to 98: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 + 4 + 2.
  const std::map<std::string, int> expected = {
      {"app", 8},   {"event", 4},   {"image", 5},   {"menu", 22},   {"path", 8},    {"resources", 1},
      {"tray", 12}, {"webview", 4}, {"window", 28}, {"updater", 4}, {"process", 2},
  };
  EXPECT_EQ(counts, expected);
}

TEST(Manifest, GrantsWhatThePageCallsAndNothingThatChangesAWindow) {
  const auto granted = build_manifest().granted_commands;
  for (const std::string_view name :
       {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:updater|download_and_install", "plugin:process|exit", "plugin:process|restart",
        "plugin:window|inner_size", "plugin:window|title"}) {
    EXPECT_TRUE(granted.contains(name)) << name;
  }
  // Of the window and web-view groups only queries, besides the shell's own maximise toggle and
  // developer-tools toggle.
  const std::vector<std::string_view> changes = {"set_",   "create",   "close",    "destroy",    "hide",
                                                 "show",   "minimize", "maximize", "unmaximize", "start_",
                                                 "clear_", "center",   "request_", "print",      "reparent"};
  // Commands are checked by prefix after the bar. "set_title" fails on "set_", while a query such
  // as "is_maximized" passes because no listed prefix starts it.
  for (const std::string& name : granted) {
    const std::string group = group_of(name);
    if (group != "window" && group != "webview") continue;
    // Only window and webview names reach here, and group_of found a bar in each, so find cannot
    // return npos.
    const std::string command = name.substr(name.find('|') + 1);
    if (command.starts_with("internal_toggle_")) continue;
    for (const std::string_view change : changes) EXPECT_FALSE(command.starts_with(change)) << name;
  }
}

}  // namespace
