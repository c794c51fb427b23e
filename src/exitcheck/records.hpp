#pragma once
// The IP-geolocation service's two answers and the exit as the front end receives it.

#include <optional>
#include <string>

#include "json/document.hpp"
#include "json/result.hpp"

namespace tarnwick::exitcheck {

/// The answer to "/json/?fields=query,city,regionName,country".
struct IpApi {
  std::string query;  ///< the exit address as the service writes it; never checked
  std::optional<std::string> city;
  std::optional<std::string> region_name;
  std::optional<std::string> country;
};

/// `query` required, the others optional and nullable; other keys skipped, a key twice refused;
/// also the array of the four values in that order.
json::Status decode(json::View value, IpApi& out);

/// The answer to "/json/?fields=query".
struct IpQuery {
  std::string query;
};

/// The object with `query`, or the array of it alone.
json::Status decode(json::View value, IpQuery& out);

/// The answer of `relay_exit_info`.
struct ExitInfo {
  std::string ip;
  std::optional<std::string> city;
  std::optional<std::string> region;
  std::optional<std::string> country;

  /// {"ip":…,"city":…,"region":…,"country":…}, compact; absent values as null.
  [[nodiscard]] std::string to_json() const;
};

/// The exit that an `IpApi` answer describes.
ExitInfo exit_info(const IpApi& answer);

}  // namespace tarnwick::exitcheck
