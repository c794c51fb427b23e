/*
 * Reads a socket into a growing string until the CR LF CR LF that ends an HTTP head, then returns
 * the head up to and including that marker, with any bytes read past it in `rest`.
 */
#include "relay/read_head.hpp"

#include <asio/buffer.hpp>

#include "runtime/io.hpp"

namespace tarnwick::relay {
namespace {
constexpr std::string_view head_end = "\r\n\r\n";
}  // namespace

asio::awaitable<std::error_code> read_head(asio::ip::tcp::socket& stream, Head& out) {
  std::string buffer;
  buffer.reserve(head_initial_room);
  std::size_t searched = 0;  // bytes known not to start the end marker
  char area[head_read_size];
  for (;;) {
    const std::string_view view(buffer);
    if (auto at = find_bytes(view.substr(searched), head_end)) {
      const std::size_t end = searched + *at + head_end.size();
      out.rest.assign(view.substr(end));
      buffer.resize(end);
      out.head = std::move(buffer);
      co_return std::error_code{};
    }
    if (buffer.size() > head_limit) co_return make_error_code(RelayErrc::head_too_large);
    // The last three bytes stay in the search window because the marker may straddle two reads:
    // with 10 bytes buffered, the next search starts at offset 7.
    searched = buffer.size() >= head_end.size() - 1 ? buffer.size() - (head_end.size() - 1) : 0;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(area), runtime::use_tuple);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      out.head = std::move(buffer);
      out.rest.clear();
      co_return std::error_code{};
    }
    if (ec) co_return ec;
    buffer.append(area, n);
  }
}

}  // namespace tarnwick::relay
