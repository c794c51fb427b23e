/*
 * Tests a command-line parser built from a table of option specs, each giving a name, a value
 * placeholder, a help line and a setter that writes into an Options value. A Program bundles the
 * program name, a usage header, that table and, optionally, a column width and a handler for plain
 * arguments. Parsing a span of arguments yields either the filled Options or a CommandLineExit
 * carrying a status and the text to print. The three tests cover accepted values, refusals (status
 * 2, with a hint to try --help) and the help listing (status 0).
 */
#include "cli/options.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::cli {
namespace {

// The record the setters fill; its defaults are what an empty argument list yields, as the first
// case of the first test checks.
struct Options {
  std::uint16_t port = 0;
  std::string name;
  bool quiet = false;
  std::vector<std::string> plain;
};

using Spec = OptionSpec<Options>;
// Setters return true to accept a value. The --name setter assigns and then yields true through
// the comma operator. The --quiet setter returns the assigned true. The --help spec has no setter,
// and the help test shows it ends parsing with the help text. A spec with an empty placeholder
// refuses an attached value, as "--quiet=yes" shows. The port range 1 to 65535 makes 0 and 65536
// fail. The refusal cases also show that a leading '+' and a trailing space are refused.
constexpr std::array specs = {
    Spec{"--port", "N", "port to listen on",
         [](Options& o, std::string_view v) { return parse_number<std::uint16_t>(v, o.port, 1, 65535); }},
    Spec{"--name", "TEXT", "a name", [](Options& o, std::string_view v) { return o.name = v, true; }},
    Spec{"--quiet", "", "say nothing", [](Options& o, std::string_view) { return o.quiet = true; }},
    Spec{"--help", "", "show this help", nullptr},
};

// A returned message becomes the refusal text with status 2, as the "bad" case shows; nullopt
// accepts the argument and keeps it in order.
std::optional<std::string> take_plain(Options& o, std::string_view argument) {
  if (argument == "bad") return "cannot take 'bad'";
  o.plain.emplace_back(argument);
  return std::nullopt;
}

// The 12 pads the option column of the help listing. For example "--port N" (8 characters) gets
// four spaces and "--name TEXT" (11) gets one, so every description starts at the same place.
constexpr Program<Options> with_plain{"tool", "Usage: tool [OPTION]... [FILE]...\n\n", specs, 12, take_plain};
// This program has no plain-argument handler, so a bare word such as "file" is reported as an
// unknown option.
constexpr Program<Options> options_only{"tool", "Usage: tool [OPTION]...\n\n", specs};

// The argument list starts at the first option; no program name is passed.
std::variant<Options, CommandLineExit> parse_args(const Program<Options>& program,
                                                  std::vector<const char*> args) {
  return parse(program, std::span<const char* const>(args));
}

TEST(CommandLine, ReadsValuesInBothFormsSwitchesAndPlainArguments) {
  struct Case {
    std::vector<const char*> args;
    std::uint16_t port;
    std::string name;
    bool quiet;
    std::vector<std::string> plain;
  };
  // Cases show that "--name=" sets an empty value and that a value is split from its option at the
  // first '='.
  const Case cases[] = {
      {{}, 0, "", false, {}},
      {{"--port", "8080", "--name", "x"}, 8080, "x", false, {}},
      {{"--port=8080", "--name="}, 8080, "", false, {}},
      {{"--name", "--quiet"}, 0, "--quiet", false, {}},  // a value may look like an option
      {{"--name=a=b", "--quiet", "one", "two"}, 0, "a=b", true, {"one", "two"}},
      {{"--name", "a", "--name", "b"}, 0, "b", false, {}},  // the last one counts
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(with_plain, c.args);
    // On failure the streamed text shows the parser's own message.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<CommandLineExit>(parsed).text;
    const auto& o = std::get<Options>(parsed);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.quiet, c.quiet);
    EXPECT_EQ(o.plain, c.plain);
  }
}

TEST(CommandLine, RefusesWhatItCannotRead) {
  struct Case {
    const Program<Options>* program;
    std::vector<const char*> args;
    std::string message;
  };
  const Case cases[] = {
      {&with_plain, {"--colour"}, "unknown option '--colour'"},
      {&with_plain, {"-p", "1"}, "unknown option '-p'"},
      {&options_only, {"file"}, "unknown option 'file'"},
      {&with_plain, {"bad"}, "cannot take 'bad'"},
      {&with_plain, {"--port"}, "--port needs a value"},
      {&with_plain, {"--port", "0"}, "invalid value '0' for --port"},
      {&with_plain, {"--port", "65536"}, "invalid value '65536' for --port"},
      {&with_plain, {"--port=+80"}, "invalid value '+80' for --port"},
      {&with_plain, {"--port", "80 "}, "invalid value '80 ' for --port"},
      {&with_plain, {"--quiet=yes"}, "--quiet takes no value"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(*c.program, c.args);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed)) << c.message;
    const auto& exit = std::get<CommandLineExit>(parsed);
    EXPECT_EQ(exit.status, 2);
    // Every refusal has the same frame: the program name, the message, then a line pointing to
    // --help.
    EXPECT_EQ(exit.text, "tool: " + c.message + "\nTry 'tool --help'.\n");
  }
}

TEST(CommandLine, HelpListsTheTableAndEndsWithSuccess) {
  // The second list shows that --help ends parsing with success even though an unknown option
  // follows it.
  for (const auto& args :
       {std::vector<const char*>{"--help"}, std::vector<const char*>{"--name", "x", "--help", "--colour"}}) {
    auto parsed = parse_args(with_plain, args);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed));
    const auto& exit = std::get<CommandLineExit>(parsed);
    EXPECT_EQ(exit.status, 0);
    // The header is followed by one line per spec in table order, each indented two spaces.
    EXPECT_EQ(exit.text,
              "Usage: tool [OPTION]... [FILE]...\n\n"
              "  --port N    port to listen on\n"
              "  --name TEXT a name\n"
              "  --quiet     say nothing\n"
              "  --help      show this help\n");
  }
}

}  // namespace
}  // namespace tarnwick::cli
