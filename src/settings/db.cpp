#include "settings/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/ids.h"
#include "core/time.h"
#include "settings/agent_memory_schema.h"
#include "settings/db_query.h"
#include "settings/paths.h"

namespace quilm::db {
namespace {

// Every statement is "IF NOT EXISTS", so an open of an existing file changes nothing. Columns that
// arrived later in the life of a table are not listed here but added by the upgrades below, so new
// and upgraded files end with the same column order.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  last_opened_at INTEGER
);
CREATE TABLE IF NOT EXISTS sessions (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  file_path TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_mtime_ms INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  preview TEXT NOT NULL DEFAULT '',
  created_at INTEGER,
  updated_at INTEGER,
  message_count INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  custom_title TEXT,
  PRIMARY KEY (engine, session_id)
);
CREATE INDEX IF NOT EXISTS idx_sessions_workspace ON sessions(workspace_path);
CREATE TABLE IF NOT EXISTS session_archives (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  snapshot_json TEXT NOT NULL,
  archived_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id)
);
CREATE INDEX IF NOT EXISTS idx_session_archives_workspace ON session_archives(workspace_path);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT
);
CREATE TABLE IF NOT EXISTS granted_roots (
  path TEXT PRIMARY KEY,
  granted_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS web_devices (
  id TEXT PRIMARY KEY,
  user_agent TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  approved_at INTEGER,
  name TEXT
);
CREATE TABLE IF NOT EXISTS plugin_kv (
  plugin_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (plugin_id, key)
);
CREATE TABLE IF NOT EXISTS accepted_internal_frames (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  frame_hash TEXT NOT NULL,
  workspace_path TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (engine, session_id, frame_hash)
);
CREATE TABLE IF NOT EXISTS session_models (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  model TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id)
);
CREATE TABLE IF NOT EXISTS session_efforts (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  effort TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id)
);
CREATE TABLE IF NOT EXISTS session_providers (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id)
);
CREATE TABLE IF NOT EXISTS session_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  ts_ms INTEGER,
  UNIQUE (engine, session_id, seq),
  FOREIGN KEY (engine, session_id) REFERENCES sessions(engine, session_id) ON DELETE CASCADE
);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  text,
  content='session_messages',
  content_rowid='id',
  tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS session_messages_ai AFTER INSERT ON session_messages BEGIN
  INSERT INTO messages_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS session_messages_ad AFTER DELETE ON session_messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER IF NOT EXISTS session_messages_au AFTER UPDATE ON session_messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO messages_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TABLE IF NOT EXISTS fts_state (
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_mtime_ms INTEGER NOT NULL,
  version TEXT NOT NULL,
  indexed_at INTEGER NOT NULL,
  PRIMARY KEY (engine, session_id),
  FOREIGN KEY (engine, session_id) REFERENCES sessions(engine, session_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS plan_reviews (
  plan_id TEXT NOT NULL,
  engine TEXT NOT NULL,
  session_id TEXT NOT NULL,
  workspace_path TEXT NOT NULL,
  run_id TEXT,
  revision INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  complete INTEGER NOT NULL DEFAULT 0,
  review_kind TEXT NOT NULL,
  native_plan_id TEXT,
  exec_permission TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  execution TEXT NOT NULL DEFAULT 'not_started',
  decision TEXT,
  decision_intent_at INTEGER,
  applied_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  superseded_by INTEGER,
  PRIMARY KEY (plan_id, revision)
);
CREATE INDEX IF NOT EXISTS idx_plan_reviews_session ON plan_reviews(engine, session_id);
CREATE TABLE IF NOT EXISTS memory_entries (
  id TEXT PRIMARY KEY,
  target TEXT NOT NULL,
  bot_id TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'user',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_scope ON memory_entries(target, bot_id);
CREATE TABLE IF NOT EXISTS pending_memory_writes (
  id TEXT PRIMARY KEY,
  target TEXT NOT NULL,
  bot_id TEXT NOT NULL DEFAULT '',
  op TEXT NOT NULL,
  content TEXT,
  old_text TEXT,
  target_entry_id TEXT,
  target_snapshot TEXT,
  origin TEXT NOT NULL DEFAULT 'agent',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pending_memory_scope ON pending_memory_writes(target, bot_id);
CREATE TABLE IF NOT EXISTS mcp_workspace_approvals (
  workspace_path TEXT NOT NULL,
  name TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  approved_at INTEGER NOT NULL,
  PRIMARY KEY (workspace_path, name)
);
)sql";

struct ColumnUpgrade {
  std::string_view table;
  std::string_view column;
  std::string_view statement;
};

// In the order in which the columns arrived; never reorder (it fixes the column order of old files).
constexpr ColumnUpgrade kColumnUpgrades[] = {
    {"web_devices", "name", "ALTER TABLE web_devices ADD COLUMN name TEXT"},
    {"workspaces", "sort_order", "ALTER TABLE workspaces ADD COLUMN sort_order INTEGER"},
    {"workspaces", "pinned", "ALTER TABLE workspaces ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0"},
    {"workspaces", "group_id", "ALTER TABLE workspaces ADD COLUMN group_id TEXT"},
    {"sessions", "accepted_frames_signature",
     "ALTER TABLE sessions ADD COLUMN accepted_frames_signature TEXT NOT NULL DEFAULT ''"},
    {"workspaces", "meta", "ALTER TABLE workspaces ADD COLUMN meta TEXT"},
    {"accepted_internal_frames", "workspace_path",
     "ALTER TABLE accepted_internal_frames ADD COLUMN workspace_path TEXT NOT NULL DEFAULT ''"},
    {"workspaces", "kind", "ALTER TABLE workspaces ADD COLUMN kind TEXT"},
    {"workspaces", "parent_id", "ALTER TABLE workspaces ADD COLUMN parent_id TEXT"},
};

constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);
constexpr std::int64_t kWalSizeLimit = 64ll << 20;
constexpr int kOpenFlags = sqlite::open_flags::read_write | sqlite::open_flags::create |
                           sqlite::open_flags::uri | sqlite::open_flags::no_mutex;

sqlite::Result<bool> has_column(sqlite::Connection& c, std::string_view table, std::string_view column) {
  auto n = query_row_i64_with_params(c, "SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2",
                                     {std::string(table), std::string(column)});
  if (!n) return std::unexpected(std::move(n).error());
  return *n > 0;
}

sqlite::Result<void> upgrade(sqlite::Connection& w) {
  if (auto r = w.exec(kSchema); !r) return r;
  if (auto r = w.exec(kAgentMemorySchema); !r) return r;

  // The usage table of an earlier version is parked under another name; nothing reads it.
  auto old_usage = table_exists(w, "usage_ledger");
  if (!old_usage) return std::unexpected(std::move(old_usage).error());
  auto parked = table_exists(w, "usage_ledger_legacy");
  if (!parked) return std::unexpected(std::move(parked).error());
  if (*old_usage && !*parked) {
    if (auto r = w.exec("ALTER TABLE usage_ledger RENAME TO usage_ledger_legacy;"
                        "DROP INDEX IF EXISTS idx_usage_ledger_ts;");
        !r)
      return r;
  }

  for (const auto& u : kColumnUpgrades) {
    auto has = has_column(w, u.table, u.column);
    if (!has) return std::unexpected(std::move(has).error());
    if (!*has)
      if (auto r = w.exec(u.statement); !r) return r;
  }
  return {};
}

// A database that does not exist yet is built whole under a temporary name in the same folder and
// renamed into place once it is on disk. Built in place, it cost eight syncs (SQLite's journal for
// the switch to WAL, then the WAL itself); this way a crash or power loss leaves either no database
// or a complete one (and a temporary file the next start removes), with two syncs: the file, then
// the folder after the rename. The file is created private: SQLite gives its -wal and -shm the
// database file's mode. Whatever fails here leaves the creation to the ordinary open, so that its
// errors read as before.
void create_database(const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  const auto tmp = folder / fmt::format(".{}.{}.tmp", path.filename().string(), ids::uuid_v4_simple());
  auto remove_tmp = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((tmp.string() + suffix).c_str());
  };
  {
    UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
  }
  const bool built = [&] {
    auto c = sqlite::Connection::open(tmp.string(), kOpenFlags);
    // Nothing is synced while it is built: the file counts only once it is renamed into place.
    if (!c || !c->exec("PRAGMA synchronous = OFF") || !c->exec("PRAGMA journal_mode = WAL") ||
        !c->exec("BEGIN IMMEDIATE"))
      return false;
    if (!upgrade(*c)) {
      (void)c->exec("ROLLBACK");
      return false;
    }
    // Closing the only connection moves the WAL into the file and removes it.
    return bool(c->exec("COMMIT"));
  }();
  bool synced = false;
  if (built)
    if (UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)); fd)
      synced = ::fsync(fd.get()) == 0;
  // Never over a database that appeared meanwhile: the one another process created is used.
  if (synced && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((tmp.string() + suffix).c_str());
    return;
  }
  remove_tmp();
}

}  // namespace

