/*
 * Builds the leak-check rows from one exit lookup and writes them as JSON. The exit IP row carries
 * either the lookup's error or its IP and location. A timezone row follows only after a successful
 * lookup, and the WebRTC and DNS rows are fixed texts that are always marked ok.
 */
#include "exitcheck/leak.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace tarnwick::exitcheck {
namespace {

constexpr std::string_view unknown_text = "unknown";
constexpr std::string_view location_separator = ", ";

constexpr std::string_view exit_ip_id = "exit_ip";
constexpr std::string_view exit_ip_label = "Exit IP & location";
constexpr std::string_view exit_ip_detail = "{} — {}";

constexpr std::string_view timezone_id = "timezone";
constexpr std::string_view timezone_label = "Timezone vs exit";
// The row only sets the offset beside the region. No comparison is made, so the row is always
// marked info.
constexpr std::string_view timezone_detail =
    "System timezone offset {}; exit region {}. A mismatch is a fingerprinting signal — Chrome does not "
    "spoof timezone.";

constexpr std::string_view webrtc_id = "webrtc";
constexpr std::string_view webrtc_label = "WebRTC leak protection";
constexpr std::string_view webrtc_detail =
    "Chrome is launched with --force-webrtc-ip-handling-policy=disable_non_proxied_udp, forcing WebRTC "
    "through the proxy so the real IP isn't exposed over UDP.";

constexpr std::string_view dns_id = "dns";
constexpr std::string_view dns_label = "DNS resolution";
constexpr std::string_view dns_detail =
    "Proxied domains are resolved at the exit (the relay forwards hostnames upstream), so DNS doesn't leak "
    "locally. DIRECT-routed domains use local DNS by design.";

LeakItem row(std::string_view id, std::string_view label, LeakStatus status, std::string detail) {
  return {std::string(id), std::string(label), status, std::move(detail)};
}

LeakItem exit_ip_row(const ExitLookup& lookup) {
  if (const auto* error = std::get_if<LookupError>(&lookup)) {
    return row(exit_ip_id, exit_ip_label, LeakStatus::fail, error->text);
  }
  // The error case has returned above, so the IpApi alternative is read here.
  const auto& answer = std::get<IpApi>(lookup);
  return row(exit_ip_id, exit_ip_label, LeakStatus::ok,
             fmt::format(exit_ip_detail, answer.query, location_text(answer)));
}

LeakItem timezone_row(const IpApi& answer, std::string_view utc_offset) {
  // A missing region name is shown as unknown.
  const std::string_view region = answer.region_name ? std::string_view(*answer.region_name) : unknown_text;
  return row(timezone_id, timezone_label, LeakStatus::info, fmt::format(timezone_detail, utc_offset, region));
}

}  // namespace

std::string_view to_string(LeakStatus status) noexcept {
  switch (status) {
    case LeakStatus::ok:
      return "ok";
    case LeakStatus::fail:
      return "fail";
    case LeakStatus::info:
      // Any value other than ok or fail, including one outside the enumeration, ends up as info.
      break;
  }
  return "info";
}

// Present but empty parts are kept, so an empty city before a country still leaves ", ".
std::string location_text(const IpApi& answer) {
  std::string text;
  bool first = true;
  for (const auto* part : std::array{&answer.city, &answer.region_name, &answer.country}) {
    if (!*part) continue;
    if (!first) text += location_separator;
    text += **part;
    first = false;
  }
  // Present parts that are all empty also give an empty text. For example, a present but empty
  // city with no region or country yields unknown, not an empty string.
  return text.empty() ? std::string(unknown_text) : text;
}

// The row order is fixed: exit IP, then timezone when the lookup succeeded, then WebRTC, then DNS.
std::vector<LeakItem> leak_rows(const ExitLookup& lookup, std::string_view utc_offset) {
  std::vector<LeakItem> rows{exit_ip_row(lookup)};
  if (const auto* answer = std::get_if<IpApi>(&lookup)) rows.push_back(timezone_row(*answer, utc_offset));
  rows.push_back(row(webrtc_id, webrtc_label, LeakStatus::ok, std::string(webrtc_detail)));
  rows.push_back(row(dns_id, dns_label, LeakStatus::ok, std::string(dns_detail)));
  return rows;
}

std::string to_json(const std::vector<LeakItem>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : rows) {
    // ordered_json keeps keys in insertion order, so each object reads id, label, status, detail,
    // with the status written as its text.
    nlohmann::ordered_json object;
    object["id"] = item.id;
    object["label"] = item.label;
    object["status"] = to_string(item.status);
    object["detail"] = item.detail;
    out.push_back(std::move(object));
  }
  return json::compact(out);
}

}  // namespace tarnwick::exitcheck
