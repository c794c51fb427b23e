#pragma once
// The simulated IP-geolocation service: where an exit is said to be, and the JSON it answers with.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::upstream_sim {

/// Where a simulated exit is said to be.
struct Place {
  std::string city;
  std::string region;
  std::string country;
};

/// The place for a country code and a location code; codes missing from the table read as words.
Place place_of(std::string_view country_code, std::string_view geo_code);

/// The JSON body for a request path such as "/json/?fields=query"; none for a path not served.
std::optional<std::string> geolocation_body(std::string_view path, std::string_view exit_ip,
                                            const Place& place);

}  // namespace tarnwick::upstream_sim
