/*
 * Checks clear_profile, which removes the entries of browsing_data_entries from the profile under
 * a data directory and returns their names in list order, or a ClearError when the profile looks
 * in use. The fixture builds profiles entry by entry, some as folders with nested content, and
 * checks that kept_entries survive. Refusal comes from a live SingletonLock link, judged by its
 * host-pid target, or from a lock probe beside the profile that cannot be made; in both cases
 * nothing is removed and no probe is left behind.
 */
#include "chrome/profile_cleaner.hpp"

#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarnwick::chrome {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Removed = std::vector<std::string_view>;

// Entries a real profile keeps next to its browsing data; the cleaner must leave them alone.
const std::vector<std::string> kept_entries = {
    "Local State",          "Default/Preferences", "Default/Bookmarks",
    "Default/Network/Network Persistent State",    "Default/Extensions/abc/manifest.json",
    "Default/Cache-backup", "Default/History-archive"};

enum class Kind { File, Folder };

class ProfileCleanerTest : public ::testing::Test {
 protected:
  void make(std::string_view entry, Kind kind) {
    auto path = profile_ / entry;
    fs::create_directories(path.parent_path());
    if (kind == Kind::File) {
      std::ofstream(path) << "data";
      return;
    }
    // A folder gets nested content, so removing it takes a recursive delete rather than removing
    // an empty folder.
    fs::create_directories(path / "nested");
    std::ofstream(path / "nested" / "data") << "data";
  }
  void make_all_browsing_data() {
    for (auto entry : browsing_data_entries) {
      // Entries with Cache in their name are made as folders and the rest as files.
      make(entry, entry.find("Cache") != std::string_view::npos ? Kind::Folder : Kind::File);
    }
  }
  void make_kept() {
    for (const auto& entry : kept_entries) make(entry, Kind::File);
  }
  [[nodiscard]] int existing_browsing_data() const {
    int count = 0;
    for (auto entry : browsing_data_entries) count += fs::exists(profile_ / entry) ? 1 : 0;
    return count;
  }
  void expect_kept_untouched() const {
    for (const auto& entry : kept_entries) EXPECT_TRUE(fs::exists(profile_ / entry)) << entry;
  }
  // Uses EXPECT because ASSERT cannot stop a function that returns a value; on a ClearError it
  // returns an empty list so the caller's checks still run.
  [[nodiscard]] Removed cleared() const {
    auto result = clear_profile(profile_);
    EXPECT_TRUE(std::holds_alternative<Removed>(result));
    return std::holds_alternative<Removed>(result) ? std::get<Removed>(result) : Removed{};
  }
  void expect_refused() const {
    auto result = clear_profile(profile_);
    ASSERT_TRUE(std::holds_alternative<ClearError>(result));
    EXPECT_EQ(std::get<ClearError>(result).message,
              "The proxied Chrome is still open — close it fully, then clear.");
  }

  tarnwick::test::TempDir dir_;
  // Initialised after dir_, which is declared first; the profile is dir_/chrome-profile.
  fs::path profile_ = profile_dir(dir_.path());
  // The probe name beside the profile; tests check it is never left behind and that an occupied
  // probe blocks the clear.
  fs::path probe_ = dir_.path() / "chrome-profile.__lockprobe__";
};

TEST_F(ProfileCleanerTest, ProfileLivesInTheDataDirectory) {
  EXPECT_EQ(profile_dir("/data"), fs::path("/data/chrome-profile"));
}

TEST_F(ProfileCleanerTest, NoProfileYetMeansNothingToRemove) {
  EXPECT_THAT(cleared(), ElementsAre());
  // The data directory stays empty, so neither a profile nor a probe is created when there is
  // nothing to clear.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(ProfileCleanerTest, RemovesAllBrowsingDataInOrderAndNothingElse) {
  make_all_browsing_data();
  make_kept();

  EXPECT_THAT(cleared(), ElementsAreArray(browsing_data_entries));

  EXPECT_EQ(existing_browsing_data(), 0);
  expect_kept_untouched();
  // Default/Network Persistent State is inside Default/Network, which must survive; Cache-backup
  // and History-archive check that names are matched whole and not by prefix.
  EXPECT_TRUE(fs::is_directory(profile_ / "Default" / "Network"));
  EXPECT_FALSE(fs::exists(probe_));
}

