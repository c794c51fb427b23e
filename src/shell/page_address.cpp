#include "shell/page_address.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace tarnwick::shell {
namespace {

constexpr std::string_view scheme_separator = "://";

// Where the authority of an absolute address ends: at its path, query or fragment.
std::size_t authority_end(std::string_view url, std::size_t scheme_end) {
  return url.find_first_of("/?#", scheme_end + scheme_separator.size());
}

}  // namespace

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find(scheme_separator);
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  return text::ascii_lower(url.substr(0, authority_end(url, scheme_end)));
}

const Asset* asset_for(std::span<const Asset> assets, std::string_view uri) {
  const std::string asset_origin = std::string(asset_scheme).append(scheme_separator).append(asset_host);
  if (origin_of(uri) != asset_origin) return nullptr;
  const auto path_start = authority_end(uri, uri.find(scheme_separator));
  if (path_start == std::string_view::npos) return nullptr;
  const std::string_view rest = uri.substr(path_start);
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  const auto found = std::ranges::find(assets, path, &Asset::path);
  return found != assets.end() ? &*found : nullptr;
}

}  // namespace tarnwick::shell
