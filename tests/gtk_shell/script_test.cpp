// The page in the window: served from the embedded assets under the policy, and its script
// interface: calls to the program's commands, the permission check on the shell's own, channels
// and events, and the refusal of any other origin.

#include <atomic>
#include <cstddef>
#include <set>
#include <string>
#include <thread>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/page_call.hpp"
#include "support.hpp"

namespace tarnwick::gtk_shell::test {
namespace {

using nlohmann::json;

const json gate_error = {{"kind", "unauthorized"}, {"message", "Wrong user name or password."}};

// Stands in for the dispatcher: answers from a runtime worker, as the program's commands do.
struct Program {
  std::atomic<int> calls{0};

  CommandHandler handler() {
    return [this](shell::Shell& shell, shell::Call call) {
      ++calls;
      if (call.name == "echo") {
        asio::post(shell.executor(), [call] { call.respond(true, call.args); });
      } else if (call.name == "refuse") {
        asio::post(shell.executor(),
                   [call] { call.respond(false, R"("Sign in before starting the relay.")"); });
      } else if (call.name == "gate") {
        asio::post(shell.executor(), [call] { call.respond(false, gate_error.dump()); });
      } else if (call.name != "silent") {
        return false;
      }
      return true;
    };
  }
};

// A component whose "count" sends 0…n-1 to a channel from a thread of its own, then answers.
struct Component {
  std::atomic<int> secret_calls{0};

  shell::ComponentCommands commands() {
    return {
        {"plugin:test|count",
         [](shell::ComponentCall call) {
           const auto channel = call.args.at("onEvent").at(shell::channel_key).get<std::uint64_t>();
           const int n = call.args.at("n").get<int>();
           std::thread([send = call.open_channel(channel), respond = call.respond, n] {
             for (int i = 0; i < n; ++i) send(json{{"index", i}}.dump());
             respond(true, R"("done")");
           }).detach();
         }},
        {"plugin:test|secret",
         [this](shell::ComponentCall call) {
           ++secret_calls;
           call.respond(true, "null");
         }},
    };
  }
};

json resolved(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
json rejected(json error) { return {{"ok", false}, {"error", std::move(error)}}; }

TEST(Scheme, ServesTheEmbeddedPageUnderThePolicyAndNothingElse) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    EXPECT_EQ(shell.page_url(), "tarnwick://localhost/index.html");
    EXPECT_STREQ(webkit_web_view_get_uri(shell.web_view()), "tarnwick://localhost/index.html");
    EXPECT_EQ(
        page_js(shell,
                "const r = await fetch('/index.html');"
                "return [document.title, r.status, r.headers.get('content-type'),"
                " r.headers.get('content-security-policy')];"),
        R"(["Tarnwick",200,"text/html","default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'"])");

    // The page has no policy of its own: the header's is what blocks the inline script and
    // lets the module from our own origin run.
    EXPECT_EQ(page_js(shell, "return [window.appLoaded === true, window.inlineRan === undefined];"),
              "[true,true]");
    EXPECT_EQ(page_js(shell,
                      "const r = await fetch('/app.js');"
                      "return [r.status, r.headers.get('content-type'), await r.text()];"),
              R"([200,"text/javascript","window.appLoaded = true;\n"])");
    EXPECT_EQ(page_js(shell,
                      "try { await fetch('/missing.js'); return 'fetched'; } catch (e) { return 'failed'; }"),
              R"("failed")");
  });
}

TEST(Script, InvokeSettlesAsTheCommandAnswered) {
  Program program;
  run_shell(Builder::default_builder().invoke_handler(program.handler()), test_manifest(),
            [](GtkShell& shell) {
              struct Case {
                std::string name;
                json args;
                json settled;
              };
              const json args = {
                  {"username", "ann"}, {"remember", true}, {"n", 1.5}, {"list", {1, "two", nullptr}}};
              for (const Case& c : {
                       Case{"echo", args, resolved(args)},
                       Case{"echo", json::object(), resolved(json::object())},
                       Case{"refuse", json::object(), rejected("Sign in before starting the relay.")},
                       Case{"gate", json::object(), rejected(gate_error)},
                       Case{"silent", json::object(), rejected("command silent ended without an answer")},
                       Case{"nope", json::object(), rejected("command nope not found")},
                       Case{"Echo", json::object(), rejected("command Echo not found")},
                   }) {
                EXPECT_EQ(invoke(shell, c.name, c.args), c.settled) << c.name;
              }
              // Without arguments the command gets an empty object.
              EXPECT_EQ(page_js(shell, "return await window.tarnwick.invoke('echo');"), "{}");
            });
  EXPECT_EQ(program.calls, 8);
}

TEST(Script, TheInterfaceIsFrozenAndReadOnly) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    EXPECT_EQ(page_js(shell,
                      "const before = window.tarnwick;"
                      "try { window.tarnwick = {}; } catch (e) {}"
                      "try { window.tarnwick.invoke = null; } catch (e) {}"
                      "return [Object.isFrozen(window.tarnwick), window.tarnwick === before,"
                      " typeof window.tarnwick.invoke, typeof window.tarnwick.Channel];"),
              R"([true,true,"function","function"])");
  });
}

