#include "support/upstream_sim.hpp"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace tarnwick::test {
namespace {

constexpr std::string_view listening_prefix = "upstream-sim listening on 127.0.0.1:";

std::vector<std::string> command_line(const std::vector<std::string>& args) {
  std::vector<std::string> argv{UPSTREAM_SIM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::uint16_t parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size() || port == 0) {
    throw std::runtime_error(fmt::format("upstream-sim announced no port: '{}'", text));
  }
  return port;
}

}  // namespace

UpstreamSim::UpstreamSim(const std::vector<std::string>& args)
    : process_(command_line(args), {}, dir_.path()),
      port_(parse_port(process_.wait_for_line(listening_prefix))) {}

std::string UpstreamSim::proxy_url(std::string_view user, std::string_view password) const {
  return fmt::format("http://{}:{}@127.0.0.1:{}", user, password, port_);
}

}  // namespace tarnwick::test
