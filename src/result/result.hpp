#pragma once
// The one shape of a fallible step's answer: the value it produced, or the failure that
// prevented it. Each module names its own failure type (a text, a kind with a text, an
// error_code) and aliases this template with it, so every caller reads an answer the same way.
// std::expected would do, but this standard library offers it in C++23 only.

#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick::result {

/// A value of type T, or the failure E that prevented it.
template <class T, class E>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "a value and a failure of one type could not be told apart");

 public:
  /// Success with a default value, as std::expected has; Asio's co_spawn makes one to hand over
  /// with an escaped exception.
  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  /// Success carrying `value`.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  /// Failure carrying `error`.
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  /// True on success.
  [[nodiscard]] bool has_value() const noexcept { return state_.index() == 0; }
  /// True on success.
  explicit operator bool() const noexcept { return has_value(); }

  /// The value; only on success.
  [[nodiscard]] T& value() & { return std::get<0>(state_); }
  /// The value; only on success.
  [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
  /// The value, moved out; only on success.
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }

  /// The value; only on success.
  T& operator*() & { return value(); }
  /// The value; only on success.
  const T& operator*() const& { return value(); }
  /// The value, moved out; only on success.
  T&& operator*() && { return std::move(*this).value(); }
  /// Member access to the value; only on success.
  T* operator->() { return &value(); }
  /// Member access to the value; only on success.
  const T* operator->() const { return &value(); }

  /// The failure; only on failure.
  [[nodiscard]] E& error() & { return std::get<1>(state_); }
  /// The failure; only on failure.
  [[nodiscard]] const E& error() const& { return std::get<1>(state_); }
  /// The failure, moved out; only on failure.
  [[nodiscard]] E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

}  // namespace tarnwick::result
