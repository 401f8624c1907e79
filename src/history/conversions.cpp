/*
 * Turns search terms into LIKE and FTS5 text, maps query rows to structs, filters clean-up rows by
 * path or session id, and picks single values out of transcript JSON. No function keeps state, so
 * there is no order of calls to respect. The row mappers read columns by position and hand back
 * the first column error, while the JSON readers answer an empty value for a shape they do not
 * expect.
 */
#include "history/conversions.h"

#include <algorithm>
#include <system_error>

#include "core/sqlite.h"

namespace quilm::history {

// The term 50%_a becomes %50\%\_a%. An empty term becomes %%, which matches whatever text is not
// NULL.
std::string like_pattern(std::string_view term) {
  std::string out;
  out.reserve(term.size() + 2);
  out.push_back('%');
  for (char c : term) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Parameter numbers are one above the term number: start 1 and count 3 give clauses on ?2 and ?3,
// so term i must be bound at i + 1. With start at or past count the text is empty, and then no AND
// may precede it.
std::string like_clauses(std::size_t start, std::size_t count) {
  std::string out;
  for (std::size_t i = start; i < count; ++i) {
    if (i > start) out += " AND ";
    out += "m2.text LIKE ?" + std::to_string(i + 1) + " ESCAPE '\\'";
  }
  return out;
}

// The term say "hi" becomes "say ""hi""", so a quote in the term cannot end the phrase early.
std::string fts5_phrase(std::string_view term) {
  std::string out;
  out.reserve(term.size() + 2);
  out.push_back('"');
  for (char c : term) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

// FTS5 reads phrases set side by side as an implicit AND, so a row must hold all of them.
std::string fts5_match(const std::vector<std::string>& terms) {
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) out.push_back(' ');
    out += fts5_phrase(terms[i]);
  }
  return out;
}

Result<SearchHitRow> search_hit_from_row(const sqlite::Row& row) {
  SearchHitRow h;
  h.engine = QTRY(row.get<std::string>(0));
  h.session_id = QTRY(row.get<std::string>(1));
  h.role = QTRY(row.get<std::string>(2));
  h.snippet = QTRY(row.get<std::string>(3));
  h.workspace_path = QTRY(row.get<std::string>(4));
  h.workspace_name = QTRY(row.get<std::optional<std::string>>(5));
  h.title = QTRY(row.get<std::string>(6));
  h.custom_title = QTRY(row.get<std::optional<std::string>>(7));
  h.updated_at = QTRY(row.get<std::optional<std::int64_t>>(8));
  return h;
}

Result<IndexCandidateRow> index_candidate_from_row(const sqlite::Row& row) {
  IndexCandidateRow c;
  c.engine = QTRY(row.get<std::string>(0));
  c.session_id = QTRY(row.get<std::string>(1));
  c.file_path = QTRY(row.get<std::string>(2));
  c.file_size = QTRY(row.get<std::int64_t>(3));
  c.file_mtime_ms = QTRY(row.get<std::int64_t>(4));
  c.message_count = QTRY(row.get<std::int64_t>(5));
  return c;
}

void retain_paths(std::vector<SessionPathRow>& rows, const std::function<bool(std::string_view)>& keep) {
  std::erase_if(rows, [&](const SessionPathRow& r) { return !keep(r.file_path); });
}

// Equal texts are tested first because canonical() fails on a missing file: a missing path still
// equals itself, but two different spellings of it do not match.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  std::error_code ea, eb;
  auto ca = std::filesystem::canonical(a, ea);
  auto cb = std::filesystem::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

void retain_not_same_file(std::vector<SessionPathRow>& rows, const std::filesystem::path& a,
                          const std::filesystem::path& b) {
  std::erase_if(rows, [&](const SessionPathRow& r) {
    std::filesystem::path p(r.file_path);
    return same_file(p, a) || same_file(p, b);
  });
}

void retain_unknown(std::vector<SessionPathRow>& rows, const std::set<std::string>& known) {
  std::erase_if(rows, [&](const SessionPathRow& r) { return known.contains(r.session_id); });
}

std::vector<engine::TodoItem> todos_from_strings(const Json& items) {
  std::vector<engine::TodoItem> out;
  if (!items.is_array()) return out;
  for (const Json& e : items)
    if (e.is_string()) out.push_back({std::nullopt, e.get<std::string>(), "pending", {}, {}, {}});
  return out;
}

std::optional<std::string> input_image(const Json& part) {
  if (!part.is_object()) return std::nullopt;
  auto t = part.find("type");
  if (t == part.end() || !t->is_string() || *t != "input_image") return std::nullopt;
  auto u = part.find("image_url");
  if (u == part.end() || !u->is_string() || u->get_ref<const std::string&>().empty()) return std::nullopt;
  return u->get<std::string>();
}

std::optional<std::string> entry_id(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto i = entry.find("id");
  if (i == entry.end() || !i->is_string()) return std::nullopt;
  return i->get<std::string>();
}

std::filesystem::path opencode_part_folder(const std::filesystem::path& storage_root, const Json& message) {
  return storage_root / "part" / entry_id(message).value_or("");
}

}  // namespace quilm::history
