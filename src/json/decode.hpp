#pragma once
// Declarative decoding of parsed JSON into our records, by one set of rules for every file and
// answer: a record is an object whose listed keys come in any order, each at most once, other
// keys skipped whatever they hold, or an array of its values in declared order; integers are
// exact (no fraction, no exponent, no sign); an enum is its name or {"name":null}.
//
// A type becomes readable by a `Status decode(View, T&)` overload in its own namespace, which
// the templates here find by argument-dependent lookup.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.hpp"
#include "json/result.hpp"

namespace tarnwick::json {

/// "invalid type: <what the value is>, expected <expected>".
Error invalid_type(View value, std::string_view expected);

/// A JSON string.
Status decode(View value, std::string& out);
/// true or false.
Status decode(View value, bool& out);
/// An integer from 0 to 65,535.
Status decode(View value, std::uint16_t& out);
/// An integer from 0 to 4,294,967,295.
Status decode(View value, std::uint32_t& out);
/// An integer from 0 to 18,446,744,073,709,551,615.
Status decode(View value, std::uint64_t& out);

/// null leaves `out` empty; anything else is read as T.
template <class T>
Status decode(View value, std::optional<T>& out) {
  if (value.kind() == Kind::null) {
    out.reset();
    return Ok{};
  }
  T inner{};
  if (auto status = decode(value, inner); !status) return status;
  out = std::move(inner);
  return Ok{};
}

/// An array whose every element is read as T.
template <class T>
Status decode(View value, std::vector<T>& out) {
  if (value.kind() != Kind::array) return invalid_type(value, "a sequence");
  std::vector<T> items;
  items.reserve(value.size());
  for (View element : value) {
    T item{};
    if (auto status = decode(element, item); !status) return status;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Ok{};
}

/// The values of a record's listed keys, by position in the list; an absent key has none.
struct RecordSlots {
  std::vector<std::optional<View>> values;
};

/// Finds the values of `names` in `value`: an object (any order, a listed key twice is an error,
/// other keys skipped) or an array of `min_elements` to `names.size()` values in that order.
/// `what` names the record in errors, e.g. "struct Rule".
Result<RecordSlots> open_record(View value, std::string_view what, std::span<const std::string_view> names,
                                std::size_t min_elements);

/// "missing field `<name>`".
Error missing_field(std::string_view name);

/// A record field bound to the member that receives it.
template <class T>
struct Field {
  std::string_view name;
  T* target;
  bool required;
};

/// A field that must be present.
template <class T>
Field<T> required(std::string_view name, T& target) {
  return {name, &target, true};
}

/// A field that keeps the target's current value when absent.
template <class T>
Field<T> defaulted(std::string_view name, T& target) {
  return {name, &target, false};
}

namespace detail {
template <class T>
Status read_slot(const std::optional<View>& slot, const Field<T>& field) {
  if (!slot) return field.required ? Status(missing_field(field.name)) : Status(Ok{});
  return decode(*slot, *field.target);
}

/// The array form must reach the last required field.
template <class... Ts>
std::size_t min_elements(const Field<Ts>&... fields) {
  std::size_t needed = 0;
  std::size_t position = 0;
  ((++position, needed = fields.required ? position : needed), ...);
  return needed;
}
}  // namespace detail

/// Reads a record into its fields; on failure the targets may hold part of the input, so
/// callers decode into a fresh value and keep it only on success.
template <class... Ts>
Status read_record(View value, std::string_view what, const Field<Ts>&... fields) {
  const std::array<std::string_view, sizeof...(Ts)> names{fields.name...};
  auto slots = open_record(value, what, names, detail::min_elements(fields...));
  if (!slots) return std::move(slots).error();
  std::size_t index = 0;
  Status status = Ok{};
  ((status = detail::read_slot(slots->values[index++], fields)) && ...);
  return status;
}

/// One name of an enum and the value it stands for.
template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

/// "unknown variant `<name>`, expected ..." listing `names`.
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

namespace detail {
/// The name given by the enum forms "name" or {"name":null}.
Result<std::string_view> enum_name(View value, std::string_view what);
}  // namespace detail

/// An enum written as its exact name or as an object whose one key is the name, with null.
template <class E, std::size_t N>
Status read_enum(View value, std::string_view what, const std::array<EnumName<E>, N>& names, E& out) {
  auto name = detail::enum_name(value, what);
  if (!name) return std::move(name).error();
  std::array<std::string_view, N> listed{};
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i].name == *name) {
      out = names[i].value;
      return Ok{};
    }
    listed[i] = names[i].name;
  }
  return unknown_variant(*name, listed);
}

/// Parses `text` and decodes its value as T.
template <class T>
Result<T> read(std::string_view text) {
  auto document = Document::parse(text);
  if (!document) return std::move(document).error();
  T value{};
  if (auto status = decode(document->root(), value); !status) return std::move(status).error();
  return value;
}

}  // namespace tarnwick::json
