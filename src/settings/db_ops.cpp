// Operations on the tables of app.db that belong to no single feature module.
#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "settings/db.h"
#include "settings/db_query.h"
#include "settings/git_info.h"

namespace quilm::db {
namespace {

// Steps `st` and collects column 0 as text; a row that is not text is logged and skipped, and an
// error while stepping is logged and ends the list (what came before is kept).
std::vector<std::string> text_column_skipping(sqlite::Statement& st, std::string_view what) {
  std::vector<std::string> out;
  for (;;) {
    auto more = st.step();
    if (!more) {
      log::line("db", fmt::format("skipping undecodable {} row: {}", what, more.error().message));
      break;
    }
    // `more` carries two answers: an empty result is a failed step, handled above, while a held
    // false means the rows have run out.
    if (!*more) break;
    auto v = st.row().text(0);
    if (!v) {
      log::line("db", fmt::format("skipping undecodable {} row: {}", what, v.error().message));
      continue;
    }
    out.push_back(std::move(*v));
  }
  // Reached after a failed step as well as after the last row. It ends the statement's read here,
  // while the caller still holds the connection's lock.
  st.reset();
  return out;
}

// One upsert does both the comparison of stamps and the write, so no other writer can come between
// them. With a stored stamp of 100, a call with 90 leaves the row alone, while 100 or 120 replaces
// value and stamp together. A call that changed nothing still answers success, so the caller can't
// tell the two apart.
Result<void> remember(Db& db, std::string_view table, std::string_view column, std::string_view engine,
                      std::string_view session_id, std::string_view value, std::int64_t stamp) {
  // Table and column come from the three fixed callers below; all values are bound.
  const std::string sql = fmt::format(
      "INSERT INTO {0}(engine, session_id, {1}, updated_at) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(engine, session_id) DO UPDATE SET {1}=excluded.{1}, updated_at=excluded.updated_at "
      "WHERE excluded.updated_at >= {0}.updated_at",
      table, column);
  auto w = db.writer();
  QTRY(w->execute(sql, engine, session_id, value, stamp));
  return {};
}

}  // namespace

// The set has already dropped duplicates and put the hashes in order, so the result depends on the
// members alone: "b" added before "a" still hashes "ab".
std::string accepted_frames_signature(const std::set<std::string>& hashes) {
  if (hashes.empty()) return "";
  // std::set<std::string> is ordered by std::string's comparison, which is by bytes (char_traits
  // compares as unsigned char).
  std::string all;
  for (const auto& s : hashes) all += s;
  return ids::sha256_hex(all);
}

// An error while reading is passed to the caller, not logged and skipped as in
// text_column_skipping, because a signature over part of the hashes would stand for a different
// set. A session without rows is no error: it gives an empty set and the signature "".
Result<AcceptedFrames> select_accepted_frame_hashes(sqlite::Connection& conn, std::string_view engine,
                                                    std::string_view session_id) {
  auto st =
      QTRY(conn.prepare("SELECT frame_hash FROM accepted_internal_frames WHERE engine=?1 AND session_id=?2 "
                        "ORDER BY frame_hash"));
  QTRY_VOID(st.bind_all(engine, session_id));
  auto rows = QTRY(st.map([](const sqlite::Row& r) { return r.text(0); }));
  AcceptedFrames out;
  out.hashes.insert(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  // Must follow the insert, since it is computed from the finished set; the set's own order counts
  // here, not that of the query.
  out.signature = accepted_frames_signature(out.hashes);
  return out;
}

// ---- web devices ----------------------------------------------------------------------------

namespace {
// The order is a contract with web_device_from_row, which reads these columns by position 0 to 5.
// The trailing space lets callers append "FROM ..." directly.
constexpr std::string_view kDeviceColumns =
    "SELECT id, user_agent, created_at, last_seen_at, approved_at, name ";
}

// Approved devices come first, the latest approval on top. COALESCE turns a missing approval into
// 0, so stamps of 200, 100 and NULL list in that order, and devices that were never approved are
// sorted among themselves by when they were last seen.
Result<std::vector<WebDevice>> Db::list_web_devices() {
  auto r = reader();
  auto st = QTRY(r->prepare(std::string(kDeviceColumns) +
                            "FROM web_devices ORDER BY COALESCE(approved_at, 0) DESC, last_seen_at DESC"));
  return QTRY(st.map(web_device_from_row));
}

Result<std::optional<WebDevice>> Db::get_web_device(std::string_view id) {
  auto r = reader();
  return QTRY(sqlite::optional(query_row_web_device(
      *r, std::string(kDeviceColumns) + "FROM web_devices WHERE id=?1", {std::string(id)})));
}

// A new row gets `now_ms` as both its creation and last-seen time. For a known id only the
// last-seen time and perhaps the agent change, so creation time, approval and name survive: a
// device added at 1000 and seen at 5000 with an empty agent keeps 1000 and its old agent.
Result<void> Db::insert_web_device(std::string_view id, std::string_view user_agent, std::int64_t now_ms) {
  auto w = writer();
  QTRY(
      w->execute("INSERT INTO web_devices(id, user_agent, created_at, last_seen_at) VALUES(?1, ?2, ?3, ?3) "
                 "ON CONFLICT(id) DO UPDATE SET last_seen_at=?3, "
                 "user_agent=CASE WHEN excluded.user_agent <> '' THEN excluded.user_agent ELSE "
                 "web_devices.user_agent END",
                 id, user_agent, now_ms));
  return {};
}

// False means that no row has this id. Approving a device again overwrites the earlier approval
// time, which also moves it in list_web_devices.
Result<bool> Db::approve_web_device(std::string_view id, std::int64_t at_ms) {
  auto w = writer();
  return QTRY(w->execute("UPDATE web_devices SET approved_at=?2 WHERE id=?1", id, at_ms)) > 0;
}

// "  Desk " is stored as "Desk"; "   " trims to nothing, leaves `label` unset and so writes NULL.
// The answer tells whether the device exists, not whether its name changed, because SQLite also
// counts a row updated to the same value.
Result<bool> Db::rename_web_device(std::string_view id, std::optional<std::string_view> name) {
  std::optional<std::string> label;
  if (name) {
    auto t = text::trim(*name);
    if (!t.empty()) label = std::string(t);
  }
  auto w = writer();
  return QTRY(w->execute("UPDATE web_devices SET name=?2 WHERE id=?1", id, label)) > 0;
}

Result<bool> Db::delete_web_device(std::string_view id) {
  auto w = writer();
  return QTRY(w->execute("DELETE FROM web_devices WHERE id=?1", id)) > 0;
}

// ---- granted roots --------------------------------------------------------------------------

Result<std::vector<std::string>> Db::list_granted_roots() {
  auto r = reader();
  auto st = QTRY(r->prepare("SELECT path FROM granted_roots ORDER BY granted_at"));
  return text_column_skipping(st, "granted_roots");
}

Result<void> Db::insert_granted_root(std::string_view path) {
  // Read before waiting for the lock, so the grant time, by which list_granted_roots sorts,
  // doesn't include that wait.
  const std::int64_t now = util::now_ms();
  auto w = writer();
  QTRY(w->execute("INSERT OR IGNORE INTO granted_roots(path, granted_at) VALUES(?1, ?2)", path, now));
  return {};
}

// Unlike delete_web_device this drops the row count: removing a path that was not granted is a
// success too.
Result<void> Db::delete_granted_root(std::string_view path) {
  auto w = writer();
  QTRY(w->execute("DELETE FROM granted_roots WHERE path=?1", path));
  return {};
}

// ---- plugin key-value store -----------------------------------------------------------------

namespace {
// Walks the value recursively, checking object keys as well as strings. For {"a": ["x", "y"]} it
// checks the key "a", then the array, then "x" and "y"; one bad string anywhere makes the whole
// answer false. Numbers, booleans and null hold no text and pass.
bool all_text_valid(const Json& v) {
  if (v.is_string()) return text::is_valid_utf8(v.get_ref<const std::string&>());
  if (v.is_array()) return std::all_of(v.begin(), v.end(), all_text_valid);
  if (v.is_object()) {
    for (const auto& [k, x] : v.items())
      if (!text::is_valid_utf8(k) || !all_text_valid(x)) return false;
  }
  return true;
}
}  // namespace

// Absent means that there is no such key. Stored text that does not parse is an error instead, so
// a caller doesn't mistake a damaged value for a missing one. A stored JSON null comes back as a
// present value that is null.
Result<std::optional<Json>> Db::plugin_kv_get(std::string_view plugin_id, std::string_view key) {
  std::optional<std::string> text;
  {
    auto r = reader();
    // The text is copied out inside this block so that the reader's lock is free again before the
    // parsing starts.
    text = QTRY(sqlite::optional(
        query_row_string_with_params(*r, "SELECT value FROM plugin_kv WHERE plugin_id=?1 AND key=?2",
                                     {std::string(plugin_id), std::string(key)})));
  }
  if (!text) return std::optional<Json>();
  auto value = json::parse(*text);
  if (!value) return fail(fmt::format("decode plugin_kv[{}/{}]: {}", plugin_id, key, value.error()));
  return std::optional<Json>(std::move(*value));
}

Result<void> Db::plugin_kv_set(std::string_view plugin_id, std::string_view key, const Json& value) {
  // The writer would replace bytes that are not UTF-8; refuse them instead of storing altered data.
  if (!all_text_valid(value)) return fail("plugin value holds text that is not valid UTF-8");
  // Serialized before the lock is taken, so a large value doesn't keep other writers waiting.
  const std::string text = json::dump(value);
  auto w = writer();
  QTRY(
      w->execute("INSERT INTO plugin_kv(plugin_id, key, value) VALUES(?1, ?2, ?3) "
                 "ON CONFLICT(plugin_id, key) DO UPDATE SET value=excluded.value",
                 plugin_id, key, text));
  return {};
}

Result<void> Db::plugin_kv_delete(std::string_view plugin_id, std::string_view key) {
  auto w = writer();
  QTRY(w->execute("DELETE FROM plugin_kv WHERE plugin_id=?1 AND key=?2", plugin_id, key));
  return {};
}

Result<void> Db::plugin_kv_delete_all(std::string_view plugin_id) {
  auto w = writer();
  QTRY(w->execute("DELETE FROM plugin_kv WHERE plugin_id=?1", plugin_id));
  return {};
}

// ---- workspaces -----------------------------------------------------------------------------

Result<std::vector<std::string>> Db::list_workspace_paths() {
  auto r = reader();
  // The query has no ORDER BY, so callers can't rely on the order of the paths.
  auto st = QTRY(r->prepare("SELECT path FROM workspaces"));
  return text_column_skipping(st, "workspace");
}

Result<std::optional<WorkspaceMetadata>> Db::find_workspace_by_path(std::string_view path) {
  std::optional<WorkspaceIdentity> row;
  {
    auto r = reader();
    row = QTRY(sqlite::optional(query_row_workspace_identity(
        *r, "SELECT id, path, name FROM workspaces WHERE path=?1", std::string(path))));
  }  // the git query below may take a while; no lock is held during it
  if (!row) return std::optional<WorkspaceMetadata>();
  WorkspaceMetadata m{row->id, row->path, row->name, std::nullopt, std::nullopt, std::nullopt};
  // When no git state can be read, the three fields stay absent and the workspace is still
  // returned. The row was copied earlier, so it may have changed in the database by now.
  if (auto g = read_git_info(row->path)) {
    m.git_branch = std::move(g->branch);
    m.git_head = std::move(g->head);
    m.dirty = g->dirty;
  }
  return std::optional<WorkspaceMetadata>(std::move(m));
}

// ---- what a session last ran with -----------------------------------------------------------

Result<void> Db::remember_session_model(std::string_view engine, std::string_view session_id,
                                        std::string_view model, std::int64_t stamp) {
  // Model, effort and provider live in separate tables with their own stamps, so a newer model
  // never blocks an older effort from being stored.
  return remember(*this, "session_models", "model", engine, session_id, model, stamp);
}

Result<void> Db::remember_session_effort(std::string_view engine, std::string_view session_id,
                                         std::string_view effort, std::int64_t stamp) {
  return remember(*this, "session_efforts", "effort", engine, session_id, effort, stamp);
}

Result<void> Db::remember_session_provider(std::string_view engine, std::string_view session_id,
                                           std::string_view provider_id, std::int64_t stamp) {
  return remember(*this, "session_providers", "provider_id", engine, session_id, provider_id, stamp);
}

// ---- accepted internal frames ---------------------------------------------------------------

Result<AcceptedFrames> Db::accepted_frame_hashes(std::string_view engine, std::string_view session_id) {
  auto r = reader();
  return select_accepted_frame_hashes(*r, engine, session_id);
}

// Builds the per-session sets and the text for the whole-table signature in one pass. Any failing
// row ends the load with an error, as a signature that left rows out would not describe the table.
// The ORDER BY keeps that signature independent of the order in which rows were inserted.
Result<AcceptedFrameMap> Db::load_accepted_frames() {
  AcceptedFrameMap out;
  std::string table;  // every row's "engine/session/hash", back to back
  bool any = false;
  {
    auto r = reader();
    auto st =
        QTRY(r->prepare("SELECT engine, session_id, frame_hash FROM accepted_internal_frames ORDER BY "
                        "engine, session_id, frame_hash"));
    for (;;) {
      bool more = QTRY(st.step());
      if (!more) break;
      auto row = st.row();
      auto engine = QTRY(row.text(0));
      auto session = QTRY(row.text(1));
      auto hash = QTRY(row.text(2));
      // The text is appended before the three strings are moved into the map below. Rows (e, s,
      // h1) and (e, s, h2) give "e/s/h1e/s/h2".
      table += engine;
      table += '/';
      table += session;
      table += '/';
      table += hash;
      any = true;
      out.sessions[{std::move(engine), std::move(session)}].hashes.insert(std::move(hash));
    }
    st.reset();
  }
  out.signature = any ? ids::sha256_hex(table) : "";
  // Runs once all hashes are in, and needs no lock because it works on the copied data.
  for (auto& [_, frames] : out.sessions) frames.signature = accepted_frames_signature(frames.hashes);
  return out;
}

// ---- maintenance ----------------------------------------------------------------------------

Result<std::pair<std::int64_t, std::int64_t>> Db::wal_checkpoint() {
  // PASSIVE copies what it can without waiting for readers, so the second count may be lower than
  // the first: (100, 60) leaves 40 frames for a later checkpoint.
  auto w = writer();
  return QTRY(query_row_checkpoint_counts(*w, "PRAGMA wal_checkpoint(PASSIVE)"));
}

BulkWrites::BulkWrites(Db& db, bool on) : db_(db), on_(on) {
  if (!on_) return;
  std::lock_guard lock(db_.bulk_mu_);
  // The old count decides: the first holder sees 0 and goes on, later ones only add themselves. If
  // A and then B begin, and A ends first, the count runs 1, 2, 1 and the settings stay until B
  // ends.
  if (db_.bulk_holders_++ > 0) return;
  auto conn = db_.writer();
  auto pages = conn->query_row("PRAGMA wal_autocheckpoint", [](const sqlite::Row& r) { return r.i64(0); });
  auto cache = conn->query_row("PRAGMA cache_size", [](const sqlite::Row& r) { return r.i64(0); });
  // This holder stays counted although nothing was changed; the empty `bulk_saved_` tells the
  // destructor that there is nothing to put back.
  if (!pages || !cache) return;
  // (Kept before they change: a setting that takes while the next fails is put back as well.)
  db_.bulk_saved_.emplace(*pages, *cache);
  (void)conn->exec(kBulkWriterSettings);
}

BulkWrites::~BulkWrites() {
  if (!on_) return;
  std::lock_guard lock(db_.bulk_mu_);
  // The decrement stands first so that it happens on every path, including the one where no
  // settings were saved.
  if (--db_.bulk_holders_ > 0 || !db_.bulk_saved_) return;
  const auto [pages, cache] = *db_.bulk_saved_;
  // Cleared so that the next first holder saves the settings it finds then.
  db_.bulk_saved_.reset();
  auto conn = db_.writer();
  (void)conn->exec(fmt::format("PRAGMA wal_autocheckpoint = {}; PRAGMA cache_size = {}", pages, cache));
}

Result<void> Db::close_for_exit() {
  // The locks are never given back: the process ends after this, and a thread that still wants
  // the database waits for that instead of meeting a closed handle.
  writer_mu_.lock();
  reader_mu_.lock();
  if (closed_) return {};
  closed_ = true;
  // The reader goes first, since an open read could keep the checkpoint from emptying the log and
  // the writer would not be the last connection to close.
  reader_ = sqlite::Connection();
  auto counts = query_row_checkpoint_counts(writer_, "PRAGMA wal_checkpoint(TRUNCATE)");
  // Closing the last connection checkpoints once more and removes the log.
  writer_ = sqlite::Connection();
  // Looked at only now, so that a failed checkpoint is reported but doesn't keep the writer from
  // being closed.
  if (!counts) return fail(counts.error().message);
  return {};
}

}  // namespace quilm::db
