#pragma once
// Reading a command's arguments from its argument object, one key at a time in the table's order.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/outcome.hpp"
#include "json/decode.hpp"
#include "json/document.hpp"
#include "settings/json_forms.hpp"

namespace tarnwick::commands {

/// Reads the arguments of one call. The first key that is missing or of the wrong type is kept
/// as the call's rejection and every later read gives a default value, so a body reads all of
/// its keys, then checks `ok()` once before it does anything.
class ArgReader {
 public:
  /// Reads from `args`, the call's argument object, for the command `command`.
  ArgReader(std::string_view command, json::View args) : command_(command), args_(args) {}

  /// The value of `key` read as T (text, flag, u32, u64, RuleTarget, ProxyMode, list of Rule).
  template <class T>
  T get(std::string_view key) {
    if (failure_) return T{};
    const std::optional<json::View> value = member(key);
    if (!value) {
      failure_ = fmt::format(missing_template, command_, key);
      return T{};
    }
    using json::decode;
    T out{};
    if (auto status = decode(*value, out); !status) {
      failure_ = fmt::format(invalid_template, key, command_, status.error().message);
      return T{};
    }
    return out;
  }

  /// True while every key read so far was present and of its type.
  [[nodiscard]] bool ok() const noexcept { return !failure_; }
  /// The rejection of the first bad key; only when `ok()` is false.
  [[nodiscard]] Outcome rejection() const { return Outcome::reject(*failure_); }

 private:
  static constexpr std::string_view missing_template = "command {} missing required key {}";
  static constexpr std::string_view invalid_template = "invalid args `{}` for command `{}`: {}";

  // The last of repeated keys wins, as in a plain JSON object.
  [[nodiscard]] std::optional<json::View> member(std::string_view key) const {
    std::optional<json::View> found;
    if (args_.kind() != json::Kind::object) return found;
    for (json::View entry : args_) {
      if (entry.key() == key) found = entry;
    }
    return found;
  }

  std::string_view command_;
  json::View args_;
  std::optional<std::string> failure_;
};

}  // namespace tarnwick::commands
