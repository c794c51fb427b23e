#pragma once
// A downloaded package on its way to replacing the program: written beside the file it will
// replace, so that the final rename stays within one file system and is atomic.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::shell::updater::detail {

/// Points inside the work on staged files where a test lets another process act, to meet the
/// races between two instances of the program at will; empty in the program.
struct Interleaving {
  /// After a new file is made and before it is locked, with its path.
  std::function<void(const std::filesystem::path&)> before_lock;
  /// After a leftover has been checked and before it is removed, with its path.
  std::function<void(const std::filesystem::path&)> before_unlink;
};

/// A temporary file, readable and writable by its owner only, removed at destruction unless it
/// has been moved over its target. It holds an exclusive lock on itself while it lives, so that a
/// file left behind by a process that was killed mid-download can be told from one in use.
class StagedFile {
 public:
  /// A new empty file in `directory`, or the reason it could not be made.
  static std::variant<StagedFile, std::string> create(const std::filesystem::path& directory,
                                                      const Interleaving& interleaving = {});

  /// Removes the staged files in `directory` that no living StagedFile holds (what a download cut
  /// short by a kill left behind); returns how many were removed. A directory that cannot be
  /// read, or read to its end, ends the walk early.
  static std::size_t remove_leftovers(const std::filesystem::path& directory,
                                      const Interleaving& interleaving = {});

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  /// Appends `bytes`; the error's description on failure.
  std::optional<std::string> append(std::string_view bytes);
  /// What a read hands its bytes to.
  using Take = std::function<void(std::span<const std::uint8_t>)>;
  /// The largest piece `read_pieces` hands over.
  static constexpr std::size_t piece_bytes = std::size_t{64} * 1024;

  /// Hands everything written so far to `take`, flushed to the disk first, in pieces of at most
  /// `piece_bytes`, in order; the error's description on failure.
  std::optional<std::string> read_pieces(const Take& take);
  /// Hands everything written so far to `take` in one piece, flushed to the disk first. The file
  /// is mapped, not read: its pages stay the file's, which the system can drop and read again,
  /// not memory of the program's own. The error's description on failure.
  std::optional<std::string> read_mapped(const Take& take);
  /// Gives the file the permission bits of `target`, flushes it and renames it over `target`,
  /// then flushes the directory; on failure the error's description, and `target` is unchanged.
  std::optional<std::string> replace(const std::filesystem::path& target);

  /// Where the file is.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  StagedFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::variant<std::size_t, std::string> flushed_size();
  void discard() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace tarnwick::shell::updater::detail
