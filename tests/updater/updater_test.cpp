/*
 * Tests the updater component end to end through its command table. check asks the configured
 * endpoints for a manifest, download fetches and verifies the package and stages it beside the
 * program, install puts it in the program's place, and download_and_install does both. Each
 * Updater test starts a FakeBroker that serves a manifest and a seeded random package over HTTPS
 * under the test PKI, and calls the commands as the shell would, with progress recorded in a
 * ChannelLog. check must come first, because it yields the rid that the other commands name; a
 * later check that finds another release drops the earlier rid and its staged file. The tests pin
 * exact rejection texts, the file count beside the program, and the program's bytes and mode.
 */
#include "shell/updater/updater.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "support.hpp"
#include "support/reserved_port.hpp"

namespace tarnwick::shell::updater {
namespace {

namespace fs = std::filesystem;
using creds::test::FakeBroker;
using creds::test::read_file;
using creds::test::test_pki;
using creds::test::write_file;
using nlohmann::json;
using tarnwick::test::ReservedPort;
using test::call;
using test::channel_arg;
using test::ChannelLog;
using test::SigningKey;
using test::TempDir;

// The installed program is a shell script. Tests compare against it to show that an update left
// the program alone.
constexpr std::string_view old_program = "#!/bin/sh\necho 'the old program'\n";
// The mode the fixture gives the program; an install must carry it over to the new file.
constexpr mode_t program_mode = 0755;

// The most memory the process has held at once.
std::size_t peak_resident_bytes() {
  // ru_maxrss is a high-water mark in kilobytes on Linux, hence the factor 1024. It never falls,
  // so a test can only measure how much it grew.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// Large enough to arrive in several pieces.
std::string package_bytes() {
  // The fixed seed makes every call return the same bytes, so a later call can stand for the
  // package the broker served.
  std::mt19937 random(7);
  std::string bytes(300 * 1024, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// Places the package object under platforms for linux-x86_64 only, with fixed notes and date and
// the given version.
std::string manifest_of(const json& package, std::string_view version = "0.2.0") {
  return json{{"version", version},
              {"notes", "Faster."},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"platforms", {{"linux-x86_64", package}}}}
      .dump();
}

// A program directory with the executable an update replaces, a key, and the package signed
// with it; the broker serving the package is started per test with the manifest the test needs.
class Updater : public testing::Test {
 protected:
  // Each test starts with the old program at program_mode alone in install_, and the package, a
  // second file and a signature of the package by key_ in work_. Nothing is served until the test
  // makes its broker.
  Updater() {
    write_file(program(), old_program);
    ::chmod(program().c_str(), program_mode);
    write_file(work_.path() / "package", package_bytes());
    // Tests sign this file when they need a genuine signature of the wrong bytes.
    write_file(work_.path() / "other", "another file");
    good_signature_ = key_.sign(work_.path() / "package");
  }

  [[nodiscard]] fs::path program() const { return install_.path() / "tarnwick"; }

  // These broker flags answer the manifest request with the given status and body and serve the
  // package file. Tests append further flags to slow the broker down or hold it back.
  std::vector<std::string> serving(std::string manifest, int status = 200) const {
    return {"--update-status", std::to_string(status),
            "--update-body",   std::move(manifest),
            "--package",       (work_.path() / "package").string()};
  }

  [[nodiscard]] UpdaterSettings settings_for(std::vector<std::string> endpoints) const {
    // Positional fields: the endpoints, key_'s public key in base64, 0.1.1 as the running version,
    // the test CA as the only trusted roots, and the program to replace.
    return {std::move(endpoints), key_.pubkey(), "0.1.1", read_file(test_pki().ca), program()};
  }
  [[nodiscard]] UpdaterSettings settings_for(const FakeBroker& broker) const {
    return settings_for({broker.origin() + "/latest.json"});
  }

  // Counts every entry in install_, dot files included, so a staged package beside the program
  // shows as 2.
  [[nodiscard]] std::size_t files_beside_program() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(install_.path()), fs::directory_iterator()));
  }

  // A count of 1 shows that nothing was staged or left behind beside the program.
  void expect_program_unchanged() const {
    EXPECT_EQ(read_file(program()), old_program);
    EXPECT_EQ(files_beside_program(), 1U);
  }

  TempDir work_;
  TempDir install_;
  SigningKey key_;
  // Made with the default prehashed signature and trusted comment.
  std::string good_signature_;
};

json good_package(const std::string& signature) {
  return {{"url", "{origin}/package"}, {"signature", signature}};
}

// A broker given no flags answers with no content, which check resolves as null. The single
// request also shows the path asked for and a user agent built from the configured version.
TEST_F(Updater, AnswerWithNoContentIsNoUpdate) {
  FakeBroker broker({});
  const auto commands = updater_commands(settings_for(broker));
  const auto answer = call(commands, "plugin:updater|check");
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.value, nullptr);
  ASSERT_EQ(broker.requests().size(), 1U);
  EXPECT_EQ(broker.requests()[0].at("path"), "/latest.json");
  EXPECT_EQ(creds::test::header_of(broker.requests()[0], "user-agent"), "tarnwick/0.1.1");
}

