// The asset table compiled into this build: the page Vite built (or the build's stand-in page).

#include "shell/assets.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embed.hpp"
#include "shell/manifest.hpp"
#include "support.hpp"

namespace {

using tarnwick::manifest_test::asset_of;
using tarnwick::shell::Asset;
using tarnwick::shell::decompress;
using tarnwick::shell::embedded_assets;
using tarnwick::shell::find_asset;

// Collects the table entries whose path starts with /assets/index- and ends in the given
// extension. For example, ".css" picks /assets/index-XyZ789.css but not /assets/logo.png. The page
// test expects exactly one for each extension.
std::vector<const Asset*> bundles(std::string_view extension) {
  std::vector<const Asset*> found;
  for (const Asset& asset : embedded_assets())
    if (asset.path.starts_with("/assets/index-") && asset.path.ends_with(extension)) found.push_back(&asset);
  return found;
}

TEST(EmbeddedAssets, AreSortedByPathAndFoundByIt) {
  const auto assets = embedded_assets();
  // The page, its script and its style sheet make at least three entries.
  ASSERT_GE(assets.size(), 3U);
  EXPECT_TRUE(std::ranges::is_sorted(assets, {}, &Asset::path));
  // is_sorted alone would let two equal paths through. An adjacent pair with equal paths is how a
  // duplicate shows in a sorted range.
  EXPECT_EQ(std::ranges::adjacent_find(assets, {}, &Asset::path), assets.end());
  for (const Asset& asset : assets) EXPECT_EQ(find_asset(asset.path), &asset) << asset.path;
  // Lookup matches the whole path exactly. No slash is added or trimmed, and neither a prefix nor
  // the empty path is found.
  for (const std::string_view absent : {"", "/", "index.html", "/index.htm", "/index.html/", "/zzz"})
    EXPECT_EQ(find_asset(absent), nullptr) << absent;
}

TEST(EmbeddedAssets, ThePageStatesThePolicyAndNamesItsScriptAndStyleSheet) {
  const Asset* page = find_asset("/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  // decompress gives an empty string for a broken stream, so a bad page fails every find below
  // instead of crashing.
  const std::string html = decompress(*page);
  // The page must carry, as a meta element, the same policy string the shell compiles in.
  EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                      std::string(tarnwick::shell::content_security_policy) + "\""),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<title>Tarnwick</title>"), std::string::npos);
  for (const auto& [extension, type] :
       {std::pair{".js", "text/javascript; charset=utf-8"}, std::pair{".css", "text/css; charset=utf-8"}}) {
    const auto found = bundles(extension);
    ASSERT_EQ(found.size(), 1U) << extension;
    EXPECT_EQ(found[0]->content_type, type);
    // The page must name the bundle by its quoted path, as in src="/assets/index-AbC123.js".
    EXPECT_NE(html.find("\"" + std::string(found[0]->path) + "\""), std::string::npos) << found[0]->path;
    EXPECT_FALSE(decompress(*found[0]).empty()) << found[0]->path;
  }
}

TEST(EmbeddedAssets, TheManifestCarriesOneHashPerScriptAndEachPagesInlineHashes) {
  const tarnwick::shell::Manifest manifest = tarnwick::shell::build_manifest();
  std::vector<std::string> expected_scripts;
  std::vector<std::pair<std::string, std::vector<std::string>>> expected_pages;
  // The expected hashes are collected in table order, so the manifest must keep that order too.
  for (const Asset& asset : embedded_assets()) {
    if (tarnwick::embed_assets::is_script_type(asset.content_type))
      expected_scripts.push_back(tarnwick::embed_assets::hash_source(decompress(asset)));
    if (asset.content_type == "text/html; charset=utf-8")
      expected_pages.emplace_back(asset.path, tarnwick::embed_assets::inline_hashes(decompress(asset)));
  }
  ASSERT_EQ(manifest.script_hashes.size(), expected_scripts.size());
  for (std::size_t i = 0; i < expected_scripts.size(); ++i) {
    EXPECT_EQ(manifest.script_hashes[i], expected_scripts[i]);
    // 53 characters: 8 for 'sha256-, 44 for the base64 of a 32-byte digest, and the closing quote.
    EXPECT_EQ(manifest.script_hashes[i].size(), 53U);
  }
  ASSERT_EQ(manifest.page_hashes.size(), expected_pages.size());
  for (std::size_t i = 0; i < expected_pages.size(); ++i) {
    EXPECT_EQ(manifest.page_hashes[i].path, expected_pages[i].first);
    EXPECT_EQ(std::vector<std::string>(manifest.page_hashes[i].hashes.begin(),
                                       manifest.page_hashes[i].hashes.end()),
              expected_pages[i].second)
        << expected_pages[i].first;
  }
  // The page has no inline script or style, so its list is there and empty.
  const auto index =
      std::ranges::find(manifest.page_hashes, "/index.html", &tarnwick::shell::PageHashes::path);
  ASSERT_NE(index, manifest.page_hashes.end());
  EXPECT_TRUE(index->hashes.empty());
}

// Every broken stream gives an empty string, never partial output. The trailing-byte case shows
// that bytes after the end of a complete stream also count as broken.
TEST(Decompress, GivesNothingForABrokenStream) {
  const std::string text(100000, 'a');
  const std::string good = tarnwick::embed_assets::compress(text);
  ASSERT_EQ(decompress(asset_of(good)), text);
  const std::vector<std::pair<std::string_view, std::string>> broken = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"trailing byte", good + "x"},
      {"not Brotli", "this is not a Brotli stream at all"},
  };
  for (const auto& [name, bytes] : broken) EXPECT_EQ(decompress(asset_of(bytes)), "") << name;
}

TEST(Decompress, RestoresFilesLargerThanOneOutputStep) {
  std::string text;
  // Numbers are appended until the text reaches 300000 bytes, so the round trip must yield output
  // longer than one step of decompress.
  for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i * 7919 % 100003) + ",";
  EXPECT_EQ(decompress(asset_of(tarnwick::embed_assets::compress(text))), text);
}

}  // namespace
