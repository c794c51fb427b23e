/*
 * Builds one log line: a UTC timestamp with microseconds, a five-character level label, the
 * target, the message and space-separated name=value fields, ended by a line feed. The buffer is
 * reserved up front from the fixed part and the input sizes, so appending rarely reallocates.
 */
#include "logging/detail/line.hpp"

#include <iterator>
#include <variant>

namespace tarnwick::logging {
namespace {

// The time, the level and the separators take 37 characters; a field is rarely over 24.
constexpr std::size_t fixed_line_size = 37;
constexpr std::size_t usual_field_size = 24;

void append_time(std::string& line, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Truncating to microseconds before splitting gives the six fractional digits. floor rounds
  // earlier times down, so the time of day stays non-negative.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count(), clock.subseconds().count());
}

void append_field(std::string& line, const Field& field) {
  line += ' ';
  line += field.name;
  line += '=';
  // Each alternative is printed in fmt's default form: a number in decimal, a text as it is, with
  // no quoting or escaping.
  std::visit([&](const auto& value) { fmt::format_to(std::back_inserter(line), "{}", value); }, field.value);
}

}  // namespace

std::string_view level_label(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // This is reached only for a value outside the five enumerators; the same width keeps the
  // columns aligned.
  return "?????";
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(fixed_line_size + target.size() + message.size() + fields.size() * usual_field_size);
  append_time(line, time);
  line += ' ';
  line += level_label(level);
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& field : fields) append_field(line, field);
  line += '\n';
  return line;
}

}  // namespace tarnwick::logging
