#pragma once
// Test support for the manifest's data: files in scratch directories and the build tools run as
// programs.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace tarnwick::manifest_test {

using tarnwick::test::read_file;
using tarnwick::test::write_file;

/// What a finished program left: its exit status and everything it wrote to stdout, then stderr.
struct Finished {
  int status = -1;
  std::string output;
};

/// Runs `program` with `args` (no shell) and waits for it.
inline Finished run(const std::filesystem::path& program, std::span<const std::string> args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const tarnwick::test::ProgramResult done = tarnwick::test::run_program(argv);
  return {done.exit_code, done.out + done.err};
}

/// A stored file of the asset table, for reading back compressed bytes of any origin.
inline shell::Asset asset_of(std::string_view compressed) {
  return {"/x",
          "application/octet-stream",
          {reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size()}};
}

}  // namespace tarnwick::manifest_test
