/*
 * Answers as a simulated IP-geolocation service. place_of turns a location code into a city and
 * region through a fixed table, falling back to the code itself with a capital first letter, and
 * turns a country code into a name or its upper-case form. geolocation_body serves only "/json"
 * and "/json/", reads an optional "fields=" query parameter and writes the named fields in the
 * order given, or all four in a fixed order. The tables are constexpr and no state is kept between
 * calls.
 */
#include "geo.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace tarnwick::upstream_sim {
namespace {

struct CountryName {
  std::string_view code;
  std::string_view name;
};

struct Location {
  std::string_view code;
  std::string_view city;
  std::string_view region;
};

constexpr std::array<CountryName, 10> countries = {{
    {"us", "United States"},
    {"gb", "United Kingdom"},
    {"de", "Germany"},
    {"fr", "France"},
    {"ca", "Canada"},
    {"nl", "Netherlands"},
    {"jp", "Japan"},
    {"au", "Australia"},
    {"br", "Brazil"},
    {"in", "India"},
}};

// The old short codes and the city codes of the front end's exit-location list.
constexpr std::array<Location, 22> locations = {{
    {"newyork", "New York", "New York"},
    {"losangeles", "Los Angeles", "California"},
    {"chicago", "Chicago", "Illinois"},
    {"miami", "Miami", "Florida"},
    {"london", "London", "England"},
    {"manchester", "Manchester", "England"},
    {"berlin", "Berlin", "Berlin"},
    {"frankfurt", "Frankfurt am Main", "Hesse"},
    {"paris", "Paris", "Île-de-France"},
    {"toronto", "Toronto", "Ontario"},
    {"amsterdam", "Amsterdam", "North Holland"},
    {"tokyo", "Tokyo", "Tokyo"},
    {"sydney", "Sydney", "New South Wales"},
    {"saopaulo", "São Paulo", "São Paulo"},
    {"city_reno", "Reno", "Nevada"},
    {"city_los_angeles", "Los Angeles", "California"},
    {"city_new_york", "New York", "New York"},
    {"city_chicago", "Chicago", "Illinois"},
    {"city_miami", "Miami", "Florida"},
    {"city_dallas", "Dallas", "Texas"},
    {"city_seattle", "Seattle", "Washington"},
    {"city_ashburn", "Ashburn", "Virginia"},
}};

constexpr std::array<std::string_view, 2> json_routes = {"/json", "/json/"};
constexpr std::string_view fields_parameter = "fields=";
constexpr std::array<std::string_view, 4> all_fields = {"query", "city", "regionName", "country"};

// Lower-cases the code through to_lower and then raises only the first letter, so "OSLO" and
// "oslo" both give "Oslo"; an empty code stays empty.
std::string capitalised(std::string_view code) {
  auto out = to_lower(code);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string upper(std::string_view code) {
  std::string out(code);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// The lookup key is lower-cased, so "DE" and "de" both give "Germany"; a code not in the table,
// such as "se", comes back upper-cased as "SE".
std::string country_name(std::string_view code) {
  const auto key = to_lower(code);
  const auto found = std::ranges::find(countries, key, &CountryName::code);
  return found == countries.end() ? upper(code) : std::string(found->name);
}

// A path without '?' yields an empty query, which fields_of reads as no "fields=" parameter.
std::string_view query_of(std::string_view path) {
  const auto mark = path.find('?');
  return mark == std::string_view::npos ? std::string_view{} : path.substr(mark + 1);
}

// Calls `visit` on each piece of `text` between separators.
template <typename Visit>
void for_each_part(std::string_view text, char separator, Visit visit) {
  // An empty text visits nothing, and "a,,b" visits "a", "" and "b"; a trailing separator, as in
  // "a,", adds no empty last piece, because the loop ends once the rest is empty.
  while (!text.empty()) {
    const auto at = text.find(separator);
    visit(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::string_view> fields_of(std::string_view query) {
  std::optional<std::string_view> fields;
  for_each_part(query, '&', [&](std::string_view pair) {
    // Only the first "fields=" counts. "fields=" with nothing after it still yields a present but
    // empty list, which makes the body "{}" rather than all fields.
    if (!fields && pair.starts_with(fields_parameter)) fields = pair.substr(fields_parameter.size());
  });
  return fields;
}

bool serves(std::string_view path) {
  // find returns npos when there is no '?', and substr(0, npos) keeps the whole path, so both
  // "/json" and "/json?fields=city" are served.
  const auto route = path.substr(0, path.find('?'));
  return std::ranges::find(json_routes, route) != json_routes.end();
}

void add_field(nlohmann::ordered_json& body, std::string_view field, std::string_view exit_ip,
               const Place& place) {
  // Unknown field names add nothing, and a name repeated in the list rewrites the same key, which
  // keeps its first position in the ordered object.
  if (field == "query") body["query"] = exit_ip;
  if (field == "city") body["city"] = place.city;
  if (field == "regionName") body["regionName"] = place.region;
  if (field == "country") body["country"] = place.country;
}

}  // namespace

Place place_of(std::string_view country_code, std::string_view geo_code) {
  const auto key = to_lower(geo_code);
  const auto found = std::ranges::find(locations, key, &Location::code);
  if (found == locations.end()) {
    // An unknown location code fills both city and region, so ("DE", "oslo") gives {"Oslo",
    // "Oslo", "Germany"}.
    return {capitalised(geo_code), capitalised(geo_code), country_name(country_code)};
  }
  return {std::string(found->city), std::string(found->region), country_name(country_code)};
}

std::optional<std::string> geolocation_body(std::string_view path, std::string_view exit_ip,
                                            const Place& place) {
  if (!serves(path)) return std::nullopt;
  // ordered_json keeps keys in insertion order, so "fields=country,query" puts country before
  // query in the output.
  auto body = nlohmann::ordered_json::object();
  const auto add = [&](std::string_view field) { add_field(body, field, exit_ip, place); };
  if (const auto fields = fields_of(query_of(path))) {
    for_each_part(*fields, ',', add);
  } else {
    std::ranges::for_each(all_fields, add);
  }
  return body.dump();
}

}  // namespace tarnwick::upstream_sim
