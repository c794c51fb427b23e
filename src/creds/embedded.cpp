/*
 * Serves sign-in and health checks from a developer credentials file instead of the broker. Each
 * call rereads and decodes the file through load_dev_file, so nothing is cached between calls.
 * Sign-in compares the caller's login with the file's gate login and returns the file's
 * credentials on a match.
 */
#include "creds/embedded.hpp"

#include <utility>

#include <fmt/format.h>

#include "creds/build_settings.hpp"
#include "json/file.hpp"
#include "text/utf8.hpp"

namespace tarnwick::creds {
namespace {

constexpr std::string_view not_found_text = "dev credentials file not found at {}";
constexpr std::string_view parse_text = "dev creds parse: {}";
constexpr std::string_view present_detail = "Local dev credentials file is present.";
constexpr std::string_view missing_detail = "Local dev credentials file is missing.";

}  // namespace

std::filesystem::path built_in_dev_creds_path() {
  return std::filesystem::path(built_in_dev_creds_dir) / dev_creds_file_name;
}

CredResult<DevFile> load_dev_file(const std::filesystem::path& file) {
  const std::optional<std::string> text = json::read_file(file);
  // Unreadable and non-UTF-8 files both get the "not found" message with the path.
  if (!text || !text::is_valid_utf8(*text)) {
    return CredError::other(fmt::format(not_found_text, file.string()));
  }
  auto dev = decode_dev_file(*text);
  if (!dev) return CredError::other(fmt::format(parse_text, dev.error().message));
  return std::move(*dev);
}

EmbeddedSource::EmbeddedSource(std::filesystem::path file) : file_(std::move(file)) {}

asio::awaitable<CredResult<CredsResponse>> EmbeddedSource::login(const LoginRecord& login) const {
  auto dev = load_dev_file(file_);
  // A load failure becomes the login result unchanged.
  if (!dev) co_return std::move(dev).error();
  auto& file = dev.value();
  // Both username and password must match; a mismatch is Unauthorized with empty text.
  if (login.username != file.gate_username || login.password != file.gate_password) {
    co_return CredError{CredErrorKind::Unauthorized, {}};
  }
  co_return std::move(file.creds);
}

asio::awaitable<CredResult<ServiceHealth>> EmbeddedSource::health() const {
  // Present means the file both loaded and decoded; a file that fails to parse also reports the
  // missing detail.
  const bool present = load_dev_file(file_).has_value();
  co_return ServiceHealth{present, std::string(present ? present_detail : missing_detail)};
}

}  // namespace tarnwick::creds
