/*
 * Checks how locate_chrome picks a program: the custom path if it names a file, otherwise the
 * first of the given locations that does, otherwise nothing. The parameterised cases run in a
 * fresh folder holding two files, a folder, a link to a file, a link to a folder and a dangling
 * link, and they name these relative to that folder. A second fixture moves the working directory
 * there to show that relative paths are judged from it and come back unchanged.
 */
#include "chrome/locator.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarnwick::chrome {
namespace {

namespace fs = std::filesystem;

// Names in the fixture's folder: two files, a folder, links to each and a dangling link.
struct LocatorCase {
  const char* name;
  std::optional<std::string> custom;  // names are relative to the fixture's folder
  std::vector<std::string> locations;
  std::optional<std::string> expected;
  friend void PrintTo(const LocatorCase& c, std::ostream* os) { *os << c.name; }
};

class LocatorTest : public ::testing::TestWithParam<LocatorCase> {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "chrome") << "x";
    std::ofstream(dir_.path() / "other-chrome") << "x";
    fs::create_directory(dir_.path() / "folder");
    fs::create_symlink(dir_.path() / "chrome", dir_.path() / "link-to-file");
    fs::create_symlink(dir_.path() / "folder", dir_.path() / "link-to-folder");
    fs::create_symlink(dir_.path() / "gone", dir_.path() / "dangling");
  }
  // An empty name stays empty instead of becoming the fixture's folder, so EmptyCustomIsPassedOver
  // tests the empty string itself.
  [[nodiscard]] std::string at(const std::string& name) const {
    return name.empty() ? name : (dir_.path() / name).string();
  }
  [[nodiscard]] std::vector<fs::path> paths(const std::vector<std::string>& names) const {
    std::vector<fs::path> out;
    for (const auto& name : names) out.emplace_back(at(name));
    return out;
  }

  tarnwick::test::TempDir dir_;
};

TEST_P(LocatorTest, FindsTheFirstPathThatNamesAFile) {
  const auto& c = GetParam();
  std::optional<std::string> custom;
  if (c.custom) custom = at(*c.custom);
  auto locations = paths(c.locations);

  auto found = locate_chrome(custom, locations);

  std::optional<fs::path> expected;
  if (c.expected) expected = at(*c.expected);
  EXPECT_EQ(found, expected);
}

// A link to a file counts and is returned as the link, not its target; links to folders, dangling
// links and a name with a trailing space do not count, and an empty locations list with an
// unusable custom path gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocatorTest,
    ::testing::Values(
        LocatorCase{"CustomFileComesFirst", "chrome", {"other-chrome"}, "chrome"},
        LocatorCase{"CustomFolderIsPassedOver", "folder", {"other-chrome"}, "other-chrome"},
        LocatorCase{"MissingCustomIsPassedOver", "nothing-here", {"other-chrome"}, "other-chrome"},
        LocatorCase{"CustomLinkToFileIsKeptAsGiven", "link-to-file", {"other-chrome"},
                    "link-to-file"},
        LocatorCase{"CustomLinkToFolderIsPassedOver", "link-to-folder", {"other-chrome"},
                    "other-chrome"},
        LocatorCase{"DanglingCustomLinkIsPassedOver", "dangling", {"other-chrome"},
                    "other-chrome"},
        LocatorCase{"CustomIsNotTrimmed", "chrome ", {"other-chrome"}, "other-chrome"},
        LocatorCase{"EmptyCustomIsPassedOver", "", {"other-chrome"}, "other-chrome"},
        LocatorCase{"LocationsInOrderSkippingNonFiles", std::nullopt,
                    {"nothing-here", "folder", "link-to-folder", "dangling", "other-chrome",
                     "chrome"},
                    "other-chrome"},
        LocatorCase{"NoLocationNamesAFile", std::nullopt, {"nothing-here", "folder"},
                    std::nullopt},
        LocatorCase{"NothingAtAll", "nothing-here", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A relative path is looked up from the working directory, like the system would run it.
class WorkingDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    // This changes the working directory of the whole process, so TearDown must restore it for the
    // tests that follow.
    fs::current_path(dir_.path());
  }
  // TearDown runs before dir_ is destroyed, so the process leaves the folder before the folder is
  // removed.
  void TearDown() override { fs::current_path(previous_); }

  tarnwick::test::TempDir dir_;
  fs::path previous_;
};

TEST_F(WorkingDirectoryTest, RelativePathsAreTestedAgainstTheWorkingDirectory) {
  fs::create_directories("Google/Chrome");
  std::ofstream("Google/Chrome/chrome") << "x";

  // The result is the relative path as given, not an absolute one.
  EXPECT_EQ(locate_chrome(std::string("Google/Chrome/chrome"), {}), fs::path("Google/Chrome/chrome"));
  std::vector<fs::path> relative{"missing/chrome", "Google/Chrome/chrome"};
  // With no custom path, the missing relative location is skipped and the second one is returned
  // as given.
  EXPECT_EQ(locate_chrome(std::nullopt, relative), fs::path("Google/Chrome/chrome"));
}

}  // namespace
}  // namespace tarnwick::chrome
