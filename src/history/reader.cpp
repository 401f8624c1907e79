#include "history/reader.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <utility>

#include "core/ids.h"
#include "core/kept_buffer.h"
#include "core/log.h"
#include "core/record.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "core/time.h"
#include "history/scanner.h"
#include "platform/host/ipc_types.h"
#include "settings/db.h"
#include "settings/settings.h"

namespace quilm::history::reader {

namespace {

constexpr std::string_view kSessionSelect =
    "SELECT s.engine, s.session_id, s.workspace_path, s.file_path, s.file_size, s.file_mtime_ms,\n"
    "s.title, s.preview, s.created_at, s.updated_at, s.message_count, s.pinned, s.custom_title,\n"
    "m.model, e.effort, p.provider_id";
constexpr std::string_view kSessionFrom =
    "\nFROM sessions s\n"
    "LEFT JOIN session_models m ON m.engine = s.engine AND m.session_id = s.session_id\n"
    "LEFT JOIN session_efforts e ON e.engine = s.engine AND e.session_id = s.session_id\n"
    "LEFT JOIN session_providers p ON p.engine = s.engine AND p.session_id = s.session_id\n";
constexpr std::string_view kListWhere =
    "WHERE NOT EXISTS (\n"
    "SELECT 1 FROM session_archives a\n"
    "WHERE a.engine = s.engine AND a.session_id = s.session_id\n"
    ")\n";
const std::string kSessionColumns = std::string(kSessionSelect) + std::string(kSessionFrom);

const std::string kListSql =
    kSessionColumns + std::string(kListWhere) + "ORDER BY COALESCE(s.updated_at, 0) DESC";

// The rows of the list statement unsorted, each with its rowid and its sort key after the sixteen
// list columns.
const std::string kListScanSql = std::string(kSessionSelect) + ", s.rowid, COALESCE(s.updated_at, 0)" +
                                 std::string(kSessionFrom) + std::string(kListWhere);

const std::string kOneSql = std::string(kSessionColumns) + "WHERE s.engine = ?1 AND s.session_id = ?2";

constexpr std::string_view kWorkspaceColumns =
    "id, path, name, last_opened_at, sort_order, group_id, kind, parent_id, meta, pinned";

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Steps through a statement's rows, handing each to `take`; a row it refuses is skipped with
// `skip_line` and its error, an error while stepping ends the rows with the same line.
template <class F>
Result<void> each_row(sqlite::Connection& conn, std::string_view sql, std::string_view skip_line, F&& take) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error().message);
  for (;;) {
    auto more = st->step();
    if (!more) {
      log::line("history", fmt::format("{}{}", skip_line, more.error().message));
      break;
    }
    if (!*more) break;
    if (Result<void> r = take(std::as_const(*st)); !r)
      log::line("history", fmt::format("{}{}", skip_line, r.error()));
  }
  return {};
}

// The rows decoded, those that do not decode skipped as each_row says.
template <class T, class F>
Result<std::vector<T>> collect_rows(sqlite::Connection& conn, std::string_view sql,
                                    std::string_view skip_line, F&& decode) {
  std::vector<T> out;
  QTRY_VOID(each_row(conn, sql, skip_line, [&](const sqlite::Statement& st) -> Result<void> {
    auto v = decode(st.row());
    if (!v) return fail(std::move(v).error());
    out.push_back(std::move(*v));
    return {};
  }));
  return out;
}

std::string lookup_error(std::string_view engine, std::string_view id, std::string_view err) {
  return fmt::format("lookup session {}/{}: {}", engine, id, err);
}

// The name a workspace is listed under: its last path component, or the path without trailing
// separators for a root.
std::string workspace_name(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (!last.empty() && last != "." && last != "..") return std::string(last);
  std::string_view r = path;
  while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.remove_suffix(1);
  return std::string(r.empty() ? path : r);
}

}  // namespace

// ---- sessions ----

