/*
 * Tests the conversions from credential errors and answers to the JSON the program reports, and
 * the choice between the file-based and the remote credential source. to_gate_error turns each
 * CredError kind into a fixed kind word and message. to_creds keeps only the non-secret parts of
 * an answer. choose_cred_source reads TARNWICK_CRED_SOURCE and gives an EmbeddedSource only for
 * the exact word embedded, and a RemoteSource otherwise.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "creds/creds.hpp"
#include "creds/embedded.hpp"
#include "creds/remote.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

namespace tarnwick::creds {
namespace {

// An error with the kind word and message that to_gate_error must give for it.
struct MappingCase {
  CredError error;
  const char* kind;
  const char* message;
};

class GateErrorMapping : public testing::TestWithParam<MappingCase> {};

TEST_P(GateErrorMapping, GivesTheKindWordAndMessage) {
  const auto& c = GetParam();
  const GateError gate = to_gate_error(c.error);
  EXPECT_EQ(gate.kind, c.kind);
  EXPECT_EQ(gate.message, c.message);
}

// The named kinds are given no text and map to fixed messages. Other carries its text into the
// message behind an unexpected: prefix, even when that text is empty.
INSTANTIATE_TEST_SUITE_P(
    Table, GateErrorMapping,
    testing::Values(
        MappingCase{{CredErrorKind::BadRequest, {}}, "bad_request", "malformed request body"},
        MappingCase{{CredErrorKind::Unauthorized, {}}, "unauthorized", "wrong gate credentials"},
        MappingCase{{CredErrorKind::RateLimited, {}}, "rate_limited", "rate limited"},
        MappingCase{{CredErrorKind::Unconfigured, {}}, "unconfigured", "broker not configured"},
        MappingCase{{CredErrorKind::Network, {}}, "network", "cannot reach the credential service"},
        MappingCase{CredError::other("broker returned 404"), "unknown", "unexpected: broker returned 404"},
        // The carried text is inserted as it is, even when it looks like a format string.
        MappingCase{CredError::other("{} {:x}"), "unknown", "unexpected: {} {:x}"},
        MappingCase{CredError::other(""), "unknown", "unexpected: "}));

// Keys come out kind first; the second check shows quotes and backslashes in carried text escaped
// in the JSON.
TEST(GateErrorJson, IsKindThenMessage) {
  EXPECT_EQ(to_gate_error({CredErrorKind::Unauthorized, {}}).to_json(),
            R"({"kind":"unauthorized","message":"wrong gate credentials"})");
  EXPECT_EQ(to_gate_error(CredError::other(R"(dev credentials file not found at /a "b"\c)")).to_json(),
            R"({"kind":"unknown","message":"unexpected: dev credentials file not found at /a \"b\"\\c"})");
}

// The view keeps host, port, country and geo. The search for upstream- shows that neither the
// username nor the password reaches the JSON.
TEST(CredsView, CarriesHostPortAndDefaultsButNoSecrets) {
  const CredsResponse response{"upstream-user", "upstream-pass", "proxy.example", 8000, "us", "us_ny"};
  const Creds view = to_creds(response);
  EXPECT_EQ(view.host, "proxy.example");
  EXPECT_EQ(view.port, 8000);
  EXPECT_EQ(view.country, "us");
  EXPECT_EQ(view.geo, "us_ny");
  const std::string json = view.to_json();
  EXPECT_EQ(json, R"({"host":"proxy.example","port":8000,"country":"us","geo":"us_ny"})");
  EXPECT_EQ(json.find("upstream-"), std::string::npos);
}

// An empty detail stays in the JSON as an empty string rather than being left out.
TEST(ServiceHealthJson, IsConfiguredThenDetail) {
  EXPECT_EQ((ServiceHealth{true, "Service is up and configured."}.to_json()),
            R"({"configured":true,"detail":"Service is up and configured."})");
  EXPECT_EQ((ServiceHealth{false, ""}.to_json()), R"({"configured":false,"detail":""})");
}

// value is what TARNWICK_CRED_SOURCE is set to for the row; nullopt means unset.
struct ChoiceCase {
  const char* name;
  std::optional<std::string> value;
  bool embedded;
};

std::ostream& operator<<(std::ostream& os, const ChoiceCase& c) { return os << c.name; }

class SourceChoice : public testing::TestWithParam<ChoiceCase> {};

// The returned source must be exactly one of the two types, and an embedded one must read the file
// at built_in_dev_creds_path.
TEST_P(SourceChoice, TakesTheDeveloperFileOnlyForTheExactWord) {
  const auto& c = GetParam();
  const test::ScopedEnv env("TARNWICK_CRED_SOURCE", c.value);
  runtime::BlockingPool pool(1);
  const auto source = choose_cred_source(pool);
  ASSERT_NE(source, nullptr);
  const auto* embedded = dynamic_cast<const EmbeddedSource*>(source.get());
  EXPECT_EQ(embedded != nullptr, c.embedded);
  EXPECT_EQ(dynamic_cast<const RemoteSource*>(source.get()) != nullptr, !c.embedded);
  if (embedded != nullptr) {
    EXPECT_EQ(embedded->file(), built_in_dev_creds_path());
  }
}

// Only the exact lowercase word selects the file. A case change, a blank before or after, another
// value, an empty value and a trailing non-UTF-8 byte all give the remote source.
INSTANTIATE_TEST_SUITE_P(Table, SourceChoice,
                         testing::Values(ChoiceCase{"unset", std::nullopt, false},
                                         ChoiceCase{"embedded", "embedded", true},
                                         ChoiceCase{"capital_e", "Embedded", false},
                                         ChoiceCase{"blank_before", " embedded", false},
                                         ChoiceCase{"blank_after", "embedded ", false},
                                         ChoiceCase{"one", "1", false},
                                         ChoiceCase{"empty", "", false},
                                         ChoiceCase{"not_utf8", "embedded\xff", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The path is absolute and ends in creds.dev.json.
TEST(DevCredsPath, IsTheFileNameInTheBuildDirectory) {
  EXPECT_EQ(built_in_dev_creds_path().filename(), "creds.dev.json");
  EXPECT_TRUE(built_in_dev_creds_path().is_absolute());
}

}  // namespace
}  // namespace tarnwick::creds
