#include "json/file.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "json/scratch.hpp"

namespace tarnwick::json {
namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(FileTest, WritesAndReadsBackExactBytes) {
  const std::string text("{\"a\":1}\0\xFF", 9);
  const fs::path file = dir_.path() / "stats.json";
  ASSERT_FALSE(write_file_atomically(file, text));
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(dir_.entries(), 1U);
}

TEST_F(FileTest, ReplacesTheOldContentWhole) {
  const fs::path file = dir_.path() / "config.json";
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
    test::FileSizeLimit limit(16);
    error = write_file_atomically(file, std::string(4096, 'n'));
  }
  EXPECT_EQ(error, std::errc::file_too_large);
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(dir_.entries(), 1U);
}

TEST_F(FileTest, RenameOverADirectoryFailsAndCleansUp) {
  const fs::path target = dir_.path() / "stats.json";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "x";
  EXPECT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(dir_.entries(), 1U);
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(FileTest, MissingDirectoryIsAnError) {
  EXPECT_TRUE(write_file_atomically(dir_.path() / "absent" / "stats.json", "x"));
  EXPECT_EQ(dir_.entries(), 0U);
}

TEST_F(FileTest, ReadingFailsForMissingFilesAndDirectories) {
  EXPECT_FALSE(read_file(dir_.path() / "absent"));
  EXPECT_FALSE(read_file(dir_.path()));
}

}  // namespace
}  // namespace tarnwick::json
