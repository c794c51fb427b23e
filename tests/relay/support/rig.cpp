#include "relay/support/rig.hpp"

#include <utility>

namespace tarnwick::relay::test {

RelayRig::RelayRig() : runtime_(std::make_unique<runtime::Runtime>(4)) {
  session::Session first("alice", "secret", "us", "newyork");
  first.session_id = first_session_id;
  session = session::make_shared_session(std::move(first));
}

RelayRig::~RelayRig() {
  if (!runtime_) return;
  if (handle_) stop();
  runtime_->shutdown();
}

void RelayRig::end_runtime() {
  handle_.reset();
  runtime_.reset();
}

StartResult RelayRig::start_relay(std::uint16_t upstream_port, std::optional<std::uint16_t> previous_port,
                                  std::string upstream_host) {
  auto result = run(relay::start(records, Upstream{std::move(upstream_host), upstream_port, session},
                                 runtime_->executor_source(), previous_port));
  if (result) {
    port_ = result->port;
    handle_ = *result;
    run_tasks_ = result->run_tasks;
  }
  return result;
}

std::uint16_t RelayRig::start(std::uint16_t upstream_port, std::optional<std::uint16_t> previous_port,
                              std::string upstream_host) {
  const auto result = start_relay(upstream_port, previous_port, std::move(upstream_host));
  EXPECT_TRUE(result.has_value()) << "the relay did not start: " << result.error().message();
  return port_;
}

void RelayRig::stop() {
  if (!handle_) return;
  run(relay::stop(*std::exchange(handle_, std::nullopt)));
}

void RelayRig::wait_for_run_end() { run(run_tasks_.join()); }

Connection RelayRig::dial() const {
  auto connection = Connection::dial(port_);
  EXPECT_TRUE(connection.valid()) << "the relay refused a connection on port " << port_;
  return connection;
}

void RelayRig::with_session(const std::function<void(session::Session&)>& change) {
  run([](session::SharedSession s, const std::function<void(session::Session&)>& f) -> asio::awaitable<void> {
    auto guard = co_await s->lock.lock();
    f(s->session);
  }(session, change));
}

std::string RelayRig::session_id() {
  std::string id;
  with_session([&id](session::Session& s) { id = s.session_id; });
  return id;
}

std::string RelayRig::authorization_for(std::string_view id) {
  return session::proxy_authorization(fmt::format("alice-us-newyork-{}", id), "secret");
}

}  // namespace tarnwick::relay::test
