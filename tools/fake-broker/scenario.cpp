/*
 * Builds the broker's starting Scenario and lays a scenario file's JSON over it. default_scenario
 * fills in the fixed credential and health bodies, a 204 update and a 404 package.
 * apply_scenario_text then parses the text and, for each of creds, health, update and account that
 * is present, replaces only the members given, so the defaults stand for the rest. Any error
 * raised by the JSON library is rethrown as std::runtime_error with a "scenario: " prefix.
 */
#include "scenario.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tarnwick::fake_broker {
namespace {

constexpr std::string_view default_creds_body =
    R"({"username":"upstream-user","password":"upstream-pass","host":"127.0.0.1",)"
    R"("port":8000,"defaultCountry":"us","defaultGeo":"us_new_york"})";
constexpr std::string_view default_health_body = R"({"configured":true})";

// A body may be given as a JSON text or, for convenience, as the JSON value itself.
std::string body_text(const nlohmann::json& value) {
  // Example: {"body":{"a":1}} and {"body":"{\"a\":1}"} both give the body text {"a":1}.
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Overwrites only the keys present, so {"status":503,"delay_ms":250} leaves body, stall, gather
// and interim as they were; a wrong value type makes get<> throw a json exception, which
// apply_scenario_text rewraps.
void apply_answer(Answer& answer, const nlohmann::json& j) {
  if (!j.is_object()) throw std::runtime_error("an endpoint's answer must be an object");
  if (j.contains("status")) answer.status = j.at("status").get<int>();
  if (j.contains("body")) answer.body = body_text(j.at("body"));
  if (j.contains("delay_ms")) answer.delay = std::chrono::milliseconds(j.at("delay_ms").get<long>());
  if (j.contains("stall_ms")) answer.stall = std::chrono::milliseconds(j.at("stall_ms").get<long>());
  if (j.contains("gather")) answer.gather = j.at("gather").get<std::size_t>();
  if (j.contains("interim")) answer.interim = j.at("interim").get<int>();
}

}  // namespace

Scenario default_scenario() {
  Scenario s;
  s.creds.body = default_creds_body;
  s.health.body = default_health_body;
  // No update unless a test says otherwise.
  s.update.status = 204;
  // The package starts as a 404; its binary content type applies once it carries a body.
  s.package.status = 404;
  s.package.content_type = "application/octet-stream";
  return s;
}

void apply_scenario_text(Scenario& scenario, std::string_view json_text) {
  try {
    const auto j = nlohmann::json::parse(json_text);
    if (!j.is_object()) throw std::runtime_error("a scenario must be a JSON object");
    if (j.contains("creds")) apply_answer(scenario.creds, j.at("creds"));
    if (j.contains("health")) apply_answer(scenario.health, j.at("health"));
    if (j.contains("update")) apply_answer(scenario.update, j.at("update"));
    if (j.contains("account")) {
      const auto& a = j.at("account");
      // at() throws when either name is missing, so an account must give both strings.
      scenario.account = Account{a.at("username").get<std::string>(), a.at("password").get<std::string>()};
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("scenario: ") + e.what());
  }
}

}  // namespace tarnwick::fake_broker
