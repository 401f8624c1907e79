// The transcript line reader's JSON value: simdjson parses the line and the value is built from its
// tape, which is several times cheaper than the general reader. The result is always what
// `json::parse` gives for the same text: a line simdjson refuses, or one it would read differently
// (an integer beyond 64 bits, nesting past the general reader's depth), goes through `json::parse`.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace quilm::history::extract {

std::optional<Json> parse_line(std::string_view text);

// A line as the general reader and writer would carry it: `text` parsed by `json::parse` and
// written compactly by `json::dump_to`, with the top-level member `key` (when the value is an
// object holding it) set to the string `value` in its place. What simdjson reads alone is written
// straight from its DOM; the rest goes through the general reader and writer.
enum class LineRewrite {
  not_json,       // no JSON value the general reader accepts
  not_an_object,  // JSON, not an object
  without_key,    // an object without `key`; nothing was written
  rewritten,      // `out` holds the compact text
};
LineRewrite rewrite_member(std::string_view text, std::string_view key, std::string_view value,
                           std::string& out);

// Most lines an agent writes are already in the form `rewrite_member` writes (compact, only the
// writer's escapes, numbers as the writer writes them, no repeated key): for those the rewrite is
// the original bytes with the member's value replaced, and this finds that value without building
// anything. `text` must be valid UTF-8. `other` means the text is not in that form (or not one
// that is checked here: nesting past 100 levels, an object of more than 64 members); the caller
// then rewrites it.
struct WrittenMember {
  enum class Form { other, not_an_object, without_key, with_key } form = Form::other;
  std::size_t begin = 0, end = 0;  // the value's bytes, for `with_key`
};
WrittenMember find_written_member(std::string_view text, std::string_view key);

}  // namespace quilm::history::extract
