#include "shell/gtk/bridge.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/gtk/guard.hpp"
#include "shell/gtk/impl.hpp"
#include "shell/page_call.hpp"

namespace tarnwick::gtk_shell {
namespace {

constexpr const char* handler_name = "tarnwick";
constexpr std::string_view plugin_prefix = "plugin:";

constexpr std::string_view not_found_template = "command {} not found";
constexpr std::string_view not_allowed_template = "{} not allowed";
constexpr std::string_view foreign_origin_text = "calls from another origin are refused";
constexpr std::string_view malformed_text = "malformed call: expected {\"name\": text, \"args\": object}";
constexpr std::string_view dropped_template = "command {} ended without an answer";
constexpr std::string_view not_json_template = "command {} answered with something that is not JSON";
constexpr std::string_view failed_template = "command {} failed: {}";
constexpr const char* failed_call_text = "the shell failed to take the call";
// The same refusal as the answer the page reads, written out: what fails may be the making of
// texts.
constexpr const char* failed_call_answer = R"({"ok":false,"error":"the shell failed to take the call"})";

// Runs in the page before any of its own scripts. The message handler and JSON are taken at
// once, so that a page script replacing them later changes nothing. Answers come back as one
// JSON text {"ok": true, "value": …} or {"ok": false, "error": …}, so that a rejection reaches the
// page exactly as the command gave it (a text or an object), not wrapped in an Error. The text
// travels as the message of a refused post: that way of answering needs no script context in
// the program (see PageReply); a refusal whose message is not such a text is WebKit's own and
// is passed on as it came.
constexpr std::string_view script_template = R"js((() => {{
  "use strict";
  if (window.location.protocol + "//" + window.location.host !== {origin}) return;
  const handler = window.webkit.messageHandlers.{handler};
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const channels = new Map();
  let nextChannelId = 1;
  class Channel {{
    #id;
    constructor(onMessage) {{
      this.#id = nextChannelId++;
      this.onMessage = onMessage;
      channels.set(this.#id, this);
    }}
    get id() {{ return this.#id; }}
    toJSON() {{ return {{ {channel_key}: this.#id }}; }}
  }}
  Object.freeze(Channel.prototype);
  Object.freeze(Channel);
  const deliver = (id, message) => {{
    const channel = channels.get(id);
    if (channel && typeof channel.onMessage === "function") channel.onMessage(message);
  }};
  // An event comes once for all its listeners, its payload as JSON text read once: the listeners
  // share the payload, as they share the event. One whose handler throws leaves the rest to hear
  // it, as when each had been sent a script of its own.
  const deliverEvent = (event, text, receivers) => {{
    const payload = parse(text);
    for (const [channel, id] of receivers) {{
      try {{
        deliver(channel, {{ event, id, payload }});
      }} catch (error) {{
      }}
    }}
  }};
  const settle = (refusal) => {{
    let answer;
    try {{
      answer = parse(refusal.message);
    }} catch (error) {{
      throw refusal;
    }}
    if (answer === null || typeof answer !== "object") throw refusal;
    if (answer.ok) return answer.value;
    throw answer.error;
  }};
  const invoke = (name, args = {{}}) => {{
    let call;
    try {{
      call = stringify({{ name: String(name), args }});
    }} catch (error) {{
      return Promise.reject(String(error));
    }}
    return post(call).then(undefined, settle);
  }};
  Object.defineProperty(window, "__tarnwick_deliver", {{ value: deliver }});
  Object.defineProperty(window, "__tarnwick_deliver_event", {{ value: deliverEvent }});
  Object.defineProperty(window, "tarnwick", {{ value: Object.freeze({{ invoke, Channel }}), enumerable: true }});
}})();
)js";

// The answer channel of one page call. Exactly one answer is sent: the first one given, or a
// rejection when every copy of the channel is dropped unanswered, so that the page's promise
// always settles. The WebKit objects are touched only on the main thread, through the queue.
//
// The answer goes back as a refusal's message, which needs no script context. A reply value would
// have to be made in the context of the call's message, and keeping that context until a command
// answered kept alive a script engine that WebKit lets go once no message has come for a while:
// the last reference then went from our queue, possibly after WebKit had made a new engine for
// later messages, and that end of the engine broke inside JavaScriptCore and ended the program.
class PageReply {
 public:
  PageReply(std::shared_ptr<MainQueue> queue, std::string name, WebKitScriptMessageReply* reply)
      : queue_(std::move(queue)), name_(std::move(name)), reply_(webkit_script_message_reply_ref(reply)) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply() {
    if (!answered_.exchange(true)) send(false, shell::to_json_text(fmt::format(dropped_template, name_)));
  }

  void answer(bool resolved, std::string json) {
    if (answered_.exchange(true)) return;
    if (!nlohmann::json::accept(json)) {
      resolved = false;
      json = shell::to_json_text(fmt::format(not_json_template, name_));
    }
    send(resolved, std::move(json));
  }

 private:
  void send(bool resolved, std::string json) {
    std::string text = fmt::format(R"({{"ok":{},"{}":{}}})", resolved, resolved ? "value" : "error", json);
    queue_->post([reply = reply_, text = std::move(text)] {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      webkit_script_message_reply_unref(reply);
    });
  }

  std::shared_ptr<MainQueue> queue_;
  std::string name_;
  WebKitScriptMessageReply* reply_;
  std::atomic<bool> answered_{false};
};

void reject(const shell::Respond& respond, std::string_view text) {
  respond(false, shell::to_json_text(text));
}

// The page may call only while the window shows our own page: the script is injected there
// alone, but the message handler is reachable from whatever the view has loaded. Until a started
// load commits, the document that posts may still be the one it replaces.
bool from_own_origin(const GtkShell::Impl& impl) {
  return !impl.navigation_pending && impl.committed_origin == impl.page_origin;
}

using shell::PageCall;

std::optional<PageCall> parse_call(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  const std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
  return shell::read_page_call(text.get());
}

template <class Handler>
void run_guarded(const std::string& name, const shell::Respond& respond, Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    reject(respond, fmt::format(failed_template, name, error.what()));
  }
}

// A shell command must be granted by the manifest before anything else looks at it; an
// ungranted name reaches no handler, whoever registered one.
void route_shell_command(GtkShell::Impl& impl, PageCall call, const shell::Respond& respond) {
  if (!impl.manifest.granted_commands.contains(call.name)) {
    reject(respond, fmt::format(not_allowed_template, call.name));
    return;
  }
  const std::uint64_t generation = impl.page_generation.load();
  shell::ComponentCall component_call{
      call.name, std::move(call.args), respond,
      [&impl, generation](std::uint64_t id) { return open_channel(impl, generation, id); }};
  if (auto found = impl.components.find(call.name); found != impl.components.end()) {
    run_guarded(call.name, respond, [&] { found->second(std::move(component_call)); });
  } else if (auto builtin = impl.builtins.find(call.name); builtin != impl.builtins.end()) {
    run_guarded(call.name, respond, [&] { builtins::run(builtin->second, impl, component_call); });
  } else {
    reject(respond, fmt::format(not_found_template, call.name));
  }
}

void route(GtkShell::Impl& impl, PageCall call, const shell::Respond& respond) {
  if (call.name.starts_with(plugin_prefix)) {
    route_shell_command(impl, std::move(call), respond);
    return;
  }
  const std::string name = call.name;
  bool handled = false;
  run_guarded(name, respond, [&] {
    handled = impl.command_handler &&
              impl.command_handler(*impl.self, shell::Call{name, call.args.dump(), respond});
  });
  if (!handled) reject(respond, fmt::format(not_found_template, name));
}

// Whether the sender is our page is asked before its message is read: what another document
// posts is neither copied nor parsed.
void answer_call(GtkShell::Impl& impl, JSCValue* value, WebKitScriptMessageReply* reply,
                 std::shared_ptr<PageReply>& page_reply) {
  const bool own = from_own_origin(impl);
  std::optional<PageCall> call;
  if (own) call = parse_call(value);
  page_reply = std::make_shared<PageReply>(impl.queue, call ? call->name : "", reply);
  const shell::Respond respond = [page_reply](bool resolved, std::string json) {
    page_reply->answer(resolved, std::move(json));
  };
  if (!own) {
    reject(respond, foreign_origin_text);
  } else if (!call) {
    reject(respond, malformed_text);
  } else {
    route(impl, std::move(*call), respond);
  }
}

// Refuses a call whose handling threw. A reply already taken over answers through its PageReply
// (or, should even that fail, when the PageReply's last copy goes); one not yet taken over is
// refused here.
void refuse_failed(const std::shared_ptr<PageReply>& page_reply, WebKitScriptMessageReply* reply) noexcept {
  if (!page_reply) {
    webkit_script_message_reply_return_error_message(reply, failed_call_answer);
    return;
  }
  guard_callback("the refusal of a failed page call",
                 [&] { page_reply->answer(false, shell::to_json_text(failed_call_text)); });
}

// A GLib callback: an exception leaving it would end the program, so a call that fails here is
// logged and refused.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  std::shared_ptr<PageReply> page_reply;
  bool taken = false;
  guard_callback("a page call", [&] {
    answer_call(impl, value, reply, page_reply);
    taken = true;
  });
  if (!taken) refuse_failed(page_reply, reply);
  return TRUE;
}

// Whether the view still shows the page that was loaded as `generation`.
bool shows_page(const GtkShell::Impl& impl, std::uint64_t generation) {
  return impl.view != nullptr && generation == impl.page_generation.load();
}

void run_in_page(GtkShell::Impl& impl, const std::string& script) {
  impl.page_script_bytes += script.size();
  webkit_web_view_evaluate_javascript(impl.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Runs from the main loop (an idle callback): a message that cannot be delivered is dropped and
// logged, never let out as an exception.
void deliver(GtkShell::Impl& impl, std::uint64_t generation, std::uint64_t id, const std::string& json) {
  guard_callback("the delivery of a channel message", [&] {
    if (!shows_page(impl, generation)) return;
    if (!nlohmann::json::accept(json)) return;
    run_in_page(impl, fmt::format("window.__tarnwick_deliver({}, {});", id, json));
  });
}

}  // namespace

void install_script_interface(GtkShell::Impl& impl, WebKitUserContentManager* manager) {
  const std::string source =
      fmt::format(script_template, fmt::arg("origin", shell::to_json_text(impl.page_origin)),
                  fmt::arg("handler", handler_name), fmt::arg("channel_key", shell::channel_key));
  // WebKit's address patterns name a host without its port; the script compares the whole
  // origin itself.
  const char* const allow_list[] = {impl.page_pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name, nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::tarnwick", G_CALLBACK(on_script_message),
                   &impl);
}

// Defined beside what it counts.
std::uint64_t GtkShell::page_script_bytes() const { return impl_->page_script_bytes; }

shell::ChannelSend open_channel(GtkShell::Impl& impl, std::uint64_t generation, std::uint64_t id) {
  return [queue = impl.queue, target = &impl, generation, id](std::string json) {
    queue->post([target, generation, id, json = std::move(json)] { deliver(*target, generation, id, json); });
  };
}

// The payload is written out once, as a JSON text inside the script, however many listen: a
// script per listener copied a large payload as many times, and held the main thread and the
// memory for every copy.
void send_event(GtkShell::Impl& impl, std::string_view event, const nlohmann::json& payload,
                const std::vector<EventReceiver>& receivers) {
  if (receivers.empty()) return;
  nlohmann::json targets = nlohmann::json::array();
  for (const EventReceiver& receiver : receivers) targets.push_back({receiver.channel, receiver.listener});
  std::string script = fmt::format("window.__tarnwick_deliver_event({}, {}, {});", shell::to_json_text(event),
                                   shell::to_json_text(shell::to_json_text(payload)), targets.dump());
  impl.queue->post([target = &impl, generation = impl.page_generation.load(), script = std::move(script)] {
    guard_callback("the delivery of an event", [&] {
      if (shows_page(*target, generation)) run_in_page(*target, script);
    });
  });
}

}  // namespace tarnwick::gtk_shell
