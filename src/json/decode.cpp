/*
 * Holds the non-template decoding steps and the shared error texts. read_record calls open_record,
 * which reads an object or an array into RecordSlots indexed like the field list; the caller then
 * decodes each slot. Unsigned integers share one range check, and enum_name extracts the name from
 * either enum form.
 */
#include "json/decode.hpp"

#include <limits>

#include <fmt/format.h>

namespace tarnwick::json {
namespace {

// Only an unsigned integer up to max passes. One above max falls through to the same error as a
// negative: 70000 as u16 gives "invalid value: integer `70000`, expected u16". Floats, including
// 1.0 and 1e2, are an invalid type.
Result<std::uint64_t> read_unsigned(View value, std::uint64_t max, std::string_view expected) {
  switch (value.kind()) {
    case Kind::unsigned_integer:
      if (value.unsigned_value() <= max) return value.unsigned_value();
      [[fallthrough]];
    case Kind::negative_integer:
      return Error{fmt::format("invalid value: {}, expected {}", value.describe(), expected)};
    default:
      return invalid_type(value, expected);
  }
}

template <class U>
Status decode_unsigned(View value, U& out, std::string_view expected) {
  auto number = read_unsigned(value, std::numeric_limits<U>::max(), expected);
  if (!number) return std::move(number).error();
  // The cast cannot narrow, because read_unsigned has already bounded the value by U's maximum.
  out = static_cast<U>(*number);
  return Ok{};
}

std::string listed_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 1:
      return fmt::format("expected `{}`", names[0]);
    case 2:
      return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default:
      // Three names a, b, c give "expected one of `a`, `b`, `c`": the outer backticks come from
      // the format and the inner ones from the separator.
      return fmt::format("expected one of `{}`", fmt::join(names, "`, `"));
  }
}

// Unlisted keys are skipped without being decoded. A listed key seen again is refused even if both
// values agree, and the first matching name ends the search.
Result<RecordSlots> open_object(View value, std::span<const std::string_view> names) {
  RecordSlots slots{std::vector<std::optional<View>>(names.size())};
  for (View member : value) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (member.key() != names[i]) continue;
      if (slots.values[i]) return Error{fmt::format("duplicate field `{}`", names[i])};
      slots.values[i] = member;
      break;
    }
  }
  return slots;
}

Result<RecordSlots> open_array(View value, std::string_view what, std::size_t count,
                               std::size_t min_elements) {
  const std::size_t length = value.size();
  // For IpApi, min_elements is 1 and count is 4, so an empty array gives "invalid length 0,
  // expected struct IpApi with 4 elements", and five elements fail the same way. Shorter arrays
  // leave the trailing slots empty, so those fields keep their defaults.
  if (length < min_elements || length > count) {
    return Error{fmt::format("invalid length {}, expected {} with {} elements", length, what, count)};
  }
  RecordSlots slots{std::vector<std::optional<View>>(count)};
  std::size_t i = 0;
  for (View element : value) slots.values[i++] = element;
  return slots;
}

}  // namespace

Error invalid_type(View value, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", value.describe(), expected)};
}

Error missing_field(std::string_view name) { return Error{fmt::format("missing field `{}`", name)}; }

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return Error{fmt::format("unknown variant `{}`, {}", name, listed_names(names))};
}

Status decode(View value, std::string& out) {
  if (value.kind() != Kind::string) return invalid_type(value, "a string");
  out = value.text();
  return Ok{};
}

Status decode(View value, bool& out) {
  if (value.kind() != Kind::boolean) return invalid_type(value, "a boolean");
  out = value.boolean();
  return Ok{};
}

Status decode(View value, std::uint16_t& out) { return decode_unsigned(value, out, "u16"); }
Status decode(View value, std::uint32_t& out) { return decode_unsigned(value, out, "u32"); }
Status decode(View value, std::uint64_t& out) { return decode_unsigned(value, out, "u64"); }

Result<RecordSlots> open_record(View value, std::string_view what, std::span<const std::string_view> names,
                                std::size_t min_elements) {
  switch (value.kind()) {
    case Kind::object:
      return open_object(value, names);
    case Kind::array:
      return open_array(value, what, names.size(), min_elements);
    default:
      return invalid_type(value, what);
  }
}

namespace detail {

Result<std::string_view> enum_name(View value, std::string_view what) {
  if (value.kind() == Kind::string) return value.text();
  if (value.kind() != Kind::object) return invalid_type(value, what);
  // Any other member count, including an empty object, is refused; with exactly one member,
  // dereferencing begin below stays in range.
  if (value.size() != 1) {
    return Error{fmt::format("invalid value: map, expected {} as one key with null", what)};
  }
  const View member = *value.begin();
  if (member.kind() != Kind::null) return invalid_type(member, "unit variant");
  return member.key();
}

}  // namespace detail

}  // namespace tarnwick::json
