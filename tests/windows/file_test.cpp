/*
 * Windows tests for write_file_atomically and read_file. A write returns a false value on success
 * and a true one on failure, and read_file returns nullopt when there is nothing readable. The
 * tests check the following: a replacement is whole and leaves only the target file; a failed
 * replace keeps the old contents; stale temporaries named ".<target>.<n>-<n>.tmp" are cleared on
 * the next write unless still open; a folder or a missing parent in the target's place makes the
 * write fail.
 */
#include "json/file.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/windows/handle.hpp"
#include "support.hpp"

namespace tarnwick::json {
namespace {

using platform::windows::Handle;
using windows_test::TempDir;

// Sorted, so comparisons do not depend on the order of directory iteration.
std::vector<std::wstring> names_in(const std::filesystem::path& dir) {
  std::vector<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().wstring());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WindowsFileTest, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  const auto file = dir.path() / L"config.json";
  // Sizes range from 3 MiB down to empty, and the empty case last shows that an empty file reads
  // back as "" rather than nullopt.
  const std::string contents[] = {"{\"first\":true}", std::string(3 * 1024 * 1024, 'x'), "{}", ""};
  for (const auto& content : contents) {
    ASSERT_FALSE(write_file_atomically(file, content));
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::wstring>{L"config.json"});
  }
}

TEST(WindowsFileTest, ReadsNothingFromAMissingFileOrAFolder) {
  TempDir dir;
  EXPECT_EQ(read_file(dir.path() / L"missing.json"), std::nullopt);
  EXPECT_EQ(read_file(dir.path()), std::nullopt);
}

// A reader that allows no deletion (as many programs open files) blocks the replacing move; the
// old content must survive it and no temporary may be left behind.
TEST(WindowsFileTest, KeepsTheOldFileWhenTheReplaceFails) {
  TempDir dir;
  const auto file = dir.path() / L"stats.json";
  ASSERT_FALSE(write_file_atomically(file, "old"));
  {
    // Sharing read only, without FILE_SHARE_DELETE, makes Windows refuse the move that would
    // replace the file while this handle is open.
    Handle reader(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader.valid());
    EXPECT_TRUE(write_file_atomically(file, "new"));
  }
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::wstring>{L"stats.json"});
  // With the reader closed at the end of the block, the same write now succeeds.
  EXPECT_FALSE(write_file_atomically(file, "new"));
  EXPECT_EQ(read_file(file), "new");
}

// An interrupted replacement leaves its temporary behind; the next one removes it, but neither a
// file of another name nor a temporary that a writer still has open.
TEST(WindowsFileTest, ReplacingRemovesLeftoverTemporaries) {
  TempDir dir;
  const auto file = dir.path() / L"stats.json";
  // This one matches the temporary pattern for "stats.json" and must be removed. The other names
  // differ in the leading dot, the target name, or the suffix, so they stay.
  const std::wstring leftover = L".stats.json.4242-7.tmp";
  const std::wstring in_use = L".stats.json.4243-0.tmp";
  const std::wstring other_names[] = {L".stats.json.backup", L".config.json.4242-7.tmp",
                                      L"stats.json.4242-7.tmp"};
  windows_test::touch(dir.path() / leftover);
  for (const auto& name : other_names) windows_test::touch(dir.path() / name);
  // Opened with no sharing, so the file cannot be deleted while `writer` lives and must survive
  // the cleanup.
  Handle writer(::CreateFileW((dir.path() / in_use).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer.valid());

  // The write must succeed even though one temporary cannot be removed.
  ASSERT_FALSE(write_file_atomically(file, "new"));
  std::vector<std::wstring> expected(std::begin(other_names), std::end(other_names));
  expected.push_back(in_use);
  expected.push_back(L"stats.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(WindowsFileTest, FailsWithoutTouchingAFolderInTheFilesPlace) {
  TempDir dir;
  const auto folder = dir.path() / L"config.json";
  std::filesystem::create_directory(folder);
  // The write fails and the folder stays a folder, with no temporary left beside it.
  EXPECT_TRUE(write_file_atomically(folder, "new"));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::wstring>{L"config.json"});
  // A missing parent folder also makes the write fail.
  EXPECT_TRUE(write_file_atomically(dir.path() / L"missing" / L"config.json", "new"));
}

}  // namespace
}  // namespace tarnwick::json
