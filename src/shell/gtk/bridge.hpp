#pragma once
// The page's script interface: `window.tarnwick` injected into the page of our own origin, the
// calls it carries through the permission check to their handlers, and the answers and channel
// messages carried back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/components.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace tarnwick::gtk_shell {

/// Adds the page's script and the call handler to the web view's content manager.
void install_script_interface(GtkShell::Impl& impl, WebKitUserContentManager* manager);

/// A sender to the channel `id` of the page that was loaded as `generation`; callable from any
/// thread. Messages for a page that has been replaced are dropped.
shell::ChannelSend open_channel(GtkShell::Impl& impl, std::uint64_t generation, std::uint64_t id);

/// One listener of an event: the page channel it hears on and the listener id it is told.
struct EventReceiver {
  std::uint64_t channel = 0;
  std::uint32_t listener = 0;
};

/// Hands `event` with `payload` to the page that is loaded now, once for all `receivers`: each of
/// their channels receives {"event", "id", "payload"} with its own listener id, in the order
/// given, and in order with the channel messages sent before and after. On the main thread.
void send_event(GtkShell::Impl& impl, std::string_view event, const nlohmann::json& payload,
                const std::vector<EventReceiver>& receivers);

}  // namespace tarnwick::gtk_shell
