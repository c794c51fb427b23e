#include "platform/process.hpp"

#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarnwick::platform {
namespace {

TEST(StartDetached, AMissingProgramIsReported) {
  tarnwick::test::TempDir dir;
  std::vector<std::string> args{"--flag"};
  EXPECT_EQ(start_detached(dir.path() / "missing", args),
            std::make_error_code(std::errc::no_such_file_or_directory));
}

// The program is run as named; nothing looks it up on the search path.
TEST(StartDetached, ABareNameIsNotSearchedFor) {
  EXPECT_EQ(start_detached("true", {}), std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace tarnwick::platform
