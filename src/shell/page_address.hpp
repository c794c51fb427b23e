#pragma once
// Addresses the web view asks for: their origin, and which embedded file an address of the
// program's own scheme names. Any page the view shows can ask, so this is outside input.

#include <span>
#include <string>
#include <string_view>

#include "shell/assets.hpp"

namespace tarnwick::shell {

/// The scheme and host of the embedded page's addresses: tarnwick://localhost/index.html.
inline constexpr std::string_view asset_scheme = "tarnwick";
inline constexpr std::string_view asset_host = "localhost";

/// The origin (scheme://host[:port], ASCII lower case) of an absolute address; empty when it has
/// none.
std::string origin_of(std::string_view url);

/// The asset of `assets` that `uri` names: its origin must be asset_scheme://asset_host and its path (up to
/// a query or fragment, as written) an asset's path. Null otherwise.
const Asset* asset_for(std::span<const Asset> assets, std::string_view uri);

}  // namespace tarnwick::shell
