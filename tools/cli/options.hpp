#pragma once
// The tools' one command-line reader: a table of options, each given as "--name value" or
// "--name=value", switches without a value, and a help text made from the same table.

#include <charconv>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace tarnwick::cli {

/// A command line that ends the program at once: the text to print and the exit status.
struct CommandLineExit {
  int status = 0;
  std::string text;
};

/// The status of a command line that cannot be run.
inline constexpr int usage_error_status = 2;

/// One option. `value_name` is empty for a switch; `apply` false means the value is invalid;
/// no `apply` makes it the help option.
template <typename Options>
struct OptionSpec {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  bool (*apply)(Options&, std::string_view value);
};

/// A tool's command line: its name, the text above the list of options, the options, and what
/// an argument not starting with '-' is (none: such an argument is refused).
template <typename Options>
struct Program {
  std::string_view name;
  std::string_view usage_head;
  std::span<const OptionSpec<Options>> options;
  /// The width of the help text's option column.
  std::size_t column = 26;
  /// Takes a plain argument; the refusal's text, or none.
  std::optional<std::string> (*positional)(Options&, std::string_view argument) = nullptr;
};

/// One option line of the help text.
std::string help_line(std::string_view name, std::string_view value_name, std::string_view help,
                      std::size_t column);

/// "<name>: <message>" and a pointer to the help, with the usage error status.
CommandLineExit usage_error(std::string_view program, std::string_view message);

/// The whole help text.
template <typename Options>
std::string usage(const Program<Options>& program) {
  std::string text(program.usage_head);
  for (const auto& spec : program.options)
    text += help_line(spec.name, spec.value_name, spec.help, program.column);
  return text;
}

/// Reads the arguments after the program name, in order, into `options`.
template <typename Options>
std::variant<Options, CommandLineExit> parse(const Program<Options>& program,
                                             std::span<const char* const> args, Options options = {}) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    if (program.positional != nullptr && !name.starts_with("-")) {
      if (auto refusal = program.positional(options, name)) return usage_error(program.name, *refusal);
      continue;
    }
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec<Options>* spec = nullptr;
    for (const auto& candidate : program.options) {
      if (candidate.name == name) spec = &candidate;
    }
    if (spec == nullptr) return usage_error(program.name, "unknown option '" + std::string(name) + "'");
    if (spec->apply == nullptr) return CommandLineExit{0, usage(program)};
    if (spec->value_name.empty() && value)
      return usage_error(program.name, std::string(name) + " takes no value");
    if (!spec->value_name.empty() && !value) {
      if (i + 1 == args.size()) return usage_error(program.name, std::string(name) + " needs a value");
      value = args[++i];
    }
    const auto text = value.value_or(std::string_view{});
    if (!spec->apply(options, text)) {
      return usage_error(program.name, "invalid value '" + std::string(text) + "' for " + std::string(name));
    }
  }
  return options;
}

/// Reads a whole decimal number within [min, max] into `out`; false, leaving `out`, otherwise.
template <typename Number>
bool parse_number(std::string_view text, Number& out, Number min, Number max) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace tarnwick::cli
