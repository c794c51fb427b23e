// make-icons: draws the program's icon and writes the bundle icons and the window icon's pixels.
// Usage: make-icons <icons directory> <window icon header>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "icons.hpp"

namespace {

constexpr int failure_status = 1;
constexpr int usage_error_status = 2;
constexpr std::size_t window_icon_side = 32;
constexpr std::size_t ico_sides[] = {16, 24, 32, 48, 64, 256};

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A failed open leaves the stream in a failed state, so the write test catches it too. The
  // explicit flush surfaces buffered write errors that the destructor would otherwise swallow.
  if (!(out << bytes) || !out.flush())
    throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick::make_icons;
  if (argc != 3) {
    fmt::print(stderr, "usage: make-icons <icons directory> <window icon header>\n");
    return usage_error_status;
  }
  try {
    const std::filesystem::path icons = argv[1];
    // This creates any missing parent directories and accepts an existing one. On failure it
    // throws, and the catch below reports the error.
    std::filesystem::create_directories(icons);
    write_file(icons / "32x32.png", encode_png(draw_icon(32)));
    write_file(icons / "128x128.png", encode_png(draw_icon(128)));
    // "128x128@2x" is the double-density form of 128, hence 256 pixels.
    write_file(icons / "128x128@2x.png", encode_png(draw_icon(256)));
    std::vector<Image> images;
    for (const std::size_t side : ico_sides) images.push_back(draw_icon(side));
    write_file(icons / "icon.ico", encode_ico(images));
    // Only the icons directory is created, so the header's directory must already exist.
    write_file(argv[2], window_icon_header(draw_icon(window_icon_side)));
  } catch (const std::exception& error) {
    // Files written before the failure are left in place.
    fmt::print(stderr, "make-icons: {}\n", error.what());
    return failure_status;
  }
  return 0;
}
