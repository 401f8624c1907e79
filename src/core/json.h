// JSON values, the strict text parser, the writers and the reading-error texts.
//
// `Json` (nlohmann::ordered_json) is the value type everywhere: objects keep their keys in the
// order received or inserted. The parser here is our own because callers depend on its exact error
// texts and positions ("expected `,` or `}` at line 1 column 9"), on integers staying apart from
// floats (u64 for non-negative, i64 for negative, f64 for fractions and exponents) and on a depth
// limit of 128. The writers give compact or two-space pretty text with raw UTF-8 and shortest
// round-trip floats ("1.0", "1e20").
//
// This header is light on purpose (included by every record header). Reading and writing records
// (structs with a field table) is in core/record.h; a record's own header only needs the
// QUILM_JSON_RECORD / QUILM_JSON_ENUM declarations below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quilm {
using Json = nlohmann::ordered_json;
}  // namespace quilm

namespace quilm::json {

using ::quilm::Json;

// How deep arrays and objects may nest in any JSON text we read (files, requests, peers' lines).
// A value is refused before it is stored when it nests deeper, so what we write always reads back.
inline constexpr int kMaxDepth = 127;

// The nesting depth of a value (a scalar is 0, `[]` and `[1]` are 1), found without recursion;
// counting stops past `limit`, so the answer is at most limit + 1.
int depth(const Json& value, int limit = kMaxDepth);
// Fails with "the value nests deeper than 127 levels" when `value` could not be read back.
Result<void> check_depth(const Json& value);

// Parses one whole JSON text into a value. Only whitespace may follow the value; arrays and
// objects nest at most 127 deep. A key given twice keeps its first position and its last value.
// Errors are texts such as "trailing characters at line 1 column 5".
Result<Json> parse(std::string_view text);
// The same reading for callers that answer the depth limit apart from other faults: the text is
// parse's, `too_deep` says the refusal was the depth limit.
struct ParseError {
  std::string text;
  bool too_deep = false;
};
std::expected<Json, ParseError> parse_detailed(std::string_view text);

// Writers. Compact: no whitespace at all (what goes over connections). Pretty: one member or
// element per line, two spaces per level, ": " after keys (the files we own). Strings are raw
// UTF-8 with only `"`, `\` and control characters escaped; floats are the shortest text that reads
// back to the same double; a non-finite float is written as null.
std::string dump(const Json& value);
std::string dump_pretty(const Json& value);
void dump_to(std::string& out, const Json& value);
void dump_pretty_to(std::string& out, const Json& value);

// The shortest round-trip text of a double as the writers give it: "1.0", "0.1", "1e20",
// "1.5e-7", "-0.0". Non-finite values give "NaN", "inf" and "-inf" (the writers write null).
std::string format_double(double value);
void append_double(std::string& out, double value);

// Appends `text` as a JSON string literal (quotes included) the way the writers do.
void append_quoted(std::string& out, std::string_view text);
// The same for text already known to be UTF-8 (from a parser that checked it): no second look at
// the multi-byte sequences.
void append_quoted_valid_utf8(std::string& out, std::string_view text);

// The reading-error texts, for the few readers that are written by hand. The record toolkit
// (core/record.h) produces the same texts by itself.
namespace err {
// What was met, as the errors name it: "null", "boolean `true`", "integer `7`", "floating point
// `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Json& met);
// "invalid type: <unexpected>, expected <expected>".
std::string invalid_type(const Json& met, std::string_view expected);
std::string invalid_type_text(std::string_view unexpected, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>".
std::string invalid_value(const Json& met, std::string_view expected);
std::string invalid_value_text(std::string_view unexpected, std::string_view expected);
// "invalid length <n>, expected <expected>".
std::string invalid_length(std::size_t n, std::string_view expected);
// "missing field `key`", "duplicate field `key`".
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `met`, expected `a` or `b`" (", there are no variants" when `choices` is empty).
std::string unknown_variant(std::string_view met, std::initializer_list<std::string_view> choices);
// "unknown field `met`, expected ..." (", there are no fields" when `choices` is empty).
std::string unknown_field(std::string_view met, std::initializer_list<std::string_view> choices);
// The choices as the errors list them: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::initializer_list<std::string_view> choices);
}  // namespace err

// Descriptors of records and enumerations (defined in core/record.h).
struct RecordDesc;
struct EnumDesc;

}  // namespace quilm::json

// In a record's header, after the struct (in the struct's namespace):
//     struct GitDiffArgs { std::string workspace_path; std::string path; bool staged = false; };
//     QUILM_JSON_RECORD(GitDiffArgs);
// declares the hooks that core/record.h finds by argument-dependent lookup, and a nlohmann
// `to_json` so that `Json j = args;` works. The field table goes in the .cpp with QUILM_JSON_DEFINE
// (see core/record.h).
#define QUILM_JSON_RECORD(T)                                  \
  const ::quilm::json::RecordDesc& quilm_json_desc(const T*); \
  void to_json(::quilm::Json& quilm_json_out, const T& quilm_json_in)

// In an enumeration's header (an enumeration of plain names, written as strings):
//     enum class Placement { SystemTail, RequestTail };
//     QUILM_JSON_ENUM(Placement);
// and in the .cpp: QUILM_JSON_ENUM_DEFINE(Placement, "system-tail", "request-tail");
#define QUILM_JSON_ENUM(E)                                  \
  const ::quilm::json::EnumDesc& quilm_json_enum(const E*); \
  void to_json(::quilm::Json& quilm_json_out, const E& quilm_json_in)
