#include "json/file.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/descriptor.hpp"

namespace tarnwick::json {
namespace {

constexpr std::size_t read_chunk = std::size_t{64} * 1024;
// mkostemp replaces these six characters with letters and digits.
constexpr std::string_view temporary_suffix = "XXXXXX";

using platform::Descriptor;
using platform::last_error;

std::error_code write_and_flush(Descriptor& file, std::string_view text) {
  if (auto error = platform::write_all(file.get(), text)) return error;
  if (::fsync(file.get()) != 0) return last_error();
  return file.close();
}

std::filesystem::path directory_of(const std::filesystem::path& file) {
  std::filesystem::path directory = file.parent_path();
  return directory.empty() ? std::filesystem::path(".") : directory;
}

// ".<name>.", the start of every temporary name of `file`. Built by appending: g++ 12 at -O3
// warns of an overlap in `"." + text` that cannot happen, and our warnings are errors.
std::string temporary_prefix(const std::filesystem::path& file) {
  std::string prefix = ".";
  prefix += file.filename().string();
  prefix += '.';
  return prefix;
}

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + temporary_suffix.size() || !name.starts_with(prefix)) return false;
  const std::string_view suffix = name.substr(prefix.size());
  return std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

void remove_leftover_temporaries(const std::filesystem::path& file) {
  const std::string prefix = temporary_prefix(file);
  std::vector<std::filesystem::path> leftovers;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory_of(file), error), end; !error && it != end;
       it.increment(error)) {
    std::error_code type_error;
    if (it->symlink_status(type_error).type() != std::filesystem::file_type::regular) continue;
    if (is_temporary_name(it->path().filename().string(), prefix)) leftovers.push_back(it->path());
  }
  for (const auto& leftover : leftovers) std::filesystem::remove(leftover, error);
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  Descriptor input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) return std::nullopt;
  std::string content;
  std::size_t filled = 0;
  for (;;) {
    content.resize(filled + read_chunk);
    const ssize_t got = ::read(input.get(), content.data() + filled, read_chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  return content;
}

// Writers of one file are serialised by their callers, so the temporaries removed here are
// never one that is still being written in this process.
std::error_code write_file_atomically(const std::filesystem::path& file, std::string_view text) {
  remove_leftover_temporaries(file);
  const std::filesystem::path directory = directory_of(file);
  std::string temporary = (directory / (temporary_prefix(file) + std::string(temporary_suffix))).string();
  Descriptor output(::mkostemp(temporary.data(), O_CLOEXEC));
  if (output.get() < 0) return last_error();
  std::error_code error = write_and_flush(output, text);
  if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  platform::sync_directory(directory);
  return {};
}

}  // namespace tarnwick::json
