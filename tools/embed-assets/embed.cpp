#include "embed.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <sodium.h>

#include "ipc-bridge/static_files.hpp"
#include "text/ascii.hpp"

namespace tarnwick::embed_assets {
namespace {

constexpr std::string_view index_path = "/index.html";
constexpr std::string_view bundle_prefix = "/assets/index-";
constexpr std::size_t bytes_per_line = 16;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The position just past the '>' that ends a tag whose attributes start at `open`; a quoted
// attribute value may hold a '>' of its own.
std::size_t tag_end(std::string_view html, std::size_t open) {
  char quote = 0;
  for (std::size_t i = open; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

// The names of the attributes in `tag` (the text between the element name and its '>').
std::vector<std::string_view> attribute_names(std::string_view tag) {
  std::vector<std::string_view> names;
  std::size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && (is_space(tag[i]) || tag[i] == '/')) ++i;
    const std::size_t start = i;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '=' && tag[i] != '>' && tag[i] != '/') ++i;
    if (i > start) names.push_back(tag.substr(start, i - start));
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && is_space(tag[i])) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        const std::size_t close = tag.find(tag[i], i + 1);
        i = close == std::string_view::npos ? tag.size() : close + 1;
      } else {
        while (i < tag.size() && !is_space(tag[i]) && tag[i] != '>') ++i;
      }
    } else if (i < tag.size() && tag[i] == '>') {
      break;
    }
  }
  return names;
}

std::string_view element_name_at(std::string_view html, std::size_t start) {
  std::size_t end = start;
  while (end < html.size() && (text::is_ascii_alnum(html[end]) || html[end] == '-')) ++end;
  return html.substr(start, end - start);
}

std::string c_string_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += fmt::format("\\{:03o}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string byte_array(std::string_view name, std::string_view bytes) {
  std::string out = fmt::format("constexpr unsigned char {}[] = {{", name);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += i % bytes_per_line == 0 ? "\n    " : " ";
    out += fmt::format("0x{:02x},", static_cast<unsigned char>(bytes[i]));
  }
  out += "\n};\n";
  return out;
}

// The text of a page's element that is code or style: an inline script or style, or code beside a
// script's src, which a browser never runs.
struct InlineText {
  std::string_view description;
  /// As it stands in the page, between the element's tags.
  std::string_view text;
  /// Whether a browser runs or applies it, and so checks it against the page's policy.
  bool applied = true;
};

// Scanned in a lower-case copy of the page, whose positions are the page's own: only A-Z change.
std::vector<InlineText> inline_texts(std::string_view html) {
  const std::string lowered = text::ascii_lower(html);
  std::vector<InlineText> found;
  std::size_t pos = 0;
  while ((pos = lowered.find('<', pos)) != std::string::npos) {
    if (lowered.compare(pos, 4, "<!--") == 0) {
      const std::size_t close = lowered.find("-->", pos + 4);
      if (close == std::string::npos) break;
      pos = close + 3;
      continue;
    }
    const std::string_view name = element_name_at(lowered, pos + 1);
    const std::size_t end = tag_end(lowered, pos + 1 + name.size());
    if (name != "script" && name != "style") {
      pos = end;
      continue;
    }
    const std::size_t close =
        std::min(lowered.find(name == "script" ? "</script" : "</style", end), lowered.size());
    const std::string_view content = html.substr(end, close - end);
    if (name == "style") {
      found.push_back({"an inline <style> element", content});
    } else if (const auto attributes = attribute_names(
                   std::string_view(lowered).substr(pos + 1 + name.size(), end - pos - 1 - name.size()));
               std::ranges::find(attributes, "src") == attributes.end()) {
      found.push_back({"an inline <script> element", content});
    } else if (!std::ranges::all_of(content, is_space)) {
      found.push_back({"a <script> element with inline code", content, false});
    }
    pos = close;
  }
  return found;
}

bool is_html_type(std::string_view content_type) {
  return content_type == ipc_bridge::content_type_of("index.html");
}

std::string string_view_array(std::string_view name, const std::vector<std::string>& texts) {
  if (texts.empty()) return fmt::format("constexpr std::array<std::string_view, 0> {} = {{}};\n", name);
  std::string out = fmt::format("constexpr std::array<std::string_view, {}> {} = {{{{\n", texts.size(), name);
  for (const std::string& text : texts) out += fmt::format("    {},\n", c_string_literal(text));
  out += "}};\n";
  return out;
}

// A file of the dist, by the path it is served at.
struct File {
  std::string path;
  std::string bytes;
};

std::size_t count_bundles(const std::vector<File>& files, std::string_view extension) {
  return static_cast<std::size_t>(std::ranges::count_if(files, [&](const File& file) {
    return file.path.starts_with(bundle_prefix) && file.path.ends_with(extension) &&
           file.path.find('/', bundle_prefix.size()) == std::string::npos;
  }));
}

