// The web view asks the program's scheme for any address a page names. Whatever address the
// lookup takes for one of our assets, GLib's URI parser reads as ours: scheme tarnwick, host
// localhost (hosts compare without ASCII case, as the lookup and RFC 3986 both have it), no port,
// no userinfo, and a path that names the same file as the asset's path. Conversely, an asset's
// path on our origin finds that asset whatever query or fragment follows it, with the scheme and
// host in any ASCII case.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <glib.h>

#include "shell/page_address.hpp"
#include "text/ascii.hpp"

namespace {

using tarnwick::shell::Asset;
using tarnwick::shell::asset_for;
using tarnwick::shell::asset_host;
using tarnwick::shell::asset_scheme;
using tarnwick::shell::origin_of;

constexpr std::string_view own_origin = "tarnwick://localhost";

// Paths like the embedded page's, and a few that a careless lookup would confuse.
constexpr std::array assets = {
    Asset{"/index.html", "text/html", {}},      Asset{"/assets/index-1a2b.js", "text/javascript", {}},
    Asset{"/assets/index-1a2b.css", "text/css", {}}, Asset{"/a b%20.css", "text/css", {}},
    Asset{"/", "text/html", {}},
};

// GLib keeps the path's escapes as written (ENCODED) and takes any byte in a query or fragment
// (PARSE_RELAXED), where a strict parse refuses stray '%' and bytes that are not UTF-8: the page
// may put anything there, and the lookup looks only at the scheme, host and path.
constexpr auto uri_flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED);

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct GFree {
  void operator()(char* text) const { g_free(text); }
};

void require(bool condition) {
  if (!condition) std::abort();
}

// The bytes a path names once its escapes are undone; null for a stray "%" or an escaped NUL.
std::unique_ptr<char, GFree> unescaped(const std::string& path) {
  return std::unique_ptr<char, GFree>(g_uri_unescape_string(path.c_str(), nullptr));
}

// GLib's reading of an address the lookup took for `asset`. GLib reads a C string, so it sees the
// address up to a NUL byte, which can only be in the query or fragment of an address taken.
void check_taken(const std::string& uri, const Asset& asset) {
  const std::unique_ptr<GUri, UriUnref> parsed(g_uri_parse(uri.c_str(), uri_flags, nullptr));
  require(parsed != nullptr);
  require(g_uri_get_scheme(parsed.get()) == asset_scheme);
  const char* host = g_uri_get_host(parsed.get());
  require(host != nullptr && tarnwick::text::iequals_ascii(host, asset_host));
  require(g_uri_get_port(parsed.get()) == -1);
  require(g_uri_get_userinfo(parsed.get()) == nullptr);
  const auto path = unescaped(g_uri_get_path(parsed.get()));
  const auto expected = unescaped(std::string(asset.path));
  require(path != nullptr && expected != nullptr && std::string_view(path.get()) == expected.get());
}

void check(const std::string& uri) {
  if (const Asset* found = asset_for(assets, uri)) check_taken(uri, *found);
  const std::string origin = origin_of(uri);
  require(origin == tarnwick::text::ascii_lower(origin));
  require(tarnwick::text::istarts_with_ascii(uri, origin));
}

// Our origin with its scheme and host each in lower or upper case, as the input's first byte has it.
std::string origin_cased(std::string_view input) {
  const unsigned bits = input.empty() ? 0U : static_cast<unsigned char>(input.front());
  const auto cased = [](std::string_view part, bool upper) {
    std::string text(part);
    if (upper)
      std::ranges::transform(text, text.begin(), [](char c) { return tarnwick::text::ascii_upper(c); });
    return text;
  };
  return cased(asset_scheme, (bits & 1U) != 0) + "://" + cased(asset_host, (bits & 2U) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check(input);
  // The same text as a path of our own origin reaches the path comparison more often.
  check(std::string(own_origin) + input);
  const std::string origin = origin_cased(input);
  for (const Asset& asset : assets) {
    for (const char* separator : {"?", "#"}) {
      const std::string uri = origin + std::string(asset.path) + separator + input;
      require(asset_for(assets, uri) == &asset);
      check(uri);
    }
  }
  return 0;
}
