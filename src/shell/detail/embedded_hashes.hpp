#pragma once
// The content-security hashes that embed-assets computed beside the asset table. Only the
// manifest reads them, and everything else reads them from the manifest.

#include <span>
#include <string_view>

#include "shell/assets.hpp"

namespace tarnwick::shell::detail {

/// One "'sha256-<base64>'" per script asset, in the order of the assets.
std::span<const std::string_view> embedded_script_hashes();

/// One entry per HTML asset, in the order of the assets.
std::span<const PageHashes> embedded_page_hashes();

}  // namespace tarnwick::shell::detail
