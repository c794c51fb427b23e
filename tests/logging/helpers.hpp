#pragma once
// Reading back what the logger wrote, and setting the environment it reads.

#include <filesystem>
#include <set>
#include <string>

#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace tarnwick::logging::test {

using tarnwick::test::read_file;
using tarnwick::test::ScopedEnv;

/// The names of the entries of a directory.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace tarnwick::logging::test
