// The simulator's readers of outside input: credentials, user names and request targets.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http.hpp"
#include "identity.hpp"

namespace tarnwick::upstream_sim {
namespace {

// One header to read. `account` is the configured account name, whose password is "pw". The
// country, geo and session fields are checked only when `accepted` is true.
struct CredentialCase {
  std::string header;
  std::string account;
  bool accepted;
  std::string country;
  std::string geo;
  std::string session;
};

// Together the cases show that the scheme name is case-insensitive, that spaces around the token
// are tolerated, and that country and geo may be empty. The session must be six digits or the
// lower-case word "rotate". A wrong password, a wrong account, a wrong part count, or a badly
// formed token is refused.
TEST(ProxyCredentials, AcceptOnlyTheAccountsPasswordAndFourPartUserName) {
  const CredentialCase cases[] = {
      // acct-us-newyork-123456:pw
      {"Basic YWNjdC11cy1uZXd5b3JrLTEyMzQ1Njpwdw==", "acct", true, "us", "newyork", "123456"},
      {"basic   YWNjdC11cy1uZXd5b3JrLTEyMzQ1Njpwdw==  ", "acct", true, "us", "newyork", "123456"},
      // acct-us--123456:pw and acct---rotate:pw: country and geo may be empty
      {"Basic YWNjdC11cy0tMTIzNDU2OnB3", "acct", true, "us", "", "123456"},
      {"Basic YWNjdC0tLXJvdGF0ZTpwdw==", "acct", true, "", "", "rotate"},
      // my-acct-gb-london-654321:pw: an account with a hyphen of its own
      {"Basic bXktYWNjdC1nYi1sb25kb24tNjU0MzIxOnB3", "my-acct", true, "gb", "london", "654321"},
      // acct-us-newyork-123456:wrong
      {"Basic YWNjdC11cy1uZXd5b3JrLTEyMzQ1Njp3cm9uZw==", "acct", false, "", "", ""},
      // other-us-newyork-123456:pw
      {"Basic b3RoZXItdXMtbmV3eW9yay0xMjM0NTY6cHc=", "acct", false, "", "", ""},
      // acct-us-newyork-12345:pw, acct-us-newyork-1234567:pw, acct-us-newyork-12a456:pw
      {"Basic YWNjdC11cy1uZXd5b3JrLTEyMzQ1OnB3", "acct", false, "", "", ""},
      {"Basic YWNjdC11cy1uZXd5b3JrLTEyMzQ1Njc6cHc=", "acct", false, "", "", ""},
      {"Basic YWNjdC11cy1uZXd5b3JrLTEyYTQ1Njpwdw==", "acct", false, "", "", ""},
      // acct-us-newyork:pw (three parts), acct-us-ny-extra-123456:pw (five parts)
      {"Basic YWNjdC11cy1uZXd5b3JrOnB3", "acct", false, "", "", ""},
      {"Basic YWNjdC11cy1ueS1leHRyYS0xMjM0NTY6cHc=", "acct", false, "", "", ""},
      // acct-us-newyork-ROTATE:pw
      {"Basic YWNjdC11cy1uZXd5b3JrLVJPVEFURTpwdw==", "acct", false, "", "", ""},
      // no colon, another scheme, not base64, unpadded
      {"Basic YWNjdC11cy1uZXd5b3JrLTEyMzQ1Ng==", "acct", false, "", "", ""},
      {"Bearer YWNjdC11cy1uZXd5b3JrLTEyMzQ1Njpwdw==", "acct", false, "", "", ""},
      {"Basic !!!!", "acct", false, "", "", ""},
      {"Basic YWNjdC11cy0tMTIzNDU2OnB3=", "acct", false, "", "", ""},
      {"Basic", "acct", false, "", "", ""},
  };
  // SCOPED_TRACE labels every failure inside the loop with the header under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto credentials = read_basic(c.header);
    // authorize runs only when read_basic produced credentials. A header that does not decode
    // counts as refused, just like a failed authorization.
    const auto identity = credentials ? authorize(*credentials, Account{c.account, "pw"}) : std::nullopt;
    // ASSERT stops the whole test on a mismatch, so the fields below are never read from an
    // identity that should not exist.
    ASSERT_EQ(identity.has_value(), c.accepted);
    if (!identity) continue;
    EXPECT_EQ(identity->country, c.country);
    EXPECT_EQ(identity->geo, c.geo);
    EXPECT_EQ(identity->session, c.session);
  }
}

// Only canonical text decodes. Its length must be a multiple of four, padding may appear only at
// the end and at most twice, unused bits must be zero, and only the standard alphabet is allowed.
// Empty text decodes to an empty string, not to nullopt.
TEST(Base64, DecodesOnlyCanonicalPaddedText) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YR==", std::nullopt},  // leftover bits set
      {"YQ=", std::nullopt},
      {"Y===", std::nullopt},
      {"YW=j", std::nullopt},
      {"YW-j", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_base64(text), expected);
  }
}

// An empty `host` means the target must be refused. The port and path are then ignored.
struct TargetCase {
  std::string target;
  std::optional<std::string> host;
  std::uint16_t port;
  std::string path;
};

// The scheme matches case-insensitively while the host keeps its case. The port defaults to 80,
// IPv6 brackets are removed, and a missing path becomes "/", even in front of a query. HTTPS,
// origin-form targets, port 0 or above 65535, an empty host, and an unclosed bracket are refused.
TEST(AbsoluteTarget, SplitsHostPortAndOriginPath) {
  const TargetCase cases[] = {
      {"http://127.0.0.1:8080/a/b?c=d", "127.0.0.1", 8080, "/a/b?c=d"},
      {"HTTP://Example.test/x", "Example.test", 80, "/x"},
      {"http://ip-api.test?fields=query", "ip-api.test", 80, "/?fields=query"},
      {"http://[::1]:81", "::1", 81, "/"},
      {"https://127.0.0.1/", std::nullopt, 0, ""},
      {"/origin/form", std::nullopt, 0, ""},
      {"http://127.0.0.1:0/", std::nullopt, 0, ""},
      {"http://127.0.0.1:65536/", std::nullopt, 0, ""},
      {"http://:80/", std::nullopt, 0, ""},
      {"http://[::1/", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto parsed = parse_absolute_target(c.target);
    // ASSERT, so `*c.host` below is never read when a refusal was expected.
    ASSERT_EQ(parsed.has_value(), c.host.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->endpoint.host, *c.host);
    EXPECT_EQ(parsed->endpoint.port, c.port);
    EXPECT_EQ(parsed->path, c.path);
  }
}

}  // namespace
}  // namespace tarnwick::upstream_sim
