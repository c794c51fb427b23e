#include "json/file.hpp"

#include <atomic>
#include <string>

#include <windows.h>

#include "platform/windows/handle.hpp"

namespace tarnwick::json {
namespace {

using platform::windows::Handle;

constexpr DWORD read_chunk = 64 * 1024;
constexpr DWORD write_chunk = 1024 * 1024;
constexpr int temporary_name_attempts = 100;

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

std::error_code write_all(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    const DWORD chunk = text.size() < write_chunk ? static_cast<DWORD>(text.size()) : write_chunk;
    DWORD written = 0;
    if (!::WriteFile(file, text.data(), chunk, &written, nullptr)) return last_error();
    text.remove_prefix(written);
  }
  return {};
}

// Closing can report a delayed write error, so the writer closes explicitly.
std::error_code write_and_flush(Handle& file, std::string_view text) {
  if (auto error = write_all(file.get(), text)) return error;
  if (!::FlushFileBuffers(file.get())) return last_error();
  return file.close() ? std::error_code{} : last_error();
}

// ".<name>.", the start of every temporary name of `file`.
std::wstring temporary_prefix(const std::filesystem::path& file) {
  return L"." + file.filename().wstring() + L".";
}

bool all_digits(std::wstring_view text) {
  return !text.empty() && text.find_first_not_of(L"0123456789") == std::wstring_view::npos;
}

// "<prefix><process>-<counter>.tmp", as temporary_name makes them.
bool is_temporary_name(std::wstring_view name, std::wstring_view prefix) {
  constexpr std::wstring_view extension = L".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(extension)) return false;
  name = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
  const auto dash = name.find(L'-');
  return dash != std::wstring_view::npos && all_digits(name.substr(0, dash)) &&
         all_digits(name.substr(dash + 1));
}

// A name of our own beside the target: CREATE_NEW never opens a file that someone else made, and
// the process id and a counter keep two writers, in one process or two, off each other's names.
std::filesystem::path temporary_name(const std::filesystem::path& file) {
  static std::atomic<unsigned> counter{0};
  const auto unique = std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
  return file.parent_path() / (temporary_prefix(file) + unique + L".tmp");
}

std::filesystem::path with_directory(const std::filesystem::path& file) {
  return file.has_parent_path() ? file : std::filesystem::path(L".") / file;
}

}  // namespace

// A temporary that a writer still has open cannot be deleted (it is opened without delete
// sharing), so only those of interrupted replacements go.
void remove_leftover_temporaries(const std::filesystem::path& file) {
  const auto target = with_directory(file);
  const std::wstring prefix = temporary_prefix(target);
  std::error_code error;
  for (std::filesystem::directory_iterator it(target.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    std::error_code type_error;
    if (it->symlink_status(type_error).type() != std::filesystem::file_type::regular) continue;
    if (is_temporary_name(it->path().filename().native(), prefix)) ::DeleteFileW(it->path().c_str());
  }
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open, as required.
  Handle input(::CreateFileW(file.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input.valid()) return std::nullopt;
  std::string content;
  std::size_t filled = 0;
  for (;;) {
    content.resize(filled + read_chunk);
    DWORD got = 0;
    if (!::ReadFile(input.get(), content.data() + filled, read_chunk, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    filled += got;
  }
  content.resize(filled);
  return content;
}

// The replacing move is one step on the same volume: a reader sees the old file or the new one,
// never a part. Write-through returns only once the move is on disk.
std::error_code write_file_atomically(const std::filesystem::path& file, std::string_view text) {
  const std::filesystem::path target = with_directory(file);
  remove_leftover_temporaries(target);
  for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
    const auto temporary = temporary_name(target);
    Handle output(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output.valid()) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      return last_error();
    }
    std::error_code error = write_and_flush(output, text);
    if (!error && !::MoveFileExW(temporary.c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      error = last_error();
    }
    if (error) {
      output.close();  // an open file cannot be deleted
      ::DeleteFileW(temporary.c_str());
    }
    return error;
  }
  return std::make_error_code(std::errc::file_exists);
}

}  // namespace tarnwick::json
