#pragma once
// Per-host counts of proxied exchanges and bytes for the current program run.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwick::relay {

struct DomainTraffic {
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
};

struct DomainRow {
  std::string domain;
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
};

struct TrafficSnapshot {
  std::vector<DomainRow> domains;  // larger bytes first, then host names byte-wise ascending
  std::uint64_t total_requests = 0;
  std::uint64_t total_bytes = 0;

  /// {"domains":[{"domain":..,"requests":..,"bytes":..}],"totalRequests":..,"totalBytes":..}
  [[nodiscard]] std::string to_json() const;
};

class TrafficMeter {
 public:
  /// Counts one exchange of `bytes` for `host`; an empty host changes nothing.
  void record(std::string_view host, std::uint64_t bytes);
  [[nodiscard]] TrafficSnapshot snapshot() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, DomainTraffic> table_;
  std::uint64_t total_requests_ = 0;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace tarnwick::relay