Result<SessionMeta> session_meta_from_row(const sqlite::Row& row) {
  SessionMeta m;
  m.engine = QTRY(row.get<std::string>(0));
  m.session_id = QTRY(row.get<std::string>(1));
  m.workspace_path = QTRY(row.get<std::string>(2));
  m.file_path = QTRY(row.get<std::string>(3));
  m.file_size = QTRY(row.get<std::int64_t>(4));
  m.file_mtime_ms = QTRY(row.get<std::int64_t>(5));
  m.title = QTRY(row.get<std::string>(6));
  m.preview = QTRY(row.get<std::string>(7));
  m.created_at = QTRY(row.get<std::optional<std::int64_t>>(8));
  m.updated_at = QTRY(row.get<std::optional<std::int64_t>>(9));
  m.message_count = QTRY(row.get<std::int64_t>(10));
  m.pinned = QTRY(row.get<std::int64_t>(11)) != 0;
  m.custom_title = QTRY(row.get<std::optional<std::string>>(12));
  m.model = QTRY(row.get<std::optional<std::string>>(13));
  m.effort = QTRY(row.get<std::optional<std::string>>(14));
  m.provider = QTRY(row.get<std::optional<std::string>>(15));
  return m;
}

Result<std::vector<SessionMeta>> query_sessions(db::Db& db) {
  auto conn = db.reader();
  return collect_rows<SessionMeta>(*conn, kListSql, "skipping undecodable row: ", [](const sqlite::Row& r) {
    return session_meta_from_row(r);
  });
}

