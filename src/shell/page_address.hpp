#pragma once
// Addresses the web view asks for: their origin, and which embedded file an address of the
// program's own scheme names. Any page the view shows can ask, so this is outside input.

#include <span>
#include <string>
#include <string_view>

#include "result/result.hpp"
#include "shell/assets.hpp"

namespace tarnwick::shell {

/// The scheme and host of the embedded page's addresses: tarnwick://localhost/index.html.
inline constexpr std::string_view asset_scheme = "tarnwick";
inline constexpr std::string_view asset_host = "localhost";

/// The origin (scheme://host[:port], ASCII lower case) of an absolute address; empty when it has
/// none.
std::string origin_of(std::string_view url);

/// Where the page is served from, in the forms the web view matches addresses against.
struct PageOrigin {
  /// scheme://host[:port], as the view writes the origin of an address of the page: the host in
  /// ASCII lower case (an IPv6 address in brackets, in its shortest form), a default port left out.
  std::string origin;
  /// The user-script address pattern of the page's host, scheme://host/*: patterns name no port.
  std::string pattern;
};

/// The origin and pattern of the address `url` the window loads its page from, or, when the
/// view's own addresses of the page would match neither, why: a phrase to follow the address in
/// a sentence. The address must be absolute, with a host and without user information (which the
/// page's location leaves out of its host), and the host written as the view writes it: the view
/// writes 127.1, 2130706433, 0x7f.1, 0177.0.0.1 and 127.0.0.1. all as 127.0.0.1, and the window
/// would refuse its first navigation to such an address as another origin's and stay blank.
result::Result<PageOrigin, std::string> page_origin_of(std::string_view url);

/// The asset of `assets` that `uri` names: its origin must be asset_scheme://asset_host and its path (up to
/// a query or fragment, as written) an asset's path. Null otherwise.
const Asset* asset_for(std::span<const Asset> assets, std::string_view uri);

}  // namespace tarnwick::shell
