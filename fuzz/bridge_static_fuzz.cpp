// Feeds arbitrary URL paths to the bridge's static-file resolution over a real directory that
// holds links out of it, and checks that nothing outside the directory is ever named.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <unistd.h>

#include "ipc-bridge/static_files.hpp"

namespace {

namespace fs = std::filesystem;

void require(bool condition) {
  if (!condition) std::abort();
}

void write_file(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// A served directory beside a secret: files, a directory with an index and one without, and
// links that lead inside, outside, to a directory outside and in a loop.
struct Site {
  fs::path base;
  fs::path root;

  Site() {
    std::string pattern = (fs::temp_directory_path() / "tarnwick-static-fuzz-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr);
    base = fs::canonical(pattern);
    root = base / "site";
    fs::create_directories(root / "assets");
    fs::create_directories(root / "docs");
    fs::create_directories(root / "empty");
    fs::create_directories(base / "outside");
    write_file(root / "index.html", "<!doctype html>");
    write_file(root / "assets" / "app.js", "1");
    write_file(root / "assets" / "a b%.css", "2");
    write_file(root / "docs" / "index.html", "3");
    write_file(base / "secret.txt", "secret");
    write_file(base / "outside" / "index.html", "secret index");
    fs::create_symlink("../secret.txt", root / "leak");
    fs::create_symlink("../outside", root / "away");
    fs::create_symlink("assets/app.js", root / "inner");
    fs::create_symlink("loop", root / "loop");
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;
  ~Site() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

const Site& site() {
  static const Site instance;
  return instance;
}

bool inside(const fs::path& root, const fs::path& path) {
  return std::ranges::mismatch(root, path).in1 == root.end();
}

// Every byte as an escape: the same path to a reader that decodes first.
std::string escaped(std::string_view path) {
  std::string out;
  for (const char c : path)
    out += c == '/' ? std::string("/") : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  (void)site();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto& served = site();
  const auto file = tarnwick::ipc_bridge::resolve_static(served.root, path);
  if (file) {
    std::error_code error;
    require(file->is_absolute() && inside(served.root, *file));
    require(fs::is_regular_file(fs::symlink_status(*file, error)));
    require(fs::canonical(*file, error) == *file && !error);
    (void)tarnwick::ipc_bridge::content_type_of(*file);
  }
  // Escaping plain bytes changes nothing: the decoded path is what gets resolved.
  if (path.find('%') == std::string_view::npos) {
    require(tarnwick::ipc_bridge::resolve_static(served.root, escaped(path)) == file);
  }
  return 0;
}
