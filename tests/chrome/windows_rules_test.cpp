// The Windows rules of finding and starting Chrome, checked on any system.

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/windows/chrome_candidates.hpp"
#include "platform/windows/command_line.hpp"

namespace tarnwick::platform::windows {
namespace {

using ::testing::ElementsAre;
using Environment = std::map<std::u16string, std::u16string>;

struct CandidatesCase {
  const char* name;
  Environment environment;
  std::vector<std::u16string> expected;
  friend void PrintTo(const CandidatesCase& c, std::ostream* os) { *os << c.name; }
};

class ChromeCandidatesTest : public ::testing::TestWithParam<CandidatesCase> {};

TEST_P(ChromeCandidatesTest, FollowTheThreeVariablesInOrder) {
  std::vector<std::u16string> asked;
  // Records every name asked for, so the test can check that all three variables are looked up in
  // order even when some are unset.
  auto lookup = [&](std::u16string_view name) -> std::optional<std::u16string> {
    asked.emplace_back(name);
    auto found = GetParam().environment.find(std::u16string(name));
    if (found == GetParam().environment.end()) return std::nullopt;
    return found->second;
  };

  EXPECT_EQ(chrome_candidates(lookup), GetParam().expected);
  EXPECT_THAT(asked, ElementsAre(u"ProgramFiles", u"ProgramFiles(x86)", u"LOCALAPPDATA"));
}

// A UTF-16 high and low surrogate: either one alone is invalid Unicode, while the high one
// followed by the low one forms a valid pair.
const std::u16string lone_high(1, char16_t{0xD83D});
const std::u16string lone_low(1, char16_t{0xDE00});

// The base and the fixed tail are joined with a backslash unless the base is empty, already ends
// in a backslash or slash, or is a bare drive such as D:; a value with an unpaired surrogate gives
// no candidate.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChromeCandidatesTest,
    ::testing::Values(
        CandidatesCase{"AllThree",
                       {{u"ProgramFiles", u"C:\\Program Files"},
                        {u"ProgramFiles(x86)", u"C:\\Program Files (x86)"},
                        {u"LOCALAPPDATA", u"C:\\Users\\ann\\AppData\\Local"}},
                       {u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                        u"C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
                        u"C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe"}},
        CandidatesCase{"PerUserInstallWithoutX86",
                       {{u"ProgramFiles", u"C:\\Program Files"},
                        {u"LOCALAPPDATA", u"C:\\Users\\ann\\AppData\\Local"}},
                       {u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                        u"C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe"}},
        CandidatesCase{"NoneSet", {}, {}},
        CandidatesCase{"EmptyValueGivesTheRelativePath",
                       {{u"ProgramFiles", u""}},
                       {u"Google\\Chrome\\Application\\chrome.exe"}},
        CandidatesCase{"TrailingSeparatorIsNotDoubled",
                       {{u"ProgramFiles", u"C:\\"}, {u"LOCALAPPDATA", u"D:\\Local/"}},
                       {u"C:\\Google\\Chrome\\Application\\chrome.exe",
                        u"D:\\Local/Google\\Chrome\\Application\\chrome.exe"}},
        CandidatesCase{"BareDriveJoinsWithoutSeparator",
                       {{u"ProgramFiles", u"D:"}},
                       {u"D:Google\\Chrome\\Application\\chrome.exe"}},
        CandidatesCase{"InvalidUnicodeGivesNoCandidate",
                       {{u"ProgramFiles", u"C:\\Bad" + lone_high},
                        {u"ProgramFiles(x86)", lone_low + u"C:\\Bad"},
                        {u"LOCALAPPDATA", u"C:\\" + lone_low + lone_high}},
                       {}},
        CandidatesCase{"SurrogatePairsAreValid",
                       {{u"LOCALAPPDATA", u"C:\\Users\\" + lone_high + lone_low}},
                       {u"C:\\Users\\" + lone_high + lone_low +
                        u"\\Google\\Chrome\\Application\\chrome.exe"}}),
    [](const auto& info) { return std::string(info.param.name); });

// How a Windows program splits its command line (the argv rules of the C runtime): the program
// up to the next quote when it starts with one; then arguments split at unquoted blanks, where
// 2n backslashes before a quote give n and toggle quoting, 2n+1 give n and a literal quote.
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  // A leading quote marks the program up to the next quote, with no backslash rules; without one,
  // the loop below reads the program as an ordinary argument.
  if (line.starts_with('"')) {
    auto end = line.find('"', 1);
    argv.push_back(line.substr(1, end - 1));
    i = end + 1;
  }
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Only blanks remain after the last argument, so the list is complete.
    if (i == line.size()) return argv;
    std::string arg;
    bool quoted = false;
    // Inside quotes a blank belongs to the argument; outside quotes it ends it.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Five backslashes before a quote give two backslashes and, since five is odd, a literal
        // quote; four give two backslashes and toggle quoting.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        // Backslashes not followed by a quote are kept as they are, so the single separators in
        // C:\dir\sub stay single.
        arg.append(backslashes, '\\');
        // The blank test is repeated because the backslash run may have stopped at an unquoted
        // blank, which must end the argument without being added.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    // An argument is added even when empty, so a quoted "" comes back as an empty string.
    argv.push_back(arg);
  }
}

