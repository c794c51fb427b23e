#pragma once
// Errors as values for the reader: a decoded value or the reader's description of what is wrong.

#include <string>
#include <utility>
#include <variant>

namespace tarnwick::json {

/// What the reader found wrong, as one line of text meant to be shown inside a larger message.
struct Error {
  std::string message;
};

/// The success of a step that produces no value.
struct Ok {};

/// A value of type T, or the Error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  /// Success carrying `value`.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  /// Failure carrying `error`.
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  /// True on success.
  [[nodiscard]] bool has_value() const noexcept { return state_.index() == 0; }
  /// True on success.
  explicit operator bool() const noexcept { return has_value(); }

  /// The value; only on success.
  T& operator*() & { return std::get<0>(state_); }
  /// The value; only on success.
  const T& operator*() const& { return std::get<0>(state_); }
  /// The value, moved out; only on success.
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  /// Member access to the value; only on success.
  T* operator->() { return &std::get<0>(state_); }
  /// Member access to the value; only on success.
  const T* operator->() const { return &std::get<0>(state_); }

  /// The error; only on failure.
  [[nodiscard]] const Error& error() const& { return std::get<1>(state_); }
  /// The error, moved out; only on failure.
  [[nodiscard]] Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

/// The outcome of a step that produces no value.
using Status = Result<Ok>;

}  // namespace tarnwick::json