namespace {

// What session_meta_from_row reads from each column: text, an integer, or either of them or NULL.
enum class Col { text, integer, opt_text, opt_integer };
constexpr Col kRowCols[16] = {Col::text,        Col::text,        Col::text,     Col::text,
                              Col::integer,     Col::integer,     Col::text,     Col::text,
                              Col::opt_integer, Col::opt_integer, Col::integer,  Col::integer,
                              Col::opt_text,    Col::opt_text,    Col::opt_text, Col::opt_text};

// The members of a listed row up to each column ("{\"engine\":", ",\"sessionId\":", ...), the keys
// taken from the SessionMeta record, whose first sixteen fields are the list columns in order.
const std::array<std::string, 16>& row_keys() {
  static const std::array<std::string, 16> keys = [] {
    std::array<std::string, 16> k;
    const auto& fields = json::desc_of<SessionMeta>().fields;
    for (std::size_t i = 0; i < k.size(); ++i) {
      k[i] = i == 0 ? "{" : ",";
      json::append_quoted_valid_utf8(k[i], fields.at(i).key);
      k[i] += ':';
    }
    return k;
  }();
  return keys;
}

void append_integer(std::string& out, sqlite3_int64 v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Appends one index row as the answer writes its SessionMeta: false, with `out` as it was, when a
// column is not what session_meta_from_row takes (the caller asks that one why).
bool append_session_row(std::string& out, sqlite3_stmt* st) {
  const std::size_t start = out.size();
  const auto& keys = row_keys();
  for (int i = 0; i < 16; ++i) {
    out += keys[i];
    const int type = sqlite3_column_type(st, i);
    const Col want = kRowCols[i];
    if (type == SQLITE_NULL && (want == Col::opt_text || want == Col::opt_integer)) {
      out += "null";
    } else if (want == Col::text || want == Col::opt_text) {
      if (type != SQLITE_TEXT) break;
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      const std::string_view v(p ? p : "", p ? static_cast<std::size_t>(sqlite3_column_bytes(st, i)) : 0);
      if (!text::is_valid_utf8(v)) break;
      json::append_quoted_valid_utf8(out, v);
    } else {
      if (type != SQLITE_INTEGER) break;
      const sqlite3_int64 v = sqlite3_column_int64(st, i);
      if (i == 11)
        out += v != 0 ? "true" : "false";
      else
        append_integer(out, v);
    }
    if (i == 15) {
      out += '}';
      return true;
    }
  }
  out.resize(start);
  return false;
}

// The list text from the list statement as written, sorted by SQLite: each row in the order its
// sorter gives, an undecodable one skipped with its line.
Result<std::string> list_text_sorted(sqlite::Connection& conn) {
  std::string out = "[";
  QTRY_VOID(each_row(conn, kListSql,
                     "skipping undecodable row: ", [&](const sqlite::Statement& st) -> Result<void> {
                       const std::size_t before = out.size();
                       if (before > 1) out += ',';
                       if (append_session_row(out, st.handle())) return {};
                       // Rare: the record reader says why the row cannot be listed, in the words it always
                       // used.
                       out.resize(before);
                       auto m = QTRY(session_meta_from_row(st.row()));
                       if (before > 1) out += ',';
                       json::write_to(out, m);
                       return {};
                     }));
  out += ']';
  return out;
}

struct ListEntry {
  std::int64_t key, rowid;
  std::size_t begin, end;  // the row's text in the scratch text
};

// The rows' texts before they are put in order, kept between calls (see util::KeptBuffer; one
// of an index of a few hundred thousand sessions is not kept). A call that finds it taken
// (another database's list at the same time) makes its own.
struct ListScratch {
  std::string rows;
  std::vector<ListEntry> entries;
  std::size_t capacity() const { return rows.capacity(); }
  void clear() {
    rows.clear();
    entries.clear();
  }
};
util::KeptBuffer<ListScratch>& kept_scratch() {
  static auto* const k = new util::KeptBuffer<ListScratch>(std::size_t(64) << 20);
  return *k;
}

// The list's rows without SQLite's sort, into `scratch`: false where this cannot promise the
// statement's bytes.
//
// The list statement spends most of its time in the sorter: with every list column in each sorter
// record, ten thousand rows outgrow the connection's cache and are written to temporary files and
// merged back. SQLite's sorter keeps rows of equal keys in the order they were fed, and the
// statement feeds them in the table's rowid order; so ordering by the key descending and the rowid
// ascending gives its order exactly when every key is an integer, which the INTEGER column holds
// unless another tool stored something else. A key of another type, a row that does not decode
// (its line must come in the sorted order) or an error while stepping answers false, and the
// caller runs the statement as written.
bool scan_list_rows(sqlite::Connection& conn, ListScratch& scratch) {
  auto st = conn.prepare(kListScanSql);
  if (!st) return false;
  for (;;) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) return true;
    sqlite3_stmt* h = st->handle();
    if (sqlite3_column_type(h, 17) != SQLITE_INTEGER) return false;
    const std::size_t begin = scratch.rows.size();
    if (!append_session_row(scratch.rows, h)) return false;
    scratch.entries.push_back(
        {sqlite3_column_int64(h, 17), sqlite3_column_int64(h, 16), begin, scratch.rows.size()});
  }
}

