#include "usage/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/fs.h"

namespace quilm::usage_stats {

namespace {

constexpr std::string_view kDropBatch =
    "DROP TABLE IF EXISTS meta;"
    "DROP TABLE IF EXISTS files;"
    "DROP TABLE IF EXISTS events;"
    "DROP TABLE IF EXISTS codex_lineage;";

constexpr std::string_view kCreateBatch =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS files (path TEXT PRIMARY KEY, engine TEXT NOT NULL, size INTEGER NOT NULL,"
    " mtime_ms INTEGER NOT NULL, offset INTEGER NOT NULL, head_len INTEGER NOT NULL,"
    " head_hash TEXT NOT NULL, state TEXT);"
    "CREATE TABLE IF NOT EXISTS events (key TEXT PRIMARY KEY, ts_ms INTEGER NOT NULL, engine TEXT NOT NULL,"
    " model TEXT NOT NULL, project TEXT, session_id TEXT, input INTEGER NOT NULL, output INTEGER NOT NULL,"
    " cache_read INTEGER NOT NULL, cache_write INTEGER NOT NULL, reasoning INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS events_ts ON events(ts_ms, engine, model, project, session_id, input, output,"
    " cache_read, cache_write, reasoning);"  // the same as kCreateTimeIndex
    "CREATE TABLE IF NOT EXISTS codex_lineage (session_id TEXT PRIMARY KEY, root_id TEXT NOT NULL);";

// The time index holds every column the query reads after the time, so the query reads the index
// alone, in time order, and never the table (one look-up by text key per event was most of its time).
constexpr std::string_view kCreateTimeIndex =
    "CREATE INDEX IF NOT EXISTS events_ts ON events(ts_ms, engine, model, project, session_id, input, output,"
    " cache_read, cache_write, reasoning)";
constexpr int kTimeIndexColumns = 10;

constexpr std::string_view kInsertEvents =
    "INSERT INTO events (key, ts_ms, engine, model, project, session_id, input, output, cache_read,"
    " cache_write, reasoning) VALUES ";
constexpr int kEventColumns = 11;
// The conflict rule: a row seen again changes only where it differs, so a re-read changes nothing.
constexpr std::string_view kEventConflict =
    " ON CONFLICT(key) DO UPDATE SET"
    " ts_ms = MIN(events.ts_ms, excluded.ts_ms),"
    " model = excluded.model,"
    " project = COALESCE(events.project, excluded.project),"
    " session_id = COALESCE(events.session_id, excluded.session_id),"
    " input = excluded.input, output = excluded.output, cache_read = excluded.cache_read,"
    " cache_write = excluded.cache_write, reasoning = excluded.reasoning"
    " WHERE excluded.ts_ms < events.ts_ms"
    " OR events.model IS NOT excluded.model"
    " OR (events.project IS NULL AND excluded.project IS NOT NULL)"
    " OR (events.session_id IS NULL AND excluded.session_id IS NOT NULL)"
    " OR events.input != excluded.input OR events.output != excluded.output"
    " OR events.cache_read != excluded.cache_read OR events.cache_write != excluded.cache_write"
    " OR events.reasoning != excluded.reasoning";

constexpr std::string_view kUpsertFile =
    "INSERT INTO files (path, engine, size, mtime_ms, offset, head_len, head_hash, state)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(path) DO UPDATE SET engine = excluded.engine,"
    " size = excluded.size, mtime_ms = excluded.mtime_ms, offset = excluded.offset,"
    " head_len = excluded.head_len, head_hash = excluded.head_hash, state = excluded.state";

// The rows of one file go to the table in statements of up to this many rows: a statement per
// row spent more on starting and ending statements than on storing.
constexpr int kEventsPerInsert = 32;

// "INSERT ... VALUES (?1, ..., ?11), (?12, ...) ON CONFLICT ..." for `rows` rows.
std::string insert_events_sql(int rows) {
  std::string sql(kInsertEvents);
  for (int r = 0; r < rows; ++r) {
    sql += r ? ", (" : "(";
    for (int c = 1; c <= kEventColumns; ++c) {
      if (c > 1) sql += ", ";
      sql += fmt::format("?{}", r * kEventColumns + c);
    }
    sql += ')';
  }
  sql += kEventConflict;
  return sql;
}

enum Slot { kSlotFile, kSlotEvent, kSlotCount = kSlotEvent + kEventsPerInsert };

std::optional<int64_t> decimal_i64(std::string_view t) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<UsageDb> UsageDb::open(const std::filesystem::path& path) {
  std::error_code ec;
  auto folder = path.parent_path();
  if (!folder.empty()) {
    quilm::fs::create_dirs(folder, ec);
    if (ec) return fail(fmt::format("create {}: {}", folder.string(), ec.message()));
  }
  auto conn = sqlite::Connection::open(path.string());
  if (!conn) return fail("open usage-stats db: " + conn.error().message);
  auto configure = [&]() -> sqlite::Result<void> {
    // The wait for a lock comes first: the journal mode and the schema check below read the file,
    // and another connection may hold it for a moment (the last one to close copies the log into
    // the database under an exclusive lock); without the wait, such an opener failed at once.
    QTRY_VOID(conn->set_busy_timeout(std::chrono::milliseconds(5000)));
    QTRY_VOID(conn->exec("PRAGMA journal_mode = WAL"));
    QTRY_VOID(conn->exec("PRAGMA synchronous = NORMAL"));
    // A first scan's rows land all over the table and its index; SQLite's 2 MiB default cache
    // misses on most of the pages they touch.
    QTRY_VOID(conn->exec("PRAGMA cache_size = -32768"));
    // Each file's savepoint keeps the first image of every page it changes in a sub-journal; in a
    // temporary file that is one write call per page (a first scan made hundreds of thousands).
    return conn->exec("PRAGMA temp_store = MEMORY");
  };
  if (auto r = configure(); !r) return fail("configure usage-stats db: " + r.error().message);
  // A missing table, a missing row or a failing read all mean "no version".
  auto version =
      sqlite::optional(conn->query_row("SELECT value FROM meta WHERE key = 'schema_version'",
                                       [](const sqlite::Row& r) { return r.get<std::string>(0); }));
  UsageDb db(std::move(*conn));
  if (version && *version && **version == "1") {
    db.widen_time_index();
    return db;
  }
  auto rebuild = [&]() -> sqlite::Result<void> {
    QTRY_VOID(db.conn_.exec(kDropBatch));
    QTRY_VOID(db.conn_.exec(kCreateBatch));
    return db.set_meta("schema_version", "1");
  };
  if (auto r = rebuild(); !r) return fail("migrate usage-stats db: " + r.error().message);
  return db;
}

void UsageDb::widen_time_index() {
  // Databases of earlier versions hold the time index on ts_ms alone. It is rebuilt in the covering
  // form when no other connection writes; otherwise a later opener does it (the query answers the
  // same from either form, and from none). Never waited for: a reader must not stall behind a scan.
  auto columns = conn_.query_row("SELECT count(*) FROM pragma_index_info('events_ts')",
                                 [](const sqlite::Row& r) { return r.get<int64_t>(0); });
  if (!columns || *columns == 0 || *columns == kTimeIndexColumns) return;
  (void)conn_.set_busy_timeout(std::chrono::milliseconds(0));
  auto rebuild = [&]() -> sqlite::Result<void> {
    QTRY_VOID(conn_.exec("BEGIN IMMEDIATE"));
    QTRY_VOID(conn_.exec("DROP INDEX events_ts"));
    QTRY_VOID(conn_.exec(kCreateTimeIndex));
    return conn_.exec("COMMIT");
  };
  if (!rebuild() && !conn_.autocommit()) (void)conn_.exec("ROLLBACK");
  (void)conn_.set_busy_timeout(std::chrono::milliseconds(5000));
}

template <class Sql>
sqlite::Result<sqlite::Statement*> UsageDb::cached(int slot, const Sql& sql) {
  if (stmts_.empty()) stmts_.resize(kSlotCount);
  auto& st = stmts_[static_cast<size_t>(slot)];
  if (!st.handle()) st = QTRY(conn_.prepare(sql()));
  // Every parameter is bound again before each run, so the old bindings need no clearing.
  st.reset();
  return &st;
}

sqlite::Result<std::optional<int64_t>> UsageDb::meta_value(const std::string& key) {
  auto v = QTRY(sqlite::optional(conn_.query_row(
      "SELECT value FROM meta WHERE key = ?1", [](const sqlite::Row& r) { return r.get<std::string>(0); },
      key)));
  if (!v) return std::optional<int64_t>();
  return decimal_i64(*v);
}

sqlite::Result<void> UsageDb::set_meta(const std::string& key, const std::string& value) {
  QTRY_VOID(conn_.execute(
      "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value));
  return {};
}

sqlite::Result<std::map<std::string, FileRow>> UsageDb::files_for_engine(const std::string& engine) {
  auto st =
      QTRY(conn_.prepare("SELECT path, engine, size, mtime_ms, offset, head_len, head_hash, state FROM files "
                         "WHERE engine = ?1"));
  QTRY_VOID(st.bind(1, engine));
  auto rows = QTRY(st.map([](const sqlite::Row& r) -> sqlite::Result<FileRow> {
    FileRow f;
    f.path = QTRY(r.get<std::string>(0));
    f.engine = QTRY(r.get<std::string>(1));
    f.size = QTRY(r.get<int64_t>(2));
    f.mtime_ms = QTRY(r.get<int64_t>(3));
    f.offset = QTRY(r.get<int64_t>(4));
    f.head_len = QTRY(r.get<int64_t>(5));
    f.head_hash = QTRY(r.get<std::string>(6));
    f.state = QTRY(r.get<std::optional<std::string>>(7));
    return f;
  }));
  std::map<std::string, FileRow> out;
  for (auto& f : rows) {
    auto p = f.path;
    out.emplace(std::move(p), std::move(f));
  }
  return out;
}

sqlite::Result<void> UsageDb::upsert_file(const FileRow& f) {
  auto* st = QTRY(cached(kSlotFile, [] { return kUpsertFile; }));
  QTRY_VOID(st->bind_all(f.path, f.engine, f.size, f.mtime_ms, f.offset, f.head_len, f.head_hash, f.state));
  return st->run();
}

sqlite::Result<void> UsageDb::delete_file(const std::string& path) {
  QTRY_VOID(conn_.execute("DELETE FROM files WHERE path = ?1", path));
  return {};
}

sqlite::Result<std::vector<std::pair<std::string, std::string>>> UsageDb::load_lineage() {
  auto st = QTRY(conn_.prepare("SELECT session_id, root_id FROM codex_lineage"));
  return st.map([](const sqlite::Row& r) -> sqlite::Result<std::pair<std::string, std::string>> {
    return std::pair(QTRY(r.get<std::string>(0)), QTRY(r.get<std::string>(1)));
  });
}

sqlite::Result<void> UsageDb::upsert_lineage(const std::string& session_id, const std::string& root_id) {
  QTRY_VOID(
      conn_.execute("INSERT INTO codex_lineage(session_id, root_id) VALUES (?1, ?2)"
                    " ON CONFLICT(session_id) DO UPDATE SET root_id = excluded.root_id",
                    session_id, root_id));
  return {};
}

sqlite::Result<bool> UsageDb::upsert_event(const UsageEvent& e) {
  return QTRY(upsert_events(std::span(&e, 1))) > 0;
}

sqlite::Result<int64_t> UsageDb::upsert_events(std::span<const UsageEvent> events) {
  int64_t changed = 0;
  while (!events.empty()) {
    const int rows = static_cast<int>(std::min<size_t>(events.size(), kEventsPerInsert));
    auto* st = QTRY(cached(kSlotEvent + rows - 1, [&] { return insert_events_sql(rows); }));
    // The events outlive the statement's run, so their texts are bound where they lie.
    auto view = [&](int at, const std::optional<std::string>& t) {
      return t ? st->bind_view(at, *t) : st->bind(at, nullptr);
    };
    int i = 0;
    for (const auto& e : events.first(static_cast<size_t>(rows))) {
      QTRY_VOID(st->bind_view(++i, e.key));
      QTRY_VOID(st->bind(++i, e.ts_ms));
      QTRY_VOID(st->bind_view(++i, e.engine));
      QTRY_VOID(st->bind_view(++i, e.model));
      QTRY_VOID(view(++i, e.project));
      QTRY_VOID(view(++i, e.session_id));
      QTRY_VOID(st->bind(++i, e.usage.input));
      QTRY_VOID(st->bind(++i, e.usage.output));
      QTRY_VOID(st->bind(++i, e.usage.cache_read));
      QTRY_VOID(st->bind(++i, e.usage.cache_write));
      QTRY_VOID(st->bind(++i, e.usage.reasoning));
    }
    QTRY_VOID(st->run());
    changed += conn_.changes();
    events = events.subspan(static_cast<size_t>(rows));
  }
  return changed;
}

sqlite::Result<void> UsageDb::reset_for_full_rescan() {
  return conn_.exec(
      "DELETE FROM files; DELETE FROM codex_lineage; DELETE FROM meta WHERE key <> 'schema_version';");
}

sqlite::Result<bool> UsageDb::any_row(std::string_view sql) {
  auto found =
      QTRY(sqlite::optional(conn_.query_row(sql, [](const sqlite::Row& r) { return r.get<int64_t>(0); })));
  return found.has_value();
}

sqlite::Result<bool> UsageDb::has_time_index() {
  return any_row(
      "SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = 'events_ts' AND tbl_name = 'events'");
}

sqlite::Result<void> UsageDb::drop_time_index() { return conn_.exec("DROP INDEX IF EXISTS events_ts"); }

sqlite::Result<void> UsageDb::create_time_index() { return conn_.exec(kCreateTimeIndex); }

sqlite::Result<bool> UsageDb::has_events() { return any_row("SELECT 1 FROM events LIMIT 1"); }

sqlite::Result<bool> UsageDb::has_files() { return any_row("SELECT 1 FROM files LIMIT 1"); }

sqlite::Result<std::optional<int64_t>> UsageDb::first_event_ts() {
  return conn_.query_row("SELECT MIN(ts_ms) FROM events",
                         [](const sqlite::Row& r) { return r.get<std::optional<int64_t>>(0); });
}

}  // namespace quilm::usage_stats
