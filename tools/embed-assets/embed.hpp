#pragma once
// The built front end turned into the program's asset table: which files a dist may hold, how
// each is stored (Brotli, with the content type its extension implies) and the C++ source that
// carries them.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::embed_assets {

/// One file of the dist as it is embedded.
struct Entry {
  /// The absolute path it is served at, e.g. "/assets/index-1a2b.js".
  std::string path;
  std::string content_type;
  /// The file, Brotli-compressed.
  std::string compressed;
};

/// The hash-sources of one HTML page's inline scripts and styles.
struct PageHashes {
  std::string path;
  /// In the order the elements stand in the page.
  std::vector<std::string> hashes;
};

/// Everything embedded from one dist.
struct Table {
  /// Sorted by path.
  std::vector<Entry> entries;
  /// One hash-source per script, in the order of the entries.
  std::vector<std::string> script_hashes;
  /// One per HTML file, in the order of the entries.
  std::vector<PageHashes> page_hashes;
};

/// Why a dist can't be embedded.
struct Refusal {
  std::string reason;
};

/// Reads every regular file below `dist`. Refused unless the dist holds index.html, exactly one
/// assets/index-*.js and one assets/index-*.css, and index.html has no inline script or style.
std::variant<Table, Refusal> read_dist(const std::filesystem::path& dist);

/// The C++ source that defines embedded_assets(), detail::embedded_script_hashes() and
/// detail::embedded_page_hashes() over `table`.
std::string render_source(const Table& table);

/// The content type that the extension of `path` implies.
std::string_view content_type_of(std::string_view path);

/// True for the content type of a script.
bool is_script_type(std::string_view content_type);

/// The content-security hash-source of a script or a style's text: "'sha256-" + base64 of its
/// SHA-256 + "'".
std::string hash_source(std::string_view bytes);

/// `bytes` Brotli-compressed at the highest quality.
std::string compress(std::string_view bytes);

/// What makes `html` unfit for a page whose policy forbids inline code: the first inline
/// <script> or <style> element, described; empty when there is none.
std::string inline_element(std::string_view html);

/// The hash-source of the text of each inline <script> (one without src) and each <style>
/// element of `html`, in the order they stand.
std::vector<std::string> inline_hashes(std::string_view html);

}  // namespace tarnwick::embed_assets