// The leading v is dropped from the offered version, and the manifest's notes and date come back
// as body and date.
TEST_F(Updater, NewerReleaseIsOfferedWithAResourceId) {
  FakeBroker broker(serving(manifest_of(good_package(good_signature_), "v0.2.0")));
  const auto commands = updater_commands(settings_for(broker));
  const auto first = call(commands, "plugin:updater|check");
  ASSERT_TRUE(first.resolved) << first.value;
  EXPECT_EQ(first.value.at("version"), "0.2.0");
  EXPECT_EQ(first.value.at("currentVersion"), "0.1.1");
  EXPECT_EQ(first.value.at("date"), "2026-12-01T10:00:00Z");
  EXPECT_EQ(first.value.at("body"), "Faster.");
  ASSERT_TRUE(first.value.at("rid").is_number_unsigned());
  // The same release found again is the same update.
  const auto second = call(commands, "plugin:updater|check");
  // The equal values include rid, so a repeated check of the same release keeps its id instead of
  // issuing a new one.
  EXPECT_EQ(second.value, first.value);
}

// check resolves even with the signature "x", so the signature text is examined only by a
// download. Absent notes and date answer JSON null.
TEST_F(Updater, ReleaseWithoutNotesOrDateAnswersNulls) {
  FakeBroker broker(
      serving(json{{"version", "0.1.2"}, {"url", "{origin}/package"}, {"signature", "x"}}.dump()));
  const auto answer = call(updater_commands(settings_for(broker)), "plugin:updater|check");
  ASSERT_TRUE(answer.resolved) << answer.value;
  EXPECT_EQ(answer.value.at("date"), nullptr);
  EXPECT_EQ(answer.value.at("body"), nullptr);
}

// One check scenario: the manifest body, the HTTP status the broker answers with, and either the
// expected rejection or nullopt when the check must resolve null.
struct CheckCase {
  const char* name;
  std::string manifest;
  int status;
  // The rejection's text; none: the check answers null.
  std::optional<std::string> rejection;
};

class Check : public Updater, public testing::WithParamInterface<CheckCase> {};

TEST_P(Check, Answers) {
  const auto& c = GetParam();
  FakeBroker broker(serving(c.manifest, c.status));
  const auto answer = call(updater_commands(settings_for(broker)), "plugin:updater|check");
  if (c.rejection) {
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, *c.rejection);
  } else {
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.value, nullptr);
  }
}

// Its url is never fetched, because these cases only read the manifest.
const json any_package = {{"url", "https://127.0.0.1/package"}, {"signature", "c2ln"}};

// An equal version, an older one, a prerelease of the current version, and the same version with
// build metadata all resolve null. Under semantic versioning a prerelease sorts below its release
// and build metadata does not affect order, so only a strictly higher version is offered.
// Rejections are the parse reasons made into sentences, and any non-200 status is named by its
// number.
INSTANTIATE_TEST_SUITE_P(
    Manifests, Check,
    testing::Values(
        CheckCase{"SameVersion", manifest_of(any_package, "0.1.1"), 200, std::nullopt},
        CheckCase{"OlderVersion", manifest_of(any_package, "0.1.0"), 200, std::nullopt},
        CheckCase{"PreReleaseOfTheSameVersion", manifest_of(any_package, "0.1.1-rc.1"), 200, std::nullopt},
        CheckCase{"SameVersionOtherBuild", manifest_of(any_package, "0.1.1+2"), 200, std::nullopt},
        CheckCase{"NoUrl", manifest_of({{"signature", "c2ln"}}), 200,
                  "The update manifest has no url for linux-x86_64."},
        CheckCase{"NoSignature", manifest_of({{"url", "https://127.0.0.1/p"}}), 200,
                  "The update manifest has no signature for linux-x86_64."},
        CheckCase{"NoPackageForThisPlatform",
                  json{{"version", "0.2.0"}, {"platforms", {{"darwin-aarch64", any_package}}}}.dump(), 200,
                  "The update manifest names no package for linux-x86_64."},
        CheckCase{"NotJson", "<html>moved</html>", 200, "The update manifest is not valid JSON."},
        CheckCase{"ServerError", "", 500, "The update server answered 500."},
        CheckCase{"NotFound", "", 404, "The update server answered 404."}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// An empty key is refused before any request is made, as the broker's empty request log shows.
TEST_F(Updater, WithoutAPublicKeyEveryCheckIsRefusedUnasked) {
  FakeBroker broker(serving(manifest_of(good_package(good_signature_))));
  auto settings = settings_for(broker);
  settings.pubkey.clear();
  const auto answer = call(updater_commands(settings), "plugin:updater|check");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, "No update public key configured.");
  EXPECT_TRUE(broker.requests().empty());
}

TEST_F(Updater, AKeyThatIsNotAMinisignKeyRefusesEveryCheck) {
  FakeBroker broker(serving(manifest_of(good_package(good_signature_))));
  auto settings = settings_for(broker);
  // Base64 text that is not a minisign public key gets its own refusal, distinct from having no
  // key.
  settings.pubkey = "bm90IGEga2V5";
  const auto answer = call(updater_commands(settings), "plugin:updater|check");
  EXPECT_EQ(answer.value, "The configured update public key is not a minisign public key.");
}

// The rejection of a server that could not be asked: the client's own error kept whole, then
// one full stop.
void expect_unreachable(const test::Answer& answer) {
  EXPECT_FALSE(answer.resolved);
  const auto text = answer.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("Couldn't reach the update server: ")) << text;
  // Exactly one full stop: a client error that already ends in "." must not get a second one, the
  // same rule as_sentence keeps.
  EXPECT_TRUE(text.ends_with('.') && !text.ends_with("..")) << text;
}

