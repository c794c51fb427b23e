/*
 * Tests the key-file-backed protector end to end. Each test builds KeyFileProtection on a path
 * inside a fresh temporary directory, turns bytes into text with protect and gets them back with
 * unprotect, then inspects the text or the key file on disk. The key file appears only after the
 * first protect, so tests can check whether it exists, its mode and size, and whether several
 * instances creating it at once settle on one key. Failure shows up as the error_code that protect
 * fills and the empty optional that unprotect returns.
 */
#include "platform/linux/key_file_protection.hpp"

#include <cctype>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "json/scratch.hpp"

namespace tarnwick::platform {
namespace {

using tarnwick::test::TempDir;

class KeyFileProtectionTest : public ::testing::Test {
 protected:
  // Only builds the path; the key lies two directory levels below the temporary root, so the first
  // protect has to create those directories itself.
  [[nodiscard]] std::filesystem::path key_file() const {
    return dir_.path() / "conf" / "app" / "protect.key";
  }

  // Reports a failed protect as a non-fatal expectation carrying the error text, and still hands
  // back whatever text came out so the test can go on.
  std::string protect(const KeyFileProtection& protection, std::string_view bytes) {
    std::error_code error;
    auto text = protection.protect(bytes, error);
    EXPECT_FALSE(error) << error.message();
    return text;
  }

