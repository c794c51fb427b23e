// The benchmark's target server in a process of its own, so that its sockets do not count
// against the clients' descriptor limit. Prints
// "bench-sink listening on 127.0.0.1 http PORT raw PORT hello PORT" and serves until its input
// ends or it is signalled.

#include <iostream>
#include <string>

#include <sys/resource.h>

#include "sink.hpp"

namespace {

constexpr std::size_t sink_threads = 2;

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  raise_descriptor_limit();
  const tarnwick::bench::Sink sink(sink_threads);
  const auto ports = sink.ports();
  std::cout << "bench-sink listening on 127.0.0.1 http " << ports.http << " raw " << ports.raw << " hello "
            << ports.hello << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
