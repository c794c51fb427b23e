#pragma once
// Test support for the manifest's data: files in scratch directories and the build tools run as
// programs.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "support/files.hpp"

namespace tarnwick::manifest_test {

using tarnwick::test::read_file;
using tarnwick::test::write_file;

/// What a finished program left: its exit status and everything it wrote to stdout and stderr.
struct Finished {
  int status = -1;
  std::string output;
};

/// Runs `program` with `args` (no shell) and waits for it.
Finished run(const std::filesystem::path& program, std::span<const std::string> args);

/// A stored file of the asset table, for reading back compressed bytes of any origin.
inline shell::Asset asset_of(std::string_view compressed) {
  return {"/x",
          "application/octet-stream",
          {reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size()}};
}

}  // namespace tarnwick::manifest_test