TEST_F(Updater, AnEndpointThatCannotBeReachedGivesWayToTheNext) {
  // The first endpoint points at this port and cannot be connected to; the second endpoint is the
  // broker.
  const ReservedPort refused;
  FakeBroker broker(serving(manifest_of(good_package(good_signature_))));
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(refused.port()) + "/latest.json";
  // The unreachable endpoint is passed over, and the next one answers the check.
  const auto fallback = call(updater_commands(settings_for({unreachable, broker.origin() + "/latest.json"})),
                             "plugin:updater|check");
  EXPECT_TRUE(fallback.resolved);
  EXPECT_EQ(fallback.value.at("version"), "0.2.0");

  // With no endpoint left to fall back to, the connection error itself becomes the rejection.
  const auto alone = call(updater_commands(settings_for({unreachable})), "plugin:updater|check");
  expect_unreachable(alone);
}

TEST_F(Updater, AServerWhoseCertificateTheRootsDoNotVouchForIsNotAsked) {
  FakeBroker broker(serving(manifest_of(good_package(good_signature_))));
  auto settings = settings_for(broker);
  // Roots from another CA mean the TLS handshake ends the attempt, so the broker records no
  // request.
  settings.root_certificates = read_file(test_pki().other_ca);
  const auto answer = call(updater_commands(settings), "plugin:updater|check");
  expect_unreachable(answer);
  EXPECT_TRUE(broker.requests().empty());
}

TEST_F(Updater, PlainHttpEndpointsAreRefused) {
  // An http URL gets the same unreachable rejection as a failed connection.
  const auto answer =
      call(updater_commands(settings_for({"http://127.0.0.1:1/latest.json"})), "plugin:updater|check");
  expect_unreachable(answer);
}

// Runs a check and answers the rid it offered.
json offered_rid(const ComponentCommands& commands) {
  const auto answer = call(commands, "plugin:updater|check");
  EXPECT_TRUE(answer.resolved) << answer.value;
  // On a rejection the value is a string, where at("rid") would throw, so 0 stands in and the
  // test's own later expectations report the problem.
  return answer.resolved ? answer.value.at("rid") : json(0);
}

// The progress channel goes in as onEvent next to the rid; channel 1 is the only id these tests
// use.
json download_args(const json& rid) { return {{"onEvent", channel_arg(1)}, {"rid", rid}}; }

// legacy selects minisign's legacy signature over the whole file. signs_the_package false signs
// work_/other instead, giving a genuine signature of different bytes.
struct InstallCase {
  const char* name;
  bool legacy;
  bool signs_the_package;
};

class DownloadAndInstall : public Updater, public testing::WithParamInterface<InstallCase> {};

TEST_P(DownloadAndInstall, ReplacesTheProgramOnlyWithAVerifiedPackage) {
  const auto& c = GetParam();
  // Every case is signed by the right key, so a refusal can only come from the signed bytes not
  // matching.
  const auto signature = key_.sign(work_.path() / (c.signs_the_package ? "package" : "other"), c.legacy);
  FakeBroker broker(serving(manifest_of(good_package(signature))));
  const auto commands = updater_commands(settings_for(broker));
  ChannelLog progress;
  const auto answer =
      call(commands, "plugin:updater|download_and_install", download_args(offered_rid(commands)), &progress);
  if (c.signs_the_package) {
    EXPECT_TRUE(answer.resolved) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    // After success the program holds the package bytes, keeps program_mode, and no staged file
    // remains beside it.
    EXPECT_EQ(read_file(program()), package_bytes());
    struct stat status {};
    ASSERT_EQ(::stat(program().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, program_mode);
    EXPECT_EQ(files_beside_program(), 1U);
  } else {
    EXPECT_FALSE(answer.resolved);
    // A verification failure is a rejection that leaves the program and its directory as they
    // were.
    EXPECT_EQ(answer.value, "The update's signature does not verify.");
    expect_program_unchanged();
  }
}

INSTANTIATE_TEST_SUITE_P(Signatures, DownloadAndInstall,
                         testing::Values(InstallCase{"Prehashed", false, true},
                                         InstallCase{"Legacy", true, true},
                                         InstallCase{"OfAnotherFile", false, false},
                                         InstallCase{"LegacyOfAnotherFile", true, false}),
                         [](const testing::TestParamInfo<InstallCase>& info) {
                           // The case name becomes the test name's suffix.
                           return std::string(info.param.name);
                         });

TEST_F(Updater, ProgressStartsWithTheLengthCountsEveryPieceAndEndsWithFinished) {
  FakeBroker broker(serving(manifest_of(good_package(good_signature_))));
  const auto commands = updater_commands(settings_for(broker));
  ChannelLog progress;
  const auto answer =
      call(commands, "plugin:updater|download_and_install", download_args(offered_rid(commands)), &progress);
  ASSERT_TRUE(answer.resolved) << answer.value;
  const auto messages = progress.messages();
  ASSERT_GE(messages.size(), 4U);  // Started, at least two pieces, Finished
  // Started carries contentLength equal to the package size, because the broker announces it.
  EXPECT_EQ(messages.front(),
            (json{{"event", "Started"}, {"data", {{"contentLength", package_bytes().size()}}}}));
  EXPECT_EQ(messages.back(), (json{{"event", "Finished"}}));
  std::size_t counted = 0;
  // Every message between the first and the last must be Progress, and their chunkLength values
  // must add up to the package size, so no piece is counted twice or missed.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    ASSERT_EQ(messages[i].at("event"), "Progress") << messages[i];
    counted += messages[i].at("data").at("chunkLength").get<std::size_t>();
  }
  EXPECT_EQ(counted, package_bytes().size());
}

