// A reader of one transcript line that finds its members without copying its strings.
//
// A summary reads a few short members of a line and one or two of its long texts, and most texts it
// reads it only looks at. This parser checks the whole line in one pass, keeping each string as the
// place of its bytes in the line (skipping over a string's body sixteen or sixty-four bytes at a
// time, with its UTF-8 checked in the same pass where the processor has 64-byte vectors), and
// decodes a string's escapes only when the string is read. It takes only lines whose value is
// plain to tell: an object at the top, valid UTF-8, no "\u" escape, no key with an escape, integers
// of at most 18 digits and no -0, nesting of at most kMostDepth. Any other line is refused whole
// (`parse` is false), for a reader that accepts all of JSON; what this one accepts it gives exactly
// as such a reader would.
//
// Elements are read through the same calls as simdjson's DOM elements (`type()`, `get_string()`,
// `get_object()`, ... with `value_unsafe()`), so that one reader serves both.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::history::extract::skim {

using Type = simdjson::dom::element_type;

class Tape;

// Whether strings are scanned 64 bytes at a time where the processor can, as by default; false takes
// the 16-byte scan that every processor has. Answers whether the wide scan was taken before. (For
// tests, which read every line both ways.)
bool use_wide_scan(bool on);

class Element {
 public:
  Element() = default;
  Element(Tape* tape, std::uint32_t at) : tape_(tape), at_(at) {}
  Type type() const;

  template <class T>
  struct Got {
    T v;
    T value_unsafe() const { return v; }
  };
  template <bool Members>
  class Children;
  using Object = Children<true>;
  using Array = Children<false>;
  Got<std::string_view> get_string() const;
  Got<std::int64_t> get_int64() const;
  Got<std::uint64_t> get_uint64() const;
  Got<bool> get_bool() const;
  Got<Object> get_object() const;
  Got<Array> get_array() const;

 private:
  Tape* tape_ = nullptr;
  std::uint32_t at_ = 0;
};

class Tape {
 public:
  static constexpr int kMostDepth = 48;
  // Reads `text` (see the top); false when it is refused. The root and what is read from it are
  // valid until the next call.
  bool parse(std::string_view text);
  // The line that opens `bytes` and ends at its first line feed, read as `parse` reads that line
  // with the ASCII white space at its ends taken off (`text`, where it lies in `bytes`), with
  // `end` the place of the line feed; none when it is refused or no line feed follows it (then
  // nothing read is valid).
  struct Line {
    std::string_view text;
    std::size_t end;
  };
  std::optional<Line> parse_line(std::string_view bytes);
  Element root() { return {this, 0}; }
  // Whether the line holds the bytes "type" with quotes around them (as a string or at the end of
  // one after an escaped quote), as a search of its text would find.
  bool quoted_type() const { return quoted_type_; }

  struct Node {
    // A string's bytes (in the line, or once decoded in `decoded_`); an integer's value; a bool's.
    std::uint64_t value = 0;
    std::uint32_t next = 0;  // the node after this one's contents
    Type type = Type::NULL_VALUE;
    bool escaped = false;  // a string whose escapes are not decoded yet
    bool decoded = false;  // a string whose bytes are in `decoded_`
    std::uint32_t begin() const { return static_cast<std::uint32_t>(value); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(value >> 32); }
    void set_bytes(std::size_t b, std::size_t n) { value = b | (static_cast<std::uint64_t>(n) << 32); }
  };
  const Node& node(std::uint32_t at) const { return nodes_[at]; }
  // The string at `at`, its escapes decoded.
  std::string_view string(std::uint32_t at);

 private:
  std::string_view string_decoded(std::uint32_t at);
  // The size of the value at the start of `text` (an object); npos when it is refused. Without
  // `one_line`, only white space may follow it; with it, what follows is not looked at and a line
  // feed is not white space.
  std::size_t parse_root(std::string_view text, bool one_line);
  // The room for decoded strings that a long line took is given back before a short one.
  void let_go_of_decoded(std::size_t line_size);
  bool read_string(std::size_t& p, bool key);
  bool read_number(std::size_t& p);

  std::string_view text_;
  std::vector<Node> nodes_;
  std::string decoded_;
  bool quoted_type_ = false;
  bool reserved_ = false;  // `decoded_` has room for every string of the line
};

struct KeyValue {
  std::string_view key;
  Element value;
};

// The members of an object (as KeyValue) or the elements of an array.
template <bool Members>
class Element::Children {
 public:
  class iterator {
   public:
    iterator(Tape* t, std::uint32_t at) : t_(t), at_(at) {}
    auto operator*() const {
      if constexpr (Members)
        return KeyValue{t_->string(at_), Element(t_, at_ + 1)};
      else
        return Element(t_, at_);
    }
    iterator& operator++() {
      at_ = t_->node(Members ? at_ + 1 : at_).next;
      return *this;
    }
    bool operator!=(const iterator& o) const { return at_ != o.at_; }

   private:
    Tape* t_;
    std::uint32_t at_;
  };
  Children(Tape* t, std::uint32_t begin, std::uint32_t end) : t_(t), begin_(begin), end_(end) {}
  iterator begin() const { return {t_, begin_}; }
  iterator end() const { return {t_, end_}; }

 private:
  Tape* t_;
  std::uint32_t begin_, end_;
};

inline Type Element::type() const { return tape_->node(at_).type; }
inline Element::Got<std::string_view> Element::get_string() const { return {tape_->string(at_)}; }
inline Element::Got<std::int64_t> Element::get_int64() const {
  return {static_cast<std::int64_t>(tape_->node(at_).value)};
}
inline Element::Got<std::uint64_t> Element::get_uint64() const { return {tape_->node(at_).value}; }
inline Element::Got<bool> Element::get_bool() const { return {tape_->node(at_).value != 0}; }
inline Element::Got<Element::Object> Element::get_object() const {
  return {Object(tape_, at_ + 1, tape_->node(at_).next)};
}
inline Element::Got<Element::Array> Element::get_array() const {
  return {Array(tape_, at_ + 1, tape_->node(at_).next)};
}

inline std::string_view Tape::string(std::uint32_t at) {
  const Node& n = nodes_[at];
  if (!n.escaped) return {(n.decoded ? decoded_.data() : text_.data()) + n.begin(), n.size()};
  return string_decoded(at);
}

}  // namespace quilm::history::extract::skim