// The scanned rows in the statement's order, as the list's text, written into the buffer the
// socket gave back after the last long answer (fresh memory would fault in every page again).
std::vector<std::uint8_t> ordered_list_bytes(ListScratch& scratch) {
  std::sort(scratch.entries.begin(), scratch.entries.end(), [](const ListEntry& a, const ListEntry& b) {
    return a.key != b.key ? a.key > b.key : a.rowid < b.rowid;
  });
  const auto* rows = reinterpret_cast<const std::uint8_t*>(scratch.rows.data());
  std::vector<std::uint8_t> out = host::take_text_buffer();
  out.reserve(scratch.rows.size() + scratch.entries.size() + 1);
  out.push_back('[');
  for (const ListEntry& e : scratch.entries) {
    if (out.size() > 1) out.push_back(',');
    out.insert(out.end(), rows + e.begin, rows + e.end);
  }
  out.push_back(']');
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> query_sessions_json(db::Db& db) {
  ListScratch scratch = kept_scratch().take();
  struct Keep {
    ListScratch& s;
    ~Keep() { kept_scratch().give_back(std::move(s)); }
  } keep{scratch};
  {
    auto conn = db.reader();
    if (!scan_list_rows(*conn, scratch)) {
      std::string text = QTRY(list_text_sorted(*conn));
      std::vector<std::uint8_t> out = host::take_text_buffer();
      out.assign(text.begin(), text.end());
      return out;
    }
  }
  // Ordered and copied out with the reader free for other calls.
  return ordered_list_bytes(scratch);
}

namespace {
// Each readable archive snapshot, newest first, through `f`; unreadable and corrupt ones are
// skipped with their lines.
template <class F>
Result<void> for_each_archive(db::Db& db, F&& f) {
  std::vector<std::string> texts;
  {
    auto conn = db.reader();
    texts = QTRY(collect_rows<std::string>(
        *conn, "SELECT snapshot_json FROM session_archives ORDER BY archived_at DESC",
        "skipping unreadable archive row: ", [](const sqlite::Row& r) -> Result<std::string> {
          return QTRY(r.get<std::string>(0));
        }));
  }
  for (const std::string& t : texts) {
    auto m = json::read_text<SessionMeta>(t);
    if (!m) {
      log::line("history", "skipping corrupt archive snapshot: " + m.error());
      continue;
    }
    f(std::move(*m));
  }
  return {};
}
}  // namespace

Result<std::vector<SessionMeta>> list_archives(db::Db& db) {
  std::vector<SessionMeta> out;
  QTRY_VOID(for_each_archive(db, [&](SessionMeta m) { out.push_back(std::move(m)); }));
  return out;
}

Result<std::vector<std::uint8_t>> list_archives_json(db::Db& db) {
  std::string out = "[";
  QTRY_VOID(for_each_archive(db, [&](const SessionMeta& m) {
    if (out.size() > 1) out += ',';
    json::write_to(out, m);
  }));
  out += ']';
  // The record writer writes into a string: one copy, over a list that is short as a rule.
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

Result<void> store_archive(db::Db& db, const SessionMeta& s) {
  if (blank(s.engine) || blank(s.session_id) || blank(s.workspace_path))
    return fail("archive_session: engine, sessionId and workspacePath are required");
  std::string snapshot = json::write_compact(s);
  std::int64_t now = std::max<std::int64_t>(0, util::now_ms());
  return execute_locked(
      db.writer(),
      "INSERT INTO session_archives(engine, session_id, workspace_path, snapshot_json, archived_at)\n"
      "VALUES(?1,?2,?3,?4,?5)\n"
      "ON CONFLICT(engine, session_id) DO UPDATE SET\n"
      "workspace_path=excluded.workspace_path,\n"
      "snapshot_json=excluded.snapshot_json,\n"
      "archived_at=excluded.archived_at",
      s.engine, s.session_id, s.workspace_path, snapshot, now);
}

Result<void> delete_archive(db::Db& db, std::string_view engine, std::string_view session_id) {
  return execute_locked(db.writer(), "DELETE FROM session_archives WHERE engine=?1 AND session_id=?2", engine,
                        session_id);
}

Result<void> store_pinned(db::Db& db, std::string_view engine, std::string_view session_id, bool pinned) {
  return execute_locked(db.writer(), "UPDATE sessions SET pinned=?3 WHERE engine=?1 AND session_id=?2",
                        engine, session_id, std::int64_t{pinned ? 1 : 0});
}

Result<void> store_custom_title(db::Db& db, std::string_view engine, std::string_view session_id,
                                std::string_view title) {
  std::string_view t = text::trim(title);
  std::optional<std::string_view> value;
  if (!t.empty()) value = t;
  return execute_locked(db.writer(), "UPDATE sessions SET custom_title=?3 WHERE engine=?1 AND session_id=?2",
                        engine, session_id, value);
}

Result<bool> remember_model(db::Db& db, std::string_view engine, std::string_view session_id,
                            std::string_view model, std::int64_t stamp) {
  if (blank(model)) return false;
  QTRY_VOID(db.remember_session_model(engine, session_id, model, stamp));
  return true;
}

Result<bool> remember_effort(db::Db& db, std::string_view engine, std::string_view session_id,
                             std::string_view effort, std::int64_t stamp) {
  if (blank(effort)) return false;
  QTRY_VOID(db.remember_session_effort(engine, session_id, effort, stamp));
  return true;
}

Result<bool> remember_provider(db::Db& db, std::string_view engine, std::string_view session_id,
                               std::string_view provider_id, std::int64_t stamp) {
  if (blank(provider_id)) return false;
  if (blank(engine) || engine.size() > 64) return fail("invalid engine");
  if (blank(session_id) || session_id.size() > 256) return fail("invalid session id");
  bool ok = provider_id.size() <= 128;
  for (char c : provider_id)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_');
  if (!ok) return fail("invalid provider id");
  QTRY_VOID(db.remember_session_provider(engine, session_id, provider_id, stamp));
  return true;
}

Result<std::optional<std::string>> find_session_file_path(db::Db& db, std::string_view engine,
                                                          std::string_view session_id) {
  auto conn = db.reader();
  auto r = conn->query_row(
      "SELECT file_path FROM sessions WHERE engine=?1 AND session_id=?2",
      [](const sqlite::Row& row) { return row.get<std::string>(0); }, engine, session_id);
  auto v = sqlite::optional(std::move(r));
  if (!v) return fail(lookup_error(engine, session_id, v.error().message));
  return std::move(*v);
}

Result<std::string> session_file_path(db::Db& db, std::string_view engine, std::string_view session_id) {
  auto p = QTRY(find_session_file_path(db, engine, session_id));
  if (!p) return fail(fmt::format("session not found: {}/{}", engine, session_id));
  return std::move(*p);
}

Result<std::optional<SessionMeta>> load_session_meta(db::Db& db, std::string_view engine,
                                                     std::string_view session_id) {
  auto conn = db.reader();
  auto st = conn->prepare(kOneSql);
  if (!st) return fail(lookup_error(engine, session_id, st.error().message));
  if (auto b = st->bind_all(engine, session_id); !b)
    return fail(lookup_error(engine, session_id, b.error().message));
  auto more = st->step();
  if (!more) return fail(lookup_error(engine, session_id, more.error().message));
  if (!*more) return std::optional<SessionMeta>();
  auto m = session_meta_from_row(st->row());
  if (!m) return fail(lookup_error(engine, session_id, m.error()));
  return std::optional<SessionMeta>(std::move(*m));
}

bool is_native_session_path(std::string_view engine, std::string_view path) {
  if (!(path.ends_with(".jsonl") || (engine == "dsh" && path.ends_with(".jsonl.zstd")))) return false;
  if (!path.starts_with('/')) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t e = path.find('/', i);
    if (e == std::string_view::npos) e = path.size();
    if (path.substr(i, e - i) == "..") return false;
    i = e + 1;
  }
  auto has = [&](std::string_view m) { return path.find(m) != std::string_view::npos; };
  if (engine == "claude" || engine == "qoder") return has("/projects/");
  if (engine == "codex" || engine == "kimi" || engine == "grok" || engine == "dsh" || engine == "agy")
    return has("/sessions/") || has("/session/");
  if (engine == "pi" || engine == "omp") return has("/agent/sessions/");
  return has("/sessions/") || has("/session/") || has("/projects/");
}

// ---- workspaces ----

Result<Workspace> workspace_from_row(const sqlite::Row& row) {
  Workspace w;
  w.id = QTRY(row.get<std::string>(0));
  w.path = QTRY(row.get<std::string>(1));
  w.name = QTRY(row.get<std::string>(2));
  w.last_opened_at = QTRY(row.get<std::optional<std::int64_t>>(3));
  w.sort_order = QTRY(row.get<std::optional<std::int64_t>>(4));
  w.group_id = QTRY(row.get<std::optional<std::string>>(5));
  w.kind = QTRY(row.get<std::optional<std::string>>(6));
  w.parent_id = QTRY(row.get<std::optional<std::string>>(7));
  if (auto meta = QTRY(row.get<std::optional<std::string>>(8)))
    if (auto j = json::parse(*meta)) w.meta = std::move(*j);
  w.pinned = QTRY(row.get<std::int64_t>(9)) != 0;
  return w;
}

Result<std::vector<Workspace>> query_workspaces(db::Db& db) {
  auto conn = db.reader();
  std::string sql = fmt::format(
      "SELECT {} FROM workspaces ORDER BY sort_order IS NULL, sort_order, COALESCE(last_opened_at, 0) DESC",
      kWorkspaceColumns);
  return collect_rows<Workspace>(
      *conn, sql, "skipping undecodable row: ", [](const sqlite::Row& r) { return workspace_from_row(r); });
}

Result<void> check_new_workspace(db::Db& db, const std::optional<Json>& meta,
                                 const std::optional<std::string>& kind,
                                 const std::optional<std::string>& parent_id) {
  if (meta && meta->is_object() && meta->contains("wsl"))
    return fail("wsl meta requires plugin_add_workspace (host:workspace:remote grant)");
  if (kind) {
    if (*kind != "worktree") return fail(fmt::format("unknown workspace kind: {}", *kind));
    std::string_view parent = parent_id ? text::trim(*parent_id) : std::string_view{};
    if (parent.empty()) return fail("kind=\"worktree\" requires parent_id");
    auto conn = db.reader();
    auto found = conn->query_row(
        "SELECT 1 FROM workspaces WHERE id=?1", [](const sqlite::Row& r) { return r.get<std::int64_t>(0); },
        parent);
    if (!found) return fail(fmt::format("unknown parent workspace: {}", parent));
  } else if (parent_id) {
    return fail("parent_id requires kind=\"worktree\"");
  }
  return {};
}

Result<Workspace> upsert_workspace(db::Db& db, std::string_view path, const std::optional<Json>& meta,
                                   const std::optional<std::string>& kind,
                                   const std::optional<std::string>& parent_id) {
  std::string_view p = text::trim(path);
  if (p.empty()) return fail("empty path");
  if (!meta) {
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::path(p), ec))
      return fail(fmt::format("not a directory: {}", p));
  } else if (!meta->is_object() || meta->empty()) {
    return fail("meta must be a non-empty object when provided");
  }
  std::string name = workspace_name(p);
  std::string id = ids::uuid_v4();
  std::int64_t now = std::max<std::int64_t>(0, util::now_ms());
  std::optional<std::string> meta_text;
  if (meta) meta_text = json::dump(*meta);
  // The stored row is answered, read back in the same hold of the writer: a path registered before
  // keeps its id, and the caller must hold the id that names the row.
  auto conn = db.writer();
  auto st =
      conn->prepare(fmt::format("INSERT INTO workspaces(id, path, name, last_opened_at, kind, parent_id, "
                                "meta) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                                "ON CONFLICT(path) DO UPDATE SET last_opened_at=excluded.last_opened_at, "
                                "kind=COALESCE(excluded.kind, workspaces.kind), "
                                "parent_id=COALESCE(excluded.parent_id, workspaces.parent_id), "
                                "meta=COALESCE(excluded.meta, workspaces.meta) RETURNING {}",
                                kWorkspaceColumns));
  if (!st) return fail(st.error().message);
  if (auto b = st->bind_all(id, p, name, now, kind, parent_id, meta_text); !b) return fail(b.error().message);
  auto more = st->step();
  if (!more) return fail(more.error().message);
  if (!*more) return fail("workspace upsert returned no row");
  Workspace w = QTRY(workspace_from_row(st->row()));
  if (auto done = st->step(); !done) return fail(done.error().message);
  return w;
}

