#include "json/document.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnwick::json {
namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Receives nlohmann's parse events and appends one node per value, in document order.
class TreeBuilder {
 public:
  using Json = nlohmann::json;

  explicit TreeBuilder(std::vector<detail::Node>& nodes) : nodes_(nodes) {}

  bool null() { return add(Kind::null); }
  bool boolean(bool value) {
    add(Kind::boolean);
    nodes_.back().boolean = value;
    return true;
  }
  // The lexer reports an integer as signed only when it starts with a minus.
  bool number_integer(Json::number_integer_t value) {
    add(Kind::negative_integer);
    nodes_.back().negative_value = value;
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    add(Kind::unsigned_integer);
    nodes_.back().unsigned_value = value;
    return true;
  }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& written) {
    add(Kind::floating);
    nodes_.back().text = written;
    return true;
  }
  bool string(Json::string_t& value) {
    add(Kind::string);
    nodes_.back().text = std::move(value);
    return true;
  }
  bool binary(Json::binary_t& /*value*/) { return false; }  // not produced by the JSON lexer
  bool start_object(std::size_t /*size*/) { return open(Kind::object); }
  bool key(Json::string_t& key) {
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& error) {
    std::string_view message = error.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest says where and why.
    if (auto tag_end = message.find("] "); message.starts_with('[') && tag_end != std::string_view::npos) {
      message.remove_prefix(tag_end + 2);
    }
    error_ = std::string(message);
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  bool add(Kind kind) {
    detail::Node& node = nodes_.emplace_back();
    node.kind = kind;
    node.key = std::move(key_);
    key_.clear();
    node.end = nodes_.size();
    return true;
  }
  bool open(Kind kind) {
    add(kind);
    open_.push_back(nodes_.size() - 1);
    return true;
  }
  bool close() {
    nodes_[open_.back()].end = nodes_.size();
    open_.pop_back();
    return true;
  }

  std::vector<detail::Node>& nodes_;
  std::vector<std::size_t> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

std::size_t View::size() const {
  std::size_t count = 0;
  for (auto it = begin(), last = end(); it != last; ++it) ++count;
  return count;
}

std::string View::describe() const {
  switch (kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return fmt::format("boolean `{}`", boolean());
    case Kind::unsigned_integer:
      return fmt::format("integer `{}`", unsigned_value());
    case Kind::negative_integer:
      return negative_value() == 0 ? std::string("integer `-0`")
                                   : fmt::format("integer `{}`", negative_value());
    case Kind::floating:
      return fmt::format("floating point `{}`", text());
    case Kind::string:
      return "string";
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

Result<Document> Document::parse(std::string_view text) {
  // nlohmann skips a leading byte-order mark; ours is not white space and not allowed.
  if (text.starts_with(byte_order_mark)) {
    return Error{"expected value at line 1, column 1: a byte-order mark is not allowed"};
  }
  // nlohmann's lexer takes a NUL byte for the end of the input and would ignore what follows;
  // valid JSON never holds one, even inside a string.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Error{fmt::format("invalid character: NUL byte at offset {}", nul)};
  }
  Document document;
  TreeBuilder builder(document.nodes_);
  const bool parsed =
      nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed) return Error{builder.error()};
  return document;
}

}  // namespace tarnwick::json
