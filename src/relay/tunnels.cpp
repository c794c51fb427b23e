/*
 * Keeps the open tunnels in a mutex-guarded map keyed by an atomic counter, so new ids are taken
 * without the lock. The idle closer checks each entry's label and last activity time against the
 * clock and cancels stale entries, while each tunnel removes its own entry.
 */
#include "relay/tunnels.hpp"

#include <utility>

namespace tarnwick::relay {

std::uint64_t TunnelRegistry::register_tunnel(std::string label, runtime::CancelToken cancel,
                                              std::shared_ptr<std::atomic<std::uint64_t>> last_activity) {
  const std::uint64_t id = next_id_.fetch_add(1);
  TunnelEntry entry{std::move(label), std::move(cancel), std::move(last_activity)};
  std::lock_guard guard(mutex_);
  entries_.insert_or_assign(id, std::move(entry));
  return id;
}

void TunnelRegistry::unregister(std::uint64_t id) {
  // The entry is destroyed after the lock is released: its token and activity time may be the
  // last references, and nothing else should run under the lock.
  std::unordered_map<std::uint64_t, TunnelEntry>::node_type removed;
  std::lock_guard guard(mutex_);
  removed = entries_.extract(id);
}

std::size_t TunnelRegistry::close_idle_tunnels(std::string_view current_label) {
  return close_idle_tunnels_at(current_label, now_ms());
}

std::size_t TunnelRegistry::close_idle_tunnels_at(std::string_view current_label, std::uint64_t now) {
  std::size_t cancelled = 0;
  std::lock_guard guard(mutex_);
  for (const auto& [id, entry] : entries_) {
    const std::uint64_t last = entry.last_activity->load(std::memory_order_relaxed);
    // A last activity later than `now` counts as zero idle rather than wrapping the unsigned
    // subtraction: last 1005 and now 1000 give 0, not a huge value.
    const std::uint64_t idle = last > now ? 0 : now - last;
    if (entry.label != current_label && idle >= idle_threshold_ms && !entry.cancel.is_cancelled()) {
      entry.cancel.cancel();
      ++cancelled;
    }
  }
  return cancelled;
}

std::size_t TunnelRegistry::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

}  // namespace tarnwick::relay
