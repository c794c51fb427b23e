#include "shell/updater/detail/staged_file.hpp"

#include <array>
#include <csignal>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/descriptor.hpp"
#include "support.hpp"

namespace tarnwick::shell::updater::detail {
namespace {

namespace fs = std::filesystem;
using creds::test::read_file;
using creds::test::write_file;
using test::TempDir;

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
  std::sort(found.begin(), found.end());
  return found;
}

StagedFile staged_in(const fs::path& dir) {
  auto created = StagedFile::create(dir);
  if (auto* failure = std::get_if<std::string>(&created)) throw std::runtime_error(*failure);
  return std::get<StagedFile>(std::move(created));
}

struct stat status_of(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) throw std::runtime_error("stat failed");
  return status;
}

// What a read hands over: the pieces' sizes and their bytes joined.
struct Read {
  std::vector<std::size_t> sizes;
  std::string bytes;
  StagedFile::Take take() {
    return [this](std::span<const std::uint8_t> piece) {
      sizes.push_back(piece.size());
      bytes.append(piece.begin(), piece.end());
    };
  }
};

TEST(StagedFile, IsPrivateToItsOwnerAndHoldsWhatWasWritten) {
  TempDir dir;
  auto staged = staged_in(dir.path());
  EXPECT_EQ(staged.path().parent_path(), dir.path());
  EXPECT_EQ(status_of(staged.path()).st_mode & 0777, 0600U);
  ASSERT_EQ(staged.append("first "), std::nullopt);
  ASSERT_EQ(staged.append(std::string(200000, 'x')), std::nullopt);
  const std::string written = "first " + std::string(200000, 'x');

  // In pieces, none larger than the bound, however it was written.
  Read pieces;
  ASSERT_EQ(staged.read_pieces(pieces.take()), std::nullopt);
  EXPECT_EQ(pieces.bytes, written);
  EXPECT_EQ(pieces.sizes, (std::vector<std::size_t>{65536, 65536, 65536, 3398}));
  // Whole, in one piece.
  Read whole;
  ASSERT_EQ(staged.read_mapped(whole.take()), std::nullopt);
  EXPECT_EQ(whole.bytes, written);
  EXPECT_EQ(whole.sizes, (std::vector<std::size_t>{written.size()}));
}

TEST(StagedFile, AnEmptyFileIsReadAsNoPiecesOrOneEmptyOne) {
  TempDir dir;
  auto staged = staged_in(dir.path());
  Read pieces;
  ASSERT_EQ(staged.read_pieces(pieces.take()), std::nullopt);
  EXPECT_TRUE(pieces.sizes.empty());
  Read whole;
  ASSERT_EQ(staged.read_mapped(whole.take()), std::nullopt);
  EXPECT_EQ(whole.sizes, (std::vector<std::size_t>{0}));
}

// A download cut short by a kill: the process ends with its staged file written and never removed.
fs::path left_by_a_killed_process(const fs::path& dir) {
  std::array<int, 2> pipe{};
  if (::pipe(pipe.data()) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    auto created = StagedFile::create(dir);
    auto* staged = std::get_if<StagedFile>(&created);
    if (staged == nullptr || staged->append(std::string(4096, 'p'))) ::_exit(1);
    const std::string path = staged->path().string();
    (void)::write(pipe[1], path.data(), path.size());
    ::close(pipe[1]);
    ::pause();  // until the kill, so nothing of ours runs at its end
  }
  ::close(pipe[1]);
  std::string path(4096, '\0');
  const ssize_t n = ::read(pipe[0], path.data(), path.size());
  ::close(pipe[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (n <= 0) throw std::runtime_error("the child made no staged file");
  path.resize(static_cast<std::size_t>(n));
  return path;
}

TEST(StagedFile, LeftoversOfAKilledDownloadAreRemovedAndNothingElse) {
  TempDir dir;
  const fs::path leftover = left_by_a_killed_process(dir.path());
  ASSERT_TRUE(fs::exists(leftover));
  auto living = staged_in(dir.path());  // a download going on now keeps its file
  // Names that are not a staged file's, and a link that has one's name.
  write_file(dir.path() / ".tarnwick-update-abc", "too short a name");
  write_file(dir.path() / "tarnwick-update-abcdef", "no dot");
  write_file(dir.path() / "tarnwick", "the program");
  write_file(dir.path() / "elsewhere", "what a link points at");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / ".tarnwick-update-linked");
  fs::create_directory(dir.path() / ".tarnwick-update-folder");

  EXPECT_EQ(StagedFile::remove_leftovers(dir.path()), 1U);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(living.path()));
  EXPECT_EQ(living.append("still writable"), std::nullopt);
  EXPECT_EQ(entries(dir.path()).size(), 7U);
  EXPECT_EQ(StagedFile::remove_leftovers(dir.path() / "missing"), 0U);
}