TEST_F(ProfileCleanerTest, ACleanProfileGivesAnEmptyList) {
  make_kept();
  EXPECT_THAT(cleared(), ElementsAre());
  expect_kept_untouched();
}

class EntryKindTest : public ProfileCleanerTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(EntryKindTest, RemovesEntriesWhetherFilesOrFolders) {
  for (auto entry : {"Default/Cache", "GPUCache", "ShaderCache"}) make(entry, GetParam());

  EXPECT_THAT(cleared(), ElementsAre("Default/Cache", "GPUCache", "ShaderCache"));
  EXPECT_EQ(existing_browsing_data(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EntryKindTest, ::testing::Values(Kind::File, Kind::Folder),
                         [](const auto& info) {
                           return info.param == Kind::File ? "Files" : "Folders";
                         });

// Data reached through a link is not the profile's: the link goes, its target stays.
TEST_F(ProfileCleanerTest, RemovesLinksButNotWhatTheyPointTo) {
  auto outside = dir_.path() / "outside";
  fs::create_directories(outside / "cache");
  std::ofstream(outside / "cache" / "keep") << "not ours";
  std::ofstream(outside / "history") << "not ours";
  fs::create_directories(profile_ / "Default");
  fs::create_directory_symlink(outside / "cache", profile_ / "Default" / "Cache");
  fs::create_symlink(outside / "history", profile_ / "Default" / "History");

  // The order is the cleaner's list order, not the order in which the links were made.
  EXPECT_THAT(cleared(), ElementsAre("Default/History", "Default/Cache"));

  EXPECT_TRUE(fs::exists(outside / "cache" / "keep"));
  EXPECT_TRUE(fs::exists(outside / "history"));
  // symlink_status looks at the link itself, so this fails if the link remained; exists on the
  // plain path would follow it to the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile_ / "Default" / "Cache")));
}

TEST_F(ProfileCleanerTest, AFailedLockProbeRemovesNothing) {
  make_all_browsing_data();
  // A non-empty folder at the probe's name makes the probe fail; the cleaner then refuses, deletes
  // no browsing data and leaves that folder as it was.
  fs::create_directories(probe_ / "occupied");

  expect_refused();

  EXPECT_EQ(existing_browsing_data(), static_cast<int>(browsing_data_entries.size()));
  EXPECT_TRUE(fs::exists(probe_ / "occupied"));
}

std::string this_host() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
  pid_t pid = 0;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  // Returns 0 if /bin/true cannot be started; otherwise the child is waited for and reaped before
  // its pid is returned.
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return 0;
  ::waitpid(pid, nullptr, 0);
  return pid;
}

struct LockCase {
  const char* name;
  std::string target;
  bool in_use;
  friend void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }
};

class SingletonLockTest : public ProfileCleanerTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(SingletonLockTest, ALiveLockKeepsTheProfile) {
  make_all_browsing_data();
  fs::create_symlink(GetParam().target, profile_ / "SingletonLock");

  if (GetParam().in_use) {
    expect_refused();
    EXPECT_EQ(existing_browsing_data(), static_cast<int>(browsing_data_entries.size()));
  } else {
    EXPECT_THAT(cleared(), ElementsAreArray(browsing_data_entries));
  }
  // SingletonLock is never removed by the cleaner, whether or not it judged the lock live.
  EXPECT_TRUE(fs::is_symlink(profile_ / "SingletonLock"));
  EXPECT_FALSE(fs::exists(probe_));
}

// A live pid on this host or any lock naming another host keeps the profile; an ended pid, an
// empty or non-numeric pid and a target with no dash are treated as stale.
INSTANTIATE_TEST_SUITE_P(
    Locks, SingletonLockTest,
    ::testing::Values(
        LockCase{"LiveProcessOnThisHost", this_host() + "-" + std::to_string(::getpid()), true},
        LockCase{"EndedProcessOnThisHost", this_host() + "-" + std::to_string(dead_pid()), false},
        LockCase{"AnotherHost", "some-other-host.example-" + std::to_string(::getpid()), true},
        LockCase{"NoPid", this_host() + "-", false},
        LockCase{"NotAPid", this_host() + "-12ab", false},
        LockCase{"NoDash", "garbage", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::chrome
