// The embedding tool on dists made here: what it embeds, how, and which dists it refuses.

#include "embed.hpp"

#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "json/scratch.hpp"
#include "support.hpp"

namespace {

using tarnwick::embed_assets::Entry;
using tarnwick::embed_assets::PageHashes;
using tarnwick::embed_assets::read_dist;
using tarnwick::embed_assets::Refusal;
using tarnwick::embed_assets::Table;
using tarnwick::manifest_test::asset_of;
using tarnwick::manifest_test::read_file;
using tarnwick::manifest_test::run;
using tarnwick::manifest_test::write_file;
using tarnwick::test::TempDir;

using Files = std::map<std::string, std::string>;

// The page as the build writes it: one module script and one style sheet, both referenced by path,
// with no inline code. read_dist accepts it as index.html.
constexpr std::string_view page =
    "<!doctype html>\n<html lang=\"en\">\n  <head>\n"
    "    <script type=\"module\" crossorigin src=\"/assets/index-AbC123.js\"></script>\n"
    "    <link rel=\"stylesheet\" crossorigin href=\"/assets/index-XyZ789.css\">\n"
    "  </head>\n  <body><div id=\"root\"></div></body>\n</html>\n";
// script_hash below is the digest of exactly these bytes, trailing newline included. Editing this
// text means recomputing it.
constexpr std::string_view script = "export const answer = 42;\n";
// openssl dgst -sha256 -binary | base64, of the script above.
constexpr std::string_view script_hash = "'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY='";
// A page beside index.html with an inline style and an inline script, and a script of a file.
constexpr std::string_view notes_page =
    "<!doctype html><html><head><style>p { color: #ffc72c; }</style>\n"
    "<script src=\"/assets/index-AbC123.js\"></script>\n"
    "<SCRIPT type=\"module\">console.log(\"Hi\")</SCRIPT></head><body></body></html>\n";
// printf '%s' <the element's text> | openssl dgst -sha256 -binary | base64
constexpr std::string_view style_hash = "'sha256-ITD2NOw99QeiGgF7rqPB0cEB8S4v3d2USHiMMF7NhJ8='";
// The digest of the inline script's text in notes_page. A script that names a src contributes no
// page hash.
constexpr std::string_view inline_script_hash = "'sha256-lJVOE7B8CllC19Jwbl+giljOlmb8sgQNZytecnWgUmc='";
// The digest of the element text x(), used by several inline cases below.
constexpr std::string_view x_call_hash = "'sha256-D6IGS8VMvCoyaR/l0h9tERrBTATY01CoPS7l6xDv0kI='";
// The digest of empty text. HashesEachScript... checks it against hash_source(""), and an empty
// <style> element yields it.
constexpr std::string_view empty_hash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

// A dist that read_dist accepts. It has one index-*.js and one index-*.css, plus a PNG with NUL
// bytes (the explicit length 12 keeps them), an upper-case extension and a file with no extension.
Files good_dist() {
  return {
      {"index.html", std::string(page)},
      {"assets/index-AbC123.js", std::string(script)},
      {"assets/index-XyZ789.css", "body { color: #ffc72c; }\n"},
      {"assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\0", 12)},
      {"fonts/Inter.WOFF2", std::string(300, 'w')},
      {"LICENSE", "no extension\n"},
  };
}

// Writes each file under dir at its relative name, for example dir/assets/logo.png.
void make_dist(const std::filesystem::path& dir, const Files& files) {
  for (const auto& [name, bytes] : files) write_file(dir / name, bytes);
}

// A refusal is recorded as a test failure with its reason, and an empty Table is returned. The
// caller then carries on, and its own size checks fail too.
Table read_good(const std::filesystem::path& dir) {
  auto read = read_dist(dir);
  if (const auto* refusal = std::get_if<Refusal>(&read)) ADD_FAILURE() << refusal->reason;
  return std::get_if<Table>(&read) != nullptr ? std::get<Table>(read) : Table{};
}

// Entry paths gain a leading slash and sort bytewise. /LICENSE comes first because upper-case
// letters sort before lower-case ones, and each type follows the extension, whatever its case.
TEST(EmbedAssets, EmbedsEveryFileSortedByPathWithTheTypeOfItsExtension) {
  TempDir dir;
  make_dist(dir.path(), good_dist());
  const Table table = read_good(dir.path());
  struct Expected {
    std::string_view path;
    std::string_view content_type;
  };
  const std::vector<Expected> expected = {
      {"/LICENSE", "application/octet-stream"},
      {"/assets/index-AbC123.js", "text/javascript; charset=utf-8"},
      {"/assets/index-XyZ789.css", "text/css; charset=utf-8"},
      {"/assets/logo.png", "image/png"},
      {"/fonts/Inter.WOFF2", "font/woff2"},
      {"/index.html", "text/html; charset=utf-8"},
  };
  ASSERT_EQ(table.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table.entries[i].path, expected[i].path);
    EXPECT_EQ(table.entries[i].content_type, expected[i].content_type) << expected[i].path;
  }
}

