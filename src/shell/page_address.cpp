#include "shell/page_address.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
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

// The address's own writing of `host`, if it is an IP address without brackets; empty otherwise.
std::string ip_address_written(const char* host) {
  const std::unique_ptr<GInetAddress, decltype(&g_object_unref)> address(g_inet_address_new_from_string(host),
                                                                         &g_object_unref);
  if (!address) return {};
  const std::unique_ptr<char, decltype(&g_free)> written(g_inet_address_to_string(address.get()), &g_free);
  return written.get();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_name_character(char c) { return text::is_ascii_alnum(c) || c == '-' || c == '_'; }

// Whether the view would read `label`, the last of a host in lower case, as a number and so the
// host as an IPv4 address: all digits, or 0x and hex digits (none at all, too).
bool is_number(std::string_view label) {
  if (label.starts_with("0x")) return std::ranges::all_of(label.substr(2), is_hex_digit);
  return !label.empty() && std::ranges::all_of(label, is_digit);
}

// Whether the view keeps `name` (in lower case) as it is: labels of letters, digits, hyphens
// and underscores between single dots, the last of them one the view would not read as a number.
bool is_plain_name(std::string_view name) {
  for (std::size_t start = 0;;) {
    const auto dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || !std::ranges::all_of(label, is_name_character)) return false;
    if (dot == std::string_view::npos) return !is_number(label);
    start = dot + 1;
  }
}

// The host as the view writes it: an IPv4 address in four decimal numbers, a name in ASCII
// lower case, an IPv6 address in brackets and in its shortest form. GLib keeps the host in the
// form it is written in, so none for any host the view writes otherwise or refuses: another form
// of an IPv4 address, a dot at its end, an IPv6 address with an IPv4 address inside (GLib writes
// it in dotted form, the view in hex) or with a zone. None, too, for a name with an empty label
// or a character other than a letter, digit, hyphen or underscore, which the view may keep but no
// development server's name has: one plain rule is easier to state in a refusal.
std::optional<std::string> host_as_written(const char* host) {
  const std::string written = ip_address_written(host);
  if (std::string_view(host).find(':') != std::string_view::npos) {
    if (written.empty() || written.find_first_not_of("0123456789abcdef:") != std::string::npos)
      return std::nullopt;
    return "[" + written + "]";
  }
  if (!written.empty()) return written == host ? std::optional(written) : std::nullopt;
  std::string name = text::ascii_lower(host);
  if (!is_plain_name(name)) return std::nullopt;
  return name;
}

}  // namespace

result::Result<PageOrigin, std::string> page_origin_of(std::string_view url) {
  const std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(
      g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr), &g_uri_unref);
  const char* host = parsed ? g_uri_get_host(parsed.get()) : nullptr;
  if (host == nullptr || *host == '\0') return std::string("is not an absolute address with a host");
  if (g_uri_get_userinfo(parsed.get()) != nullptr)
    return std::string("carries user information, which the page's location leaves out");
  const auto name = host_as_written(host);
  if (!name) {
    return "has the host " + std::string(host) +
           ", which the web view would write otherwise or refuse: write an IPv4 address as four decimal "
           "numbers without leading zeros (127.0.0.1), a name as letters, digits, hyphens and underscores "
           "between single dots with none at its end (localhost), an IPv6 address in brackets with no IPv4 "
           "address or zone inside ([::1])";
  }
  // GLib gives the scheme in lower case.
  const std::string scheme = g_uri_get_scheme(parsed.get());
  const int port = g_uri_get_port(parsed.get());
  const std::string host_origin = scheme + std::string(scheme_separator) + *name;
  const bool port_written = port >= 0 && port != default_port(scheme);
  return PageOrigin{port_written ? host_origin + ":" + std::to_string(port) : host_origin,
                    host_origin + "/*"};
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
