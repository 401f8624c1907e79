/*
 * Edits TOML as text, so that comments, spacing and order outside an edit stay as written. reparse
 * has toml++ check the text, then scans it into pieces (whole lines or multi-line values) and
 * entries (the offsets of keys and values), and the lookups read those two lists. The edits build
 * a new text and end in reparse, often by way of splice, so offsets, piece indexes and entry
 * pointers from before an edit are stale after it. A text that toml++ rejects is not stored.
 */
#include "core/toml_edit.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <set>

#include "core/text.h"

namespace quilm::toml_edit {

namespace {

bool is_bare_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The scanner below runs over text toml++ has already accepted, so it only has to find where
// things begin and end; it never has to reject anything.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  // Past the end this gives a NUL, which matches none of the characters the scanner looks for, so
  // callers can look ahead without a bounds check.
  char peek(std::size_t ahead = 0) const { return i + ahead < s.size() ? s[i + ahead] : '\0'; }
  bool starts(std::string_view w) const { return s.substr(i, w.size()) == w; }
  void skip_ws() {
    while (!at_end() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool at_line_end() const { return at_end() || s[i] == '\n' || (s[i] == '\r' && peek(1) == '\n'); }
  // Moves past the rest of the line and its newline.
  void skip_line() {
    while (!at_end() && s[i] != '\n') ++i;
    if (!at_end()) ++i;
  }

  // Returns the key decoded, so that two spellings of one key compare equal in paths.
  std::string basic_key() {
    std::string out;
    ++i;  // opening quote
    while (!at_end() && s[i] != '"') {
      if (s[i] == '\\' && i + 1 < s.size()) {
        char e = s[i + 1];
        i += 2;
        switch (e) {
          case 'b':
            out.push_back('\b');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 'e':
            out.push_back('\x1b');
            break;
          case 'u':
          case 'U': {
            std::size_t n = e == 'u' ? 4 : 8;
            std::uint32_t cp = 0;
            for (std::size_t k = 0; k < n && !at_end(); ++k, ++i) {
              char h = s[i];
              cp = cp * 16 + static_cast<std::uint32_t>(h >= 'a'   ? h - 'a' + 10
                                                        : h >= 'A' ? h - 'A' + 10
                                                                   : h - '0');
            }
            text::append_utf8(out, cp);
            break;
          }
          default:
            out.push_back(e);
        }
        continue;
      }
      out.push_back(s[i++]);
    }
    if (!at_end()) ++i;
    return out;
  }

  // Reads one part of a key: quoted with escapes, quoted literally, or a run of bare characters.
  // Dots inside quotes stay in the part.
  std::string simple_key() {
    if (peek() == '"') return basic_key();
    if (peek() == '\'') {
      std::size_t start = ++i;
      while (!at_end() && s[i] != '\'') ++i;
      std::string out(s.substr(start, i - start));
      if (!at_end()) ++i;
      return out;
    }
    std::size_t start = i;
    while (!at_end() && is_bare_char(s[i])) ++i;
    return std::string(s.substr(start, i - start));
  }

  // For a . "b.c" = 1 the parts are a and b.c. When no dot follows, the cursor goes back to right
  // after the last part, leaving the blanks to the caller.
  Path key() {
    Path parts;
    parts.push_back(simple_key());
    for (;;) {
      std::size_t save = i;
      skip_ws();
      if (peek() != '.') {
        i = save;
        break;
      }
      ++i;
      skip_ws();
      parts.push_back(simple_key());
    }
    return parts;
  }

  // Triple quotes are tested first, since their first two would otherwise read as an empty string.
  // A backslash escapes only between double quotes; in single quotes it is plain text.
  void skip_string() {
    if (starts("\"\"\"") || starts("'''")) {
      const char q = s[i];
      i += 3;
      while (!at_end()) {
        if (q == '"' && s[i] == '\\') {
          i += 2;
          continue;
        }
        // In """a"""" the content is a" and the three quotes match at offset 4; the loop below
        // then takes the one at offset 7.
        if (s[i] == q && peek(1) == q && peek(2) == q) {
          i += 3;
          // Up to two quotes of the content may sit right before the closing three.
          for (int k = 0; k < 2 && peek() == q; ++k) ++i;
          return;
        }
        ++i;
      }
      return;
    }
    const char q = s[i++];
    while (!at_end() && s[i] != q && s[i] != '\n') {
      if (q == '"' && s[i] == '\\') ++i;
      ++i;
    }
    if (!at_end()) ++i;
  }

  // Moves to the end of the value that starts here; `in_inline` stops a bare value at the
  // separators of an inline table.
  void skip_value(bool in_inline) {
    char c = peek();
    if (c == '"' || c == '\'') {
      skip_string();
      return;
    }
    if (c == '[' || c == '{') {
      // Both kinds of bracket share one count: [1, [2, "]"]] goes 1, 2, skips the string, then 1,
      // 0. Strings and comments are passed whole because a bracket in them closes nothing.
      int depth = 0;
      while (!at_end()) {
        char d = s[i];
        if (d == '"' || d == '\'') {
          skip_string();
          continue;
        }
        if (d == '#') {
          while (!at_end() && s[i] != '\n') ++i;
          continue;
        }
        ++i;
        if (d == '[' || d == '{') ++depth;
        if (d == ']' || d == '}') {
          if (--depth == 0) return;
        }
      }
      return;
    }
    // A bare value may hold a space, as between a date and a time, so it runs on to a comment,
    // line end or separator and then gives back trailing blanks: 1 # one ends right after the 1.
    std::size_t start = i;
    while (!at_end() && s[i] != '#' && s[i] != '\n' && !(s[i] == '\r' && peek(1) == '\n') &&
           !(in_inline && (s[i] == ',' || s[i] == '}' || s[i] == ']')))
      ++i;
    while (i > start && (s[i - 1] == ' ' || s[i - 1] == '\t')) --i;
  }
};

bool has_prefix(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

Path joined(const Path& a, const Path& b) {
  Path out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string header_text(const Path& path) {
  std::string out = "[";
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k) out += '.';
    out += key_text(path[k]);
  }
  return out + "]";
}

std::string dotted_text(const Path& path) {
  std::string out;
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k) out += '.';
    out += key_text(path[k]);
  }
  return out;
}

}  // namespace

