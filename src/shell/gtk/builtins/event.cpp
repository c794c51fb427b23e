// The event group: events emitted by the page reach the page's own listeners. A listener is a
// page channel; each event reaches it as {"event", "id", "payload"}, handed to the page once for
// all the listeners it reaches.

#include <algorithm>
#include <vector>

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/impl.hpp"
#include "text/ascii.hpp"

namespace tarnwick::gtk_shell::builtins {
namespace {

// Event names are plain words, so that they read the same wherever they are written.
std::string event_arg(const shell::ComponentCall& call) {
  std::string event = text_arg(call, "event", max_line_length);
  // The ASCII test, not std::isalnum: GTK sets the locale, in which other bytes may be letters.
  const bool plain = !event.empty() && std::all_of(event.begin(), event.end(), [](char c) {
    return text::is_ascii_alnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!plain) throw ArgumentError("event names consist of letters, digits and - / : _");
  return event;
}

// A target is a label, or an object with one; without a label it means any target.
std::string target_arg(const shell::ComponentCall& call) {
  const nlohmann::json* target = optional_arg(call, "target");
  if (target == nullptr) return {};
  const nlohmann::json* label =
      target->is_object() && target->contains("label") ? &(*target)["label"] : target;
  if (label->is_string()) {
    check_length(label->get_ref<const std::string&>(), "target", max_line_length);
    return label->get<std::string>();
  }
  if (target->is_object()) return {};
  throw ArgumentError("argument target must be a label or an object with a label");
}

void send_to_listeners(GtkShell::Impl& impl, const std::string& event, const std::string& target,
                       const nlohmann::json& payload) {
  std::vector<EventReceiver> receivers;
  for (const Listener& listener : impl.builtin_state.listeners) {
    if (listener.event != event) continue;
    if (!target.empty() && !listener.target.empty() && listener.target != target) continue;
    receivers.push_back({listener.channel, listener.id});
  }
  send_event(impl, event, payload, receivers);
}

nlohmann::json payload_arg(const shell::ComponentCall& call) {
  const nlohmann::json* payload = optional_arg(call, "payload");
  return payload != nullptr ? *payload : nlohmann::json(nullptr);
}

void emit(GtkShell::Impl& impl, shell::ComponentCall& call) {
  send_to_listeners(impl, event_arg(call), {}, payload_arg(call));
  resolve(call, nullptr);
}

void emit_to(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const std::string target = target_arg(call);
  const std::string event = event_arg(call);
  // Only the window's own page listens here: an event for another target has no listener.
  if (target.empty() || target == impl.manifest.window.label)
    send_to_listeners(impl, event, target, payload_arg(call));
  resolve(call, nullptr);
}

void listen(GtkShell::Impl& impl, shell::ComponentCall& call) {
  Listener listener{0, event_arg(call), target_arg(call), channel_id_arg(call, "handler")};
  resolve(call, add_listener(impl, impl.builtin_state.listeners, std::move(listener)));
}

void unlisten(GtkShell::Impl& impl, shell::ComponentCall& call) {
  drop_listener(impl.builtin_state.listeners, event_arg(call), arg<std::uint32_t>(call, "eventId"));
  resolve(call, nullptr);
}

}  // namespace

void add_event_commands(Table& table) {
  add_group(table, "event",
            {{"emit", emit}, {"emit_to", emit_to}, {"listen", listen}, {"unlisten", unlisten}});
}

}  // namespace tarnwick::gtk_shell::builtins
