// The page's calls are outside input: any text must be read as a call or refused, a call read
// must survive being written out and read again unchanged, and its args never nest deeper than
// the bound, which is exact: the same args wrapped up to the bound are read, one level more not.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/page_call.hpp"

namespace {

using nlohmann::json;
using tarnwick::shell::channel_id;
using tarnwick::shell::channel_key;
using tarnwick::shell::max_args_depth;
using tarnwick::shell::max_call_size;
using tarnwick::shell::read_page_call;

void require(bool condition) {
  if (!condition) std::abort();
}

// How deep `value` nests, a container counting as one level; the recursion is bounded by the
// reader's bound on whatever reaches here.
int depth_of(const json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

// Every value inside the args: a channel id is read from a channel object alone.
void check_channels(const json& value) {
  if (const auto id = channel_id(value)) {
    const auto& field = value.at(channel_key);
    require(field.is_number_integer() && field.get<std::uint64_t>() == *id);
  }
  if (value.is_structured()) {
    for (const auto& item : value) check_channels(item);
  }
}

// The args put `levels` arrays deep into a new args object.
std::string wrapped_call(const json& args, int levels) {
  const auto count = static_cast<std::size_t>(levels);
  return R"({"name":"w","args":{"x":)" + std::string(count, '[') + args.dump() + std::string(count, ']') + "}}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto call = read_page_call(text);
  if (!call) return 0;
  require(text.size() <= max_call_size);
  require(call->args.is_object());
  const int depth = depth_of(call->args);
  require(depth >= 1 && depth <= max_args_depth);
  check_channels(call->args);

  const auto again = read_page_call(json{{"name", call->name}, {"args", call->args}}.dump());
  require(again && again->name == call->name && again->args == call->args);
  require(json::parse(call->args.dump()) == call->args);

  // {"x": [[…args…]]} nests 1 + levels + depth deep.
  const int to_bound = max_args_depth - 1 - depth;
  if (to_bound >= 0) {
    const auto at_bound = read_page_call(wrapped_call(call->args, to_bound));
    require(at_bound && at_bound->args.at("x") == json::parse(std::string(static_cast<std::size_t>(to_bound), '[') +
                                                            call->args.dump() +
                                                            std::string(static_cast<std::size_t>(to_bound), ']')));
  }
  require(!read_page_call(wrapped_call(call->args, std::max(to_bound, 0) + 1)));
  return 0;
}