  TempDir dir_;
};

TEST_F(KeyFileProtectionTest, RoundTripsAnyBytes) {
  // The explicit length 12 keeps the embedded NUL and the two high bytes, since the C-string
  // constructor would stop at the NUL; the other samples are empty input, multi-byte UTF-8 and a
  // 10000-byte run.
  const std::string samples[] = {
      "", "hunter2", "pässwörd ✓ 密码", std::string("nul\0inside\xff\x80", 12), std::string(10000, 'x'),
  };
  KeyFileProtection protection(key_file());
  for (const auto& bytes : samples) {
    const auto text = protect(protection, bytes);
    EXPECT_EQ(protection.unprotect(text), bytes);
  }
}

TEST_F(KeyFileProtectionTest, ProtectedTextIsPrintableAndHidesTheBytes) {
  KeyFileProtection protection(key_file());
  const auto text = protect(protection, "correct horse battery staple");
  EXPECT_EQ(text.find("horse"), std::string::npos);
  // The allowed set is the base64 alphabet plus its '=' padding; the cast to unsigned char keeps
  // isalnum defined for bytes above 0x7f.
  for (char c : text) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') << text;
  }
}

TEST_F(KeyFileProtectionTest, SameBytesGiveDifferentTexts) {
  KeyFileProtection protection(key_file());
  // Two protections of the same input must differ, so protect cannot be a pure function of the
  // bytes and the key.
  EXPECT_NE(protect(protection, "secret"), protect(protection, "secret"));
}

TEST_F(KeyFileProtectionTest, AlteredTextGivesNothing) {
  KeyFileProtection protection(key_file());
  const auto text = protect(protection, "secret password");
  // Sets the character to 'A', or to 'B' when it is already 'A', so the text always changes but
  // stays inside the base64 alphabet.
  auto flip = [&](std::size_t at) {
    auto altered = text;
    altered[at] = altered[at] == 'A' ? 'B' : 'A';
    return altered;
  };
  // Covers empty input, non-base64 text, truncation, trailing extra data, a leading space, one
  // changed character at the start, middle and end, and a well-formed block of 64 'A's; each must
  // be rejected rather than decoded to garbage bytes.
  const std::string cases[] = {
      "",
      "not base64 at all!",
      text.substr(0, text.size() - 4),
      text + "AAAA",
      " " + text,
      flip(0),
      flip(text.size() / 2),
      flip(text.size() - 3),
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
  };
  for (const auto& altered : cases) {
    EXPECT_EQ(protection.unprotect(altered), std::nullopt) << altered;
  }
}

TEST_F(KeyFileProtectionTest, CreatesAPrivateKeyFileOnFirstProtect) {
  KeyFileProtection protection(key_file());
  ASSERT_FALSE(std::filesystem::exists(key_file()));
  (void)protect(protection, "secret");
  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // Masking with 07777 drops the file-type bits, so only permission, setuid, setgid and sticky
  // bits are compared; 0600 is read and write for the owner only.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The key is kept as 32 raw bytes, with no text encoding around it.
  EXPECT_EQ(info.st_size, 32);
  // A default-constructed directory_iterator is the end iterator, so distance counts every entry,
  // dotfiles included.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_file().parent_path()), {}), 1)
      << "no temporary file is left beside the key";
}

TEST_F(KeyFileProtectionTest, UnprotectNeverCreatesAKey) {
  KeyFileProtection protection(key_file());
  // A well-formed text is given while no key exists on disk; the read path must fail without
  // creating one.
  EXPECT_EQ(protection.unprotect("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
            std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(KeyFileProtectionTest, SecondInstanceReadsTheSameKey) {
  std::string text;
  {
    // The inner scope ends the first instance before the second is built, so the key has to
    // outlive the instance that made it.
    KeyFileProtection first(key_file());
    text = protect(first, "shared secret");
  }
  KeyFileProtection second(key_file());
  EXPECT_EQ(second.unprotect(text), "shared secret");
  // Also checks the reverse direction: text made by the reading instance opens in a third, freshly
  // built one.
  EXPECT_EQ(KeyFileProtection(key_file()).unprotect(protect(second, "back")), "back");
}

TEST_F(KeyFileProtectionTest, AnotherKeyCannotUnprotect) {
  KeyFileProtection mine(key_file());
  // A different directory holds an independently generated key.
  KeyFileProtection theirs(dir_.path() / "other" / "protect.key");
  EXPECT_EQ(theirs.unprotect(protect(mine, "secret")), std::nullopt);
}

TEST_F(KeyFileProtectionTest, InstancesCreatingAtOnceAgreeOnOneKey) {
  constexpr int instances = 8;
  std::vector<std::string> texts(instances);
  std::vector<std::thread> threads;
  threads.reserve(instances);
  for (int i = 0; i < instances; ++i) {
    threads.emplace_back([&, i] {
      KeyFileProtection protection(key_file());
      std::error_code error;
      // Errors are not checked here; a failed protect returns an empty text, which unprotect
      // rejects, so the loop below still catches it.
      texts[static_cast<std::size_t>(i)] = protection.protect("secret " + std::to_string(i), error);
    });
  }
  for (auto& t : threads) t.join();
  KeyFileProtection reader(key_file());
  for (int i = 0; i < instances; ++i) {
    EXPECT_EQ(reader.unprotect(texts[static_cast<std::size_t>(i)]), "secret " + std::to_string(i));
  }
}

TEST_F(KeyFileProtectionTest, UnusableKeyFileFailsProtectAndIsKept) {
  std::filesystem::create_directories(key_file().parent_path());
  // A five-byte file cannot serve as a key.
  std::ofstream(key_file()) << "short";
  KeyFileProtection protection(key_file());
  std::error_code error;
  EXPECT_EQ(protection.protect("secret", error), "");
  EXPECT_TRUE(error);
  // Five is the length of "short", so the unchanged size shows protect neither replaced nor
  // rewrote the existing file.
  EXPECT_EQ(std::filesystem::file_size(key_file()), 5u);
}

TEST_F(KeyFileProtectionTest, NoKeyLocationFailsProtect) {
  // An empty location is the value default_key_file returns when no absolute home is known; both
  // directions must then fail.
  KeyFileProtection protection(std::nullopt);
  std::error_code error;
  EXPECT_EQ(protection.protect("secret", error), "");
  EXPECT_TRUE(error);
  EXPECT_EQ(protection.unprotect("AAAA"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::platform
