#pragma once
// What a command task hands back to the page: one answer or one rejection, as compact JSON.

#include <string>
#include <string_view>

namespace tarnwick::commands {

/// The result of one command call.
struct Outcome {
  bool ok = false;
  std::string json;  ///< the answer, or the rejection value

  /// Resolves the call with `json` (already compact JSON).
  static Outcome answer(std::string json) { return {true, std::move(json)}; }
  /// Resolves the call with null.
  static Outcome null() { return {true, "null"}; }
  /// Rejects the call with `text` as one JSON string.
  static Outcome reject(std::string_view text);
  /// Rejects the call with a JSON value of its own (the sign-in commands' error objects).
  static Outcome reject_json(std::string json) { return {false, std::move(json)}; }
};

}  // namespace tarnwick::commands