void to_json(Json& j, const WebDevice& d) {
  j = Json::object();
  j["id"] = d.id;
  j["userAgent"] = d.user_agent;
  j["createdAt"] = d.created_at;
  j["lastSeenAt"] = d.last_seen_at;
  j["approvedAt"] = d.approved_at ? Json(*d.approved_at) : Json(nullptr);
  j["name"] = d.name ? Json(*d.name) : Json(nullptr);
}

void to_json(Json& j, const WorkspaceMetadata& m) {
  j = Json::object();
  j["id"] = m.id;
  j["path"] = m.path;
  if (m.name) j["name"] = *m.name;
  if (m.git_branch) j["gitBranch"] = *m.git_branch;
  if (m.git_head) j["gitHead"] = *m.git_head;
  if (m.dirty) j["dirty"] = *m.dirty;
}

sqlite::Result<bool> table_exists(sqlite::Connection& conn, std::string_view name) {
  return query_row_bool_with_param(
      conn, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)",
      std::string(name));
}

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& path) {
  // The database holds the user's sessions: a new one is created private and whole
  // (create_database), before SQLite would create it 0644 in place.
  if (path.is_absolute()) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) create_database(path);
    // As before when it could not be built whole: created private in place.
    if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0)
      ::close(fd);
  }
  auto writer = QTRY(sqlite::Connection::open(path.string(), kOpenFlags));
  QTRY_VOID(writer.exec("PRAGMA journal_mode = WAL"));
  QTRY_VOID(writer.exec("PRAGMA synchronous = NORMAL"));
  // A first index pass writes hundreds of megabytes through the log; without a limit the file keeps
  // that size for good once checkpointed. With it, the log is cut back when it starts over.
  QTRY_VOID(writer.exec("PRAGMA journal_size_limit = " + std::to_string(kWalSizeLimit)));
  QTRY_VOID(writer.set_busy_timeout(kBusyTimeout));
  QTRY_VOID(writer.exec("PRAGMA foreign_keys = ON"));
  QTRY_VOID(upgrade(writer));

  // Stamps of what a session last ran with are compared with each other; a later stamp must beat
  // every stored one even when the wall clock went back since it was written.
  auto newest = QTRY(query_row_opt_i64(writer,
                                       "SELECT MAX(m) FROM ("
                                       "SELECT MAX(updated_at) AS m FROM session_models "
                                       "UNION ALL SELECT MAX(updated_at) FROM session_efforts "
                                       "UNION ALL SELECT MAX(updated_at) FROM session_providers)"));
  if (newest) util::raise_unique_now_ms(*newest);

  auto reader = QTRY(sqlite::Connection::open(path.string(), kOpenFlags));
  QTRY_VOID(reader.set_busy_timeout(kBusyTimeout));
  QTRY_VOID(reader.exec("PRAGMA query_only = true"));
  return std::shared_ptr<Db>(new Db(path, std::move(writer), std::move(reader)));
}

Result<DbHandle> open_app_db() { return Db::open(paths::app_db_path()); }

}  // namespace quilm::db
