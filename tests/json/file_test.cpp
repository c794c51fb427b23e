/*
 * Tests the file helpers against a fresh temporary directory. write_file_atomically returns an
 * error_code that is false on success; read_file returns something that converts to false on
 * failure; remove_leftover_temporaries deletes stale temporaries. dir_.entries() counts what is in
 * the directory, which is how the tests show that no temporary remains. The hardest cases force a
 * write failure with a file-size limit, watch descriptors from a SIGXFSZ handler, and kill a
 * writer repeatedly mid-save.
 */
#include "json/file.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json/scratch.hpp"

namespace tarnwick::json {
namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(FileTest, WritesAndReadsBackExactBytes) {
  // The length of 9 keeps the NUL and the non-UTF-8 byte, so a path that treated the text as a C
  // string would lose them.
  const std::string text("{\"a\":1}\0\xFF", 9);
  const fs::path file = dir_.path() / "stats.json";
  ASSERT_FALSE(write_file_atomically(file, text));
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(dir_.entries(), 1U);
}

TEST_F(FileTest, ReplacesTheOldContentWhole) {
  const fs::path file = dir_.path() / "config.json";
  // A 100000-byte file replaced by one byte: no old tail may survive.
  ASSERT_FALSE(write_file_atomically(file, std::string(100000, 'a')));
  ASSERT_FALSE(write_file_atomically(file, "b"));
  EXPECT_EQ(read_file(file), "b");
  EXPECT_EQ(dir_.entries(), 1U);
}

TEST_F(FileTest, ReadsLargeFiles) {
  const std::string text(300000, 'x');
  std::ofstream(dir_.path() / "big") << text;
  EXPECT_EQ(read_file(dir_.path() / "big"), text);
}

TEST_F(FileTest, AFailedWriteLeavesThePreviousFileAndNoTemporary) {
  const fs::path file = dir_.path() / "stats.json";
  ASSERT_FALSE(write_file_atomically(file, "old"));
  std::error_code error;
  {
    // At the 16-byte limit the 4096-byte save fails with file_too_large. The limit is lifted when
    // the scope closes, before the file is read back.
    test::FileSizeLimit limit(16);
    error = write_file_atomically(file, std::string(4096, 'n'));
  }
  EXPECT_EQ(error, std::errc::file_too_large);
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(dir_.entries(), 1U);
}

// The descriptors a save opens, seen at SIGXFSZ: a write past the size limit raises it while the
// temporary is open. Only async-signal-safe calls run in the handler.
namespace seen_at_limit {
// Descriptors 0 to 1023 are scanned.
constexpr int watched = 1024;
// Filled before the handler is installed and only read inside it.
bool open_before[watched] = {};
// volatile sig_atomic_t lets the handler's writes be seen reliably after it returns.
volatile sig_atomic_t opened = 0;
volatile sig_atomic_t closed_on_exec = 0;

void note_open_before() {
  // F_GETFD returns -1 for a descriptor that is not open.
  for (int fd = 0; fd < watched; ++fd) open_before[fd] = ::fcntl(fd, F_GETFD) != -1;
}

// fcntl is async-signal-safe. Any descriptor open now but not before is one the save opened, and
// its FD_CLOEXEC flag is counted separately.
void look(int) {
  for (int fd = 0; fd < watched; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags == -1 || open_before[fd]) continue;
    opened = opened + 1;
    if ((flags & FD_CLOEXEC) != 0) closed_on_exec = closed_on_exec + 1;
  }
}
}  // namespace seen_at_limit

// A program started while a save is under way (Chrome, the successor after an update) must not
// inherit the temporary's descriptor.
TEST_F(FileTest, TheTemporaryIsClosedInProgramsStartedMeanwhile) {
  const fs::path file = dir_.path() / "stats.json";
  std::error_code error;
  {
    test::FileSizeLimit limit(16);
    seen_at_limit::note_open_before();
    // The handler is installed only around the save and the previous one is restored afterwards.
    // Exactly one new descriptor, flagged close-on-exec, must be seen.
    const auto previous = std::signal(SIGXFSZ, seen_at_limit::look);
    error = write_file_atomically(file, std::string(4096, 'n'));
    std::signal(SIGXFSZ, previous);
  }
  EXPECT_EQ(error, std::errc::file_too_large);
  EXPECT_EQ(seen_at_limit::opened, 1);
  EXPECT_EQ(seen_at_limit::closed_on_exec, 1);
}

