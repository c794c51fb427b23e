/*
 * Maps a URL path to a file under the static root and picks the Content-Type to serve it with. The
 * path is percent-decoded, stripped of its leading slash, joined to the root and made canonical.
 * Because of this, ".." and symbolic links are resolved before the result is tested for lying
 * inside the root. A directory is retried as its index.html under the same test, and content types
 * come from a fixed table keyed by lower-cased extension.
 */
#include "static_files.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <utility>

namespace tarnwick::ipc_bridge {
namespace {

constexpr std::string_view index_file = "index.html";
constexpr std::string_view fallback_type = "application/octet-stream";

// Keys are lower case and start with the dot, matching what content_type_of builds from
// path::extension().
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> content_types = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
}};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; none for a broken escape or a decoded NUL, which no file name holds.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two more characters: a trailing "%4", with fewer than three left, is
    // refused.
    if (text.size() - i < 3) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" decodes to a real "/" and "%2e%2e" to "..", so encoded separators go through the same
    // containment check as plain ones.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// True when `path` is `root` or lies below it; both absolute and free of "." and "..".
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Compares whole path elements, not characters, so /srv/app does not contain /srv/app2; the path
  // is inside only when every element of root matched.
  const auto [root_end, path_end] = std::ranges::mismatch(root, path);
  return root_end == root.end();
}

// The real location of `candidate` when it exists inside `root`.
std::optional<std::filesystem::path> real_inside(const std::filesystem::path& root,
                                                 const std::filesystem::path& candidate) {
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(candidate, error);
  if (error || !is_inside(root, real)) return std::nullopt;
  return real;
}

}  // namespace

std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    std::string_view url_path) {
  auto decoded = percent_decode(url_path);
  if (!decoded || !decoded->starts_with('/')) return std::nullopt;
  const std::filesystem::path relative = std::filesystem::path(*decoded).relative_path();
  // A relative part that still carried a root would make root / relative discard root, so it is
  // refused.
  if (relative.has_root_path()) return std::nullopt;
  auto real = real_inside(root, root / relative);
  std::error_code error;
  // The index.html gets its own containment test, since it may itself be a symbolic link leading
  // out of root.
  if (real && std::filesystem::is_directory(*real, error)) real = real_inside(root, *real / index_file);
  if (!real || !std::filesystem::is_regular_file(*real, error)) return std::nullopt;
  return real;
}

std::string_view content_type_of(const std::filesystem::path& file) {
  // extension() keeps the dot and only the last extension: "app.min.JS" gives ".JS", lower-cased
  // below to ".js".
  std::string extension = file.extension().string();
  // Lower-cases ASCII letters only, independent of locale; other bytes are kept.
  std::ranges::transform(extension, extension.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  const auto found =
      std::ranges::find(content_types, extension, &std::pair<std::string_view, std::string_view>::first);
  return found == content_types.end() ? fallback_type : found->second;
}

}  // namespace tarnwick::ipc_bridge
