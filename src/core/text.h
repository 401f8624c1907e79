// UTF-8 text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quilm::text {

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence with one U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view s, size_t max_bytes);
// The longest suffix of at most `max_bytes` bytes that starts on a character boundary.
std::string_view tail_at_char_boundary(std::string_view s, size_t max_bytes);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// ASCII-only trimming (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view s);

// Full Unicode lower-casing (one character may become several) and ASCII lower-casing.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

// Number of Unicode scalar values (invalid bytes count one each).
size_t count_code_points(std::string_view s);
// The first `n` code points of `s` (all of it when it holds fewer; invalid bytes count one each).
std::string_view first_code_points(std::string_view s, size_t n);

// Unicode alphanumeric (Alphabetic or Numeric) and White_Space tests for one code point.
bool is_alphanumeric(char32_t cp);
bool is_white_space(char32_t cp);

// Decodes the code point at `i` (advancing `i`); invalid bytes give U+FFFD and advance by one.
char32_t next_code_point(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t cp);

bool starts_with_ci_ascii(std::string_view s, std::string_view prefix);

}  // namespace quilm::text