TEST_F(FileTest, RenameOverADirectoryFailsAndCleansUp) {
  const fs::path target = dir_.path() / "stats.json";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "x";
  // Renaming over a non-empty directory fails. The save reports it, and the only entry left is the
  // directory itself.
  EXPECT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(dir_.entries(), 1U);
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(FileTest, MissingDirectoryIsAnError) {
  // Nothing may be created when the parent directory does not exist.
  EXPECT_TRUE(write_file_atomically(dir_.path() / "absent" / "stats.json", "x"));
  EXPECT_EQ(dir_.entries(), 0U);
}

// The temporaries' names: "." + the file's name + "." + six letters or digits.
TEST_F(FileTest, ASaveRemovesTheTemporariesThatInterruptedSavesLeftAndNothingElse) {
  // Only the exact pattern counts as a leftover. Five or seven trailing characters, punctuation,
  // another base name, an extra leading dot, or a missing separating dot do not.
  const struct {
    const char* name;
    bool leftover;
  } cases[] = {
      {".stats.json.Ab3dE9", true},   {".stats.json.XXXXXX", true},   {".stats.json.000000", true},
      {".stats.json.zzzzzz", true},   {".stats.json.abcde", false},   {".stats.json.abcdefg", false},
      {".stats.json.ab-de9", false},  {".stats.json.ab.de9", false},  {"stats.json.abcdef", false},
      {".config.json.abcdef", false}, {"..stats.json.abcdef", false}, {".stats.jsonXabcdef", false},
  };
  for (const auto& c : cases) std::ofstream(dir_.path() / c.name) << "partial";
  // Its suffix matches the pattern, yet it must stay, since it is a directory and not a file.
  fs::create_directory(dir_.path() / ".stats.json.dir123");  // not a file of ours

  const fs::path file = dir_.path() / "stats.json";
  ASSERT_FALSE(write_file_atomically(file, "new"));
  EXPECT_EQ(read_file(file), "new");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_.path() / c.name), !c.leftover) << c.name;
  EXPECT_TRUE(fs::is_directory(dir_.path() / ".stats.json.dir123"));
}

TEST_F(FileTest, RemovingLeftoversAloneLeavesTheFileAsItIs) {
  const fs::path file = dir_.path() / "config.json";
  ASSERT_FALSE(write_file_atomically(file, "kept"));
  for (const char* name : {".config.json.q1w2e3", ".config.json.A1B2C3"})
    std::ofstream(dir_.path() / name) << "x";
  remove_leftover_temporaries(file);
  EXPECT_EQ(read_file(file), "kept");
  EXPECT_EQ(dir_.entries(), 1U);
  // The call must not throw when the directory is missing.
  remove_leftover_temporaries(dir_.path() / "absent" / "config.json");  // no directory: nothing to do
}

// A writer killed again and again in the middle of its saves: what it leaves never grows past
// one temporary, and the next save clears that one too.
TEST_F(FileTest, KilledSavesLeaveAtMostOneTemporary) {
  const fs::path file = dir_.path() / "stats.json";
  // 4 MiB per save keeps each write long enough for the kill to land in the middle of one.
  const std::string text(std::size_t{4} << 20, 's');
  // Every entry other than the target file counts as a temporary.
  const auto temporaries = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path() != file) names.insert(entry.path().filename().string());
    }
    return names;
  };
  for (int round = 0; round < 12; ++round) {
    const auto before = temporaries();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves in a loop until it is killed, so it never returns into the test runner.
      for (;;) (void)write_file_atomically(file, text);
    }
    // Wait until the child has made a temporary of its own, so that the kill interrupts a save.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto made_one = [&] {
      const auto now = temporaries();
      // Only a name absent before this round counts, so a leftover from the previous round is not
      // mistaken for the child's own temporary.
      return std::any_of(now.begin(), now.end(),
                         [&](const std::string& name) { return !before.contains(name); });
    };
    while (!made_one() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The limit of one holds across 12 rounds only if each save clears earlier leftovers.
    EXPECT_LE(temporaries().size(), 1U) << "round " << round;
  }
  // One completed save clears the last leftover, so the directory holds the file alone.
  ASSERT_FALSE(write_file_atomically(file, "after"));
  EXPECT_EQ(read_file(file), "after");
  EXPECT_EQ(dir_.entries(), 1U);
}

TEST_F(FileTest, ReadingFailsForMissingFilesAndDirectories) {
  EXPECT_FALSE(read_file(dir_.path() / "absent"));
  // A directory counts as a failed read, the same as a missing file.
  EXPECT_FALSE(read_file(dir_.path()));
}

}  // namespace
}  // namespace tarnwick::json
