#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/impl.hpp"

namespace tarnwick::gtk_shell::builtins {
namespace {

[[noreturn]] void wrong(std::string_view key, std::string_view expected) {
  throw ArgumentError(fmt::format("argument {} must be {}", key, expected));
}

const nlohmann::json& required(const shell::ComponentCall& call, std::string_view key) {
  const nlohmann::json* value = optional_arg(call, key);
  if (value == nullptr) throw ArgumentError(fmt::format("missing argument {}", key));
  return *value;
}

}  // namespace

Table table() {
  Table all;
  add_app_commands(all);
  add_event_commands(all);
  add_image_commands(all);
  add_menu_commands(all);
  add_path_commands(all);
  add_tray_commands(all);
  add_webview_commands(all);
  add_window_commands(all);
  return all;
}

void add_group(Table& table, std::string_view group,
               std::initializer_list<std::pair<std::string_view, Handler>> commands) {
  for (const auto& [name, handler] : commands)
    table.emplace(fmt::format("plugin:{}|{}", group, name), handler);
}

void run(Handler handler, GtkShell::Impl& impl, shell::ComponentCall& call) {
  try {
    handler(impl, call);
  } catch (const ArgumentError& error) {
    reject(call, error.what());
  }
}

namespace {

void forget_listeners(GtkShell::Impl& impl) {
  impl.builtin_state.listeners.clear();
  impl.builtin_state.app_listeners.clear();
}

// The resources that a new document can still reach: the page's tray icons, which it finds by
// their ids, and the menus shown in the window and by those trays, with every node they hold.
std::set<std::uint32_t> reachable(const State& state) {
  std::set<std::uint32_t> kept;
  std::vector<std::uint32_t> menus;
  if (state.window_menu) menus.push_back(*state.window_menu);
  for (const auto& [rid, value] : state.resources) {
    if (const auto* tray = std::get_if<PageTray>(&value)) {
      kept.insert(rid);
      if (tray->menu) menus.push_back(*tray->menu);
    }
  }
  while (!menus.empty()) {
    const std::uint32_t rid = menus.back();
    menus.pop_back();
    if (!kept.insert(rid).second) continue;
    const auto found = state.resources.find(rid);
    if (found == state.resources.end()) continue;
    if (const auto* node = std::get_if<MenuNode>(&found->second))
      menus.insert(menus.end(), node->children.begin(), node->children.end());
  }
  return kept;
}

}  // namespace

void forget_page(GtkShell::Impl& impl) {
  forget_listeners(impl);
  // What the page before held by its ids alone (its images, its menus not shown) is given back:
  // the new document cannot name it, and it would hold its share of the bounds for good.
  const std::set<std::uint32_t> kept = reachable(impl.builtin_state);
  std::vector<std::uint32_t> unnamed;
  for (const auto& [rid, value] : impl.builtin_state.resources) {
    if (!kept.contains(rid)) unnamed.push_back(rid);
  }
  for (const std::uint32_t rid : unnamed) close_resource(impl, rid);
}

void release_all(GtkShell::Impl& impl) {
  forget_listeners(impl);
  release_menus(impl);
  // Each tray icon destroys the menu it shows as it goes.
  impl.builtin_state.resources.clear();
  tidy_icon_folders(impl);
  impl.builtin_state.window_menu.reset();
  impl.builtin_state.menu_bar = nullptr;
}

void resolve(shell::ComponentCall& call, const nlohmann::json& value) {
  call.respond(true, shell::to_json_text(value));
}

void reject(shell::ComponentCall& call, std::string_view text) {
  call.respond(false, shell::to_json_text(text));
}

const nlohmann::json* optional_arg(const shell::ComponentCall& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  const auto found = call.args.find(key);
  if (found == call.args.end() || found->is_null()) return nullptr;
  return &*found;
}

template <>
std::string arg<std::string>(const shell::ComponentCall& call, std::string_view key) {
  const auto& value = required(call, key);
  if (!value.is_string()) wrong(key, "a text");
  return value.get<std::string>();
}

template <>
bool arg<bool>(const shell::ComponentCall& call, std::string_view key) {
  const auto& value = required(call, key);
  if (!value.is_boolean()) wrong(key, "true or false");
  return value.get<bool>();
}

template <>
double arg<double>(const shell::ComponentCall& call, std::string_view key) {
  const auto& value = required(call, key);
  if (!value.is_number()) wrong(key, "a number");
  return value.get<double>();
}

template <>
std::uint32_t arg<std::uint32_t>(const shell::ComponentCall& call, std::string_view key) {
  const auto& value = required(call, key);
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    wrong(key, "a whole number from 0 to 4294967295");
  }
  return value.get<std::uint32_t>();
}

