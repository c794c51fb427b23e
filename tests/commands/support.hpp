#pragma once
// Calling commands the way the shell does: through the dispatcher, waiting for the one answer.

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/support.hpp"
#include "commands/dispatcher.hpp"

namespace tarnwick::commands::test {

using app::test::Reply;
using app::test::TestApp;

/// Dispatches `name` with the argument object `args` and waits for its answer.
inline Reply call(TestApp& app, std::string name, std::string args = "{}") {
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = answer->get_future();
  shell::Call request{std::move(name), std::move(args), [answer](bool resolved, std::string json) {
                        answer->set_value({resolved, std::move(json)});
                      }};
  if (!dispatch(app.shell(), std::move(request))) return {};
  if (future.wait_for(app::test::patience) != std::future_status::ready) {
    throw std::runtime_error("command never answered");
  }
  auto [resolved, json] = future.get();
  return {true, resolved, std::move(json)};
}

/// Signs in with the developer file's gate login; fails the test when that is refused.
inline void sign_in(TestApp& app) {
  const Reply reply =
      call(app, "gate_login", R"({"username":"gate","password":"Secret pass","remember":false})");
  ASSERT_TRUE(reply.resolved) << reply.json;
}

}  // namespace tarnwick::commands::test
