/*
 * Explains in words why an X display named like DISPLAY cannot be opened. For a display on this
 * machine it connects to the server's Unix socket itself (abstract name first, then the file) and
 * sends the X11 connection set-up by hand, so it can read the server's refusal text, its request
 * for more authentication or its count of screens. For a display on another host it falls back to
 * xcb_connect and maps libxcb's error code to a sentence. Every wait on the socket is bounded by
 * x_setup_patience, and if the server accepts the connection the answer is taken_now.
 */
#include "shell/gtk/x_display.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <X11/Xauth.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "platform/linux/descriptor.hpp"

namespace tarnwick::gtk_shell {
namespace {

// How long the server may take to answer a connection's set-up before it is taken as silent.
constexpr std::chrono::milliseconds x_setup_patience{5000};

// Where a local server listens: its socket in the abstract namespace first, as clients try it,
// then the file of the same name.
constexpr std::string_view socket_folder = "/tmp/.X11-unix/X";
constexpr std::string_view cookie_protocol = "MIT-MAGIC-COOKIE-1";
// A server that takes the connection made to find out had dropped or refused the one before.
constexpr std::string_view taken_now =
    "the server took a connection made right after, so it had dropped the one before";

// The set-up's header, and of a taken set-up's body as far as its count of screens.
constexpr std::size_t reply_header_size = 8;
constexpr std::size_t screen_count_offset = 20;

struct Failure {
  std::string what;
};

std::string error_text(int error) { return std::strerror(error); }

// A stream socket connected to `path`, or the connect's error number.
struct Connected {
  int fd = -1;
  int error = 0;
};

Connected connect_unix(std::string_view path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t start = abstract ? 1 : 0;
  if (start + path.size() >= sizeof(address.sun_path)) return {-1, ENAMETOOLONG};
  std::memcpy(address.sun_path + start, path.data(), path.size());
  // The length counts the name's bytes exactly, with no terminating NUL, because abstract names
  // are length-delimited and a trailing NUL would become part of the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + start + path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    return {-1, error};
  }
  return {fd, 0};
}

// Waits until the socket can be read (or written), within the set-up's patience.
bool ready(int fd, short events) {
  pollfd entry{fd, events, 0};
  int found = 0;
  // A poll interrupted by a signal is retried with the full patience again; a timeout (0) or any
  // other error gives false.
  while ((found = ::poll(&entry, 1, static_cast<int>(x_setup_patience.count()))) < 0 && errno == EINTR) {
  }
  return found > 0;
}

std::optional<Failure> send_all(int fd, const std::vector<char>& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    if (!ready(fd, POLLOUT)) return Failure{"the server took no connection set-up within its patience"};
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE; EAGAIN and EINTR
    // loop back to wait on `ready` again.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return Failure{fmt::format("the connection broke while it was set up ({})", error_text(errno))};
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::variant<std::vector<char>, Failure> read_exactly(int fd, std::size_t size) {
  std::vector<char> bytes(size);
  for (std::size_t got = 0; got < size;) {
    if (!ready(fd, POLLIN))
      return Failure{fmt::format("the server did not answer the connection's set-up within {} ms",
                                 x_setup_patience.count())};
    const ssize_t n = ::recv(fd, bytes.data() + got, size - got, MSG_DONTWAIT);
    if (n == 0) return Failure{"the server closed the connection while setting it up"};
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return Failure{
          fmt::format("the server closed the connection while setting it up ({})", error_text(errno))};
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return bytes;
}

void append16(std::vector<char>& out, std::uint16_t value) {
  std::array<char, 2> bytes{};
  std::memcpy(bytes.data(), &value, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_padded(std::vector<char>& out, const char* data, std::size_t size) {
  out.insert(out.end(), data, data + size);
  // Pads to a multiple of four bytes: a size of 18 adds (4 - 2) % 4 = 2 NULs, and a size of 16
  // adds (4 - 0) % 4 = 0.
  out.resize(out.size() + (4 - size % 4) % 4, '\0');
}

std::uint16_t read16(const std::vector<char>& bytes, std::size_t at) {
  std::uint16_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// The connection's set-up as clients send it: this machine's byte order, protocol 11.0, and the
// cookie that the authority file holds for this display, if any.
std::vector<char> setup_request(int display) {
  std::array<char, 256> host{};
  ::gethostname(host.data(), host.size() - 1);
  const std::string number = std::to_string(display);
  std::array<char*, 1> protocols{const_cast<char*>(cookie_protocol.data())};
  const std::array<int, 1> protocol_sizes{static_cast<int>(cookie_protocol.size())};
  // Looks in the authority file for a FamilyLocal entry for this host and display number that uses
  // MIT-MAGIC-COOKIE-1; without one, the request carries empty authorization.
  Xauth* cookie = XauGetBestAuthByAddr(FamilyLocal, std::strlen(host.data()), host.data(), number.size(),
                                       number.data(), 1, protocols.data(), protocol_sizes.data());
  // Twelve bytes of header: byte order, one unused byte, version 11.0, name length, data length
  // and two unused bytes. The 16-bit fields are written in native order, which matches the 'l' or
  // 'B' sent first.
  std::vector<char> request{std::endian::native == std::endian::little ? 'l' : 'B', '\0'};
  append16(request, 11);
  append16(request, 0);
  append16(request, cookie != nullptr ? cookie->name_length : 0);
  append16(request, cookie != nullptr ? cookie->data_length : 0);
  append16(request, 0);
  if (cookie != nullptr) {
    append_padded(request, cookie->name, cookie->name_length);
    append_padded(request, cookie->data, cookie->data_length);
    XauDisposeAuth(cookie);
  }
  return request;
}

// The server's answer to a set-up on `fd`: what stands in the way of a client, or nothing.
std::optional<Failure> set_up(int fd, int display, int screen) {
  if (auto failure = send_all(fd, setup_request(display))) return failure;
  auto header = read_exactly(fd, reply_header_size);
  if (auto* failure = std::get_if<Failure>(&header)) return *failure;
  const auto& head = std::get<std::vector<char>>(header);
  const auto status = static_cast<unsigned char>(head[0]);
  // Bytes 6 and 7 give the rest of the reply's length in four-byte units, in the byte order this
  // client declared.
  const std::size_t body_size = std::size_t{read16(head, 6)} * 4;
  // A refusal (0) reads only its reason, whose length is head[1], capped by the body's size. A
  // success (1) reads up to and including the screen count, 21 bytes, and leaves the rest unread.
  // Any other status reads the whole body as its reason.
  const std::size_t wanted = status == 0
                                 ? std::min<std::size_t>(static_cast<unsigned char>(head[1]), body_size)
                             : status == 1 ? std::min(body_size, screen_count_offset + 1)
                                           : body_size;
  auto read = read_exactly(fd, wanted);
  if (auto* failure = std::get_if<Failure>(&read)) return *failure;
  const auto& body = std::get<std::vector<char>>(read);
  std::string reason(body.begin(), body.end());
  // Strips trailing NUL, space and newline padding; if the body is nothing but padding, npos + 1
  // wraps to 0 and the reason becomes empty.
  reason.erase(reason.find_last_not_of(std::string_view("\n\0 ", 3)) + 1);
  if (status == 0) return Failure{fmt::format("the server refused the connection: {}", reason)};
  if (status != 1) return Failure{fmt::format("the server asks for more authentication: {}", reason)};
  // The screen count is an unsigned byte, and screens are numbered from 0: screen 1 against a
  // count of 1 fails.
  if (body.size() > screen_count_offset && screen >= static_cast<unsigned char>(body[screen_count_offset]))
    return Failure{fmt::format("the server has no screen {}", screen)};
  return std::nullopt;
}

std::string local_failure(int display, int screen) {
  const std::string path = fmt::format("{}{}", socket_folder, display);
  Connected connected = connect_unix(path, true);
  // The socket file is tried only when the abstract socket is refused or missing; any other error
  // is reported as it is.
  if (connected.error == ECONNREFUSED || connected.error == ENOENT) connected = connect_unix(path, false);
  if (connected.fd < 0)
    return fmt::format("no X server takes connections at {} ({})", path, error_text(connected.error));
  const platform::Descriptor socket(connected.fd);
  if (auto failure = set_up(socket.get(), display, screen)) return failure->what;
  // Here the set-up succeeded, so the display works now, and the failure the caller saw no longer
  // shows.
  return std::string(taken_now);
}

// A display on another host: libxcb's own connection, which tells less.
std::string remote_failure(const std::string& name) {
  // errno is cleared so that a nonzero value afterwards comes from this connection attempt.
  errno = 0;
  xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
  const int error = errno;
  const int code = xcb_connection_has_error(connection);
  // xcb_connect returns a connection object even when it fails, and that object still has to be
  // disconnected.
  xcb_disconnect(connection);
  switch (code) {
    case 0:
      return std::string(taken_now);
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the server has no such screen";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "there was no memory for the connection";
    default:
      return error != 0 ? fmt::format("the connection failed ({})", error_text(error))
                        : std::string("the connection failed");
  }
}

}  // namespace

std::string x_display_failure(const std::string& name) {
  char* host = nullptr;
  int display = 0;
  int screen = 0;
  // A zero result means the name cannot be parsed; on success libxcb allocates `host`, which is
  // copied and then freed.
  if (xcb_parse_display(name.c_str(), &host, &display, &screen) == 0) return "that names no X display";
  const std::string host_name = host;
  std::free(host);
  // An empty host or "unix" means a local socket: ":1.0" gives host "", display 1, screen 0, and
  // "/tmp/.X11-unix/X1" is tried, while "localhost:1" goes to libxcb.
  return host_name.empty() || host_name == "unix" ? local_failure(display, screen) : remote_failure(name);
}

}  // namespace tarnwick::gtk_shell
