// embed-assets: writes the C++ source of the program's asset table from the built front end.
// Usage: embed-assets <dist directory> <output .cpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <sodium.h>

#include "embed.hpp"

namespace {

constexpr int failure_status = 1;
constexpr int usage_error_status = 2;

int fail(const std::string& reason) {
  fmt::print(stderr, "embed-assets: {}\n", reason);
  return failure_status;
}

// Written under a temporary name and renamed, so a build that stops halfway leaves no half source
// that a later build would take as current.
bool write_file(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: embed-assets <dist directory> <output .cpp>\n");
    return usage_error_status;
  }
  if (sodium_init() < 0) return fail("libsodium could not start");
  try {
    auto read = tarnwick::embed_assets::read_dist(argv[1]);
    if (const auto* refusal = std::get_if<tarnwick::embed_assets::Refusal>(&read))
      return fail(refusal->reason);
    const std::string source =
        tarnwick::embed_assets::render_source(std::get<tarnwick::embed_assets::Table>(read));
    if (!write_file(argv[2], source)) return fail(fmt::format("cannot write {}", argv[2]));
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  return 0;
}