TEST(EmbedAssets, EachEntryDecompressesToTheFileItCameFrom) {
  TempDir dir;
  const Files files = good_dist();
  make_dist(dir.path(), files);
  for (const Entry& entry : read_good(dir.path()).entries) {
    // substr(1) drops the leading slash to find the source file in the map. at() throws if an
    // entry names a file that was never written.
    const std::string& original = files.at(entry.path.substr(1));
    EXPECT_EQ(tarnwick::shell::decompress(asset_of(entry.compressed)), original) << entry.path;
    // Only files over 100 bytes must shrink, since compressing a tiny file can add bytes. The
    // 300-byte font of one repeated letter must shrink.
    if (original.size() > 100) {
      EXPECT_LT(entry.compressed.size(), original.size()) << entry.path;
    }
  }
}

TEST(EmbedAssets, HashesEachScriptAndEachPagesInlineScriptsAndStyles) {
  TempDir dir;
  Files files = good_dist();
  files["notes.html"] = notes_page;
  make_dist(dir.path(), files);
  const Table table = read_good(dir.path());
  // Only the one .js file is hashed as a script. notes.html's reference to it adds nothing, and
  // its inline elements go to that page's own list.
  ASSERT_EQ(table.script_hashes.size(), 1U);
  EXPECT_EQ(table.script_hashes[0], script_hash);
  EXPECT_EQ(table.script_hashes[0].size(), 53U);
  // Every page appears, even index.html with an empty list. Pages are ordered by path, and each
  // page's hashes are in document order: the style, then the upper-case SCRIPT element.
  ASSERT_EQ(table.page_hashes.size(), 2U);
  EXPECT_EQ(table.page_hashes[0].path, "/index.html");
  EXPECT_EQ(table.page_hashes[0].hashes, std::vector<std::string>{});
  EXPECT_EQ(table.page_hashes[1].path, "/notes.html");
  EXPECT_EQ(table.page_hashes[1].hashes,
            (std::vector<std::string>{std::string(style_hash), std::string(inline_script_hash)}));
  EXPECT_EQ(tarnwick::embed_assets::hash_source(""), empty_hash);
}

TEST(EmbedAssets, HashesTheTextOfInlineElementsOnly) {
  // Neither style attributes, nor elements with a src, nor markup inside comments produce a hash.
  // data-src is not src, and an empty element still produces one.
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> cases = {
      {"<p>nothing inline</p><div style=\"color: red\">x()</div>", {}},
      {"<script src=\"/a.js\">x()</script><script src='/b.js'></script>", {}},
      {"<!-- <script>x()</script> --><link rel=\"stylesheet\" href=\"/a.css\">", {}},
      {"<script>x()</script>", {x_call_hash}},
      {"<script data-src=\"/a.js\">x()</script>", {x_call_hash}},
      {"<STYLE media=\"screen\">x()</Style>", {x_call_hash}},
      {"<style></style><script>x()</script>", {empty_hash, x_call_hash}},
  };
  for (const auto& [html, expected] : cases) {
    const std::vector<std::string> hashes = tarnwick::embed_assets::inline_hashes(html);
    EXPECT_EQ(hashes, std::vector<std::string>(expected.begin(), expected.end())) << html;
  }
}

