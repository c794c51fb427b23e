/*
 * Decodes the geolocation service's answers through read_record and turns an IpApi answer into the
 * ExitInfo that is written out as compact JSON. Absent values are kept as explicit nulls.
 */
#include "exitcheck/records.hpp"

#include <nlohmann/json.hpp>

#include "json/decode.hpp"
#include "json/write.hpp"

namespace tarnwick::exitcheck {
namespace {

// An absent value becomes null rather than an omitted key, so the object written by to_json always
// has all four keys.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

json::Status decode(json::View value, IpApi& out) {
  return json::read_record(value, "struct IpApi", json::required("query", out.query),
                           json::defaulted("city", out.city), json::defaulted("regionName", out.region_name),
                           json::defaulted("country", out.country));
}

json::Status decode(json::View value, IpQuery& out) {
  return json::read_record(value, "struct IpQuery", json::required("query", out.query));
}

std::string ExitInfo::to_json() const {
  nlohmann::ordered_json out;
  out["ip"] = ip;
  out["city"] = text_or_null(city);
  out["region"] = text_or_null(region);
  out["country"] = text_or_null(country);
  return json::compact(out);
}

ExitInfo exit_info(const IpApi& answer) {
  // The initialisation is positional: query becomes ip and region_name becomes region, so the
  // order must follow ExitInfo's members.
  return {answer.query, answer.city, answer.region_name, answer.country};
}

}  // namespace tarnwick::exitcheck
