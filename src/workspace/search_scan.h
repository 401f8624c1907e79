// Matching one file's bytes against the search's needle.
//
// A line matches when it contains the needle ignoring case: an ASCII line against an ASCII needle
// under ASCII case folding, any other line after full Unicode lower-casing. The file is read up to
// its first line that is not valid UTF-8; lines end at "\n", a "\r" before it is dropped.
//
// Two scans give the same hits. `scan_lines` judges every line in turn. `scan_candidates` looks
// only at the lines holding the needle's anchor, both cases of the needle byte that is rarest in
// text, found with memchr; it checks the UTF-8 of the bytes before a candidate line only when it
// has one to judge, and counts lines only for a hit. The anchor is never "i" or "k": U+0130 and
// U+212A lower-case to them, so a line can match through them without holding either byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::files::search_scan {

struct Needle {
  std::string lower;  // the trimmed query, lower-cased
  bool ascii = false;
  // Set only for an ASCII needle with a byte that every matching line must hold (in one case or
  // the other); without it only `scan_lines` can be used.
  std::optional<unsigned char> anchor;
};
Needle make_needle(std::string_view trimmed_query);

struct LineHit {
  uint64_t line = 0;      // from 1
  std::string_view text;  // the line, "\r" dropped, not yet trimmed
};

// At most `room` hits of `data`, in order.
std::vector<LineHit> scan_lines(std::string_view data, const Needle& needle, size_t room);
std::vector<LineHit> scan_candidates(std::string_view data, const Needle& needle, size_t room);
// scan_candidates when the needle has an anchor, else scan_lines.
std::vector<LineHit> scan(std::string_view data, const Needle& needle, size_t room);

}  // namespace quilm::files::search_scan