constexpr const char* chrome_exe = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";

struct QuotingCase {
  const char* name;
  std::string arg;
  std::string quoted;
  friend void PrintTo(const QuotingCase& c, std::ostream* os) { *os << c.name; }
};

class CommandLineTest : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(CommandLineTest, QuotesOnlyWhatNeedsIt) {
  std::vector<std::string> args{GetParam().arg};
  // The program is always quoted, followed by one space and the argument in its expected form.
  EXPECT_EQ(command_line(chrome_exe, args), std::string("\"") + chrome_exe + "\" " + GetParam().quoted);
}

TEST_P(CommandLineTest, EveryArgumentArrivesWhole) {
  std::vector<std::string> args{"--first", GetParam().arg, "--last"};
  // The neighbours on both sides show that quoting state does not leak: an unbalanced quote would
  // merge the argument with --last.
  EXPECT_THAT(split_command_line(command_line(chrome_exe, args)),
              ElementsAre(chrome_exe, "--first", GetParam().arg, "--last"));
}

// Quotes are added only for a blank or an empty argument; an inner quote gets a backslash,
// backslashes just before a quote are doubled, and trailing backslashes are doubled only when a
// closing quote follows them, as in the last case where two become four.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(
        QuotingCase{"Plain", "--no-first-run", "--no-first-run"},
        QuotingCase{"Space", "--user-agent=Mozilla/5.0 (Windows NT 10.0)",
                    "\"--user-agent=Mozilla/5.0 (Windows NT 10.0)\""},
        QuotingCase{"Tab", "a\tb", "\"a\tb\""},
        QuotingCase{"Empty", "", "\"\""},
        QuotingCase{"QuoteWithoutBlank", "a\"b", "a\\\"b"},
        QuotingCase{"QuoteWithBlank", "say \"hi\"", "\"say \\\"hi\\\"\""},
        QuotingCase{"BackslashesBeforeQuote", "a\\\\\"b", "a\\\\\\\\\\\"b"},
        QuotingCase{"InnerBackslashesStay", "C:\\dir\\sub x", "\"C:\\dir\\sub x\""},
        QuotingCase{"TrailingBackslashUnquoted", "C:\\dir\\", "C:\\dir\\"},
        QuotingCase{"TrailingBackslashesQuoted", "--user-data-dir=C:\\My Data\\\\",
                    "\"--user-data-dir=C:\\My Data\\\\\\\\\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, ProgramIsAlwaysQuoted) {
  // With no arguments, nothing follows the quoted program, not even a space.
  EXPECT_EQ(command_line("C:\\chrome.exe", {}), "\"C:\\chrome.exe\"");
  std::vector<std::string> args{"--a", "--b"};
  EXPECT_EQ(command_line("C:\\chrome.exe", args), "\"C:\\chrome.exe\" --a --b");
}

}  // namespace
}  // namespace tarnwick::platform::windows