std::string quote_string(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else
          out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// An empty key has no bare form, so it is written as a pair of quotes. A key such as a.b is quoted
// too, or its dot would split it into two parts.
std::string key_text(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_char)) return std::string(key);
  return quote_string(key);
}

Result<Document> Document::parse(std::string_view text) {
  Document d;
  QTRY_VOID(d.reparse(std::string(text)));
  return d;
}

// Builds the new lists aside and stores them with the text at the very end, so a parse failure
// leaves the document as it was. toml++ runs first because the scanner relies on well-formed
// input.
Result<void> Document::reparse(std::string text) {
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()));
  }
  std::vector<Piece> pieces;
  std::vector<Entry> entries;
  Scanner sc{text};
  Path section;
  // Members of an inline table starting at the scanner (just past its '{'), recursively.
  auto scan_inline = [&](auto& self, const Path& prefix, std::size_t piece, std::size_t owner) -> void {
    for (;;) {
      while (!sc.at_end() && (sc.peek() == ' ' || sc.peek() == '\t' || sc.peek() == ',')) ++sc.i;
      if (sc.at_end() || sc.peek() == '}') {
        if (!sc.at_end()) ++sc.i;
        return;
      }
      Entry e;
      e.key_begin = sc.i;
      e.path = joined(prefix, sc.key());
      sc.skip_ws();
      if (sc.peek() == '=') ++sc.i;
      sc.skip_ws();
      e.value_begin = sc.i;
      e.piece = piece;
      e.in_inline = true;
      e.inline_owner = owner;
      const bool table = sc.peek() == '{';
      if (table) {
        // The table's own entry goes in before its members, which keeps entries in text order, as
        // keys() needs. Its end is known only past the closing brace and is set by index, since
        // the pushes in between may move the vector's storage.
        std::size_t index = entries.size();
        entries.push_back(e);
        ++sc.i;
        self(self, e.path, piece, index);
        entries[index].value_end = sc.i;
      } else {
        sc.skip_value(true);
        e.value_end = sc.i;
        entries.push_back(std::move(e));
      }
    }
  };
  while (!sc.at_end()) {
    // Pieces lie end to end and cover the whole text, newlines included, so joining them gives the
    // text back; remove and replace_top_level rebuild from them.
    Piece p;
    p.begin = sc.i;
    sc.skip_ws();
    if (sc.at_line_end()) {
      p.kind = Kind::Blank;
      sc.skip_line();
    } else if (sc.peek() == '#') {
      p.kind = Kind::Comment;
      sc.skip_line();
    } else if (sc.peek() == '[') {
      const bool array = sc.peek(1) == '[';
      sc.i += array ? 2 : 1;
      sc.skip_ws();
      // Holds for the header's own piece and for those that follow, until the next header. Key
      // lines before the first header get an empty section path.
      section = sc.key();
      p.kind = array ? Kind::ArrayHeader : Kind::Header;
      sc.skip_line();
    } else {
      p.kind = Kind::KeyValue;
      Entry e;
      e.key_begin = sc.i;
      e.path = joined(section, sc.key());
      sc.skip_ws();
      if (sc.peek() == '=') ++sc.i;
      sc.skip_ws();
      e.value_begin = sc.i;
      e.piece = pieces.size();
      if (sc.peek() == '{') {
        std::size_t index = entries.size();
        entries.push_back(e);
        ++sc.i;
        scan_inline(scan_inline, e.path, e.piece, index);
        entries[index].value_end = sc.i;
      } else {
        // The value may span lines, as an array can; the whole of it and the rest of its last
        // line, comment included, make one piece.
        sc.skip_value(false);
        e.value_end = sc.i;
        entries.push_back(std::move(e));
      }
      sc.skip_line();
    }
    p.end = sc.i;
    p.header = section;
    pieces.push_back(std::move(p));
  }
  text_ = std::move(text);
  pieces_ = std::move(pieces);
  entries_ = std::move(entries);
  return {};
}