TEST_F(Updater, RedirectsOfTheManifestAndThePackageAreFollowed) {
  FakeBroker broker(
      serving(manifest_of({{"url", "{origin}/moved/package"}, {"signature", good_signature_}})));
  // Both the manifest and the package are asked for under /moved/, and the download must still
  // succeed and install the package.
  const auto commands = updater_commands(settings_for({broker.origin() + "/moved/latest.json"}));
  ChannelLog progress;
  const auto answer =
      call(commands, "plugin:updater|download_and_install", download_args(offered_rid(commands)), &progress);
  ASSERT_TRUE(answer.resolved) << answer.value;
  EXPECT_EQ(read_file(program()), package_bytes());
  const auto messages = progress.messages();
  // Following a redirect must not restart progress: there is exactly one Started, and it comes
  // first.
  const auto starts = std::count_if(messages.begin(), messages.end(),
                                    [](const json& m) { return m.at("event") == "Started"; });
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(messages.front().at("event"), "Started");
}

TEST_F(Updater, DownloadKeepsTheVerifiedPackageUntilInstall) {
  FakeBroker broker(serving(manifest_of(good_package(good_signature_))));
  const auto commands = updater_commands(settings_for(broker));
  const auto rid = offered_rid(commands);
  // An install before any download is refused and changes nothing.
  const auto early = call(commands, "plugin:updater|install", {{"rid", rid}});
  EXPECT_FALSE(early.resolved);
  EXPECT_EQ(early.value, "The update has not been downloaded.");

  ChannelLog progress;
  // download only stages the package: the program is unchanged, and the verified package sits
  // beside it as a second file.
  const auto downloaded = call(commands, "plugin:updater|download", download_args(rid), &progress);
  ASSERT_TRUE(downloaded.resolved) << downloaded.value;
  EXPECT_EQ(progress.messages().back(), (json{{"event", "Finished"}}));
  EXPECT_EQ(read_file(program()), old_program);
  EXPECT_EQ(files_beside_program(), 2U);

  // install moves the staged file over the program, so the count returns to 1.
  const auto installed = call(commands, "plugin:updater|install", {{"rid", rid}});
  ASSERT_TRUE(installed.resolved) << installed.value;
  EXPECT_EQ(read_file(program()), package_bytes());
  EXPECT_EQ(files_beside_program(), 1U);
  // The package went with the install.
  EXPECT_EQ(call(commands, "plugin:updater|install", {{"rid", rid}}).value,
            "The update has not been downloaded.");
}

TEST_F(Updater, ADownloadThatFailsVerificationKeepsNothing) {
  FakeBroker broker(serving(manifest_of(good_package(key_.sign(work_.path() / "other")))));
  const auto commands = updater_commands(settings_for(broker));
  const auto rid = offered_rid(commands);
  // Asked again as soon as it is answered, the download runs again: it gave its turn back first.
  for (int i = 0; i < 2; ++i) {
    // Both attempts get the verification failure. If the first had kept its download slot, the
    // second would get the already-downloading refusal instead.
    EXPECT_EQ(call(commands, "plugin:updater|download", download_args(rid)).value,
              "The update's signature does not verify.");
  }
  expect_program_unchanged();
  // A failed verification leaves nothing for install.
  EXPECT_EQ(call(commands, "plugin:updater|install", {{"rid", rid}}).value,
            "The update has not been downloaded.");
  expect_program_unchanged();
}

TEST_F(Updater, DownloadedPackagesNeverInstalledAreRemovedWithTheComponent) {
  FakeBroker broker(serving(manifest_of(good_package(good_signature_))));
  {
    // commands lives only in this block, and destroying the component removes the staged package
    // it never installed.
    const auto commands = updater_commands(settings_for(broker));
    ASSERT_TRUE(call(commands, "plugin:updater|download", download_args(offered_rid(commands))).resolved);
    EXPECT_EQ(files_beside_program(), 2U);
  }
  expect_program_unchanged();
}