Result<Workspace> register_workspace(const HistoryServices& services, std::string_view path,
                                     const std::optional<Json>& meta, const std::optional<std::string>& kind,
                                     const std::optional<std::string>& parent_id) {
  Workspace w = QTRY(upsert_workspace(*services.db, path, meta, kind, parent_id));
  scanner::request_rescan(services);
  return w;
}

Result<void> delete_workspace_rows(db::Db& db, std::string_view id) {
  auto conn = db.writer();
  auto tx = conn->transaction(sqlite::Transaction::Kind::immediate);
  if (!tx) return fail(tx.error());
  auto path = sqlite::optional(conn->query_row(
      "SELECT path FROM workspaces WHERE id=?1", [](const sqlite::Row& r) { return r.get<std::string>(0); },
      id));
  if (!path) return fail(path.error().message);
  if (auto r = conn->execute("DELETE FROM workspaces WHERE id=?1", id); !r) return fail(r.error().message);
  if (*path) {
    const std::string& p = **path;
    auto frames = conn->execute(
        "DELETE FROM accepted_internal_frames WHERE workspace_path=?1 OR (engine, session_id) IN "
        "(SELECT engine, session_id FROM sessions WHERE workspace_path=?1)",
        p);
    if (!frames) return fail(frames.error().message);
    if (auto r = conn->execute("DELETE FROM sessions WHERE workspace_path=?1", p); !r)
      return fail(r.error().message);
    if (auto r = conn->execute("DELETE FROM plan_reviews WHERE workspace_path=?1", p); !r)
      return fail(r.error().message);
  }
  QTRY_VOID(tx->commit());
  return {};
}