// With begin equal to end this inserts, and with an empty replacement it deletes. Success rebuilds
// the lists, so Entry pointers and piece indexes taken before the call must not be used after it.
Result<void> Document::splice(std::size_t begin, std::size_t end, std::string_view with) {
  std::string next = text_.substr(0, begin);
  next += with;
  next += std::string_view(text_).substr(end);
  return reparse(std::move(next));
}

const Document::Entry* Document::find_entry(const Path& path) const {
  for (const auto& e : entries_)
    if (e.path == path) return &e;
  return nullptr;
}

std::optional<std::size_t> Document::find_header(const Path& path) const {
  for (std::size_t k = 0; k < pieces_.size(); ++k)
    if (pieces_[k].kind == Kind::Header && pieces_[k].header == path) return k;
  return std::nullopt;
}

// A sub-table's header ends the section as well: [a.b] ends [a]. The result is a piece index, or
// the piece count when no header follows.
std::size_t Document::section_end(std::size_t header_piece) const {
  for (std::size_t k = header_piece + 1; k < pieces_.size(); ++k)
    if (pieces_[k].kind == Kind::Header || pieces_[k].kind == Kind::ArrayHeader) return k;
  return pieces_.size();
}

std::string Document::newline() const {
  auto nl = text_.find('\n');
  if (nl != std::string::npos && nl > 0 && text_[nl - 1] == '\r') return "\r\n";
  return "\n";
}

// A table need not have a header: with just [a.b] in the text, a is a table as well. An entry at
// the path itself decides before longer paths are looked at.
bool Document::is_table(const Path& table) const {
  if (table.empty()) return true;
  if (find_header(table)) return true;
  if (const Entry* e = find_entry(table)) return text_[e->value_begin] == '{';
  for (const auto& e : entries_)
    if (e.path.size() > table.size() && has_prefix(e.path, table)) return true;
  for (const auto& p : pieces_)
    if (p.kind == Kind::Header && p.header.size() > table.size() && has_prefix(p.header, table)) return true;
  return false;
}

// False for an absent path too, so this is not the opposite of is_table.
bool Document::holds_non_table(const Path& path) const {
  if (path.empty()) return false;
  if (const Entry* e = find_entry(path)) return text_[e->value_begin] != '{';
  for (const auto& p : pieces_)
    if (p.kind == Kind::ArrayHeader && p.header == path) return true;
  return false;
}