TEST(Script, ShellCommandsPassThePermissionCheckBeforeAnyHandler) {
  Program program;
  Component component;
  auto builder = Builder::default_builder().invoke_handler(program.handler()).component(component.commands());
  run_shell(std::move(builder), test_manifest(), [](GtkShell& shell) {
    struct Case {
      std::string name;
      json args;
      json settled;
    };
    for (const Case& c : {
             Case{"plugin:window|set_size",
                  {{"value", {{"Logical", {{"width", 100}, {"height", 100}}}}}},
                  rejected("plugin:window|set_size not allowed")},
             Case{"plugin:window|close", json::object(), rejected("plugin:window|close not allowed")},
             Case{"plugin:webview|clear_all_browsing_data", json::object(),
                  rejected("plugin:webview|clear_all_browsing_data not allowed")},
             Case{"plugin:test|secret", json::object(), rejected("plugin:test|secret not allowed")},
             Case{"plugin:test|ghost", json::object(), rejected("command plugin:test|ghost not found")},
             Case{"plugin:window|inner_size", json::object(), resolved({{"width", 900}, {"height", 620}})},
             Case{"plugin:window|title", json::object(), resolved("Tarnwick")},
             Case{"plugin:window|is_maximized", json::object(), resolved(false)},
             Case{"plugin:window|title", {{"label", "other"}}, rejected("window other not found")},
             Case{"plugin:app|version", json::object(), resolved("0.1.1")},
             Case{"plugin:path|join", {{"paths", {"a", "b/../c", "d.txt"}}}, resolved("a/c/d.txt")},
             Case{"plugin:path|join", {{"paths", "a"}}, rejected("argument paths must be a list of texts")},
         }) {
      EXPECT_EQ(invoke(shell, c.name, c.args), c.settled) << c.name;
    }
  });
  EXPECT_EQ(component.secret_calls, 0);
  EXPECT_EQ(program.calls, 0);
}

TEST(Script, ChannelMessagesArriveInOrderAndBeforeTheAnswer) {
  Component component;
  run_shell(Builder::default_builder().component(component.commands()), test_manifest(), [](GtkShell& shell) {
    const std::string result =
        page_js(shell,
                "const seen = [];"
                "const channel = new window.tarnwick.Channel((m) => seen.push(m.index));"
                "const answer = await window.tarnwick.invoke('plugin:test|count',"
                " { onEvent: channel, n: 500 });"
                "return [answer, seen.length, seen.every((v, i) => v === i)];");
    EXPECT_EQ(result, R"(["done",500,true])");
  });
}

TEST(Script, EventsEmittedByThePageReachItsListeners) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const std::string result =
        page_js(shell,
                "const heard = [];"
                "const handler = new window.tarnwick.Channel((m) => heard.push(m));"
                "const id = await window.tarnwick.invoke('plugin:event|listen',"
                " { event: 'ping', target: { kind: 'Any' }, handler });"
                "await window.tarnwick.invoke('plugin:event|emit', { event: 'other', payload: 0 });"
                "await window.tarnwick.invoke('plugin:event|emit', { event: 'ping', payload: [1] });"
                "return [heard.length, heard[0].event, heard[0].id === id, heard[0].payload];");
    EXPECT_EQ(result, R"([1,"ping",true,[1]])");
    EXPECT_EQ(invoke(shell, "plugin:event|emit", {{"event", "bad name!"}}),
              rejected("event names consist of letters, digits and - / : _"));
  });
}

