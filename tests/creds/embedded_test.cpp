/*
 * Tests EmbeddedSource, the credential source that reads a developer file instead of asking a
 * service. Each test writes, edits or removes that file in a temporary directory, then signs in or
 * asks for health, running the returned task to completion with run_task. The file's state at the
 * moment of each call decides the result. A missing or unreadable file, a file that fails to
 * decode and a login that does not match exactly each give a different error.
 */
#include "creds/embedded.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace tarnwick::creds {
namespace {

using test::run_task;

// A valid dev file whose gate login is gate / Secret pass, with a capital and a space that the
// mismatch table varies.
constexpr std::string_view dev_file_text =
    R"({"gateUsername":"gate","gatePassword":"Secret pass","username":"up-user","password":"up-pass",)"
    R"("host":"proxy.example","port":9000,"defaultCountry":"us","defaultGeo":"us_ny"})";

// Members are built in declaration order, so dir_ exists before file_ is formed and file_ before
// source_ takes it. The file itself is only written by a test.
class EmbeddedSourceTest : public testing::Test {
 protected:
  test::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "creds.dev.json";
  EmbeddedSource source_{file_};

  CredResult<CredsResponse> login(std::string username, std::string password) {
    const LoginRecord record{std::move(username), std::move(password)};
    return run_task(source_.login(record));
  }
  // Health is expected to succeed in every file state tested; a failure is reported with its text.
  ServiceHealth health() {
    auto result = run_task(source_.health());
    if (!result) ADD_FAILURE() << "health failed: " << result.error().text;
    return result.value();
  }
  // The exact error text for a file that cannot be read, built from the fixture's path.
  std::string not_found() const { return "dev credentials file not found at " + file_.string(); }
};

TEST_F(EmbeddedSourceTest, MatchingLoginGetsTheFileCredentials) {
  test::write_file(file_, dev_file_text);
  auto result = login("gate", "Secret pass");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result.value(), (CredsResponse{"up-user", "up-pass", "proxy.example", 9000, "us", "us_ny"}));
  const ServiceHealth h = health();
  EXPECT_TRUE(h.configured);
  EXPECT_EQ(h.detail, "Local dev credentials file is present.");
}

struct LoginCase {
  const char* name;
  const char* username;
  const char* password;
};

// Combines the fixture with a parameter, so each row gets its own temporary directory and file.
class EmbeddedLoginMismatch : public EmbeddedSourceTest, public testing::WithParamInterface<LoginCase> {};

TEST_P(EmbeddedLoginMismatch, IsUnauthorized) {
  test::write_file(file_, dev_file_text);
  auto result = login(GetParam().username, GetParam().password);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CredErrorKind::Unauthorized);
}

// Comparison is exact on both fields: no case folding, no trimming of blanks, no empty password,
// and swapping the fields fails.
INSTANTIATE_TEST_SUITE_P(Table, EmbeddedLoginMismatch,
                         testing::Values(LoginCase{"password_in_other_case", "gate", "secret pass"},
                                         LoginCase{"password_with_blank_after", "gate", "Secret pass "},
                                         LoginCase{"password_trimmed", "gate", "Secretpass"},
                                         LoginCase{"password_empty", "gate", ""},
                                         LoginCase{"user_in_other_case", "Gate", "Secret pass"},
                                         LoginCase{"user_with_blank_before", " gate", "Secret pass"},
                                         LoginCase{"both_swapped", "Secret pass", "gate"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the file, sign-in fails with the not-found text whatever the password, so the login is
// never compared.
TEST_F(EmbeddedSourceTest, MissingFileFailsSignInBeforeAnyComparison) {
  for (const char* password : {"Secret pass", "wrong"}) {
    auto result = login("gate", password);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CredError::other(not_found()));
  }
  const ServiceHealth h = health();
  EXPECT_FALSE(h.configured);
  EXPECT_EQ(h.detail, "Local dev credentials file is missing.");
}

// A directory at the path and a file that is not valid UTF-8 both count as not found, and health
// reports not configured.
TEST_F(EmbeddedSourceTest, UnreadablePathsCountAsNotFound) {
  std::filesystem::create_directory(file_);  // a directory where the file should be
  auto as_directory = login("gate", "Secret pass");
  ASSERT_FALSE(as_directory.has_value());
  EXPECT_EQ(as_directory.error(), CredError::other(not_found()));
  std::filesystem::remove(file_);

  test::write_file(file_, "{\"gateUsername\":\"\xff\"}");  // not UTF-8
  auto not_utf8 = login("gate", "Secret pass");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error(), CredError::other(not_found()));
  EXPECT_FALSE(health().configured);
}

// A file that reads but fails to decode gives the decoder's message behind a dev creds parse:
// prefix. Health still says missing, the same as with no file. A byte order mark before the JSON
// is a decoding failure, not a read failure.
TEST_F(EmbeddedSourceTest, InvalidFileGivesTheReadersDescription) {
  test::write_file(file_,
                   R"({"gateUsername":"gate","gatePassword":"Secret pass","username":"u","password":"p",)"
                   R"("host":"h","defaultCountry":"us","defaultGeo":"x"})");
  auto result = login("gate", "Secret pass");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CredError::other("dev creds parse: missing field `port`"));
  const ServiceHealth h = health();
  EXPECT_FALSE(h.configured);
  EXPECT_EQ(h.detail, "Local dev credentials file is missing.");

  test::write_file(file_, "\xEF\xBB\xBF" + std::string(dev_file_text));
  auto with_mark = login("gate", "Secret pass");
  ASSERT_FALSE(with_mark.has_value());
  EXPECT_TRUE(with_mark.error().text.starts_with("dev creds parse: "));
}

// Nothing is cached between calls: health turns configured as soon as the file appears, an edited
// host is seen by the next sign-in, and removing the file turns health back off.
TEST_F(EmbeddedSourceTest, AChangedFileCountsAtTheNextCall) {
  EXPECT_FALSE(health().configured);
  test::write_file(file_, dev_file_text);
  EXPECT_TRUE(health().configured);
  auto first = login("gate", "Secret pass");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first.value().host, "proxy.example");

  std::string edited(dev_file_text);
  // 13 is the length of proxy.example, which other.example replaces in place.
  edited.replace(edited.find("proxy.example"), 13, "other.example");
  test::write_file(file_, edited);
  auto second = login("gate", "Secret pass");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second.value().host, "other.example");

  std::filesystem::remove(file_);
  EXPECT_FALSE(health().configured);
}

}  // namespace
}  // namespace tarnwick::creds