// Gives each direct child name once, in order of first appearance. With [t.b] first and then c = 1
// under [t], the keys of t are b and c.
std::vector<std::string> Document::keys(const Path& table) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const Path& path) {
    if (path.size() > table.size() && has_prefix(path, table) && seen.insert(path[table.size()]).second)
      out.push_back(path[table.size()]);
  };
  // Headers and key lines in the order of the text; an entry's offset orders it among headers.
  std::size_t entry = 0;
  for (const auto& p : pieces_) {
    if (p.kind == Kind::Header || p.kind == Kind::ArrayHeader) add(p.header);
    while (entry < entries_.size() && entries_[entry].key_begin < p.end) add(entries_[entry++].path);
  }
  return out;
}

std::optional<std::string> Document::raw_value(const Path& table, std::string_view key) const {
  Path path = table;
  path.emplace_back(key);
  if (const Entry* e = find_entry(path)) return text_.substr(e->value_begin, e->value_end - e->value_begin);
  return std::nullopt;
}

std::optional<std::string> Document::get_string(const Path& table, std::string_view key) const {
  auto raw = raw_value(table, key);
  if (!raw) return std::nullopt;
  try {
    toml::table t = toml::parse("v = " + *raw);
    if (auto v = t["v"].value<std::string>()) return *v;
  } catch (const toml::parse_error&) {
  }
  return std::nullopt;
}

std::optional<std::string> Document::inline_text(const Path& table, std::string_view key) const {
  if (auto raw = raw_value(table, key)) return raw;
  Path path = table;
  path.emplace_back(key);
  if (!is_table(path)) return std::nullopt;
  // With a = 1 under [t] and c = 2 under [t.b], t comes out as { a = 1, b = { c = 2 } }. A value
  // that stands in the text, inline tables included, was already returned as written above.
  std::string out = "{";
  bool first = true;
  for (const auto& k : keys(path)) {
    auto v = inline_text(path, k);
    if (!v) continue;
    out += first ? " " : ", ";
    first = false;
    out += key_text(k) + " = " + *v;
  }
  return out + (first ? "}" : " }");
}

std::optional<std::vector<Member>> Document::copy_table(const Path& table) const {
  if (!is_table(table)) return std::nullopt;
  // Direct members only: sub-tables under their own headers and longer dotted keys are left out,
  // so set_table does not remove them.
  std::vector<Member> out;
  for (const auto& e : entries_)
    if (e.path.size() == table.size() + 1 && has_prefix(e.path, table))
      out.push_back({e.path.back(), text_.substr(e.value_begin, e.value_end - e.value_begin)});
  return out;
}

Result<void> Document::set_string(const Path& table, std::string_view key, std::string_view value) {
  return set_raw(table, key, quote_string(value));
}

std::size_t Document::root_insert_point() const {
  // A new root value goes right after the last root value line, since below a header it would
  // belong to that table.
  std::optional<std::size_t> last_root_key;
  std::optional<std::size_t> first_header;
  for (std::size_t k = 0; k < pieces_.size(); ++k) {
    const Piece& p = pieces_[k];
    if (p.kind == Kind::Header || p.kind == Kind::ArrayHeader) {
      first_header = k;
      break;
    }
    if (p.kind == Kind::KeyValue) last_root_key = k;
  }
  if (last_root_key) return pieces_[*last_root_key].end;
  if (first_header) {
    // Before the first table, above the comment lines that introduce it.
    std::size_t k = *first_header;
    while (k > 0 && pieces_[k - 1].kind == Kind::Comment) --k;
    return pieces_[k].begin;
  }
  return text_.size();
}

// Replaces just the bytes of an existing value, so the line's comment and place stay. raw must be
// the TOML text of a value; it is checked only when the edited text is parsed again.
Result<void> Document::set_raw(const Path& table, std::string_view key, std::string_view raw) {
  Path path = table;
  path.emplace_back(key);
  if (find_header(path)) return fail(fmt::format("{} is a table", dotted_text(path)));
  if (const Entry* e = find_entry(path)) {
    if (text_.compare(e->value_begin, e->value_end - e->value_begin, raw) == 0) return {};
    return splice(e->value_begin, e->value_end, raw);
  }
  return add_member(table, key, raw);
}

