#include <string>
#include <string_view>

#include "logging/log.hpp"
#include "text/utf8.hpp"

namespace tarnwick::logging {
namespace {

constexpr std::string_view basic_prefix = "Basic ";
constexpr std::string_view redacted = "«redacted»";

// Where the token that starts at `from` ends: at the first Unicode white space, or the end.
std::size_t token_end(std::string_view text, std::size_t from) noexcept {
  std::size_t at = from;
  while (at < text.size()) {
    std::size_t next = at;
    if (text::is_unicode_space(text::next_code_point(text, next))) break;
    at = next;
  }
  return at;
}

}  // namespace

std::string redact_basic_auth(std::string_view text) {
  // Decoding needs well-formed UTF-8: a broken sequence could otherwise read as white space
  // and end the token early, leaving the rest of the credential in the log.
  const std::string well_formed = text::utf8_lossy(text);
  const std::string_view all = well_formed;
  std::string result;
  result.reserve(all.size());
  std::size_t rest = 0;
  for (auto found = all.find(basic_prefix); found != std::string_view::npos;
       found = all.find(basic_prefix, rest)) {
    const auto token = found + basic_prefix.size();
    result.append(all.substr(rest, token - rest));
    result.append(redacted);
    rest = token_end(all, token);
  }
  result.append(all.substr(rest));
  return result;
}

}  // namespace tarnwick::logging
