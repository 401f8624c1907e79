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

}  // namespace quilm::history::extract