Result<void> Document::add_member(const Path& table, std::string_view key, std::string_view raw) {
  const std::string nl = newline();
  // A line ending the text without a newline gets one before anything follows it.
  auto line_at = [&](std::size_t at, std::string line) {
    if (at > 0 && at == text_.size() && text_.back() != '\n') line = nl + line;
    return splice(at, at, line);
  };
  // No part of the way may be a value that is not a table.
  for (std::size_t n = 1; n <= table.size(); ++n) {
    Path prefix(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(n));
    const Entry* e = find_entry(prefix);
    if (!e) continue;
    if (text_[e->value_begin] != '{') return fail(fmt::format("{} is not a table", dotted_text(prefix)));
    // An inline table takes the rest of the way as nested inline tables.
    std::string value = key_text(key) + " = " + std::string(raw);
    // Wraps from the inside out: with n = 1, table a.b.c and value x = 2, it gives c = { x = 2 },
    // then b = { c = { x = 2 } }.
    for (std::size_t k = table.size(); k > n; --k) value = key_text(table[k - 1]) + " = { " + value + " }";
    const Entry* last = nullptr;
    for (const auto& m : entries_)
      if (m.in_inline && m.path.size() == prefix.size() + 1 && has_prefix(m.path, prefix) &&
          m.key_begin > e->value_begin && m.value_end <= e->value_end)
        last = &m;
    if (last) return splice(last->value_end, last->value_end, ", " + value);
    return splice(e->value_begin, e->value_end, "{ " + value + " }");
  }
  if (table.empty()) {
    const std::size_t at = root_insert_point();
    std::string line = key_text(key) + " = " + std::string(raw) + nl;
    // The first value line above the tables keeps a blank line between them.
    if (at < text_.size() && (text_[at] == '[' || text_[at] == '#') && (at == 0 || text_[at - 1] == '\n')) {
      bool has_root_key = false;
      for (const auto& p : pieces_) {
        if (p.kind == Kind::Header || p.kind == Kind::ArrayHeader) break;
        if (p.kind == Kind::KeyValue) has_root_key = true;
      }
      if (!has_root_key) line += nl;
    }
    return line_at(at, std::move(line));
  }
  if (auto h = find_header(table)) {
    std::size_t end = section_end(*h);
    // Starts just below the header and moves past each value line, so the new line lands after the
    // last value and above comments or blanks that end the section.
    std::size_t at = pieces_[*h].end;
    for (std::size_t k = *h + 1; k < end; ++k)
      if (pieces_[k].kind == Kind::KeyValue) at = pieces_[k].end;
    return line_at(at, key_text(key) + " = " + std::string(raw) + nl);
  }
  // A table made by dotted keys: one more dotted key after its last one, in the same section.
  const Entry* dotted = nullptr;
  for (const auto& e : entries_)
    if (!e.in_inline && e.path.size() > table.size() && has_prefix(e.path, table) &&
        pieces_[e.piece].header.size() < table.size() && has_prefix(table, pieces_[e.piece].header))
      dotted = &e;
  if (dotted) {
    // The key has to be written relative to its section: for table s.a and key y, with a.x = 1
    // under [s], the new line starts with a.y.
    const Path& section = pieces_[dotted->piece].header;
    Path relative(table.begin() + static_cast<std::ptrdiff_t>(section.size()), table.end());
    relative.emplace_back(key);
    return line_at(pieces_[dotted->piece].end, dotted_text(relative) + " = " + std::string(raw) + nl);
  }
  // A new table: after the last table under its parent, else at the end after one blank line.
  const Path parent(table.begin(), table.end() - 1);
  // With [a.b] and then [a.c] present, a new a.d goes after the section of [a.c]. A table directly
  // under the root has no parent to follow and goes to the end.
  std::optional<std::size_t> after;
  if (!parent.empty())
    for (std::size_t k = 0; k < pieces_.size(); ++k)
      if ((pieces_[k].kind == Kind::Header || pieces_[k].kind == Kind::ArrayHeader) &&
          has_prefix(pieces_[k].header, parent))
        after = k;
  std::string block = header_text(table) + nl + key_text(key) + " = " + std::string(raw) + nl;
  if (after) {
    std::size_t end = section_end(*after);
    std::size_t last = *after;
    for (std::size_t k = *after + 1; k < end; ++k)
      if (pieces_[k].kind != Kind::Blank) last = k;
    std::size_t at = pieces_[last].end;
    // One newline makes the blank line above the block; a text that ends mid-line needs another to
    // finish that line. The suffix adds a blank line below when the next header followed directly.
    std::string prefix = (at == text_.size() && text_.back() != '\n') ? nl + nl : nl;
    std::string suffix = end < pieces_.size() && last + 1 == end ? nl : "";
    return splice(at, at, prefix + block + suffix);
  }
  std::string prefix;
  if (!text_.empty()) {
    if (text_.back() != '\n') prefix = nl;
    bool blank_last = !pieces_.empty() && pieces_.back().kind == Kind::Blank && text_.back() == '\n';
    if (!blank_last) prefix += nl;
  }
  return splice(text_.size(), text_.size(), prefix + block);
}

