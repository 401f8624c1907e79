// A faster road to the value `parse` gives, for texts read in bulk (agents' output lines, transcript
// lines): simdjson parses the text and the value is built from its tape, which is several times
// cheaper than the general reader. The result is always what `parse` gives for the same text: a
// text simdjson refuses, or one it would read differently (an integer beyond 64 bits, nesting past
// the general reader's depth, a -0), goes through `parse`.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/json.h"

namespace simdjson::dom {
class element;
}

namespace quilm::json {

// The value of `text`, or none where `parse` refuses it (its error text is not needed).
std::optional<Json> parse_fast(std::string_view text);

// Whether the text may hold the number -0, which simdjson reads as the integer 0 and the general
// reader as the double -0.0: a "-0" not inside a longer number, after a character that can come
// before a value. (A "-0" inside a string can match too; the general reader then decides.)
bool may_hold_negative_zero(std::string_view t);

// A value of a text parsed in place by the thread's fast parser, read without building a `Json`:
// for the hot lines of an agent's output whose reader needs a few of their texts only. A view is
// valid until the next `parse_view` on the same thread, and its texts point into the parser.
class FastValue {
 public:
  bool is_object() const;
  bool is_string() const;
  // The member `key` of an object: the last one of that name, as the general reader keeps it;
  // none when this is not an object or has no such member.
  std::optional<FastValue> member(std::string_view key) const;
  // The members of the given names in one pass: `out[i]` is what member(keys[i]) gives (the two
  // spans have the same length).
  void members(std::span<const std::string_view> keys, std::span<std::optional<FastValue>> out) const;
  // The member `key` when it is a string.
  std::optional<std::string_view> text_at(std::string_view key) const;
  // A string value's text; none for any other value (or none).
  static std::optional<std::string_view> text_of(const std::optional<FastValue>& value);
  // The string (empty when this is not a string).
  std::string_view text() const;

 private:
  friend std::optional<FastValue> parse_view(std::string_view, bool);
  friend std::optional<Json> value_of(const FastValue&, std::string_view);
  alignas(void*) unsigned char element_[2 * sizeof(void*)];
};

// How many readable bytes must follow a text that `parse_view` reads in place.
inline constexpr std::size_t kFastPadding = 64;

// The text parsed by the thread's fast parser. `padded`: at least kFastPadding readable bytes
// follow the text in memory (their content does not matter), so it is read where it lies;
// otherwise it is copied first. A view is given only where `parse` accepts the text too; none
// says nothing about the text: the caller takes `parse_fast` instead.
std::optional<FastValue> parse_view(std::string_view text, bool padded);

// The thread's fast parser itself, for a reader that walks simdjson's parsed form of the text:
// `root` is set to the text's root element, valid until the next parse on the same thread (the
// one `parse_view` also makes). False where the parser refuses the text; what it accepts, `parse`
// accepts with the same value but for the integers that may be a -0 (`may_hold_negative_zero`).
// `padded` as for `parse_view`.
bool parse_root(std::string_view text, bool padded, simdjson::dom::element& root);

// What `parse_fast(text)` gives, for the text whose `parse_view` gave `root`.
std::optional<Json> value_of(const FastValue& root, std::string_view text);

}  // namespace quilm::json
