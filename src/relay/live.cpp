#include "relay/live.hpp"

#include <utility>

#include "text/utf8.hpp"

namespace tarnwick::relay {

void LiveOptions::set_user_agent(std::optional<std::string> user_agent) {
  std::lock_guard guard(mutex_);
  user_agent_ = std::move(user_agent);
}

void LiveOptions::set_rewrite_http(bool rewrite_http) {
  std::lock_guard guard(mutex_);
  rewrite_http_ = rewrite_http;
}

std::optional<std::string> LiveOptions::user_agent() const {
  std::lock_guard guard(mutex_);
  return user_agent_;
}

bool LiveOptions::rewrite_http() const {
  std::lock_guard guard(mutex_);
  return rewrite_http_;
}

// The agent goes into a header line of its own, so one holding a line break (or any other
// control character) could add lines to the request; such an agent is never written. The white
// space around it is left out, as Chrome's own switch leaves it out: a hand-edited file may put a
// line break there.
std::optional<std::string> LiveOptions::http_override() const {
  std::lock_guard guard(mutex_);
  if (!rewrite_http_ || !user_agent_) return std::nullopt;
  const std::string_view agent = text::trim_unicode(*user_agent_);
  if (agent.empty() || text::has_control_or_line_break(agent)) return std::nullopt;
  return std::string(agent);
}

}  // namespace tarnwick::relay
