#pragma once
// The rows of the leak check, built from one exit lookup through the relay.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exitcheck/lookup.hpp"

namespace tarnwick::exitcheck {

/// How a row came out; the front end also knows a "warn" that is never sent.
enum class LeakStatus : std::uint8_t { ok, fail, info };

/// "ok", "fail" or "info".
std::string_view to_string(LeakStatus status) noexcept;

/// One row of the leak check.
struct LeakItem {
  std::string id;
  std::string label;
  LeakStatus status = LeakStatus::info;
  std::string detail;
};

/// The present ones of city, region and country joined with ", ", or "unknown" when that is empty.
std::string location_text(const IpApi& answer);

/// Four rows after a successful lookup, three after a failed one (no timezone row).
/// `utc_offset` is the local zone's current offset as "%:z" writes it.
std::vector<LeakItem> leak_rows(const ExitLookup& lookup, std::string_view utc_offset);

/// The rows as a compact JSON array of {"id","label","status","detail"} objects.
std::string to_json(const std::vector<LeakItem>& rows);

}  // namespace tarnwick::exitcheck
