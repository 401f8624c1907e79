// The application database app.db: two connections (a writer and a query-only reader, each behind
// its own lock), the schema with its column upgrades, and the operations on the tables that belong
// to no single feature module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/sqlite.h"

namespace quilm::db {

// One paired browser or phone of the web access server (a row of `web_devices`).
struct WebDevice {
  std::string id;
  std::string user_agent;
  std::int64_t created_at = 0;
  std::int64_t last_seen_at = 0;
  std::optional<std::int64_t> approved_at;
  std::optional<std::string> name;
};
// {"id","userAgent","createdAt","lastSeenAt","approvedAt","name"}; absent values are null.
void to_json(Json& j, const WebDevice& d);

// (`id`, `path`, `name`) of a workspaces row.
struct WorkspaceIdentity {
  std::string id;
  std::string path;
  std::optional<std::string> name;
};

// A workspace row with what git says of its folder.
struct WorkspaceMetadata {
  std::string id;
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> git_branch;
  std::optional<std::string> git_head;
  std::optional<bool> dirty;
};
// {"id","path","name","gitBranch","gitHead","dirty"}; absent values are left out.
void to_json(Json& j, const WorkspaceMetadata& m);

// The accepted internal frames of one session: their hashes and the signature of the set.
struct AcceptedFrames {
  std::set<std::string> hashes;
  std::string signature;
};

// Every session's accepted frames, keyed by (engine, session id), and one signature over the table.
struct AcceptedFrameMap {
  std::map<std::pair<std::string, std::string>, AcceptedFrames> sessions;
  std::string signature;
};

// "" for an empty set, else the lower-case hex SHA-256 of the hashes in byte order, concatenated.
std::string accepted_frames_signature(const std::set<std::string>& hashes);

// The session's accepted frames on `conn`, whose lock the caller holds.
Result<AcceptedFrames> select_accepted_frame_hashes(sqlite::Connection& conn, std::string_view engine,
                                                    std::string_view session_id);

// Whether a table of that name exists on `conn` (the caller holds its lock).
sqlite::Result<bool> table_exists(sqlite::Connection& conn, std::string_view name);

class Db {
 public:
  // A connection with its lock held; the lock is released when the guard goes.
  class Guard {
   public:
    Guard(std::mutex& mu, sqlite::Connection& conn) : lock_(mu), conn_(&conn) {}
    sqlite::Connection* operator->() const { return conn_; }
    sqlite::Connection& operator*() const { return *conn_; }
    void unlock() { lock_.unlock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    sqlite::Connection* conn_;
  };

  // Opens (creating when missing) the database at `path`: pragmas, schema, the parking of the old
  // usage table, column upgrades, the raise of the unique stamp clock, then the reader. Every step
  // is idempotent; the first failure answers SQLite's own error text.
  static Result<std::shared_ptr<Db>> open(const std::filesystem::path& path);

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The read-write connection; "the database lock" is its lock.
  Guard writer() { return Guard(writer_mu_, writer_); }
  // The query-only connection: reads never wait for the writer's lock.
  Guard reader() { return Guard(reader_mu_, reader_); }

  const std::filesystem::path& path() const { return path_; }

  // ---- web devices ----
  Result<std::vector<WebDevice>> list_web_devices();
  Result<std::optional<WebDevice>> get_web_device(std::string_view id);
  // Inserts a device or, for a known id, moves `last_seen_at` (and the user agent when the new one
  // is not empty). `now_ms` is the caller's Unix milliseconds.
  Result<void> insert_web_device(std::string_view id, std::string_view user_agent, std::int64_t now_ms);
  Result<bool> approve_web_device(std::string_view id, std::int64_t at_ms);
  // The name is trimmed; an empty or absent name removes the label.
  Result<bool> rename_web_device(std::string_view id, std::optional<std::string_view> name);
  Result<bool> delete_web_device(std::string_view id);

  // ---- granted roots ----
  Result<std::vector<std::string>> list_granted_roots();
  // Granting a path again keeps its first grant time.
  Result<void> insert_granted_root(std::string_view path);
  Result<void> delete_granted_root(std::string_view path);

  // ---- plugin key-value store ----
  Result<std::optional<Json>> plugin_kv_get(std::string_view plugin_id, std::string_view key);
  Result<void> plugin_kv_set(std::string_view plugin_id, std::string_view key, const Json& value);
  Result<void> plugin_kv_delete(std::string_view plugin_id, std::string_view key);
  Result<void> plugin_kv_delete_all(std::string_view plugin_id);

  // ---- workspaces ----
  Result<std::vector<std::string>> list_workspace_paths();
  // The row whose path equals `path` exactly, with the git state of its folder.
  Result<std::optional<WorkspaceMetadata>> find_workspace_by_path(std::string_view path);

  // ---- what a session last ran with; an older stamp than the stored one changes nothing ----
  Result<void> remember_session_model(std::string_view engine, std::string_view session_id,
                                      std::string_view model, std::int64_t stamp);
  Result<void> remember_session_effort(std::string_view engine, std::string_view session_id,
                                       std::string_view effort, std::int64_t stamp);
  Result<void> remember_session_provider(std::string_view engine, std::string_view session_id,
                                         std::string_view provider_id, std::int64_t stamp);

  // ---- accepted internal frames ----
  Result<AcceptedFrames> accepted_frame_hashes(std::string_view engine, std::string_view session_id);
  Result<AcceptedFrameMap> load_accepted_frames();

  // PRAGMA wal_checkpoint(PASSIVE): (frames in the log, frames checkpointed).
  Result<std::pair<std::int64_t, std::int64_t>> wal_checkpoint();

  // For the way out of the process: waits for both locks and keeps them, so nothing uses the
  // database afterwards, copies the write-ahead log into the database file and closes both
  // connections (the log file is then removed). The file alone holds every store from here on.
  Result<void> close_for_exit();

 private:
  Db(std::filesystem::path path, sqlite::Connection writer, sqlite::Connection reader)
      : path_(std::move(path)), writer_(std::move(writer)), reader_(std::move(reader)) {}

  friend class BulkWrites;
  std::filesystem::path path_;
  // The holders of the bulk settings, and what was set before the first (checkpoint pages, cache
  // size); under bulk_mu_, which is taken before the writer's lock.
  std::mutex bulk_mu_;
  int bulk_holders_ = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> bulk_saved_;
  std::mutex writer_mu_;
  sqlite::Connection writer_;
  std::mutex reader_mu_;
  sqlite::Connection reader_;
  bool closed_ = false;  // under both locks
};

using DbHandle = std::shared_ptr<Db>;

// What a pass that writes much at once sets on the writer: the log is copied back into the database
// every 64 MiB instead of every 4 MiB, with a 32 MiB page cache.
inline constexpr std::string_view kBulkWriterSettings =
    "PRAGMA wal_autocheckpoint = 16384; PRAGMA cache_size = -32768";

// The writer's bulk settings while this lives (none when `on` is false, or when the ones in place
// cannot be read); holders may overlap, and the settings from before the first come back when the
// last ends. Made and ended outside the writer's lock.
class BulkWrites {
 public:
  BulkWrites(Db& db, bool on);
  ~BulkWrites();
  BulkWrites(const BulkWrites&) = delete;
  BulkWrites& operator=(const BulkWrites&) = delete;

 private:
  Db& db_;
  bool on_ = false;
};

// Db::open of <app home>/app.db.
Result<DbHandle> open_app_db();

}  // namespace quilm::db
