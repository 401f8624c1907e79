// A TOML editor that keeps the user's layout. toml++ reads and validates; this keeps the text as it
// was written (comments, blank lines, key spelling, spacing, quoting, CRLF) and changes only the
// lines an edit is about, so a config.toml written by hand or by its own program survives our
// writes and a file we wrote earlier is recognised byte for byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quilm::toml_edit {

using Path = std::vector<std::string>;

// One member of a table as written: its key (decoded) and the TOML text of its value.
struct Member {
  std::string key;
  std::string raw;
  bool operator==(const Member&) const = default;
};

// The TOML text of a string: a basic string with every quote, backslash and control character
// escaped, so a value never adds a line or a key.
std::string quote_string(std::string_view value);
// A key as a new line spells it: bare when it is made of [A-Za-z0-9_-], else basic-quoted.
std::string key_text(std::string_view key);

class Document {
 public:
  // Validates with toml++ (its description is the error) and indexes the text.
  static Result<Document> parse(std::string_view text);

  const std::string& text() const { return text_; }

  // ---- lookups (tables standard, inline or implicit; members in document order) ----
  bool is_table(const Path& table) const;
  // Whether the path holds something that is not a table (a value, an array of tables).
  bool holds_non_table(const Path& path) const;
  // The names directly under `table`: keys and sub-tables, each once, in the order they appear.
  std::vector<std::string> keys(const Path& table) const;
  // The value text of table.key, when it is a value written in this document.
  std::optional<std::string> raw_value(const Path& table, std::string_view key) const;
  // The decoded string at table.key, when it is a string.
  std::optional<std::string> get_string(const Path& table, std::string_view key) const;
  // The value at table.key as one line of TOML (a standard or implicit table as an inline one, its
  // members in document order), for passing a value on a command line.
  std::optional<std::string> inline_text(const Path& table, std::string_view key) const;
  // The direct key/value members of `table` in document order; none when it is not a table.
  std::optional<std::vector<Member>> copy_table(const Path& table) const;

  // ---- edits (each touches only its own lines; the result is validated again) ----
  // Replaces the value in place (key, spacing and comment stay) or adds `key = "value"` after the
  // table's last key line; a missing table is added.
  Result<void> set_string(const Path& table, std::string_view key, std::string_view value);
  // The same with any value text (a string through quote_string, a number, an inline table).
  Result<void> set_raw(const Path& table, std::string_view key, std::string_view raw);
  // Removes the member's line (or its part of an inline table; a table: its header, lines and
  // sub-tables); nothing when it is absent.
  Result<void> remove(const Path& table, std::string_view key);
  // Makes table hold exactly `entries`: lines of keys it still holds stay (values edited in
  // place), other members go, new ones are added after the last key line. A new table
  // [outer.inner] goes after the last table under outer, else at the end after one blank line;
  // a missing outer stays implicit.
  Result<void> set_table(const Path& table, const std::vector<Member>& entries);
  // Takes the lines of `other` for the top-level `key` (a value line, or the table and every table
  // under it) verbatim in place of this document's; nothing changes when `other` has none.
  Result<void> replace_top_level(std::string_view key, const Document& other);

 private:
  enum class Kind { Blank, Comment, Header, ArrayHeader, KeyValue };
  struct Piece {
    Kind kind = Kind::Blank;
    std::size_t begin = 0, end = 0;  // the whole line(s), newline included
    Path header;                     // the section this piece is in (for a header: its own path)
  };
  struct Entry {
    Path path;                  // full path of the key
    std::size_t piece = 0;      // the line it is on
    std::size_t key_begin = 0;  // absolute offsets into text_
    std::size_t value_begin = 0, value_end = 0;
    bool in_inline = false;
    std::size_t inline_owner = 0;  // for an inline member: index of the entry holding the table
  };

  Result<void> reparse(std::string text);
  Result<void> splice(std::size_t begin, std::size_t end, std::string_view with);
  const Entry* find_entry(const Path& path) const;
  std::optional<std::size_t> find_header(const Path& path) const;
  std::size_t section_end(std::size_t header_piece) const;
  std::string newline() const;
  std::size_t root_insert_point() const;
  Result<void> add_member(const Path& table, std::string_view key, std::string_view raw);

  std::string text_;
  std::vector<Piece> pieces_;
  std::vector<Entry> entries_;
};

}  // namespace quilm::toml_edit
