#include "shell/page_call.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace {

using nlohmann::json;

// An args object nested `depth` levels deep, itself counting as one: {"a":[[…]]}.
std::string args_of_depth(int depth) {
  const auto arrays = static_cast<std::size_t>(depth - 1);
  return R"({"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

std::string call_with_args(const std::string& args) { return R"({"name":"deep","args":)" + args + "}"; }

// A call of exactly `size` bytes: its one text argument fills it up.
constexpr std::string_view sized_head = R"({"name":"big","args":{"s":")";
constexpr std::string_view sized_tail = R"("}})";

std::string filler_of(std::size_t size) { return std::string(size - sized_head.size() - sized_tail.size(), 'a'); }

std::string call_of_size(std::size_t size) {
  return std::string(sized_head) + filler_of(size) + std::string(sized_tail);
}

struct Case {
  const char* what;
  std::string text;
  // The name and args read, or none for a refused call.
  std::optional<std::pair<std::string, json>> read;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class PageCallReading : public testing::TestWithParam<Case> {};

TEST_P(PageCallReading, ReadsCallsAndRefusesEverythingElse) {
  const auto& c = GetParam();
  const auto call = read_page_call(c.text);
  ASSERT_EQ(call.has_value(), c.read.has_value());
  if (!call) return;
  EXPECT_EQ(call->name, c.read->first);
  EXPECT_EQ(call->args, c.read->second);
}

const json ok_args = {{"x", 1}, {"y", json::array({true, nullptr, "z"})}};
const std::string deep_args =
    R"({"a":)" + std::string(500'000, '[') + std::string(500'000, ']') + "}";

INSTANTIATE_TEST_SUITE_P(
    Texts, PageCallReading,
    testing::Values(
        Case{"a call", R"({"name":"echo","args":{"x":1,"y":[true,null,"z"]}})", {{"echo", ok_args}}},
        Case{"no args", R"({"name":"echo"})", {{"echo", json::object()}}},
        Case{"null args", R"({"name":"echo","args":null})", {{"echo", json::object()}}},
        Case{"other members", R"({"args":{},"name":"echo","extra":[1]})", {{"echo", json::object()}}},
        Case{"no name", R"({"args":{}})", std::nullopt},
        Case{"a number for a name", R"({"name":1,"args":{}})", std::nullopt},
        Case{"args a list", R"({"name":"echo","args":[]})", std::nullopt},
        Case{"args a text", R"({"name":"echo","args":"x"})", std::nullopt},
        Case{"args a number", R"({"name":"echo","args":1})", std::nullopt},
        Case{"args false", R"({"name":"echo","args":false})", std::nullopt},
        Case{"a list", R"(["echo",{}])", std::nullopt},
        Case{"not JSON", R"({"name":"echo",)", std::nullopt},
        Case{"nothing", "", std::nullopt},
        Case{"args at the depth bound", call_with_args(args_of_depth(max_args_depth)),
             {{"deep", json::parse(args_of_depth(max_args_depth))}}},
        Case{"args one past the depth bound", call_with_args(args_of_depth(max_args_depth + 1)), std::nullopt},
        Case{"args 500,000 levels deep", call_with_args(deep_args), std::nullopt},
        Case{"another member 500,000 levels deep",
             R"({"name":"deep","args":{},"x":)" + std::string(500'000, '[') + std::string(500'000, ']') + "}",
             std::nullopt},
        Case{"500,000 levels deep, never closed", call_with_args(R"({"a":)" + std::string(500'000, '{')),
             std::nullopt},
        Case{"a call of the longest size", call_of_size(max_call_size),
             {{"big", {{"s", filler_of(max_call_size)}}}}},
        Case{"a call one byte longer", call_of_size(max_call_size + 1), std::nullopt},
        // Within the size bound, every byte opening one more level: refused at the depth bound,
        // never nested into a value as deep as the text is long.
        Case{"the longest size of nothing but [", std::string(max_call_size, '['), std::nullopt}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string name;
      for (const char c : std::string(info.param.what)) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
      }
      return name;
    });

struct ChannelCase {
  json value;
  std::optional<std::uint64_t> id;
};

void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.value.dump(); }

class ChannelIds : public testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelIds, AreReadFromThePagesChannelObjectsAlone) {
  EXPECT_EQ(channel_id(GetParam().value), GetParam().id) << GetParam().value.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Values, ChannelIds,
    testing::Values(ChannelCase{{{channel_key, 7}}, 7}, ChannelCase{{{channel_key, 0}}, 0},
                    ChannelCase{{{channel_key, UINT64_MAX}}, UINT64_MAX},
                    ChannelCase{{{channel_key, 3}, {"other", 1}}, 3}, ChannelCase{{{channel_key, -1}}, std::nullopt},
                    ChannelCase{{{channel_key, 1.5}}, std::nullopt}, ChannelCase{{{channel_key, "7"}}, std::nullopt},
                    ChannelCase{{{channel_key, nullptr}}, std::nullopt}, ChannelCase{json::object(), std::nullopt},
                    ChannelCase{json::array({7}), std::nullopt}, ChannelCase{7, std::nullopt}));

TEST(PageCallChannels, KeepTheirIdsInsideTheArgs) {
  const auto call = read_page_call(
      R"({"name":"plugin:updater|download_and_install","args":{"onEvent":{"__tarnwick_channel__":5},"list":[{"__tarnwick_channel__":6}]}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(channel_id(call->args.at("onEvent")), 5U);
  EXPECT_EQ(channel_id(call->args.at("list").at(0)), 6U);
}

}  // namespace
}  // namespace tarnwick::shell
