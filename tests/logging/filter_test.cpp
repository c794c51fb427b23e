/*
 * Table-driven tests of `Filter`. `from_env_value` takes the TARNWICK_LOG value, or null when it
 * is unset, and falls back to the default filter whenever `parse` rejects any piece of it. The
 * directives are comma-separated "target=level" pieces or bare levels. A target matches as a plain
 * text prefix and the longest matching target wins. Level names ignore letter case, targets do
 * not, and a later directive for the same target replaces the earlier one.
 */
#include "logging/detail/filter.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::logging {
namespace {

// One expectation: whether a line at `level` from `target` passes the filter.
struct Check {
  Level level;
  std::string_view target;
  bool passes;
};

struct FilterCase {
  std::string_view name;
  std::optional<std::string> value;  // nullopt: TARNWICK_LOG unset
  std::vector<Check> checks;
};

// What the default filter lets through, for the cases that must fall back to it.
const std::vector<Check> default_checks{
    {Level::Info, "tarnwick", true},         {Level::Info, "tarnwick::relay::proxy", true},
    {Level::Error, "tarnwick::relay", true}, {Level::Debug, "tarnwick::relay", false},
    {Level::Trace, "tarnwick", false},       {Level::Warn, "gtk", true},
    {Level::Error, "webkit", true},          {Level::Info, "gtk", false},
};

// The cases come in three groups. Any invalid piece falls back to the default filter. An empty
// value, only commas, or "off" passes nothing. Empty pieces between commas are dropped, so
// ",,warn,," acts as "warn".
const std::vector<FilterCase> filter_cases{
    {"unset", std::nullopt, default_checks},
    {"unknown level name", "tarnwick=loud", default_checks},
    {"one invalid piece among valid ones", "tarnwick=debug,warn,bogus", default_checks},
    {"bare target", "tarnwick", default_checks},
    {"empty target", "=debug", default_checks},
    {"two equals signs", "tarnwick=debug=x", default_checks},
    {"white space around a level", " warn", default_checks},
    {"not UTF-8", "tarnwick=debug,\xff", default_checks},
    {"empty", "", {{Level::Error, "tarnwick", false}, {Level::Error, "gtk", false}}},
    {"only commas", ",,,", {{Level::Error, "tarnwick", false}}},
    {"off", "off", {{Level::Error, "tarnwick", false}, {Level::Error, "gtk", false}}},
    {"empty pieces dropped",
     ",,warn,,",
     {{Level::Warn, "tarnwick", true}, {Level::Info, "tarnwick", false}, {Level::Warn, "gtk", true}}},
    {"program debug",
     "tarnwick=debug",
     {{Level::Debug, "tarnwick::relay::proxy", true},
      {Level::Info, "tarnwick", true},
      {Level::Trace, "tarnwick", false},
      {Level::Error, "gtk", false}}},
    {"level names in any letter case",
     "tarnwick=DeBuG,WARN",
     {{Level::Debug, "tarnwick::relay", true}, {Level::Warn, "gtk", true}, {Level::Info, "gtk", false}}},
    {"targets keep their letter case",
     "TARNWICK=debug",
     {{Level::Error, "TARNWICK", true}, {Level::Error, "tarnwick", false}}},
    {"a target switched off",
     "tarnwick=off,warn",
     {{Level::Error, "tarnwick::relay", false}, {Level::Warn, "gtk", true}}},
    {"trace passes everything", "trace", {{Level::Trace, "anything", true}}},
    {"longest target wins",
     "tarnwick::relay::proxy=error,warn,tarnwick::relay=debug,tarnwick=info",
     {{Level::Debug, "tarnwick::relay", true},
      {Level::Warn, "tarnwick::relay::proxy", false},
      {Level::Error, "tarnwick::relay::proxy", true},
      {Level::Info, "tarnwick::session", true},
      {Level::Debug, "tarnwick::session", false},
      {Level::Warn, "gtk", true}}},
    {"a target is a plain text prefix",
     "tarnwick::rel=debug",
     {{Level::Debug, "tarnwick::relay", true},
      {Level::Debug, "tarnwick::relay::proxy", true},
      {Level::Error, "tarnwick::session", false},
      {Level::Error, "tarnwick", false}}},
    {"a later directive for the same target replaces the earlier",
     "tarnwick=debug,tarnwick=error",
     {{Level::Info, "tarnwick", false}, {Level::Error, "tarnwick", true}}},
};

TEST(Filter, ChoosesAndMatchesDirectives) {
  for (const auto& c : filter_cases) {
    SCOPED_TRACE(c.name);
    // `nullopt` becomes a null pointer, which stands for an unset variable.
    const auto filter = Filter::from_env_value(c.value ? c.value->c_str() : nullptr);
    for (const auto& check : c.checks) {
      SCOPED_TRACE(std::string(check.target));
      EXPECT_EQ(filter.passes(check.level, check.target), check.passes)
          << "level " << static_cast<int>(check.level);
    }
  }
}

// "info," is valid because its trailing empty piece is dropped. The one bad level name in
// "warn,tarnwick=loud" makes `parse` return no value at all.
TEST(Filter, ParseRejectsTheWholeValueForOneInvalidPiece) {
  EXPECT_FALSE(Filter::parse("warn,tarnwick=loud").has_value());
  EXPECT_FALSE(Filter::parse("info,").value().passes(Level::Debug, "tarnwick"));
  EXPECT_TRUE(Filter::parse("info,").value().passes(Level::Info, "tarnwick"));
}

TEST(Filter, DefaultFilterIsTheDefaultDirectives) {
  // "tarnwick=info,warn" lets targets starting with "tarnwick" through from Info up, and all
  // others from Warn up. For example Info from "gtk" fails while Warn from "gtk" passes.
  EXPECT_EQ(default_directives, "tarnwick=info,warn");
  const auto filter = Filter::default_filter();
  for (const auto& check : default_checks) {
    EXPECT_EQ(filter.passes(check.level, check.target), check.passes) << check.target;
  }
}

// A default-constructed Filter holds no directives, so even Error is refused.
TEST(Filter, WithoutDirectivesNothingPasses) { EXPECT_FALSE(Filter{}.passes(Level::Error, "tarnwick")); }

}  // namespace
}  // namespace tarnwick::logging
