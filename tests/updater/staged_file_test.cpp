#include "shell/updater/detail/staged_file.hpp"

#include <array>
#include <csignal>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(StagedFile, IsPrivateToItsOwnerAndHoldsWhatWasWritten) {
  TempDir dir;
  auto staged = staged_in(dir.path());
  EXPECT_EQ(staged.path().parent_path(), dir.path());
  EXPECT_EQ(status_of(staged.path()).st_mode & 0777, 0600U);
  ASSERT_EQ(staged.append("first "), std::nullopt);
  ASSERT_EQ(staged.append(std::string(100000, 'x')), std::nullopt);
  const auto contents = staged.contents();
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(contents));
  const auto& bytes = std::get<std::vector<std::uint8_t>>(contents);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "first " + std::string(100000, 'x'));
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
