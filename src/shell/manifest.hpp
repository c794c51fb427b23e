#pragma once
// The application manifest: what the program says about itself to the shell (identity, its one
// window, the page's policy and files, icons, the updater's settings and the commands of the
// shell that the page may call). Constant data, compiled in; built once before the shell.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace tarnwick::shell {

/// The page's content security policy: scripts, styles, images and connections only from the
/// page's own origin, images also from data: addresses, inline style attributes allowed.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

/// The one window.
struct WindowSpec {
  std::string label;
  std::string title;
  /// The page, a path of the embedded assets.
  std::string page;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centred = true;
};

/// The updater component's settings.
struct UpdaterSpec {
  /// The addresses of the update manifest, tried in order.
  std::vector<std::string> endpoints;
  /// The minisign public-key file as base64 text; empty in a build without a key, which then
  /// fails every check.
  std::string pubkey;
};

/// 32 × 32 RGBA pixels, row by row.
inline constexpr std::size_t window_icon_side = 32;

/// The whole manifest.
struct Manifest {
  std::string product_name;
  std::string version;
  std::string description;
  std::string identifier;
  WindowSpec window;
  std::string content_security_policy;
  /// The embedded front end.
  std::span<const Asset> assets;
  /// The content-security hash-sources the shell may use when it serves the page: one per
  /// script asset, of the served (decompressed) script.
  std::span<const std::string_view> script_hashes;
  /// Per HTML page, the hash-sources of its inline scripts and styles; sorted by path.
  std::span<const PageHashes> page_hashes;
  /// The default window icon, window_icon_side² RGBA pixels.
  std::span<const std::uint8_t> window_icon_rgba;
  UpdaterSpec updater;
  /// The shell's own commands the page may call, by full name ("plugin:window|title", ...).
  std::set<std::string, std::less<>> granted_commands;
  /// A development build loads the page from this address instead; empty otherwise.
  std::string dev_url;
};

/// Builds the manifest from the compiled-in data.
Manifest build_manifest();

}  // namespace tarnwick::shell