Result<void> Document::remove(const Path& table, std::string_view key) {
  Path path = table;
  path.emplace_back(key);
  const Entry* e = find_entry(path);
  if (!e) {
    // Removing something absent succeeds and changes nothing.
    if (!is_table(path)) return {};
    // A table of its own lines: every section under it and every dotted line into it.
    std::string next;
    bool in_section = false;
    for (std::size_t k = 0; k < pieces_.size(); ++k) {
      const Piece& p = pieces_[k];
      // Judged afresh at each header, so sections of the table are found wherever they stand: for
      // path a, [a] and [a.b] go while a [c] between them stays.
      if (p.kind == Kind::Header || p.kind == Kind::ArrayHeader) in_section = has_prefix(p.header, path);
      bool drop = in_section;
      if (!drop && p.kind == Kind::KeyValue)
        for (const auto& m : entries_)
          if (m.piece == k && !m.in_inline) {
            drop = has_prefix(m.path, path);
            break;
          }
      if (!drop) next += text_.substr(p.begin, p.end - p.begin);
    }
    return reparse(std::move(next));
  }
  // A key line goes as its whole piece, which takes its trailing comment and, for a multi-line
  // array, all its lines.
  if (!e->in_inline) return splice(pieces_[e->piece].begin, pieces_[e->piece].end, "");
  // Inside an inline table: the member with the comma that separates it from a neighbour.
  std::size_t begin = e->key_begin, end = e->value_end;
  std::size_t after = end;
  while (after < text_.size() && (text_[after] == ' ' || text_[after] == '\t')) ++after;
  // From { a = 1, b = 2 }, removing a takes the comma after it and leaves { b = 2 }; removing b
  // finds no comma after it, takes the one before and leaves { a = 1 }.
  if (after < text_.size() && text_[after] == ',') {
    end = after + 1;
    while (end < text_.size() && (text_[end] == ' ' || text_[end] == '\t')) ++end;
  } else {
    std::size_t before = begin;
    while (before > 0 && (text_[before - 1] == ' ' || text_[before - 1] == '\t')) --before;
    if (before > 0 && text_[before - 1] == ',') begin = before - 1;
  }
  return splice(begin, end, "");
}

// Members not among the given entries are removed first, then each given one is set in its own
// step, so values that stay keep their line, place and comment. The current members are copies of
// the text, so they hold while remove rebuilds the lists.
Result<void> Document::set_table(const Path& table, const std::vector<Member>& entries) {
  std::set<std::string> held;
  for (const auto& m : entries) held.insert(m.key);
  if (auto current = copy_table(table)) {
    for (const auto& m : *current)
      if (!held.contains(m.key)) QTRY_VOID(remove(table, m.key));
  } else if (!table.empty() && find_entry(table)) {
    return fail(fmt::format("{} is not a table", dotted_text(table)));
  }
  for (const auto& m : entries) QTRY_VOID(set_raw(table, m.key, m.raw));
  // Also reached when the removals above took the last dotted line that made the table.
  if (entries.empty() && !is_table(table)) {
    // An empty new table still gets its header.
    std::string prefix;
    if (!text_.empty()) prefix = text_.back() == '\n' ? newline() : newline() + newline();
    return splice(text_.size(), text_.size(), prefix + header_text(table) + newline());
  }
  return {};
}

