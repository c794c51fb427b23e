#pragma once
// A plain client socket on loopback, for tests that write and read the bytes themselves.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::test {

/// A blocking connection to 127.0.0.1 whose every wait is bounded by the tests' patience, so a
/// silent peer fails the test instead of hanging it.
class RawConnection {
 public:
  /// Connects to 127.0.0.1:`port`.
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  /// Whether a connection to 127.0.0.1:`port` is refused at once (nothing listens there).
  static bool refused(std::uint16_t port);

  /// Writes all of `bytes`.
  void send(std::string_view bytes);
  /// Ends the sending side only.
  void shutdown_send();
  /// Reads until `marker` has arrived and returns everything up to and including it; when the
  /// peer closes first, everything that arrived.
  std::string read_until(std::string_view marker);
  /// Reads until the peer closes; returns what is left.
  std::string read_to_end();
  /// True when nothing arrives and the peer does not close within `quiet`.
  bool stays_open_for(std::chrono::milliseconds quiet);
  /// True when the peer closes (end of stream or reset) within the tests' patience.
  bool closes_eventually();

 private:
  // Reads what is there into `pending_`; false at the end of the stream.
  bool fill();

  int fd_ = -1;
  std::string pending_;
};

}  // namespace tarnwick::test
