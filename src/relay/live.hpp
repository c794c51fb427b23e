#pragma once
// The relay's live copy of the user-agent override.

#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::relay {

/// The user-agent settings as the running relay reads them, changed by the settings commands
/// without the core lock; every access is one short hold of a plain mutex.
class LiveOptions {
 public:
  /// No override, rewriting off.
  LiveOptions() = default;
  /// Starts from the settings.
  LiveOptions(std::optional<std::string> user_agent, bool rewrite_http)
      : user_agent_(std::move(user_agent)), rewrite_http_(rewrite_http) {}

  /// Sets or removes the stored agent.
  void set_user_agent(std::optional<std::string> user_agent);
  /// Whether the override also applies to plain-HTTP requests.
  void set_rewrite_http(bool rewrite_http);
  /// The stored agent, if any.
  [[nodiscard]] std::optional<std::string> user_agent() const;
  /// Whether the override applies to plain-HTTP requests.
  [[nodiscard]] bool rewrite_http() const;
  /// The override for one plain-HTTP exchange: the stored agent trimmed of white space when
  /// rewriting is on and that is neither empty nor holds a control character or line break,
  /// else none. One hold of the lock.
  [[nodiscard]] std::optional<std::string> http_override() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> user_agent_;
  bool rewrite_http_ = false;
};

}  // namespace tarnwick::relay
