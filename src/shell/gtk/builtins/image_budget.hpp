#pragma once
// The bound on what the page's images hold in all. An image of the largest side holds 64 MiB
// however small its file, so a page could make the program as large as it liked one image at a
// time. Shares are taken on the main thread and on the decoding thread alike, and given back by
// whatever lets one go, on any thread: an image closed or released, a decode that ended.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick::gtk_shell::builtins {

/// The bytes that the pixels of the page's images, the image files waiting to be decoded and the
/// pixels being made of them may take in all.
inline constexpr std::size_t max_image_bytes = std::size_t{256} * 1024 * 1024;

/// What an image, or a file waiting to be decoded, holds beside its pixels or its bytes (its
/// entry among the page's resources, and what the allocator keeps around them).
inline constexpr std::size_t image_entry_bytes = 1024;

/// The share of the bound that an image of `pixels` bytes of pixels is charged, or a file of as
/// many bytes while it waits.
constexpr std::size_t image_cost(std::size_t pixels) { return pixels + image_entry_bytes; }

class ImageBudget;

/// A part of the bound, held by what takes that many bytes, and given back when it goes.
class ImageShare {
 public:
  ImageShare() = default;
  ImageShare(ImageShare&& other) noexcept;
  ImageShare& operator=(ImageShare&& other) noexcept;
  ImageShare(const ImageShare&) = delete;
  ImageShare& operator=(const ImageShare&) = delete;
  ~ImageShare();

  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  friend class ImageBudget;
  ImageShare(std::shared_ptr<ImageBudget> budget, std::size_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}

  std::shared_ptr<ImageBudget> budget_;
  std::size_t bytes_ = 0;
};

/// The bound itself; held by the shell and by every share, so that a share let go by a decode
/// that outlived the shell still has somewhere to go back to.
class ImageBudget : public std::enable_shared_from_this<ImageBudget> {
 public:
  /// A share of `bytes`, or none when fewer are left.
  std::optional<ImageShare> take(std::size_t bytes);
  /// The bytes taken now, in all.
  [[nodiscard]] std::size_t used() const { return used_.load(); }
  /// Why a share of `bytes` was refused, naming the bound.
  [[nodiscard]] std::string refusal(std::size_t bytes) const;

 private:
  friend class ImageShare;
  std::atomic<std::size_t> used_{0};
};

}  // namespace tarnwick::gtk_shell::builtins
