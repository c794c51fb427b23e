#pragma once
// A parsed JSON text that keeps what a value model would lose: repeated keys, member order and
// the kind of each number as written ("1", "-0", "1.0" and "1e2" stay apart).

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.hpp"

namespace tarnwick::json {

/// The kind of a JSON value; numbers are split by how they were written.
enum class Kind : std::uint8_t {
  null,
  boolean,
  unsigned_integer,  ///< digits only, fits 64 bits unsigned
  negative_integer,  ///< a minus and digits, fits 64 bits signed ("-0" included)
  floating,          ///< a fraction, an exponent, or an integer too large for the above
  string,
  array,
  object,
};

namespace detail {
/// One value of the document. Nodes are stored in document order; a container's descendants
/// follow it and `end` is the index just past its last descendant, so nothing is recursive.
struct Node {
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  std::string text;  ///< a string's value, or a floating number as written
  std::string key;   ///< the member key, when the parent is an object
  std::size_t end = 0;
};
}  // namespace detail

class Document;

/// A read-only handle on one value of a Document; valid while the Document lives.
class View {
 public:
  /// Iterates over the elements of an array or the members of an object.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = View;

    Iterator() = default;
    /// Positioned at node `index` of `nodes`.
    Iterator(const detail::Node* nodes, std::size_t index) : nodes_(nodes), index_(index) {}
    /// The element or member at this position.
    View operator*() const { return View(nodes_, index_); }
    /// Steps over the current value and all it contains.
    Iterator& operator++() {
      index_ = nodes_[index_].end;
      return *this;
    }
    /// Post-increment.
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    /// Same position.
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const detail::Node* nodes_ = nullptr;
    std::size_t index_ = 0;
  };

  /// The kind of the value.
  [[nodiscard]] Kind kind() const { return node().kind; }
  /// The value of a boolean.
  [[nodiscard]] bool boolean() const { return node().boolean; }
  /// The value of an unsigned integer.
  [[nodiscard]] std::uint64_t unsigned_value() const { return node().unsigned_value; }
  /// The value of a negative integer.
  [[nodiscard]] std::int64_t negative_value() const { return node().negative_value; }
  /// A string's value, or a floating number as written.
  [[nodiscard]] std::string_view text() const { return node().text; }
  /// The key of this value, when it is a member of an object.
  [[nodiscard]] std::string_view key() const { return node().key; }

  /// First element or member of an array or object.
  [[nodiscard]] Iterator begin() const { return Iterator(nodes_, index_ + 1); }
  /// Past the last element or member of an array or object.
  [[nodiscard]] Iterator end() const { return Iterator(nodes_, node().end); }
  /// The number of elements or members of an array or object; 0 for other values.
  [[nodiscard]] std::size_t size() const;

  /// The value as a reader's error names it, e.g. "integer `70000`", "string", "map". A string's
  /// content is left out: it may be a password in the wrong place.
  [[nodiscard]] std::string describe() const;

 private:
  friend class Document;
  View(const detail::Node* nodes, std::size_t index) : nodes_(nodes), index_(index) {}
  [[nodiscard]] const detail::Node& node() const { return nodes_[index_]; }

  // The nodes' storage, which stays in place when the Document is moved.
  const detail::Node* nodes_ = nullptr;
  std::size_t index_ = 0;
};

/// One parsed JSON text. Views into it stay valid when it is moved.
class Document {
 public:
  /// Parses `text` strictly: exactly one value, only space, tab, line feed and carriage return
  /// around it, no byte-order mark, no comments, UTF-8 strings.
  static Result<Document> parse(std::string_view text);

  /// The top-level value.
  [[nodiscard]] View root() const { return View(nodes_.data(), 0); }

 private:
  std::vector<detail::Node> nodes_;
};

}  // namespace tarnwick::json