// The page holds only so many listeners, of events and of the application's together, each
// named by a line at most (counted in characters: two bytes each here). A listener refused is not
// kept: an event reaches exactly the listeners that were.
TEST(Script, ThePageHoldsOnlySoManyListenersEachNamedByALine) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const json answers = json::parse(page_js(shell, R"(
      const heard = [];
      const handler = new window.tarnwick.Channel((m) => heard.push(m.event));
      const settle = (name, args) =>
        window.tarnwick.invoke(name, args).then(() => 'kept', (error) => error);
      const line = 'e'.repeat(256), wide = 'é'.repeat(256);
      const named = [
        await settle('plugin:event|listen', { event: line, handler }),
        await settle('plugin:event|listen', { event: line + 'e', handler }),
        await settle('plugin:event|listen', { event: 'e', target: wide, handler }),
        await settle('plugin:event|listen', { event: 'e', target: wide + 'é', handler }),
        await settle('plugin:event|listen', { event: 'e', target: { kind: 'Webview', label: wide + 'é' }, handler }),
        await settle('plugin:event|emit', { event: line + 'e' }),
        await settle('plugin:app|register_listener', { event: wide, handler }),
        await settle('plugin:app|register_listener', { event: wide + 'é', handler }),
      ];
      // Three are kept: the page may keep this many more.
      const ids = [];
      for (let i = 0; i < 900; ++i) ids.push(await window.tarnwick.invoke('plugin:event|listen', { event: 'many', handler }));
      for (let i = 0; i < 121; ++i) await window.tarnwick.invoke('plugin:app|register_listener', { event: 'app', handler });
      const full = [
        await settle('plugin:event|listen', { event: 'many', handler }),
        await settle('plugin:app|register_listener', { event: 'app', handler }),
      ];
      await window.tarnwick.invoke('plugin:event|emit', { event: 'many' });
      await window.tarnwick.invoke('plugin:event|emit', { event: line });
      const reached = [heard.filter((e) => e === 'many').length, heard.filter((e) => e === line).length];
      // One listener gone makes room for one.
      await window.tarnwick.invoke('plugin:event|unlisten', { event: 'many', eventId: ids[0] });
      const again = await settle('plugin:event|listen', { event: 'many', handler });
      return { named, full, reached, again };)"));
    const auto too_long = [](const char* key) {
      return fmt::format("argument {} must be at most 256 characters long", key);
    };
    EXPECT_EQ(answers["named"], json({"kept", too_long("event"), "kept", too_long("target"),
                                      too_long("target"), too_long("event"), "kept", too_long("event")}));
    EXPECT_EQ(answers["full"], json(2, "The page can have at most 1024 listeners."));
    EXPECT_EQ(answers["reached"], json({900, 1}));
    EXPECT_EQ(answers["again"], "kept");
  });
}

// The script contexts that the window's calls arrive in, while the watch lives: how many of
// them are still alive.
class ContextWatch {
 public:
  ContextWatch()
      : signal_(g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER)),
        hook_(g_signal_add_emission_hook(signal_, 0, &ContextWatch::on_message, this, nullptr)) {}
  ~ContextWatch() {
    g_signal_remove_emission_hook(signal_, hook_);
    for (GObject* context : alive_) g_object_weak_unref(context, &ContextWatch::on_gone, this);
  }
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  [[nodiscard]] std::size_t seen() const { return seen_; }
  [[nodiscard]] std::size_t alive() const { return alive_.size(); }

 private:
  static gboolean on_message(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto& watch = *static_cast<ContextWatch*>(data);
    GObject* context = G_OBJECT(jsc_value_get_context(JSC_VALUE(g_value_get_object(&values[1]))));
    if (watch.alive_.insert(context).second) {
      ++watch.seen_;
      g_object_weak_ref(context, &ContextWatch::on_gone, &watch);
    }
    return TRUE;
  }
  static void on_gone(gpointer data, GObject* context) {
    static_cast<ContextWatch*>(data)->alive_.erase(context);
  }

  guint signal_;
  gulong hook_;
  std::size_t seen_ = 0;
  std::set<GObject*> alive_;
};

// A call waiting for its answer keeps nothing of the script context its message came in. WebKit
// lets that context go once no message has come for a while; one kept past that by a pending
// answer was let go from the main queue later, which could end the program inside the script
// engine.
TEST(Script, ACallWaitingForItsAnswerKeepsNoScriptContext) {
  shell::Respond held;
  shell::ComponentCommands holding = {
      {"plugin:test|ghost", [&held](shell::ComponentCall call) { held = std::move(call.respond); }}};
  run_shell(Builder::default_builder().component(std::move(holding)), test_manifest(), [&](GtkShell& shell) {
    const ContextWatch watch;
    page_js(shell, "window.pending = window.tarnwick.invoke('plugin:test|ghost'); return true;");
    ASSERT_TRUE(pump_until_patient([&] { return held != nullptr; }));
    EXPECT_EQ(watch.seen(), 1U);
    EXPECT_TRUE(pump_until_patient([&] { return watch.alive() == 0; }));
    held(true, R"("late")");
    EXPECT_EQ(page_js(shell, "return await window.pending;"), R"("late")");
  });
}

