// The page's calls are outside input: any text must be read as a call or refused, a call read
// must survive being written out and read again unchanged, and its args never nest deeper than
// the bound, which is exact: the same args wrapped up to the bound are read, one level more not.
// Conversely, a text that a plain JSON parse reads as a call within the bounds is read, with the
// same name and args, so a reader that refuses too much fails here as well.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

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

// What a SAX pass sees of a JSON text: whether it is JSON at all, how many containers the most
// deeply nested one opens inside (the reader's bound: none may open inside more than
// max_args_depth others) and whether an object repeats a key. The pass keeps its own stack, so
// a text nested as deep as it is long costs no recursion.
class Shape final : public nlohmann::json_sax<json> {
 public:
  bool json_text = true;
  std::size_t deepest_inside = 0;
  bool repeated_key = false;

  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
  bool string(string_t& /*value*/) override { return true; }
  bool binary(binary_t& /*value*/) override { return true; }
  bool start_object(std::size_t /*size*/) override { return open(); }
  bool key(string_t& value) override {
    if (!open_keys_.back().insert(value).second) repeated_key = true;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*size*/) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    json_text = false;
    return false;
  }

 private:
  // The keys seen so far in each open container (an array's stay empty).
  std::vector<std::unordered_set<std::string>> open_keys_;

  bool open() {
    deepest_inside = std::max(deepest_inside, open_keys_.size());
    open_keys_.emplace_back();
    return true;
  }
  bool close() {
    open_keys_.pop_back();
    return true;
  }
};

// The call that a plain parse reads in `text` when it is one within the bounds: an object with a
// text name and args that are absent, null or an object. Texts whose objects repeat a key are
// left out: JSON does not say which of the values counts, so the reader may choose either or
// refuse the text.
std::optional<std::pair<std::string, json>> plain_call(std::string_view text) {
  if (text.size() > max_call_size) return std::nullopt;
  Shape shape;
  json::sax_parse(text, &shape);
  if (!shape.json_text || shape.repeated_key ||
      shape.deepest_inside > static_cast<std::size_t>(max_args_depth)) {
    return std::nullopt;
  }
  const json call = json::parse(text, nullptr, false);
  if (!call.is_object() || !call.contains("name") || !call.at("name").is_string()) return std::nullopt;
  json args = call.value("args", json::object());
  if (args.is_null()) args = json::object();
  if (!args.is_object()) return std::nullopt;
  return std::pair{call.at("name").get<std::string>(), std::move(args)};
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
  const auto plain = plain_call(text);
  if (plain) require(call && call->name == plain->first && call->args == plain->second);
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