Result<void> store_workspace_order(db::Db& db, const std::vector<std::string>& ids) {
  auto conn = db.writer();
  auto tx = conn->transaction(sqlite::Transaction::Kind::immediate);
  if (!tx) return fail(tx.error());
  auto st = conn->prepare("UPDATE workspaces SET sort_order=?2 WHERE id=?1");
  if (!st) return fail(st.error().message);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    st->reset();
    if (auto b = st->bind_all(ids[i], static_cast<std::int64_t>(i)); !b) return fail(b.error().message);
    if (auto r = st->run(); !r) return fail(r.error().message);
  }
  QTRY_VOID(tx->commit());
  return {};
}

Result<void> store_workspace_pinned(db::Db& db, std::string_view id, bool pinned) {
  auto conn = db.writer();
  auto r = conn->execute("UPDATE workspaces SET pinned=?2 WHERE id=?1 AND parent_id IS NULL", id,
                         std::int64_t{pinned ? 1 : 0});
  if (!r) return fail(r.error().message);
  if (*r == 0) return fail("workspace not found or is a worktree child");
  return {};
}

Result<void> set_workspace_group(db::Db& db, std::string_view id,
                                 const std::optional<std::string>& group_id) {
  if (group_id) {
    settings::AppSettings s = QTRY(settings::load_settings());
    bool known = false;
    for (const auto& g : s.workspaceGroups) known = known || g.id == *group_id;
    if (!known) return fail(fmt::format("unknown group: {}", *group_id));
  }
  return execute_locked(db.writer(), "UPDATE workspaces SET group_id=?2 WHERE id=?1", id, group_id);
}

Result<void> forget_accepted_frames(db::Db& db, std::string_view engine, std::string_view session_id) {
  return execute_locked(db.writer(), "DELETE FROM accepted_internal_frames WHERE engine=?1 AND session_id=?2",
                        engine, session_id);
}

}  // namespace quilm::history::reader
