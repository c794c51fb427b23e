// The web view asks the program's scheme for any address a page names. An asset is found only
// for an address of tarnwick://localhost whose path (up to a query or fragment) is exactly the
// asset's path; every other address finds nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/page_address.hpp"
#include "text/ascii.hpp"

namespace {

using tarnwick::shell::Asset;
using tarnwick::shell::asset_for;
using tarnwick::shell::origin_of;

constexpr std::string_view own_origin = "tarnwick://localhost";

// Paths like the embedded page's, and a few that a careless lookup would confuse.
constexpr std::array assets = {
    Asset{"/index.html", "text/html", {}},      Asset{"/assets/index-1a2b.js", "text/javascript", {}},
    Asset{"/assets/index-1a2b.css", "text/css", {}}, Asset{"/a b%20.css", "text/css", {}},
    Asset{"/", "text/html", {}},
};

void require(bool condition) {
  if (!condition) std::abort();
}

// The asset the address names, worked out apart from the lookup.
const Asset* expected_for(std::string_view uri) {
  if (!tarnwick::text::istarts_with_ascii(uri, own_origin) || uri.size() <= own_origin.size() ||
      uri[own_origin.size()] != '/') {
    return nullptr;
  }
  const std::string_view rest = uri.substr(own_origin.size());
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  const auto found = std::ranges::find(assets, path, &Asset::path);
  return found != assets.end() ? &*found : nullptr;
}

void check(std::string_view uri) {
  const Asset* found = asset_for(assets, uri);
  require(found == expected_for(uri));
  const std::string origin = origin_of(uri);
  require(std::ranges::none_of(origin, [](char c) { return c >= 'A' && c <= 'Z'; }));
  require(tarnwick::text::istarts_with_ascii(uri, origin));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  // The same text as a path of our own origin reaches the path comparison more often.
  check(std::string(own_origin) + std::string(input));
  return 0;
}
