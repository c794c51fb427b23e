#include "json/file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::json {
namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarnwick-json-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  [[nodiscard]] std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

TEST_F(FileTest, WritesAndReadsBackExactBytes) {
  const std::string text("{\"a\":1}\0\xFF", 9);
  const fs::path file = dir_ / "stats.json";
  ASSERT_FALSE(write_file_atomically(file, text));
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(entries(), 1U);
}

TEST_F(FileTest, ReplacesTheOldContentWhole) {
  const fs::path file = dir_ / "config.json";
  ASSERT_FALSE(write_file_atomically(file, std::string(100000, 'a')));
  ASSERT_FALSE(write_file_atomically(file, "b"));
  EXPECT_EQ(read_file(file), "b");
  EXPECT_EQ(entries(), 1U);
}

TEST_F(FileTest, ReadsLargeFiles) {
  const std::string text(300000, 'x');
  std::ofstream(dir_ / "big") << text;
  EXPECT_EQ(read_file(dir_ / "big"), text);
}

TEST_F(FileTest, AFailedWriteLeavesThePreviousFileAndNoTemporary) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  const fs::path file = dir_ / "stats.json";
  ASSERT_FALSE(write_file_atomically(file, "old"));
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(write_file_atomically(file, "new"));
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(entries(), 1U);
}

TEST_F(FileTest, RenameOverADirectoryFailsAndCleansUp) {
  const fs::path target = dir_ / "stats.json";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "x";
  EXPECT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(entries(), 1U);
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(FileTest, MissingDirectoryIsAnError) {
  EXPECT_TRUE(write_file_atomically(dir_ / "absent" / "stats.json", "x"));
  EXPECT_EQ(entries(), 0U);
}

TEST_F(FileTest, ReadingFailsForMissingFilesAndDirectories) {
  EXPECT_FALSE(read_file(dir_ / "absent"));
  EXPECT_FALSE(read_file(dir_));
}

}  // namespace
}  // namespace tarnwick::json
