#include "shell/updater/detail/sentence.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace tarnwick::shell::updater::detail {
namespace {

TEST(AsSentence, CapitalisesTheFirstLetterAndEndsWithOneFullStop) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"the update's signature does not verify", "The update's signature does not verify."},
      // A system error keeps its own case and gets the full stop after it.
      {"couldn't start the program again: No such file or directory",
       "Couldn't start the program again: No such file or directory."},
      {"the request names no update (rid)", "The request names no update (rid)."},
      // What already ends a sentence is not ended again.
      {"couldn't download the update: Timeout was reached.",
       "Couldn't download the update: Timeout was reached."},
      {"is the server down?", "Is the server down?"},
      {"The update is ready.", "The update is ready."},
      // Only an ASCII letter is raised; other first bytes stay as they are.
      {"404 from the server", "404 from the server."},
      {"\xc3\xa9tat inconnu", "\xc3\xa9tat inconnu."},
      {"x", "X."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(as_sentence(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnwick::shell::updater::detail
