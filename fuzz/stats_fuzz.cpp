// The statistics file is read at every start; whatever it holds must not crash the reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bandwidth/bandwidth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto stats = tarnwick::bandwidth::Stats::parse(text)) {
    // What was read must write back to a text that reads the same.
    const auto again = tarnwick::bandwidth::Stats::parse(stats->to_json());
    if (!again || again->month_key != stats->month_key || again->month_bytes != stats->month_bytes) {
      __builtin_trap();
    }
  }
  return 0;
}