TEST_F(Updater, ADownloadLeftBehindByAKillIsRemovedAtTheNextStart) {
  // What a process killed mid-download leaves: a staged file that nothing holds any more.
  const fs::path leftover = install_.path() / ".tarnwick-update-Kx81Qa";
  write_file(leftover, std::string(64 * 1024, 'p'));
  EXPECT_EQ(files_beside_program(), 2U);
  // Making the component is enough: there are no endpoints and no call, and the leftover is gone
  // once updater_commands returns.
  const auto commands = updater_commands(settings_for(std::vector<std::string>{}));
  EXPECT_FALSE(fs::exists(leftover));
  expect_program_unchanged();
}

TEST_F(Updater, EndingTheComponentCancelsADownloadInFlight) {
  auto flags = serving(manifest_of(good_package(good_signature_)));
  // The broker sends half of the package, then nothing more for longer than any test runs.
  flags.insert(flags.end(), {"--package-stall-ms", "3600000"});
  FakeBroker broker(flags);
  ChannelLog progress;
  std::future<test::Answer> pending;
  {
    // The component is destroyed at the end of this block while the broker stalls after half the
    // package.
    const auto commands = updater_commands(settings_for(broker));
    pending = test::start_call(commands, "plugin:updater|download_and_install",
                               download_args(offered_rid(commands)), &progress);
    progress.wait_for(2);  // Started and a first piece
  }
  // The answer comes after the component is gone, so a cancelled call is still answered with a
  // rejection rather than dropped.
  const auto answer = pending.get();
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, "The update was cancelled.");
  expect_program_unchanged();
}

TEST_F(Updater, APackageTheServerDoesNotHaveIsRefused) {
  // /missing is not served; a non-200 answer for the package names the status and says it was for
  // the package.
  FakeBroker broker(serving(manifest_of({{"url", "{origin}/missing"}, {"signature", good_signature_}})));
  const auto commands = updater_commands(settings_for(broker));
  const auto answer =
      call(commands, "plugin:updater|download_and_install", download_args(offered_rid(commands)));
  EXPECT_EQ(answer.value, "The update server answered 404 for the package.");
  expect_program_unchanged();
}

TEST_F(Updater, ARequestThatNamesNoKnownUpdateIsRefused) {
  // No check has run, so no rid is known, and every case is refused from its arguments.
  const auto commands = updater_commands(settings_for({"https://127.0.0.1:1/latest.json"}));
  // The order of the checks shows in these cases: a missing or non-integer rid is refused first,
  // and a known-format rid with a bad onEvent gets the channel refusal. The rid is looked up only
  // after both pass, which is why 99 with a good channel is refused as unknown.
  const std::vector<std::pair<json, std::string>> cases{
      {download_args(99), "There is no update with resource id 99."},
      {{{"onEvent", channel_arg(1)}}, "The request names no update (rid)."},
      {{{"onEvent", channel_arg(1)}, {"rid", "1"}}, "The request names no update (rid)."},
      {{{"rid", 1}}, "The download needs a progress channel (onEvent)."},
      {{{"rid", 1}, {"onEvent", 1}}, "The download needs a progress channel (onEvent)."},
  };
  for (const auto& [args, text] : cases) {
    for (const char* name : {"plugin:updater|download", "plugin:updater|download_and_install"}) {
      const auto answer = call(commands, name, args);
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(answer.value, text) << name << " " << args;
    }
  }
  // install takes only a rid, so an empty object names no update.
  EXPECT_EQ(call(commands, "plugin:updater|install", json::object()).value,
            "The request names no update (rid).");
  expect_program_unchanged();
}

TEST_F(Updater, AFailureTextThatIsNotUtf8IsAnsweredWithItsBytesReplaced) {
  FakeBroker broker(serving(manifest_of(good_package(good_signature_))));
  auto settings = settings_for(broker);
  // The download cannot be stored: the C library's text for that is the failure's.
  settings.executable = install_.path() / "gone" / "tarnwick";
  const auto commands = updater_commands(settings);
  const auto rid = offered_rid(commands);
  // Switched after the check, so only the download's error text is translated; the old locale
  // returns when locale is destroyed.
  const test::NonUtf8Locale locale;
  // This proves the setup: nlohmann::json refuses to dump the translated strerror text because it
  // is not UTF-8, so the component has to replace those bytes itself.
  ASSERT_THROW((void)json(std::strerror(ENOENT)).dump(), json::type_error);
  const auto answer = call(commands, "plugin:updater|download", download_args(rid));
  EXPECT_FALSE(answer.resolved);
  // The answer was read back as JSON, which holds only UTF-8.
  const auto text = answer.value.get<std::string>();
  // The bytes after the prefix are U+FFFD, the Unicode replacement character, in UTF-8.
  EXPECT_TRUE(text.starts_with("Couldn't store the update beside the program: \xef\xbf\xbd")) << text;
  // The component lives on and answers the next call.
  EXPECT_TRUE(call(commands, "plugin:updater|check").resolved);
  expect_program_unchanged();
}