template <>
nlohmann::json arg<nlohmann::json>(const shell::ComponentCall& call, std::string_view key) {
  return required(call, key);
}

void check_path(const std::string& text, std::string_view key) {
  if (text.find('\0') != std::string::npos)
    throw ArgumentError(fmt::format("argument {} must not hold a NUL character: a path ends at one", key));
}

std::string path_arg(const shell::ComponentCall& call, std::string_view key) {
  std::string text = arg<std::string>(call, key);
  check_path(text, key);
  return text;
}

void check_length(std::string_view text, std::string_view key, std::size_t max_length) {
  // A character takes at most four bytes of UTF-8 (the call's reader lets no other text in), and
  // is counted by its first.
  const bool within = text.size() <= max_length ||
                      (text.size() <= 4 * max_length &&
                       static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
                         return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
                       })) <= max_length);
  if (!within)
    throw ArgumentError(fmt::format("argument {} must be at most {} characters long", key, max_length));
}

std::string text_arg(const shell::ComponentCall& call, std::string_view key, std::size_t max_length) {
  const auto& value = required(call, key);
  if (!value.is_string()) wrong(key, "a text");
  check_length(value.get_ref<const std::string&>(), key, max_length);
  return value.get<std::string>();
}

std::string text_arg_or(const shell::ComponentCall& call, std::string_view key, std::size_t max_length,
                        std::string fallback) {
  return optional_arg(call, key) != nullptr ? text_arg(call, key, max_length) : fallback;
}

std::uint64_t channel_id_arg(const shell::ComponentCall& call, std::string_view key) {
  const auto id = shell::channel_id(required(call, key));
  if (!id) wrong(key, "a channel");
  return *id;
}

shell::ChannelSend channel_arg(const shell::ComponentCall& call, std::string_view key) {
  return call.open_channel(channel_id_arg(call, key));
}

std::uint32_t add_listener(GtkShell::Impl& impl, std::vector<Listener>& listeners, Listener listener) {
  if (impl.builtin_state.listeners.size() + impl.builtin_state.app_listeners.size() >= max_listeners)
    throw ArgumentError(fmt::format("The page can have at most {} listeners.", max_listeners));
  listener.id = impl.builtin_state.next_listener++;
  listeners.push_back(std::move(listener));
  return listeners.back().id;
}

void drop_listener(std::vector<Listener>& listeners, const std::string& event, std::uint32_t id) {
  std::erase_if(listeners,
                [&](const Listener& listener) { return listener.id == id && listener.event == event; });
}

std::uint32_t rid_of(const nlohmann::json& reference) {
  const nlohmann::json& rid = reference.is_array() && !reference.empty() ? reference[0] : reference;
  if (!rid.is_number_unsigned() || rid.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    throw ArgumentError("a resource is named by its id, or by [rid, kind]");
  }
  return rid.get<std::uint32_t>();
}

template <class T>
T& resource(GtkShell::Impl& impl, std::uint32_t rid) {
  auto found = impl.builtin_state.resources.find(rid);
  if (found == impl.builtin_state.resources.end()) throw ArgumentError(fmt::format("no resource {}", rid));
  T* value = std::get_if<T>(&found->second);
  if (value == nullptr) throw ArgumentError(fmt::format("resource {} is of another kind", rid));
  return *value;
}

template Image& resource<Image>(GtkShell::Impl&, std::uint32_t);
template MenuNode& resource<MenuNode>(GtkShell::Impl&, std::uint32_t);
template PageTray& resource<PageTray>(GtkShell::Impl&, std::uint32_t);

// The ids wrap after 2^32 resources, and a long-lived resource may still hold the one the count
// comes to: the new one takes the next free id. There is always one: a resource takes more than
// a hundred bytes, so no process holds 2^32 of them. Nor 0, which no resource had before the
// ids wrapped (they begin at 1), and which a page may well read as none.
std::uint32_t next_resource_id(GtkShell::Impl& impl) {
  auto& state = impl.builtin_state;
  while (state.next_rid == 0 || state.resources.contains(state.next_rid)) ++state.next_rid;
  return state.next_rid;
}

std::uint32_t add_resource(GtkShell::Impl& impl, Resource value) {
  const std::uint32_t rid = next_resource_id(impl);
  impl.builtin_state.resources.emplace(rid, std::move(value));
  ++impl.builtin_state.next_rid;
  return rid;
}

}  // namespace tarnwick::gtk_shell::builtins
