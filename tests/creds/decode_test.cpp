/*
 * Tests the decoders for the credential service's sign-in answer, its health answer and the
 * developer credentials file. Each decoder is run over a table of texts with an expected accept or
 * reject. The sign-in answer is six fields, given either as an object keyed by name or as an array
 * in fixed order; the dev file puts the gate login in front of those six, making eight. Further
 * tests check the decoded values and the exact error messages. The health rows also pass the
 * decoded answer through to_service_health, which supplies a stock sentence when no detail is
 * given.
 */
#include "creds/decode.hpp"

#include <gtest/gtest.h>

namespace tarnwick::creds {
namespace {

// One table row: a name that becomes the test suffix and the printed form, the text fed to the
// decoder, and whether the decoder must return a value. The health rejection table reuses it with
// accepted always false.
struct DecodeCase {
  const char* name;
  std::string text;
  bool accepted;
};

// Prints only the name, so gtest reports a failing row by its name instead of the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.name; }

// A valid sign-in answer. Several rows build on it by prefixing, suffixing, doubling or truncating
// it.
const std::string creds_object =
    R"({"username":"u","password":"p","host":"h.example","port":8080,"defaultCountry":"de","defaultGeo":"de_berlin"})";

class CredsResponseDecoding : public testing::TestWithParam<DecodeCase> {};

// The message is streamed only on mismatch: the decoder's error when a row expected acceptance, or
// the word accepted when a row expected refusal.
TEST_P(CredsResponseDecoding, AcceptsOnlyTheSixFieldsInObjectOrArrayForm) {
  const auto& c = GetParam();
  auto result = decode_creds_response(c.text);
  EXPECT_EQ(result.has_value(), c.accepted) << (result ? "accepted" : result.error().message);
}

// The rows pin the decoder's rules. Keys may come in any order, and unknown keys of any type are
// ignored even when repeated. Empty strings and port 0 are allowed. The port must be a JSON
// integer from 0 to 65535, so 80.0 and 8e1 are refused. Key names are case-sensitive and each
// known key may appear once. An array must have exactly six entries, and only white space may
// surround the single value; a leading byte order mark is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, CredsResponseDecoding,
    testing::Values(
        DecodeCase{"object", creds_object, true},
        DecodeCase{"keys_in_other_order",
                   R"({"defaultGeo":"g","port":1,"host":"h","defaultCountry":"c","password":"p","username":"u"})",
                   true},
        DecodeCase{"array", R"(["u","p","h",8080,"de","de_berlin"])", true},
        DecodeCase{"white_space_around", " \t\r\n" + creds_object + "\n\r\t ", true},
        DecodeCase{"extra_keys_of_any_type",
                   R"({"expires":{"at":[1,2.5,null]},"username":"u","password":"p","host":"h","port":0,)"
                   R"("defaultCountry":"","defaultGeo":"","note":null,"note":true})",
                   true},
        DecodeCase{"empty_texts", R"(["","","",0,"",""])", true},
        DecodeCase{"port_65535", R"(["u","p","h",65535,"c","g"])", true},
        DecodeCase{"port_65536", R"(["u","p","h",65536,"c","g"])", false},
        DecodeCase{"port_70000", R"(["u","p","h",70000,"c","g"])", false},
        DecodeCase{"port_as_string", R"(["u","p","h","8080","c","g"])", false},
        DecodeCase{"port_negative", R"(["u","p","h",-1,"c","g"])", false},
        DecodeCase{"port_fraction", R"(["u","p","h",80.0,"c","g"])", false},
        DecodeCase{"port_exponent", R"(["u","p","h",8e1,"c","g"])", false},
        DecodeCase{"text_as_number", R"(["u","p",1,80,"c","g"])", false},
        DecodeCase{"text_null", R"(["u","p",null,80,"c","g"])", false},
        DecodeCase{"missing_default_geo",
                   R"({"username":"u","password":"p","host":"h","port":1,"defaultCountry":"c"})", false},
        DecodeCase{"key_in_other_case",
                   R"({"username":"u","password":"p","Host":"h","port":1,"defaultCountry":"c","defaultGeo":"g"})",
                   false},
        DecodeCase{"host_twice",
                   R"({"username":"u","password":"p","host":"h","host":"i","port":1,"defaultCountry":"c","defaultGeo":"g"})",
                   false},
        DecodeCase{"array_of_five", R"(["u","p","h",80,"c"])", false},
        DecodeCase{"array_of_seven", R"(["u","p","h",80,"c","g","x"])", false},
        DecodeCase{"trailing_text", creds_object + " x", false},
        DecodeCase{"two_values", creds_object + creds_object, false},
        DecodeCase{"empty", "", false},
        DecodeCase{"only_space", "  ", false},
        DecodeCase{"byte_order_mark", "\xEF\xBB\xBF" + creds_object, false},
        DecodeCase{"string", R"("creds")", false},
        DecodeCase{"number", "8080", false},
        DecodeCase{"true", "true", false},
        DecodeCase{"null", "null", false},
        DecodeCase{"truncated", creds_object.substr(0, 40), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Both forms must give the same CredsResponse field for field, which fixes the array order:
// username, password, host, port, default country, default geo.
TEST(CredsResponseDecodingValues, FillsTheFieldsFromEitherForm) {
  for (const std::string& text : {creds_object, std::string(R"(["u","p","h.example",8080,"de","de_berlin"])")}) {
    auto r = decode_creds_response(text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (CredsResponse{"u", "p", "h.example", 8080, "de", "de_berlin"}));
  }
}

// The error names the offending key in backticks; an absent key is reported as missing and a
// repeated known key as duplicate.
TEST(CredsResponseDecodingValues, NamesWhatIsWrong) {
  auto missing = decode_creds_response(R"({"username":"u","password":"p","host":"h","port":1,"defaultCountry":"c"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `defaultGeo`");
  auto twice = decode_creds_response(
      R"({"username":"u","password":"p","host":"h","host":"i","port":1,"defaultCountry":"c","defaultGeo":"g"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `host`");
}

// A health row: the text, plus the configured flag and detail expected after to_service_health.
struct HealthCase {
  const char* name;
  std::string text;
  bool configured;
  std::string detail;  // after the stock sentences are applied
};

std::ostream& operator<<(std::ostream& os, const HealthCase& c) { return os << c.name; }

class HealthDecoding : public testing::TestWithParam<HealthCase> {};

// Every row here must decode. The check is on to_service_health, which replaces an absent or null
// detail with a stock sentence chosen by the configured flag.
TEST_P(HealthDecoding, GivesTheServiceHealth) {
  const auto& c = GetParam();
  auto result = decode_health_response(c.text);
  ASSERT_TRUE(result) << result.error().message;
  const ServiceHealth health = to_service_health(*result);
  EXPECT_EQ(health.configured, c.configured);
  EXPECT_EQ(health.detail, c.detail);
}

// An empty detail string is kept as it is, so only absence or null brings in the stock sentence.
// The array form is the flag alone or the flag then the detail, and other object keys are ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, HealthDecoding,
    testing::Values(
        HealthCase{"not_configured_without_detail", R"({"configured": false})", false,
                   "Service is up but not configured."},
        HealthCase{"configured_with_null_detail", R"({"configured": true, "detail": null})", true,
                   "Service is up and configured."},
        HealthCase{"own_detail", R"({"detail":"all good","configured":true})", true, "all good"},
        HealthCase{"empty_detail_stays_empty", R"({"configured":false,"detail":""})", false, ""},
        HealthCase{"other_keys_ignored", R"({"version":[1,2],"configured":true,"x":{}})", true,
                   "Service is up and configured."},
        HealthCase{"array_of_one", "[true]", true, "Service is up and configured."},
        HealthCase{"array_of_two", R"([false,"maintenance"])", false, "maintenance"},
        HealthCase{"array_with_null_detail", "[false,null]", false, "Service is up but not configured."}),
    [](const auto& info) { return std::string(info.param.name); });

// Reuses DecodeCase only for its name and text; every row must fail to decode.
class HealthRejection : public testing::TestWithParam<DecodeCase> {};

TEST_P(HealthRejection, IsAFailure) { EXPECT_FALSE(decode_health_response(GetParam().text)); }

// The flag must be a JSON boolean and the detail a string or null. Either key repeated, an empty
// or three-element array, a bare value, empty text and a trailing comma are all refused.
INSTANTIATE_TEST_SUITE_P(
    Table, HealthRejection,
    testing::Values(DecodeCase{"missing_configured", R"({"detail":"x"})", false},
                    DecodeCase{"configured_as_string", R"({"configured":"true"})", false},
                    DecodeCase{"configured_as_number", R"({"configured":1})", false},
                    DecodeCase{"detail_as_number", R"({"configured":true,"detail":5})", false},
                    DecodeCase{"configured_twice", R"({"configured":true,"configured":false})", false},
                    DecodeCase{"detail_twice", R"({"configured":true,"detail":null,"detail":"x"})", false},
                    DecodeCase{"empty_array", "[]", false},
                    DecodeCase{"array_of_three", R"([true,"x",1])", false},
                    DecodeCase{"top_level_true", "true", false},
                    DecodeCase{"empty", "", false},
                    DecodeCase{"trailing_comma", R"({"configured":true,})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A dev file in object form: the gate login first, then the six sign-in fields.
const std::string dev_object =
    R"({"gateUsername":"gate","gatePassword":"secret","username":"u","password":"p",)"
    R"("host":"h","port":9000,"defaultCountry":"us","defaultGeo":"us_ny"})";

class DevFileDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(DevFileDecoding, AcceptsOnlyTheEightFieldsInObjectOrArrayForm) {
  const auto& c = GetParam();
  auto result = decode_dev_file(c.text);
  EXPECT_EQ(result.has_value(), c.accepted) << (result ? "accepted" : result.error().message);
}

// The dev file follows the sign-in rules with eight fields, and _comment is just an unknown key,
// ignored. Rows splice a key in after the opening brace by dropping the first character of
// dev_object, so gate_password_twice repeats a known key.
INSTANTIATE_TEST_SUITE_P(
    Table, DevFileDecoding,
    testing::Values(
        DecodeCase{"object", dev_object, true},
        DecodeCase{"array", R"(["gate","secret","u","p","h",9000,"us","us_ny"])", true},
        DecodeCase{"comment_key_ignored", R"({"_comment":["any",1],)" + dev_object.substr(1), true},
        DecodeCase{"white_space_around", "\n" + dev_object + "\r\n", true},
        DecodeCase{"missing_port",
                   R"({"gateUsername":"g","gatePassword":"s","username":"u","password":"p","host":"h","defaultCountry":"us","defaultGeo":"x"})",
                   false},
        DecodeCase{"port_65536", R"(["g","s","u","p","h",65536,"us","x"])", false},
        DecodeCase{"port_as_string", R"(["g","s","u","p","h","8080","us","x"])", false},
        DecodeCase{"gate_password_twice", R"({"gatePassword":"a",)" + dev_object.substr(1), false},
        DecodeCase{"array_of_seven", R"(["g","s","u","p","h",1,"us"])", false},
        DecodeCase{"array_of_nine", R"(["g","s","u","p","h",1,"us","x","y"])", false},
        DecodeCase{"byte_order_mark", "\xEF\xBB\xBF" + dev_object, false},
        DecodeCase{"trailing_text", dev_object + "}", false},
        DecodeCase{"null", "null", false}),
    [](const auto& info) { return std::string(info.param.name); });

// decode_dev_file keeps the gate login apart from the six sign-in fields, which come back as a
// CredsResponse in creds.
TEST(DevFileDecodingValues, SplitsTheGateLoginFromTheCredentials) {
  auto dev = decode_dev_file(dev_object);
  ASSERT_TRUE(dev) << dev.error().message;
  EXPECT_EQ(dev->gate_username, "gate");
  EXPECT_EQ(dev->gate_password, "secret");
  EXPECT_EQ(dev->creds, (CredsResponse{"u", "p", "h", 9000, "us", "us_ny"}));
}

}  // namespace
}  // namespace tarnwick::creds
