#pragma once
// The front end compiled into the program: one entry per file of the built page, keyed by its
// absolute path, stored Brotli-compressed and decompressed when it is served.

#include <span>
#include <string>
#include <string_view>

namespace tarnwick::shell {

/// One embedded file.
struct Asset {
  /// The absolute path it is served at, e.g. "/index.html".
  std::string_view path;
  /// The content type its extension implies.
  std::string_view content_type;
  /// The file, Brotli-compressed.
  std::span<const unsigned char> compressed;
};

/// The content-security hash-sources ("'sha256-<base64>'") of one embedded HTML page's inline
/// scripts and styles, in the order they stand in the page.
struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

/// Every embedded file, sorted by path.
std::span<const Asset> embedded_assets();

/// The embedded file at `path`, or null.
const Asset* find_asset(std::string_view path);

/// The file's bytes; empty when the compressed stream is broken.
std::string decompress(const Asset& asset);

}  // namespace tarnwick::shell