// Takes over the other document's value lines and sections for the key, each group at the place of
// the first one it replaces here. If this document has a = { x = 1 } and the other has [a], the
// line goes and the section is appended at the end.
Result<void> Document::replace_top_level(std::string_view key, const Document& other) {
  // The pieces of a document that belong to `key`: its value lines before the first table, and
  // every section whose header starts with it.
  auto owned = [key](const Document& d) {
    std::vector<bool> mine(d.pieces_.size(), false);
    bool in_key_section = false;
    for (std::size_t k = 0; k < d.pieces_.size(); ++k) {
      const Piece& p = d.pieces_[k];
      if (p.kind == Kind::Header || p.kind == Kind::ArrayHeader)
        in_key_section = !p.header.empty() && p.header[0] == key;
      if (in_key_section) {
        mine[k] = true;
      } else if (p.kind == Kind::KeyValue && p.header.empty()) {
        for (const auto& e : d.entries_)
          if (e.piece == k && !e.in_inline) {
            mine[k] = !e.path.empty() && e.path[0] == key;
            break;
          }
      }
    }
    return mine;
  };
  const std::vector<bool> theirs = owned(other);
  std::string their_lines, their_tables;
  for (std::size_t k = 0; k < other.pieces_.size(); ++k) {
    if (!theirs[k]) continue;
    const Piece& p = other.pieces_[k];
    std::string piece = other.text_.substr(p.begin, p.end - p.begin);
    if (piece.back() != '\n') piece += other.newline();
    (p.header.empty() && p.kind == Kind::KeyValue ? their_lines : their_tables) += piece;
  }
  // Nothing for the key in the other document means no change, not a removal.
  if (their_lines.empty() && their_tables.empty()) return {};
  const std::vector<bool> mine = owned(*this);
  std::string next;
  // A group the other document lacks counts as done from the start, so this document's own lines
  // or sections of that form are dropped without a replacement.
  bool lines_done = their_lines.empty(), tables_done = their_tables.empty();
  std::size_t root_end = 0;  // where value lines go when this document had none for the key
  for (std::size_t k = 0; k < pieces_.size(); ++k) {
    const Piece& p = pieces_[k];
    const bool header = p.kind == Kind::Header || p.kind == Kind::ArrayHeader;
    if (mine[k]) {
      if (p.kind == Kind::KeyValue && p.header.empty()) {
        if (!lines_done) next += their_lines, lines_done = true;
      } else if (header && !tables_done) {
        next += their_tables, tables_done = true;
      }
      continue;
    }
    std::string piece = text_.substr(p.begin, p.end - p.begin);
    if (k + 1 < pieces_.size() && piece.back() != '\n') piece += newline();
    next += piece;
    if (p.kind == Kind::KeyValue && p.header.empty()) root_end = next.size();
  }
  if (!lines_done) {
    std::string lines = their_lines;
    if (root_end == 0) {
      // No value lines at all: before the first table (and its introducing comments).
      std::size_t at = next.size();
      Document scratch;
      // The rebuilt text is scanned anew because this document's offsets no longer fit it; if that
      // fails, the lines go to the end.
      if (scratch.reparse(next)) at = scratch.root_insert_point();
      root_end = at;
      if (at < next.size() && next[at] == '[') lines += newline();
    } else if (root_end == next.size() && !next.empty() && next.back() != '\n') {
      lines = newline() + lines;
    }
    next.insert(root_end, lines);
  }
  if (!tables_done) {
    if (!next.empty()) {
      if (next.back() != '\n') next += newline();
      // Keeps a blank line between the kept text and the appended sections, without doubling one
      // already there.
      if (!next.ends_with(newline() + newline())) next += newline();
    }
    next += their_tables;
  }
  return reparse(std::move(next));
}

}  // namespace quilm::toml_edit