// Another instance of the program, starting while this one makes its file, clears the directory
// of leftovers between the making and the locking: the file made loses its name, or is being
// removed, or its name goes to another file. The new file is then given up for one of its own.
TEST(StagedFile, AFileTakenAwayBeforeItIsLockedIsMadeAgain) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& made, std::optional<platform::Descriptor>& held)> meanwhile;
    std::size_t left_behind;  // by the other instance, unlocked: a leftover for the next removal
  };
  const Case cases[] = {
      {"removed as a leftover",
       [](const fs::path& made, auto&) { EXPECT_EQ(StagedFile::remove_leftovers(made.parent_path()), 1U); },
       0},
      {"held by a removal under way",
       [](const fs::path& made, auto& held) {
         held.emplace(::open(made.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);
       },
       1},
      {"replaced by another file",
       [](const fs::path& made, auto&) {
         write_file(made.parent_path() / "other", "another file");
         fs::rename(made.parent_path() / "other", made);
       },
       1},
  };
  for (const Case& c : cases)
    [&] {
      SCOPED_TRACE(c.what);
      TempDir dir;
      std::vector<fs::path> made;
      std::optional<platform::Descriptor> held;
      Interleaving interleaving;
      interleaving.before_lock = [&](const fs::path& path) {
        made.push_back(path);
        if (made.size() == 1) c.meanwhile(path, held);
      };
      auto created = StagedFile::create(dir.path(), interleaving);
      held.reset();
      ASSERT_TRUE(std::holds_alternative<StagedFile>(created)) << std::get<std::string>(created);
      auto& staged = std::get<StagedFile>(created);
      ASSERT_EQ(made.size(), 2U);
      EXPECT_EQ(staged.path(), made[1]);
      // What is written reaches the file of that name, which stays locked against removal.
      ASSERT_EQ(staged.append("the package"), std::nullopt);
      EXPECT_EQ(read_file(staged.path()), "the package");
      EXPECT_EQ(StagedFile::remove_leftovers(dir.path()), c.left_behind);
      EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{staged.path().filename()});
    }();
}

// Between checking a leftover and removing it, its name went to another file (a new staged file
// that happened to get the same name, say): that file stays.
TEST(StagedFile, OnlyTheLeftoverCheckedIsRemoved) {
  TempDir dir;
  const fs::path leftover = left_by_a_killed_process(dir.path());
  Interleaving interleaving;
  interleaving.before_unlink = [&](const fs::path& path) {
    EXPECT_EQ(path, leftover);
    write_file(dir.path() / "newer", "a newer file");
    fs::rename(dir.path() / "newer", path);
  };
  EXPECT_EQ(StagedFile::remove_leftovers(dir.path(), interleaving), 0U);
  EXPECT_EQ(read_file(leftover), "a newer file");
}

// A read of the directory fails in the middle of the walk, as a failing disk makes it fail: here
// the walk's own descriptor of the directory is made to name a device, which root cannot read
// as a directory either. The walk ends there, with what it removed, and throws nothing.
TEST(StagedFile, ADirectoryThatFailsMidWalkEndsTheRemovalQuietly) {
  TempDir dir;
  for (int i = 0; i < 100; ++i) write_file(dir.path() / ("file-" + std::to_string(i)), "x");
  const fs::path leftover = left_by_a_killed_process(dir.path());
  bool broken = false;
  Interleaving interleaving;
  interleaving.before_unlink = [&](const fs::path&) {
    const platform::Descriptor device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::error_code error;
    for (const auto& open_file : fs::directory_iterator("/proc/self/fd")) {
      if (fs::read_symlink(open_file.path(), error) != dir.path()) continue;
      broken = ::dup2(device.get(), std::stoi(open_file.path().filename().string())) >= 0;
    }
  };
  std::size_t removed = 0;
  EXPECT_NO_THROW(removed = StagedFile::remove_leftovers(dir.path(), interleaving));
  EXPECT_TRUE(broken);
  EXPECT_EQ(removed, 1U);
  EXPECT_FALSE(fs::exists(leftover));
}

TEST(StagedFile, IsRemovedWhenNotInstalled) {
  TempDir dir;
  {
    auto staged = staged_in(dir.path());
    ASSERT_EQ(staged.append("never installed"), std::nullopt);
    auto moved = std::move(staged);
    EXPECT_EQ(entries(dir.path()).size(), 1U);
  }
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(StagedFile, CannotBeMadeInADirectoryThatIsNotThere) {
  TempDir dir;
  const auto created = StagedFile::create(dir.path() / "missing");
  ASSERT_TRUE(std::holds_alternative<std::string>(created));
  EXPECT_EQ(std::get<std::string>(created), "No such file or directory");
}

class Replace : public testing::TestWithParam<mode_t> {};

TEST_P(Replace, RenamesOverTheTargetKeepingItsMode) {
  TempDir dir;
  const fs::path target = dir.path() / "tarnwick";
  write_file(target, "the old program");
  ASSERT_EQ(::chmod(target.c_str(), GetParam()), 0);
  const auto before = status_of(target);
  // A reader that has the old file open, as the running program has its executable.
  const int old_file = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_file, 0);

  auto staged = staged_in(dir.path());
  ASSERT_EQ(staged.append("the new program"), std::nullopt);
  ASSERT_EQ(staged.replace(target), std::nullopt);

  EXPECT_EQ(read_file(target), "the new program");
  const auto after = status_of(target);
  EXPECT_EQ(after.st_mode & 07777, GetParam());
  // A new file took the name: the old one was never written to.
  EXPECT_NE(after.st_ino, before.st_ino);
  char old_bytes[64] = {};
  EXPECT_EQ(
      std::string(old_bytes, static_cast<std::size_t>(::pread(old_file, old_bytes, sizeof old_bytes, 0))),
      "the old program");
  ::close(old_file);
  EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"tarnwick"});
}

INSTANTIATE_TEST_SUITE_P(Modes, Replace, testing::Values(0755, 0751, 0700, 0644));

TEST(StagedFile, ReplacingATargetThatIsNotThereChangesNothing) {
  TempDir dir;
  auto staged = staged_in(dir.path());
  ASSERT_EQ(staged.append("the new program"), std::nullopt);
  EXPECT_EQ(staged.replace(dir.path() / "tarnwick"), "No such file or directory");
  EXPECT_EQ(entries(dir.path()).size(), 1U);
}

}  // namespace
}  // namespace tarnwick::shell::updater::detail