TEST_F(Updater, AnExceptionInAnUpdateTaskRejectsTheCall) {
  const auto commands = updater_commands(settings_for(std::vector<std::string>{}));
  // The shell's answer can fail too (it allocates); here the first one throws.
  std::promise<test::Answer> answered;
  auto answer = answered.get_future();
  int calls = 0;
  // Only the first respond throws. The component is expected to catch it and respond again with a
  // rejection, which the second call records.
  const Respond respond = [&](bool resolved, std::string text) {
    if (calls++ == 0) throw std::runtime_error("the answer could not be sent");
    answered.set_value({resolved, json::parse(text)});
  };
  // Called directly rather than through call, so that this respond can be passed together with an
  // empty channel factory.
  commands.at("plugin:updater|check")({"plugin:updater|check", json::object(), respond, {}});
  const auto rejected = answer.get();
  EXPECT_FALSE(rejected.resolved);
  // The exception's what() follows the fixed prefix and gets one full stop.
  EXPECT_EQ(rejected.value, "The updater failed: the answer could not be sent.");
}

// A zero wait only reports the state; it returns true when the call was already answered.
bool answered_now(const std::future<test::Answer>& answer) {
  return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST_F(Updater, ChecksAskedWhileOneRunsShareItsAnswerAndOnlyAFewWait) {
  // The server holds its answers until a second request has come.
  auto flags = serving(manifest_of(good_package(good_signature_)));
  flags.insert(flags.end(), {"--update-gather", "2"});
  FakeBroker broker(flags);
  const auto commands = updater_commands(settings_for(broker));
  std::vector<std::future<test::Answer>> waiting;
  // These 8 checks are all left waiting on one held request, and 8 is the most that may wait.
  for (int i = 0; i < 8; ++i)
    waiting.push_back(test::start_call(commands, "plugin:updater|check", json::object()));
  for (int i = 0; i < 2; ++i) {
    auto refused = test::start_call(commands, "plugin:updater|check", json::object());
    // The 9th and 10th checks are refused at once rather than queued.
    ASSERT_TRUE(answered_now(refused)) << "check " << 9 + i << " waits too";
    const auto answer = refused.get();
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, "8 update checks are waiting already; try again once they are answered.");
  }
  // None of the 8 has been answered, because the broker still holds the first request.
  for (const auto& answer : waiting) EXPECT_FALSE(answered_now(answer));

  // Another program's check is the second request; the first check's answer is every waiting one's.
  ASSERT_TRUE(call(updater_commands(settings_for(broker)), "plugin:updater|check").resolved);
  const auto first = waiting.front().get();
  ASSERT_TRUE(first.resolved) << first.value;
  EXPECT_EQ(first.value.at("version"), "0.2.0");
  // All 8 share the first check's answer, rid included, and the broker saw only 2 requests, one
  // from each component.
  for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_EQ(waiting[i].get().value, first.value);
  EXPECT_EQ(broker.requests().size(), 2U);

  // Once answered, a check asks the server again.
  EXPECT_EQ(call(commands, "plugin:updater|check").value, first.value);
  // Sharing lasts only while a check is in flight; once it has answered, the next check makes a
  // third request.
  EXPECT_EQ(broker.requests().size(), 3U);
}

TEST_F(Updater, OnlyTheReleaseTheLastCheckFoundIsKeptWithOneDownloadOfIt) {
  // The first endpoint offers 0.2.0 until it goes; then the second offers 0.3.0.
  const ReservedPort first_port;
  auto first_flags = serving(manifest_of(good_package(good_signature_), "0.2.0"));
  first_flags.insert(first_flags.end(), {"--port", std::to_string(first_port.port())});
  // Held in an optional so the first broker can be stopped in the middle of the test.
  std::optional<FakeBroker> first(std::in_place, first_flags);
  FakeBroker second(serving(manifest_of(good_package(good_signature_), "0.3.0")));
  const auto commands =
      updater_commands(settings_for({first->origin() + "/latest.json", second.origin() + "/latest.json"}));

  // 0.2.0 comes from the first endpoint and is downloaded, leaving a staged file.
  const auto old_rid = offered_rid(commands);
  ASSERT_TRUE(call(commands, "plugin:updater|download", download_args(old_rid)).resolved);
  EXPECT_EQ(files_beside_program(), 2U);

  // Stopping the first broker makes the next check find 0.3.0 at the second endpoint.
  first.reset();
  const auto newer = call(commands, "plugin:updater|check");
  ASSERT_TRUE(newer.resolved) << newer.value;
  EXPECT_EQ(newer.value.at("version"), "0.3.0");
  const auto rid = newer.value.at("rid");
  // The different release is given a new rid.
  EXPECT_NE(rid, old_rid);
  // The release before is no longer offered, and its download went with it.
  EXPECT_EQ(files_beside_program(), 1U);
  // dump() writes the rid exactly as the check answered it, as a JSON number.
  const std::string no_longer =
      "The update with resource id " + old_rid.dump() + " is no longer offered: a later check found another.";
  for (const char* name : {"plugin:updater|download", "plugin:updater|download_and_install"}) {
    const auto answer = call(commands, name, download_args(old_rid));
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, no_longer) << name;
  }
  // The newer check dropped the old release's download, so install finds none.
  EXPECT_EQ(call(commands, "plugin:updater|install", {{"rid", old_rid}}).value,
            "The update has not been downloaded.");
  EXPECT_EQ(files_beside_program(), 1U);

  // A download again replaces the one kept.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(call(commands, "plugin:updater|download", download_args(rid)).resolved);
    // Each repeat replaces the staged file instead of adding another, so the count stays at 2.
    EXPECT_EQ(files_beside_program(), 2U);
  }
  ASSERT_TRUE(call(commands, "plugin:updater|install", {{"rid", rid}}).resolved);
  EXPECT_EQ(read_file(program()), package_bytes());
  EXPECT_EQ(files_beside_program(), 1U);
}

