#include "shell/components.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace {

using nlohmann::json;

TEST(ToJsonText, WritesUtf8AsItIsAndReplacesEveryOtherByte) {
  const std::string replacement = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    json value;
    std::string text;
  };
  for (const Case& c : {
           Case{"plain", "plain", R"("plain")"},
           Case{"UTF-8", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
           Case{"a stray byte", "a\xff!", "\"a" + replacement + "!\""},
           Case{"KOI8-R", "\xee\xc5\xd4", "\"" + replacement + replacement + replacement + "\""},
           Case{"a cut sequence at the end", "caf\xc3", "\"caf" + replacement + "\""},
           Case{"inside an object",
                {{"error", "x\xfe"}, {"n", 1}},
                "{\"error\":\"x" + replacement + "\",\"n\":1}"},
       }) {
    EXPECT_EQ(to_json_text(c.value), c.text) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::shell
