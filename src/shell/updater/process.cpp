/*
 * Provides the exit and restart commands of the process component, plus locating and starting the
 * program's executable. process_commands moves the settings into one shared const object that both
 * handlers capture; each handler either rejects with a sentence-formed JSON string or resolves
 * with null and only then calls the settings' exit or restart. Restart hands on the configured
 * executable with this process's own arguments, read from /proc/self/cmdline. current_executable
 * reads /proc/self/exe, and start_successor hands the successor to platform::start_detached.
 */
#include "shell/updater/process.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/process.hpp"
#include "shell/updater/detail/sentence.hpp"

namespace tarnwick::shell::updater {
namespace {

constexpr std::string_view exit_command = "plugin:process|exit";
constexpr std::string_view restart_command = "plugin:process|restart";
constexpr std::string_view self_executable = "/proc/self/exe";
constexpr std::string_view self_command_line = "/proc/self/cmdline";
// What the kernel adds to the link's target once the file it named has been unlinked or renamed over.
constexpr std::string_view replaced_suffix = " (deleted)";

constexpr std::string_view no_code_text = "exit needs an integer code";
constexpr std::string_view restart_failed_text = "couldn't start the program again: {}";

using Json = nlohmann::json;

void resolve(const Respond& respond) { respond(true, "null"); }
// The system's error texts follow the locale, which need not be UTF-8.
void reject(const Respond& respond, const std::string& text) {
  respond(false, to_json_text(Json(detail::as_sentence(text))));
}

// This process's arguments, argv[0] first.
std::vector<std::string> own_arguments() {
  // The file holds each argument ended by a NUL, e.g. "prog\0-x\0" gives "prog" and "-x"; an
  // unreadable file reads as empty and gives no arguments.
  std::ifstream in{std::string(self_command_line), std::ios::binary};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  // The final NUL leaves start at the text's size, so no empty argument is added after it.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

// This process's arguments after its own name, for its successor.
std::vector<std::string> arguments_after_name() {
  std::vector<std::string> arguments = own_arguments();
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

// Whether `executable` could be started now; the error's text when not. The successor itself is
// started only after the exit work, when nobody is left to answer.
std::optional<std::string> startable(const std::filesystem::path& executable) {
  if (::access(executable.c_str(), X_OK) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

std::optional<int> code_of(const Json& args) {
  const auto code = args.find("code");
  if (code == args.end()) return std::nullopt;
  // Codes above INT_MAX, or signed ones outside int's range, give none just like a missing,
  // fractional or non-numeric code; e.g. 3000000000 is rejected.
  if (code->is_number_unsigned()) {
    const auto value = code->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(value);
  }
  if (!code->is_number_integer()) return std::nullopt;
  const auto value = code->get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::filesystem::path current_executable() {
  std::error_code error;
  std::string target = std::filesystem::read_symlink(self_executable, error).string();
  // When the link can't be read, the link's own path is returned instead.
  if (error) return std::filesystem::path(self_executable);
  // E.g. "/x/prog (deleted)" becomes "/x/prog", the name the renamed-in replacement now holds.
  if (target.ends_with(replaced_suffix)) target.resize(target.size() - replaced_suffix.size());
  return target;
}

std::optional<std::string> start_successor(const Successor& successor) {
  if (auto error = platform::start_detached(successor.program, successor.arguments)) return error.message();
  return std::nullopt;
}

ComponentCommands process_commands(ProcessSettings settings) {
  auto shared = std::make_shared<const ProcessSettings>(std::move(settings));
  ComponentCommands commands;
  commands.emplace(exit_command, [shared](ComponentCall call) {
    const auto code = code_of(call.args);
    if (!code) return reject(call.respond, std::string(no_code_text));
    // Answered before exit is called, since exit ends the event loop.
    resolve(call.respond);
    shared->exit(*code);
  });
  commands.emplace(restart_command, [shared](ComponentCall call) {
    if (auto failure = startable(shared->executable)) {
      // E.g. "couldn't start the program again: Permission denied", which reject then makes a
      // sentence.
      return reject(call.respond, fmt::format(restart_failed_text, *failure));
    }
    resolve(call.respond);
    shared->restart(Successor{shared->executable, arguments_after_name()});
  });
  return commands;
}

}  // namespace tarnwick::shell::updater