std::variant<std::vector<File>, Refusal> list_files(const std::filesystem::path& dist) {
  std::vector<File> files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dist, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    auto bytes = read_file(it->path());
    if (!bytes) return Refusal{fmt::format("cannot read {}", it->path().string())};
    // Appended rather than `"/" + path`, which g++ 12 at -O3 takes for an overlapping copy.
    std::string path = "/";
    path += it->path().lexically_relative(dist).generic_string();
    files.push_back({std::move(path), std::move(*bytes)});
  }
  if (error) return Refusal{fmt::format("cannot list {}: {}", dist.string(), error.message())};
  return files;
}

// Why the files can't serve as the page, or nothing when they can.
std::optional<Refusal> unfit(const std::filesystem::path& dist, const std::vector<File>& files) {
  const auto page = std::ranges::find(files, index_path, &File::path);
  if (page == files.end()) return Refusal{fmt::format("{} holds no index.html", dist.string())};
  for (const std::string_view extension : {".js", ".css"}) {
    if (const std::size_t count = count_bundles(files, extension); count != 1)
      return Refusal{fmt::format("{} holds {} files assets/index-*{}, not exactly one", dist.string(), count,
                                 extension)};
  }
  if (const std::string found = inline_element(page->bytes); !found.empty())
    return Refusal{
        fmt::format("{}/index.html holds {}, which the page's policy forbids", dist.string(), found)};
  return std::nullopt;
}

}  // namespace

// The bridge's types, so the page is served alike by the program and behind the bridge.
std::string_view content_type_of(std::string_view path) {
  return ipc_bridge::content_type_of(std::filesystem::path(path));
}

bool is_script_type(std::string_view content_type) {
  return content_type == ipc_bridge::content_type_of("index.js");
}

std::string hash_source(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)>
      text{};
  sodium_bin2base64(text.data(), text.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
  return fmt::format("'sha256-{}'", text.data());
}

std::string compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (out.empty() ||
      BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    throw std::runtime_error(fmt::format("Brotli could not compress {} bytes", bytes.size()));
  }
  out.resize(size);
  return out;
}

std::string inline_element(std::string_view html) {
  const std::vector<InlineText> found = inline_texts(html);
  return found.empty() ? std::string() : std::string(found.front().description);
}

std::vector<std::string> inline_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  for (const InlineText& found : inline_texts(html))
    if (found.applied) hashes.push_back(hash_source(found.text));
  return hashes;
}

std::variant<Table, Refusal> read_dist(const std::filesystem::path& dist) {
  std::error_code error;
  if (!std::filesystem::is_directory(dist, error))
    return Refusal{fmt::format("{} is not a directory", dist.string())};
  auto listed = list_files(dist);
  if (auto* refusal = std::get_if<Refusal>(&listed)) return std::move(*refusal);
  auto& files = std::get<std::vector<File>>(listed);
  if (auto refusal = unfit(dist, files)) return std::move(*refusal);

  std::ranges::sort(files, {}, &File::path);
  Table table;
  for (const File& file : files) {
    const std::string_view type = content_type_of(file.path);
    if (is_script_type(type)) table.script_hashes.push_back(hash_source(file.bytes));
    if (is_html_type(type)) table.page_hashes.push_back({file.path, inline_hashes(file.bytes)});
    table.entries.push_back({file.path, std::string(type), compress(file.bytes)});
  }
  return table;
}

std::string render_source(const Table& table) {
  std::string out =
      "// Generated by embed-assets from the built front end; do not edit.\n"
      "#include <array>\n\n"
      "#include \"shell/assets.hpp\"\n"
      "#include \"shell/detail/embedded_hashes.hpp\"\n\n"
      "namespace tarnwick::shell {\nnamespace {\n\n";
  for (std::size_t i = 0; i < table.entries.size(); ++i)
    out += byte_array(fmt::format("file_{}", i), table.entries[i].compressed);
  out += fmt::format("\nconstexpr std::array<Asset, {}> assets = {{{{\n", table.entries.size());
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    out += fmt::format("    {{{}, {}, file_{}}},\n", c_string_literal(table.entries[i].path),
                       c_string_literal(table.entries[i].content_type), i);
  }
  out += "}};\n\n";
  out += string_view_array("script_hashes", table.script_hashes);
  for (std::size_t i = 0; i < table.page_hashes.size(); ++i)
    out += string_view_array(fmt::format("page_{}_hashes", i), table.page_hashes[i].hashes);
  out += fmt::format("\nconstexpr std::array<PageHashes, {}> page_hashes = {{{{\n", table.page_hashes.size());
  for (std::size_t i = 0; i < table.page_hashes.size(); ++i)
    out += fmt::format("    {{{}, page_{}_hashes}},\n", c_string_literal(table.page_hashes[i].path), i);
  out +=
      "}};\n\n"
      "}  // namespace\n\n"
      "std::span<const Asset> embedded_assets() { return assets; }\n\n"
      "std::span<const std::string_view> detail::embedded_script_hashes() { return script_hashes; }\n\n"
      "std::span<const PageHashes> detail::embedded_page_hashes() { return page_hashes; }\n\n"
      "}  // namespace tarnwick::shell\n";
  return out;
}

}  // namespace tarnwick::embed_assets
