#include "relay/meter.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tarnwick::relay {

namespace {

// Larger byte counts first; equal counts by host name in byte order (std::string compares its
// chars as unsigned, like memcmp, with a prefix before the longer name).
bool listed_before(const DomainRow& a, const DomainRow& b) {
  if (a.bytes != b.bytes) return a.bytes > b.bytes;
  return a.domain < b.domain;
}

}  // namespace

std::string TrafficSnapshot::to_json() const {
  auto rows = nlohmann::ordered_json::array();
  for (const auto& row : domains) {
    rows.push_back({{"domain", row.domain}, {"requests", row.requests}, {"bytes", row.bytes}});
  }
  const nlohmann::ordered_json answer = {
      {"domains", std::move(rows)}, {"totalRequests", total_requests}, {"totalBytes", total_bytes}};
  // Replacing a broken byte of a host name keeps the answer valid JSON instead of failing it.
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void TrafficMeter::record(std::string_view host, std::uint64_t bytes) {
  if (host.empty()) return;
  std::lock_guard guard(mutex_);
  auto entry = table_.find(host);
  if (entry == table_.end()) entry = table_.emplace(std::string(host), DomainTraffic{}).first;
  entry->second.requests += 1;
  entry->second.bytes += bytes;
  total_requests_ += 1;
  total_bytes_ += bytes;
}

TrafficSnapshot TrafficMeter::snapshot() const {
  TrafficSnapshot snap;
  std::lock_guard guard(mutex_);
  snap.domains.reserve(table_.size());
  for (const auto& [host, counts] : table_) {
    snap.domains.push_back({host, counts.requests, counts.bytes});
  }
  std::sort(snap.domains.begin(), snap.domains.end(), listed_before);
  snap.total_requests = total_requests_;
  snap.total_bytes = total_bytes_;
  return snap;
}

void TrafficMeter::clear() {
  decltype(table_) emptied;
  std::lock_guard guard(mutex_);
  table_.swap(emptied);
  total_requests_ = 0;
  total_bytes_ = 0;
}

}  // namespace tarnwick::relay
