#pragma once
// What the machine allows a forwarder: one blocking thread moving bytes between two loopback
// connections, with no event loop, no copy but the kernel's and reads and writes of a fixed size.

#include <cstddef>
#include <cstdint>

namespace tarnwick::bench {

/// Millions of bytes per second through such a forwarder with reads and writes of `buffer`
/// bytes, `bytes` in all: no relay with that buffer size can pass more here.
double forwarding_ceiling(std::size_t buffer, std::uint64_t bytes);

}  // namespace tarnwick::bench
