#include "shell/page_address.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include <gio/gio.h>

#include "text/ascii.hpp"

namespace tarnwick::shell {
namespace {

constexpr std::string_view scheme_separator = "://";

// Where the authority of an absolute address ends: at its path, query or fragment.
std::size_t authority_end(std::string_view url, std::size_t scheme_end) {
  return url.find_first_of("/?#", scheme_end + scheme_separator.size());
}

// The ports the view leaves out of the addresses it writes.
constexpr std::pair<std::string_view, int> default_ports[] = {{"http", 80}, {"https", 443}};

int default_port(std::string_view scheme) {
  const auto found = std::ranges::find(default_ports, scheme, &std::pair<std::string_view, int>::first);
  return found != std::end(default_ports) ? found->second : -1;
}

// The host as the view writes it: a name in ASCII lower case, an IPv6 address in brackets and in
// its shortest form. None for a host with a colon that is not an IPv6 address, and for an IPv6
// address with an IPv4 address inside, which GLib writes in dotted form and the view in hex.
std::optional<std::string> host_as_written(const char* host) {
  if (std::string_view(host).find(':') == std::string_view::npos) return text::ascii_lower(host);
  const std::unique_ptr<GInetAddress, decltype(&g_object_unref)> address(g_inet_address_new_from_string(host),
                                                                         &g_object_unref);
  if (!address || g_inet_address_get_family(address.get()) != G_SOCKET_FAMILY_IPV6) return std::nullopt;
  const std::unique_ptr<char, decltype(&g_free)> shortest(g_inet_address_to_string(address.get()), &g_free);
  const std::string_view written(shortest.get());
  if (written.find('.') != std::string_view::npos) return std::nullopt;
  return "[" + std::string(written) + "]";
}

}  // namespace

std::optional<PageOrigin> page_origin_of(std::string_view url) {
  const std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(
      g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr), &g_uri_unref);
  if (!parsed || g_uri_get_userinfo(parsed.get()) != nullptr) return std::nullopt;
  const char* host = g_uri_get_host(parsed.get());
  if (host == nullptr || *host == '\0') return std::nullopt;
  const auto name = host_as_written(host);
  if (!name) return std::nullopt;
  // GLib gives the scheme in lower case.
  const std::string scheme = g_uri_get_scheme(parsed.get());
  const int port = g_uri_get_port(parsed.get());
  const std::string host_origin = scheme + std::string(scheme_separator) + *name;
  const bool port_written = port >= 0 && port != default_port(scheme);
  return PageOrigin{port_written ? host_origin + ":" + std::to_string(port) : host_origin, host_origin + "/*"};
}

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
