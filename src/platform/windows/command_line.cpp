#include "platform/windows/command_line.hpp"

namespace tarnwick::platform::windows {
namespace {

bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
}

// Backslashes are literal unless a quote follows them, where each pair reads as one backslash;
// so a run is doubled before a quote, and before the closing quote when the argument is quoted.
void append_argument(std::string& line, std::string_view arg) {
  const bool quoted = needs_quotes(arg);
  if (quoted) line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  if (quoted) {
    line.append(backslashes * 2, '\\');
    line += '"';
  } else {
    line.append(backslashes, '\\');
  }
}

}  // namespace

// The program's own name is read up to the next quote with no escapes at all; a Windows path
// cannot hold a quote, so plain quotes around it suffice.
std::string command_line(std::string_view program, std::span<const std::string> args) {
  std::string line;
  line += '"';
  line += program;
  line += '"';
  for (const auto& arg : args) {
    line += ' ';
    append_argument(line, arg);
  }
  return line;
}

}  // namespace tarnwick::platform::windows