TEST(EmbedAssets, ContentTypesFollowTheExtensionInAnyCase) {
  // Only the last path segment's extension counts, in any case. The .v1 in a directory name and an
  // unknown extension both give application/octet-stream.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/INDEX.HTML", "text/html; charset=utf-8"},
      {"/a/b.mjs", "text/javascript; charset=utf-8"},
      {"/a.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/a.json", "application/json"},
      {"/a.v1/readme", "application/octet-stream"},
      {"/a.unknown", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(tarnwick::embed_assets::content_type_of(path), type) << path;
}

TEST(EmbedAssets, RefusesADistThatIsNotTheBuiltPage) {
  struct Case {
    std::string_view name;
    std::vector<std::string> remove;
    Files add;
    std::string_view reason;
  };
  // Each reason is matched as a substring of the refusal. The bundle counts appear in it, as in "2
  // files". These rules bind index.html, while notes.html, with inline elements, is accepted in
  // the tests above and below.
  const std::vector<Case> cases = {
      {"no page", {"index.html"}, {}, "holds no index.html"},
      {"no script", {"assets/index-AbC123.js"}, {}, "0 files assets/index-*.js"},
      {"two scripts", {}, {{"assets/index-Other1.js", "1;"}}, "2 files assets/index-*.js"},
      {"no style sheet", {"assets/index-XyZ789.css"}, {}, "0 files assets/index-*.css"},
      {"two style sheets", {}, {{"assets/index-Other2.css", "a{}"}}, "2 files assets/index-*.css"},
      {"inline script",
       {},
       {{"index.html", "<html><head><script>alert(1)</script></head></html>"}},
       "an inline <script> element"},
      {"inline module",
       {},
       {{"index.html", "<html><head><SCRIPT type=\"module\">import './a.js'</SCRIPT></head></html>"}},
       "an inline <script> element"},
      {"code beside a source",
       {},
       {{"index.html", "<script src=\"/assets/index-AbC123.js\">run()</script>"}},
       "a <script> element with inline code"},
      {"inline style",
       {},
       {{"index.html", "<html><head><style>body{}</style></head></html>"}},
       "an inline <style> element"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Files files = good_dist();
    // Removals come before additions, so adding "index.html" replaces the good page.
    for (const std::string& name : c.remove) files.erase(name);
    for (const auto& [name, bytes] : c.add) files[name] = bytes;
    // Each case builds its own directory, so no file from an earlier case remains.
    make_dist(dir.path(), files);
    auto read = read_dist(dir.path());
    const auto* refusal = std::get_if<Refusal>(&read);
    ASSERT_NE(refusal, nullptr) << c.name;
    EXPECT_NE(refusal->reason.find(c.reason), std::string::npos) << c.name << ": " << refusal->reason;
  }
}

TEST(EmbedAssets, TellsInlineElementsFromReferencesAndLookalikes) {
  // A > inside a quoted attribute does not end the tag, and whitespace around a referenced script
  // is not code. Comments hide elements, and tag names must match whole, so <scripts> is not
  // <script>. A src with no value does not count as a reference. An inline element after a
  // referenced one is still found.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"<script type=\"module\" crossorigin src=\"/assets/a.js\"></script>", false},
      {"<script src='/a.js'>\n  </script>", false},
      {"<script data-x=\"a > b\" src=/a.js></script>", false},
      {"<!-- <script>old()</script> <style></style> -->", false},
      {"<scripts></scripts><stylesheet></stylesheet>", false},
      {"<link rel=\"stylesheet\" href=\"/assets/a.css\">", false},
      {"<div style=\"color: red\">inline attribute, allowed by the policy</div>", false},
      {"<script data-src=\"/a.js\">x()</script>", true},
      {"<script src>x()</script>", true},
      {"<style media=\"screen\">p{}</style>", true},
      {"<!-- a comment --><script>x()</script>", true},
      {"<script src=\"/a.js\"></script><script>y()</script>", true},
  };
  // inline_element returns a non-empty result only when it finds an inline element.
  for (const auto& [html, inline_expected] : cases)
    EXPECT_EQ(!tarnwick::embed_assets::inline_element(html).empty(), inline_expected) << html;
}

TEST(EmbedAssetsProgram, WritesTheTableSourceOrExplainsItsRefusal) {
  TempDir good;
  Files files = good_dist();
  files["notes.html"] = notes_page;
  make_dist(good.path(), files);
  TempDir out;
  const std::filesystem::path source = out.path() / "assets.cpp";
  const std::vector<std::string> good_args = {good.path().string(), source.string()};
  // The tool is given the dist directory and the source path to write.
  const auto written = run(EMBED_ASSETS_PATH, good_args);
  EXPECT_EQ(written.status, 0) << written.output;
  // A successful run prints nothing.
  EXPECT_EQ(written.output, "");
  const std::string text = read_file(source);
  EXPECT_NE(text.find("std::span<const Asset> embedded_assets()"), std::string::npos);
  EXPECT_NE(text.find(script_hash), std::string::npos);
  // The written source defines both table functions and carries the notes page's path and hashes.
  for (const std::string_view part :
       {std::string_view("std::span<const PageHashes> detail::embedded_page_hashes()"),
        std::string_view("\"/notes.html\""), style_hash, inline_script_hash})
    EXPECT_NE(text.find(part), std::string::npos) << part;

  TempDir bad;
  files = good_dist();
  files.erase("index.html");
  make_dist(bad.path(), files);
  const std::filesystem::path refused_source = out.path() / "refused.cpp";
  const std::vector<std::string> bad_args = {bad.path().string(), refused_source.string()};
  const auto refused = run(EMBED_ASSETS_PATH, bad_args);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("embed-assets: "), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("holds no index.html"), std::string::npos) << refused.output;
  // A refused dist leaves no source file behind.
  EXPECT_FALSE(std::filesystem::exists(refused_source));

  const std::vector<std::string> missing_args = {(out.path() / "none").string(), refused_source.string()};
  // A dist directory that does not exist also gives a failing status.
  EXPECT_NE(run(EMBED_ASSETS_PATH, missing_args).status, 0);
}

}  // namespace
