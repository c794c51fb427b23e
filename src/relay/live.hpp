#pragma once
// The relay's live copy of the user-agent override.

#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::relay {

class LiveOptions {
 public:
  LiveOptions() = default;
  LiveOptions(std::optional<std::string> user_agent, bool rewrite_http)
      : user_agent_(std::move(user_agent)), rewrite_http_(rewrite_http) {}

  void set_user_agent(std::optional<std::string> user_agent);
  void set_rewrite_http(bool rewrite_http);
  [[nodiscard]] std::optional<std::string> user_agent() const;
  [[nodiscard]] bool rewrite_http() const;
  /// The override for one plain-HTTP exchange: the stored agent when rewriting is on and the
  /// agent is not blank, else none. One hold of the lock.
  [[nodiscard]] std::optional<std::string> http_override() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> user_agent_;
  bool rewrite_http_ = false;
};

}  // namespace tarnwick::relay