// An event is handed to the page once, whatever the number of its listeners, and each listener
// still hears it on its own channel with its own id, in the order the listeners were added; an
// event emitted after it comes after it on every channel. A listener that fails leaves the rest to
// hear it.
TEST(Script, AnEventIsHandedToThePageOnceAndReachesEachListenerInOrder) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    constexpr int listeners = 30;
    constexpr std::size_t text_size = 100000;
    const json targets = {{{"kind", "Any"}}, "main", {{"label", "main"}}, "elsewhere"};
    const std::uint64_t before = shell.page_script_bytes();
    const json heard = json::parse(page_js(
        shell,
        fmt::format(
            "const heard = [];"
            "const ids = [];"
            "const targets = {targets};"
            "for (let i = 0; i < {listeners}; i++) {{"
            "  const handler = new window.tarnwick.Channel((m) => {{"
            "    heard.push([i, m.event, m.id === ids[i], m.payload.text.length, m.payload.list]);"
            "    if (i === 1) throw new Error('a listener that fails');"
            "  }});"
            "  ids.push(await window.tarnwick.invoke('plugin:event|listen',"
            "    {{ event: 'big', target: targets[i % targets.length], handler }}));"
            "}}"
            "const other = new window.tarnwick.Channel(() => heard.push('other'));"
            "await window.tarnwick.invoke('plugin:event|listen', {{ event: 'small', handler: other }});"
            "await window.tarnwick.invoke('plugin:event|emit',"
            "  {{ event: 'big', payload: {{ text: 'x'.repeat({text_size}), list: [1, 2] }} }});"
            "await window.tarnwick.invoke('plugin:event|emit_to',"
            "  {{ target: 'main', event: 'big', payload: {{ text: '', list: [3] }} }});"
            "return heard;",
            fmt::arg("targets", targets.dump()), fmt::arg("listeners", listeners),
            fmt::arg("text_size", text_size))));
    json expected = json::array();
    for (int i = 0; i < listeners; ++i) expected.push_back({i, "big", true, text_size, {1, 2}});
    for (int i = 0; i < listeners; ++i) {
      if (targets[i % targets.size()] != "elsewhere") expected.push_back({i, "big", true, 0, {3}});
    }
    EXPECT_EQ(heard, expected);
    EXPECT_LT(shell.page_script_bytes() - before, 2 * text_size);
  });
}

// The listeners of one event are handed one payload, read once in the page, as they are handed
// one event: each listener reading a copy of its own would take as long, and as much memory, as
// a copy sent to each.
TEST(Script, TheListenersOfAnEventShareItsPayload) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    EXPECT_EQ(page_js(shell,
                      "const payloads = [];"
                      "for (let i = 0; i < 3; i++) {"
                      "  const handler = new window.tarnwick.Channel((m) => payloads.push(m.payload));"
                      "  await window.tarnwick.invoke('plugin:event|listen', { event: 'shared', handler });"
                      "}"
                      "await window.tarnwick.invoke('plugin:event|emit',"
                      "  { event: 'shared', payload: { list: [1] } });"
                      "return [payloads.length, payloads.every((payload) => payload === payloads[0])];"),
              "[3,true]");
  });
}

// Written out again for the program, a call nested this deep would overflow the main thread's
// stack; it is refused as it is read, like one too long, and the window goes on answering.
TEST(Script, CallsNestedTooDeepOrTooLongAreRefusedAsMalformed) {
  Program program;
  run_shell(
      Builder::default_builder().invoke_handler(program.handler()), test_manifest(), [](GtkShell& shell) {
        const auto post = [&shell](const std::string& text_js) { return post_from_page(shell, text_js); };
        const json malformed = rejected(R"(malformed call: expected {"name": text, "args": object})");
        EXPECT_EQ(post(R"('{"name":"echo","args":{"a":' + '['.repeat(500000) + ']'.repeat(500000) + '}}')"),
                  malformed);
        EXPECT_EQ(post(R"('{"name":"echo","args":{"s":"' + 'a'.repeat()" +
                       std::to_string(shell::max_call_size) + R"() + '"}}')"),
                  malformed);
        EXPECT_EQ(invoke(shell, "echo", {{"after", true}}), resolved({{"after", true}}));
      });
  EXPECT_EQ(program.calls, 1);
}

TEST(Script, APageOfAnotherOriginGetsNoInterfaceAndItsCallsAreRefused) {
  Program program;
  run_shell(Builder::default_builder().invoke_handler(program.handler()), test_manifest(),
            [](GtkShell& shell) {
              show_foreign_page(shell, "<html><body>elsewhere</body></html>", "http://127.0.0.1:9/");
              EXPECT_EQ(page_js(shell, "return typeof window.tarnwick;"), R"("undefined")");
              EXPECT_EQ(post_from_page(shell, "JSON.stringify({ name: 'echo', args: {} })"),
                        rejected("calls from another origin are refused"));
            });
  EXPECT_EQ(program.calls, 0);
}

}  // namespace
}  // namespace tarnwick::gtk_shell::test
