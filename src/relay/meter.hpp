#pragma once
// Per-host counts of proxied exchanges and bytes for the current program run.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwick::relay {

/// The counters of one host.
struct DomainTraffic {
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
};

/// One host's line of a snapshot.
struct DomainRow {
  std::string domain;
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
};

/// The meter at one moment: the rows and the totals from one hold of its lock.
struct TrafficSnapshot {
  std::vector<DomainRow> domains;  // larger bytes first, then host names byte-wise ascending
  std::uint64_t total_requests = 0;
  std::uint64_t total_bytes = 0;

  /// {"domains":[{"domain":..,"requests":..,"bytes":..}],"totalRequests":..,"totalBytes":..}
  [[nodiscard]] std::string to_json() const;
};

/// Counts every tunnel and plain-HTTP exchange per host, in memory, until cleared.
class TrafficMeter {
 public:
  /// Counts one exchange of `bytes` for `host`; an empty host changes nothing.
  void record(std::string_view host, std::uint64_t bytes);
  /// The rows sorted for display, with the stored totals.
  [[nodiscard]] TrafficSnapshot snapshot() const;
  /// Forgets every host and sets both totals to 0.
  void clear();

 private:
  // Lets a record look its host up without building a string first.
  struct HostHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view host) const noexcept {
      return std::hash<std::string_view>{}(host);
    }
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, DomainTraffic, HostHash, std::equal_to<>> table_;
  std::uint64_t total_requests_ = 0;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace tarnwick::relay