TEST_F(Updater, OneDownloadRunsAtATime) {
  auto flags = serving(manifest_of(good_package(good_signature_)));
  // The first download gets half of the package, then nothing more for longer than any test runs.
  flags.insert(flags.end(), {"--package-stall-ms", "3600000"});
  FakeBroker broker(flags);
  std::future<test::Answer> pending;
  {
    const auto commands = updater_commands(settings_for(broker));
    const auto rid = offered_rid(commands);
    // This first download stalls halfway, so it is still running when the two calls below arrive.
    pending = test::start_call(commands, "plugin:updater|download_and_install", download_args(rid));
    for (const char* name : {"plugin:updater|download", "plugin:updater|download_and_install"}) {
      const auto answer = call(commands, name, download_args(rid));
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(answer.value, "An update is already being downloaded.") << name;
    }
  }
  // Leaving the block cancelled the stalled first download.
  EXPECT_EQ(pending.get().value, "The update was cancelled.");
  expect_program_unchanged();
}

TEST_F(Updater, APrehashedPackageIsVerifiedWithoutHoldingItInMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP()
      << "the sanitizer keeps freed blocks resident for a while: the peak no longer shows what was held";
#endif
  const fs::path large = work_.path() / "large";
  // 48 MiB, so holding the whole file would raise the peak far past the quarter allowed below.
  constexpr std::size_t large_size = std::size_t{48} * 1024 * 1024;
  {
    std::ofstream out(large, std::ios::binary);
    const std::string piece = package_bytes();
    // The file is built from repeats of the 300 KiB package, with the last one cut to fit.
    for (std::size_t written = 0; written < large_size; written += piece.size()) {
      out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), large_size - written)));
    }
  }
  // Signed without legacy, so the signature covers a hash and verification can read the file in
  // pieces.
  FakeBroker broker({"--update-status", "200", "--update-body",
                     manifest_of({{"url", "{origin}/package"}, {"signature", key_.sign(large)}}), "--package",
                     large.string()});
  const auto commands = updater_commands(settings_for(broker));
  const auto rid = offered_rid(commands);
  // Taken just before the download, so only growth during it counts. Growth below 12 MiB, a
  // quarter of the file, shows the package was never held whole.
  const auto peak_before = peak_resident_bytes();
  const auto answer = call(commands, "plugin:updater|download", download_args(rid));
  ASSERT_TRUE(answer.resolved) << answer.value;
  // The package passed through memory a piece at a time: far less than itself stayed at once.
  EXPECT_LT(peak_resident_bytes() - peak_before, large_size / 4);
  EXPECT_EQ(files_beside_program(), 2U);
}

// A manifest of the given size in bytes, as served: a release padded with notes.
std::string manifest_sized(std::size_t size) {
  // Notes are sized so the dump comes out at exactly size bytes: the 7 characters of "Faster." are
  // replaced by size - bare.size() + 7 n's. For example, a 150-byte bare manifest and a size of
  // 1048576 give notes of 1048433 characters.
  const std::string bare = manifest_of(any_package);
  auto padded = json::parse(bare);
  // A run of n needs no escaping, so each note character adds exactly one byte to the dump.
  padded["notes"] = std::string(size - bare.size() + std::string_view("Faster.").size(), 'n');
  return padded.dump();
}

TEST_F(Updater, AManifestIsReadUpToOneMebibyte) {
  constexpr std::size_t limit = std::size_t{1024} * 1024;
  // Exactly 1 MiB is accepted and one byte more is refused, so the limit is inclusive.
  for (const std::size_t size : {limit, limit + 1}) {
    const std::string manifest = manifest_sized(size);
    ASSERT_EQ(manifest.size(), size);
    // Longer than one argument may be: the broker reads it from a scenario file.
    const fs::path scenario = work_.path() / "scenario.json";
    write_file(scenario, json{{"update", {{"status", 200}, {"body", manifest}}}}.dump());
    // With a scenario file in place of the status and body flags, the package is not served; these
    // cases only check.
    FakeBroker broker({"--scenario", scenario.string()});
    const auto answer = call(updater_commands(settings_for(broker)), "plugin:updater|check");
    if (size == limit) {
      ASSERT_TRUE(answer.resolved) << answer.value;
      EXPECT_EQ(answer.value.at("version"), "0.2.0");
    } else {
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(answer.value, "The update manifest is larger than 1048576 bytes.");
    }
  }
}

// A way for the server to be slow, given as extra broker flags, and the start of the rejection
// expected for it.
struct SlowCase {
  const char* name;
  // How the server is slow, and the rejection's start.
  std::vector<std::string> flags;
  std::string rejection;
};

class SlowManifest : public Updater, public testing::WithParamInterface<SlowCase> {};

// The same limit as the program's 30 s, shorter.
TEST_P(SlowManifest, IsGivenUpAtTheCheckTimeLimit) {
  auto flags = serving(manifest_of(good_package(good_signature_)));
  flags.insert(flags.end(), GetParam().flags.begin(), GetParam().flags.end());
  FakeBroker broker(flags);
  auto settings = settings_for(broker);
  // 300 ms replaces the check's time limit. The 20 s bound below shows it was this limit, not the
  // broker's hour-long hold, that ended the check.
  settings.time_limit = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  const auto answer = call(updater_commands(settings), "plugin:updater|check");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(answer.resolved);
  const auto text = answer.value.get<std::string>();
  EXPECT_TRUE(text.starts_with(GetParam().rejection)) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
}

// A delay before any response is reported as an unreachable server, and a stall halfway through
// the body as an unreadable manifest; both texts mention the timeout.
INSTANTIATE_TEST_SUITE_P(
    Limits, SlowManifest,
    testing::Values(
        SlowCase{"NoHead", {"--update-delay-ms", "3600000"}, "Couldn't reach the update server: "},
        SlowCase{"HalfTheBody", {"--update-stall-ms", "3600000"}, "Couldn't read the update manifest: "}),
    [](const testing::TestParamInfo<SlowCase>& info) { return std::string(info.param.name); });

struct SizeCase {
  const char* name;
  // Whether the broker sends the package's length before the body.
  bool announced;
  // The limit, below or at the package's size.
  std::size_t below;
};

class PackageSize : public Updater, public testing::WithParamInterface<SizeCase> {};

// The same limit as the program's 1 GiB, smaller: a package the server announces as larger is
// refused before its body, one that does not announce it once it grows larger.
TEST_P(PackageSize, IsHeldToTheLimit) {
  const auto& c = GetParam();
  auto flags = serving(manifest_of(good_package(good_signature_)));
  if (!c.announced) flags.emplace_back("--package-unannounced");
  FakeBroker broker(flags);
  auto settings = settings_for(broker);
  // The limit is the package size minus below. With below 0 the limit equals the size and the
  // download passes; with 1 it is one byte under and is refused. For example, 307200 bytes with
  // below 1 gives a limit of 307199.
  settings.package_limit = package_bytes().size() - c.below;
  const auto commands = updater_commands(settings);
  ChannelLog progress;
  const auto answer =
      call(commands, "plugin:updater|download_and_install", download_args(offered_rid(commands)), &progress);
  if (c.below == 0) {
    ASSERT_TRUE(answer.resolved) << answer.value;
    EXPECT_EQ(read_file(program()), package_bytes());
    return;
  }
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, "The update is larger than " + std::to_string(settings.package_limit) + " bytes.");
  expect_program_unchanged();
  const auto messages = progress.messages();
  // An announced length over the limit is refused before Started is sent. Without one, the
  // download starts with a null contentLength and is refused once the bytes pass the limit.
  if (c.announced) {
    EXPECT_TRUE(messages.empty());
  } else {
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), (json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
  }
}

// Each case name becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Limits, PackageSize,
                         testing::Values(SizeCase{"AnnouncedAtTheLimit", true, 0},
                                         SizeCase{"AnnouncedOneByteOver", true, 1},
                                         SizeCase{"UnannouncedAtTheLimit", false, 0},
                                         SizeCase{"UnannouncedOneByteOver", false, 1}),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                           return std::string(info.param.name);
                         });

// The same limit as the program's 60 s, shorter.
TEST_F(Updater, ADownloadThatStallsIsGivenUp) {
  auto flags = serving(manifest_of(good_package(good_signature_)));
  flags.insert(flags.end(), {"--package-stall-ms", "3600000"});
  FakeBroker broker(flags);
  auto settings = settings_for(broker);
  // One second without new bytes ends the download, where the broker would otherwise hold for an
  // hour; the client's error then says "too slow".
  settings.stall_time = std::chrono::seconds(1);
  const auto commands = updater_commands(settings);
  const auto started = std::chrono::steady_clock::now();
  const auto answer =
      call(commands, "plugin:updater|download_and_install", download_args(offered_rid(commands)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(answer.resolved);
  const auto text = answer.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("Couldn't download the update: ")) << text;
  EXPECT_NE(text.find("too slow"), std::string::npos) << text;
  expect_program_unchanged();
}

TEST(UpdaterCommands, AreTheFourOfTheComponent) {
  // Empty settings are enough to list the commands, and the table holds exactly these four names
  // in its iteration order.
  const auto commands = updater_commands({});
  std::vector<std::string> names;
  for (const auto& [name, handler] : commands) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"plugin:updater|check", "plugin:updater|download",
                                      "plugin:updater|download_and_install", "plugin:updater|install"}));
}

}  // namespace
}  // namespace tarnwick::shell::updater
