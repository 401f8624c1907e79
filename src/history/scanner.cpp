#include "history/scanner.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/env.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "engine/plan_review.h"
#include "engine/resolve.h"
#include "history/conversions.h"
#include "history/extract/source.h"
#include "history/search.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::history::scanner {

namespace stdfs = std::filesystem;

std::mutex SCAN_LOCK;

namespace {

std::atomic<bool> g_running{false};
// A request that came in while a scan ran: one more scan follows it.
std::atomic<bool> g_pending{false};
std::atomic<std::uint64_t> g_scans{0};
std::mutex g_hook_mu;
std::function<void()> g_pass_start_hook;  // under g_hook_mu

void run_pass_start_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lk(g_hook_mu);
    hook = g_pass_start_hook;
  }
  if (hook) hook();
}

// The signature's SHA-256 is fed piece by piece over every candidate; numbers go as eight bytes,
// least significant first.
void feed_le(ids::Sha256& d, std::int64_t v) {
  unsigned char b[8];
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(u >> (8 * i));
  d.update(std::string_view(reinterpret_cast<const char*>(b), 8));
}

using Stat = CandidateStat;

// A candidate's size and modification time, or not ok when it cannot be read.
Stat stat_of(const std::string& path) {
  auto st = file_stat(path);
  if (!st) return {};
  return {true, static_cast<std::int64_t>(st->size), st->mtime_ms};
}

// The stat of a candidate about to be summarised, with its file opened for the summary where the
// summary reads one: the stat is then the open file's, which saves a second lookup of the path.
// Anything that does not open as a file is stat'ed by its path, as any other candidate.
Stat stat_to_read(const discovery::SessionCandidate& c, UniqueFd& opened) {
  if (discovery::summary_opens_file(c)) {
    struct stat status {};
    if (auto fd = fs::open_placed(c.path, {.status = &status}))
      if (auto st = file_stat_of(status)) {
        opened = std::move(*fd);
        return {true, static_cast<std::int64_t>(st->size), st->mtime_ms};
      }
  }
  return stat_of(c.path);
}

void delete_session_row(sqlite::Connection& conn, std::string_view engine, std::string_view id,
                        Result<void>& err) {
  if (!err) return;
  if (auto r = conn.execute("DELETE FROM sessions WHERE engine=?1 AND session_id=?2", engine, id); !r) {
    err = fail(r.error().message);
    return;
  }
  if (auto r = engine::plan_review::delete_reviews_for_session(conn, engine, id); !r) err = fail(r.error());
}

Result<std::vector<SessionPathRow>> engine_rows(db::Db& db, std::string_view sql, std::string_view skip_line,
                                                std::optional<std::string_view> engine = std::nullopt) {
  auto conn = db.writer();
  auto st = conn->prepare(sql);
  if (!st) return fail(st.error().message);
  if (engine)
    if (auto b = st->bind(1, *engine); !b) return fail(b.error().message);
  std::vector<SessionPathRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error().message);
    if (!*more) break;
    auto id = st->row().get<std::string>(0);
    auto path = st->row().get<std::string>(1);
    if (!id || !path) {
      log::line("scanner", fmt::format("{}{}", skip_line, !id ? id.error().message : path.error().message));
      continue;
    }
    rows.push_back({std::move(*id), std::move(*path)});
  }
  return rows;
}

// The volume check's answer per folder for one clean-up pass.
using VolumeCache = std::unordered_map<std::string, bool>;

bool volume_present(const stdfs::path& folder, VolumeCache& cache,
                    const std::vector<std::string>& mount_roots) {
  stdfs::path root = folder.root_path();
  if (!root.empty() && root != folder && !volume_present(root, cache, mount_roots)) return false;
  std::vector<std::string> visited;
  bool answer = false;
  for (stdfs::path p = folder;; p = p.parent_path()) {
    std::string key = p.string();
    if (auto it = cache.find(key); it != cache.end()) {
      answer = it->second;
      break;
    }
    visited.push_back(key);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) break;  // absent
      if (!p.has_parent_path() || p.parent_path() == p) break;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::stat(p.c_str(), &target) != 0) break;  // a dangling link: absent
    }
    answer = !any_path_matches(key, mount_roots);
    break;
  }
  for (auto& v : visited) cache[v] = answer;
  return answer;
}

Result<std::set<std::string>> opencode_present_ids(sqlite::Connection& conn,
                                                   const std::vector<std::string>& ids,
                                                   const std::string& filter) {
  std::set<std::string> present;
  for (std::size_t at = 0; at < ids.size(); at += 200) {
    std::size_t n = std::min<std::size_t>(200, ids.size() - at);
    std::string sql = "SELECT id FROM session WHERE id IN (";
    for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
    sql += ")" + filter;
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error().message);
    for (std::size_t i = 0; i < n; ++i)
      if (auto b = st->bind(static_cast<int>(i + 1), ids[at + i]); !b) return fail(b.error().message);
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error().message);
      if (!*more) break;
      if (auto id = st->row().get<std::string>(0)) present.insert(*id);
    }
  }
  return present;
}

// A pass that stores at least this many rows (a first index, new title rules) stores and tidies under the
// writer's bulk settings, up to its "changed" event: no commit on the way stops to copy the log back
// into the database, which the first write after the event does.
constexpr std::size_t kBulkStoreRows = 1000;

// Stores the rows in their order (none where there is none).
Result<void> store_sessions(db::Db& db, const std::vector<std::optional<discovery::SessionRow>>& rows,
                            const std::optional<std::string>& signature) {
  auto conn = db.writer();
  auto tx = conn->transaction(sqlite::Transaction::Kind::immediate);
  if (!tx) return fail(tx.error());
  auto st = conn->prepare(
      "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, title, "
      "preview, "
      "created_at, updated_at, message_count, accepted_frames_signature) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT(engine, session_id) DO UPDATE SET workspace_path=excluded.workspace_path, "
      "file_path=excluded.file_path, file_size=excluded.file_size, file_mtime_ms=excluded.file_mtime_ms, "
      "title=excluded.title, preview=excluded.preview, "
      "created_at=COALESCE(sessions.created_at, excluded.created_at), updated_at=excluded.updated_at, "
      "message_count=excluded.message_count, accepted_frames_signature=excluded.accepted_frames_signature");
  if (!st) return fail(st.error().message);
  for (const auto& row : rows) {
    if (!row) continue;
    const discovery::SessionRow& r = *row;
    st->reset();
    auto b = st->bind_all(r.engine, r.session_id, r.workspace_path, r.file_path, r.file_size, r.file_mtime_ms,
                          r.title, r.preview, r.first_ts.value_or(r.file_mtime_ms),
                          r.last_ts.value_or(r.file_mtime_ms), r.message_count, r.accepted_frames_signature);
    if (!b) return fail(b.error().message);
    if (auto x = st->run(); !x) return fail(x.error().message);
  }
  if (signature) {
    for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"stat_signature", *signature},
                              {"title_version", kTitleVersion}}) {
      auto x = conn->execute(
          "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
          key, value);
      if (!x) return fail(x.error().message);
    }
  }
  QTRY_VOID(tx->commit());
  return {};
}

void run_scans(HistoryServices services) {
  // The flag is cleared on every way out, an escaping exception included, unless this task has
  // already handed it on.
  struct Clear {
    bool armed = true;
    ~Clear() {
      if (armed) g_running.store(false);
    }
  } clear;
  for (;;) {
    try {
      {
        std::lock_guard lock(SCAN_LOCK);
        // Requests made before this point are covered by the scan that starts now.
        g_pending.store(false);
        g_scans.fetch_add(1);
        run_pass_start_hook();
        if (auto r = scan_sessions(*services.db, &services); !r)
          log::line("scanner", "scan failed: " + r.error());
      }
      search::refresh_index(services.db);
    } catch (const std::exception& e) {
      log::line("scanner", std::string("scan failed: ") + e.what());
    } catch (...) {
      log::line("scanner", "scan failed: unknown error");
    }
    // A request that arrived during this run was not started: run once more for it. The flag
    // stays set meanwhile, so nobody is told that no scan runs while one is still due.
    if (g_pending.exchange(false)) continue;
    g_running.store(false);
    clear.armed = false;
    // A request made between the two lines above found the flag still set and left only its mark;
    // run for it, unless a new request has started a task of its own meanwhile.
    if (!g_pending.exchange(false)) return;
    bool expected = false;
    if (!g_running.compare_exchange_strong(expected, true)) return;
    clear.armed = true;
  }
}

}  // namespace

bool scan_running() { return g_running.load(); }
std::uint64_t scans_run() { return g_scans.load(); }

void set_pass_start_hook(std::function<void()> hook) {
  std::lock_guard lk(g_hook_mu);
  g_pass_start_hook = std::move(hook);
}

void request_rescan(const HistoryServices& services) {
  if (!services.db) return;
  bool expected = false;
  if (!g_running.compare_exchange_strong(expected, true)) {
    g_pending.store(true);
    return;
  }
  runtime::post_blocking([services]() mutable { run_scans(std::move(services)); });
}

std::vector<std::string> default_mount_roots() { return {"/Volumes", "/mnt", "/media", "/run/media"}; }

bool any_path_matches(std::string_view path, const std::vector<std::string>& roots) {
  std::string parent = stdfs::path(path).parent_path().string();
  for (const auto& r : roots)
    if (same_components(path, r) || (!parent.empty() && same_components(parent, r))) return true;
  return false;
}

Result<bool> gc_missing_files(db::Db& db, const std::vector<discovery::SessionCandidate>& candidates,
                              const std::vector<std::string>& mount_roots) {
  std::unordered_set<std::string_view> known;
  known.reserve(candidates.size());
  for (const auto& c : candidates) known.insert(c.path);
  struct Row {
    std::string engine, id, path;
  };
  std::vector<Row> rows;
  {
    auto conn = db.writer();
    auto st = conn->prepare("SELECT engine, session_id, file_path FROM sessions WHERE file_path <> ''");
    if (!st) return fail(st.error().message);
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error().message);
      if (!*more) break;
      auto r = st->row();
      auto e = r.get<std::string>(0), i = r.get<std::string>(1), p = r.get<std::string>(2);
      if (!e || !i || !p) {
        auto& err = !e ? e.error() : !i ? i.error() : p.error();
        log::line("scanner", "skipping undecodable session row in file GC: " + err.message);
        continue;
      }
      rows.push_back({std::move(*e), std::move(*i), std::move(*p)});
    }
  }
  VolumeCache cache;
  std::vector<const Row*> gone;
  for (const Row& r : rows) {
    if (known.contains(r.path)) continue;
    if (r.path.starts_with("\\\\?\\UNC\\") || (!r.path.starts_with("\\\\?\\") && r.path.starts_with("\\\\")))
      continue;
    if (split_compound_path(r.path)) continue;
    stdfs::path parent = stdfs::path(r.path).parent_path();
    if (parent.empty() || !volume_present(parent, cache, mount_roots)) continue;
    struct stat st {};
    if (::lstat(r.path.c_str(), &st) == 0 || errno != ENOENT) continue;
    gone.push_back(&r);
  }
  if (gone.empty()) return false;
  auto conn = db.writer();
  Result<void> err;
  for (const Row* r : gone) delete_session_row(*conn, r->engine, r->id, err);
  if (!err) return fail(err.error());
  return true;
}

Result<bool> gc_vanished_sessions(db::Db& db, bool subagent_runs) {
  bool changed = false;
  // 1. Codex rows outside the Codex homes, when the user pointed Codex elsewhere.
  auto s = settings::load_settings();
  if (s && s->codexHome && !text::trim(*s->codexHome).empty()) {
    std::vector<stdfs::path> roots{engine::resolve_codex_home(),
                                   paths::legacy_app_home() / "codex-provider-homes"};
    auto rows = QTRY(engine_rows(db, "SELECT session_id, file_path FROM sessions WHERE engine='codex'",
                                 "skipping undecodable codex session row: "));
    std::vector<std::string> gone;
    for (const auto& r : rows) {
      bool under = false;
      for (const auto& root : roots) under = under || discovery::path_is_under(r.file_path, root);
      if (!under) gone.push_back(r.session_id);
    }
    if (!gone.empty()) {
      auto conn = db.writer();
      auto tx = conn->transaction(sqlite::Transaction::Kind::immediate);
      if (!tx) return fail(tx.error());
      Result<void> err;
      for (const auto& id : gone) delete_session_row(*conn, "codex", id, err);
      if (!err) return fail(err.error());
      QTRY_VOID(tx->commit());
      changed = true;
    }
  }
  // 2, 3. Sub-agent runs of codex and dsh.
  if (subagent_runs)
    for (auto [engine, test] : {std::pair<std::string_view, bool (*)(const stdfs::path&)>{
                                    "codex", &discovery::is_codex_subagent_rollout},
                                {"dsh", &discovery::is_dsh_subagent_log}}) {
      auto rows = QTRY(engine_rows(db, "SELECT session_id, file_path FROM sessions WHERE engine=?1",
                                   fmt::format("skipping undecodable {} session row: ", engine), engine));
      retain_paths(rows, [&](std::string_view p) { return test(stdfs::path(p)); });
      if (rows.empty()) continue;
      auto conn = db.writer();
      Result<void> err;
      for (const auto& r : rows) delete_session_row(*conn, engine, r.session_id, err);
      if (!err) return fail(err.error());
      changed = true;
    }
  // 4. OpenCode sessions that left OpenCode's own list, or moved from its JSON storage into its
  //    database.
  auto rows = QTRY(engine_rows(db, "SELECT session_id, file_path FROM sessions WHERE engine='opencode'",
                               "skipping undecodable opencode session row: "));
  std::map<std::string, std::vector<std::string>> by_db;
  std::map<std::string, std::vector<SessionPathRow>> by_storage;
  for (const auto& r : rows) {
    if (auto c = split_compound_path(r.file_path)) {
      by_db[std::string(c->first)].push_back(r.session_id);
      continue;
    }
    stdfs::path p(r.file_path);
    stdfs::path folder = p.parent_path();
    if (folder.parent_path().filename() == "session" &&
        folder.parent_path().parent_path().filename() == "storage")
      by_storage[folder.parent_path().parent_path().parent_path().string()].push_back(r);
  }
  std::vector<std::string> gone;
  for (const auto& [dbp, ids] : by_db) {
    if (stdfs::path(dbp).filename() != "opencode.db") continue;
    std::error_code ec;
    if (!stdfs::is_regular_file(dbp, ec)) continue;
    auto conn = sqlite::Connection::open(dbp, sqlite::open_flags::read_only);
    if (!conn) continue;
    std::string filter = discovery::opencode_session_filter(*conn);
    if (discovery::sql_probe(*conn, "SELECT 1 FROM pragma_table_info('session') WHERE name='time_archived'"))
      filter += " AND time_archived IS NULL";
    auto present = opencode_present_ids(*conn, ids, filter);
    if (!present) continue;
    for (const auto& id : ids)
      if (!present->contains(id)) gone.push_back(id);
  }
  for (const auto& [root, files] : by_storage) {
    auto updates = discovery::opencode_db_updates(root);
    for (const auto& f : files) {
      auto rec = discovery::opencode_session_record(f.file_path);
      if (rec && discovery::opencode_superseded_at(updates, f.session_id, rec->updated))
        gone.push_back(f.session_id);
    }
  }
  if (!gone.empty()) {
    auto conn = db.writer();
    Result<void> err;
    for (const auto& id : gone) delete_session_row(*conn, "opencode", id, err);
    if (!err) return fail(err.error());
    changed = true;
  }
  return changed;
}

Result<bool> sync_codex_titles(db::Db& db) {
  auto src = extract::ByteSource::open(engine::resolve_codex_home() / "session_index.jsonl", false);
  if (!src) return false;
  extract::LineReader lines(std::move(*src));
  std::map<std::string, std::string> names;
  std::string line;
  for (;;) {
    auto got = lines.next(line);
    if (got == extract::LineReader::Got::end) break;
    if (got == extract::LineReader::Got::unreadable) continue;
    auto v = json::parse(text::trim(line));
    if (!v || !v->is_object()) continue;
    auto id = v->find("id");
    auto name = v->find("thread_name");
    if (id == v->end() || name == v->end() || !id->is_string() || !name->is_string()) continue;
    std::string_view n = text::trim(name->get_ref<const std::string&>());
    if (id->get_ref<const std::string&>().empty() || n.empty()) continue;
    names[id->get<std::string>()] = std::string(n);
  }
  if (names.empty()) return false;
  auto conn = db.writer();
  auto tx = conn->transaction(sqlite::Transaction::Kind::immediate);
  if (!tx) return fail(tx.error());
  std::vector<std::pair<std::string, std::string>> updates;
  {
    auto st = conn->prepare("SELECT session_id, title FROM sessions WHERE engine='codex'");
    if (!st) return fail(st.error().message);
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error().message);
      if (!*more) break;
      auto id = st->row().get<std::string>(0);
      auto title = st->row().get<std::optional<std::string>>(1);
      if (!id || !title) continue;
      auto it = names.find(*id);
      if (it != names.end() && (!*title || **title != it->second)) updates.emplace_back(*id, it->second);
    }
  }
  for (const auto& [id, title] : updates)
    if (auto r =
            conn->execute("UPDATE sessions SET title=?1 WHERE engine='codex' AND session_id=?2", title, id);
        !r)
      return fail(r.error().message);
  QTRY_VOID(tx->commit());
  return !updates.empty();
}

namespace {

// The signature of everything a full pass depends on: the accepted frames, the codex home, the
// workspaces and each candidate's size and time.
std::string full_pass_signature(const std::vector<discovery::SessionCandidate>& candidates,
                                const std::vector<std::string>& workspaces,
                                const db::AcceptedFrameMap& frames, const std::vector<Stat>& stats) {
  ids::Sha256 d;
  d.update("v2|");
  d.update(frames.signature);
  d.update("codex_home=");
  d.update(engine::resolve_codex_home().string());
  d.update("|");
  for (const auto& w : workspaces) {
    d.update(w);
    d.update("|");
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!stats[i].ok) continue;
    d.update(candidates[i].path);
    feed_le(d, stats[i].size);
    feed_le(d, stats[i].mtime_ms);
  }
  return d.hex();
}

// What the index recorded after its last full pass.
struct IndexState {
  std::optional<std::string> stat_signature;
  std::optional<std::string> title_version;
  std::int64_t sessions = 0;
};

IndexState read_index_state(db::Db& db) {
  IndexState state;
  auto conn = db.writer();
  auto text_of = [&](const char* sql) -> std::optional<std::string> {
    auto r = conn->query_row(sql, [](const sqlite::Row& row) { return row.get<std::string>(0); });
    return r ? std::optional<std::string>(std::move(*r)) : std::nullopt;
  };
  state.stat_signature = text_of("SELECT value FROM meta WHERE key='stat_signature'");
  state.title_version = text_of("SELECT value FROM meta WHERE key='title_version'");
  auto c = conn->query_row("SELECT COUNT(*) FROM sessions",
                           [](const sqlite::Row& row) { return row.get<std::int64_t>(0); });
  state.sessions = c ? *c : 0;
  return state;
}

// The size, time and identity each indexed file had when it was last summarised, by path; rows
// that do not decode are logged and left out.
Result<std::map<std::string, discovery::StoredStat, std::less<>>> load_stored_stats(db::Db& db) {
  std::map<std::string, discovery::StoredStat, std::less<>> existing;
  auto conn = db.writer();
  auto st = conn->prepare(
      "SELECT file_path, file_size, file_mtime_ms, engine, session_id, accepted_frames_signature FROM "
      "sessions");
  if (!st) return fail(st.error().message);
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error().message);
    if (!*more) break;
    auto r = st->row();
    auto p = r.get<std::string>(0);
    auto size = r.get<std::int64_t>(1), mtime = r.get<std::int64_t>(2);
    auto e = r.get<std::string>(3), i = r.get<std::string>(4), sig = r.get<std::string>(5);
    if (!p || !size || !mtime || !e || !i || !sig) {
      std::string err = !p       ? p.error().message
                        : !size  ? size.error().message
                        : !mtime ? mtime.error().message
                        : !e     ? e.error().message
                        : !i     ? i.error().message
                                 : sig.error().message;
      log::line("scanner", "skipping undecodable session stat row: " + err);
      continue;
    }
    existing[*p] = {std::move(*e), std::move(*i), std::move(*sig), *size, *mtime};
  }
  return existing;
}

// The quick pass when nothing a full pass depends on changed: drop rows of files and sessions
// that are gone and take the renamed codex titles.
Result<void> tidy_unchanged_index(db::Db& db, const std::vector<discovery::SessionCandidate>& candidates,
                                  const std::vector<std::string>& mounts, const HistoryServices* events) {
  bool a = QTRY(gc_missing_files(db, candidates, mounts));
  bool b = QTRY(gc_vanished_sessions(db));
  bool c = QTRY(sync_codex_titles(db));
  if ((a || b || c) && events) events->emit_sessions_changed();
  return {};
}

}  // namespace

unsigned summary_threads() {
  return static_cast<unsigned>(std::clamp<std::size_t>(env::usable_processors(), 1, 4));
}

Result<void> scan_sessions(db::Db& db, const HistoryServices* events) {
  auto workspaces = QTRY(db.list_workspace_paths());
  auto frames = QTRY(db.load_accepted_frames());
  IndexState state = read_index_state(db);
  const bool rules_changed = state.title_version != std::optional<std::string>(std::string(kTitleVersion));
  auto mounts = default_mount_roots();

  std::uint64_t n = 0, interval = 1;
  auto each = [&](std::uint64_t k) {
    if (k % interval == 0 && events) events->emit_progress(k, n, false);
  };
  auto listed = [&](std::uint64_t count) {
    n = count;
    interval = std::max<std::uint64_t>(1, n / 50);
    if (n > 0 && events) events->emit_progress(0, n, false);
  };
  std::vector<discovery::SessionCandidate> candidates;
  std::vector<Stat> stats;
  std::vector<std::optional<discovery::SessionRow>> summaries;
  std::map<std::string, discovery::StoredStat, std::less<>> existing;
  std::set<std::string, std::less<>> forced;
  const unsigned threads = summary_threads();
  if (rules_changed || state.sessions == 0) {
    // A full pass whatever the files say: the summaries start on the first candidates found.
    existing = QTRY(load_stored_stats(db));
    if (rules_changed)
      for (const auto& [p, _] : existing) forced.insert(p);
    auto pass = summarize_as_listed(
        [&](const std::function<void(discovery::SessionCandidate &&)>& found) {
          discovery::discover_sessions(workspaces, found);
        },
        existing, forced, workspaces, frames, threads, kSummaryBytesInFlight, listed, each);
    candidates = std::move(pass.candidates);
    stats = std::move(pass.stats);
    summaries = std::move(pass.rows);
  } else {
    candidates = discovery::discover_sessions(workspaces);
    stats.reserve(candidates.size());
    for (const auto& c : candidates) stats.push_back(stat_of(c.path));
    if (state.stat_signature == full_pass_signature(candidates, workspaces, frames, stats))
      return tidy_unchanged_index(db, candidates, mounts, events);
    existing = QTRY(load_stored_stats(db));
    listed(candidates.size());
    summaries = summarize_candidates(candidates, stats, existing, forced, workspaces, frames, threads,
                                     kSummaryBytesInFlight, each);
  }
  const std::string signature = full_pass_signature(candidates, workspaces, frames, stats);

  bool all_forced_handled = true;
  for (std::uint64_t i = 0; i < n; ++i)
    if (!summaries[i] && forced.contains(candidates[i].path)) all_forced_handled = false;
  // The signature is stored only when every file forced by new title rules was summarised, so a
  // pass that missed one runs in full again.
  std::optional<std::string> meta;
  if (!rules_changed || all_forced_handled) meta = signature;
  const auto stored = static_cast<std::size_t>(
      std::count_if(summaries.begin(), summaries.end(), [](const auto& r) { return r.has_value(); }));
  const db::BulkWrites bulk(db, stored >= kBulkStoreRows);
  QTRY_VOID(store_sessions(db, summaries, meta));
  // On an index that was empty, every row is this pass's own: none is of a file that is gone or of a
  // sub-agent run (rows written meanwhile by others are of sessions that run now).
  const bool began_empty = state.sessions == 0;
  if (!began_empty) QTRY_VOID(gc_missing_files(db, candidates, mounts));
  QTRY_VOID(gc_vanished_sessions(db, !began_empty));
  QTRY_VOID(sync_codex_titles(db));
  if (events) {
    events->emit_sessions_changed();
    if (n > 0) events->emit_progress(n, n, true);
  }
  return {};
}

namespace {

// The summary threads of a pass over candidates that are all known (their stats too) or still being
// listed. While candidates are still coming, the threads take them in order, each stat'ed just
// before it is read; once the list is whole, the lister stats the rest, and from then on one
// thread takes the files from the largest down, the others from the smallest up, so that the pass
// does not end waiting on one long file begun last, while results (and progress) keep coming in from
// the start. The rows and the progress counts do not depend on the order.
class SummaryPool {
 public:
  SummaryPool(const std::map<std::string, discovery::StoredStat, std::less<>>& existing,
              const std::set<std::string, std::less<>>& forced, const std::vector<std::string>& workspaces,
              const db::AcceptedFrameMap& frames, std::uint64_t bytes_in_flight,
              const std::function<void(std::uint64_t)>& each)
      : existing_(existing),
        forced_(forced),
        workspaces_(workspaces),
        frames_(frames),
        budget_(bytes_in_flight),
        each_(each) {}

  // Every candidate with its stat, the list whole.
  void take_all(const std::vector<discovery::SessionCandidate>& candidates, const std::vector<Stat>& stats) {
    std::lock_guard lock(mu_);
    given_ = &candidates;
    listed_ = candidates.size();
    stats_.assign(stats.begin(), stats.end());
    rows_.resize(listed_);
    errors_.resize(listed_);
    order_rest();
  }
  // One more candidate of a list still coming.
  void add(discovery::SessionCandidate&& c) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      listing_.push_back(std::move(c));
      stats_.emplace_back();
      rows_.emplace_back();
      errors_.emplace_back();
      ++listed_;
      wake = waiting_ > 0;
    }
    // (All: a thread waiting for room in the byte budget waits on the same variable.)
    if (wake) cv_.notify_all();
  }
  // The list is whole: the candidates not taken yet are stat'ed here and ordered by size. Answers
  // how many there are.
  std::size_t close() {
    std::size_t from;
    {
      std::lock_guard lock(mu_);
      from = fifo_next_;
    }
    // (No candidate is added any more: the list is read without the lock.)
    std::vector<Stat> rest(listed_ - from);
    for (std::size_t i = from; i < listed_; ++i) rest[i - from] = stat_of(listing_[i].path);
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = fifo_next_; i < listed_; ++i) stats_[i] = rest[i - from];
      order_rest();
    }
    cv_.notify_all();
    return listed_;
  }
  // Ends a list that could not be made whole: what was taken is finished, nothing else.
  void abandon() {
    {
      std::lock_guard lock(mu_);
      fifo_next_ = listed_;
      ordered_ = true;
      lo_ = hi_ = 0;
    }
    cv_.notify_all();
  }
  // From now on `each` is called, first for the results already in.
  void count() {
    {
      std::lock_guard lock(mu_);
      counting_ = true;
    }
    report();
  }

  void work(bool largest) {
    for (;;) {
      Slot slot;
      std::uint64_t w = 0;
      bool stat_here = false;
      UniqueFd opened;
      {
        std::unique_lock lock(mu_);
        std::size_t i = 0;
        for (;;) {
          if (ordered_) {
            auto pick = [&] { return largest ? order_[lo_] : order_[hi_ - 1]; };
            auto room = [&] {
              return lo_ >= hi_ || in_flight_ == 0 || in_flight_ + weights_[pick()] <= budget_;
            };
            if (!room()) {
              ++waiting_;
              cv_.wait(lock, room);
              --waiting_;
            }
            if (lo_ >= hi_) return;
            i = pick();
            if (largest)
              ++lo_;
            else
              --hi_;
            w = weights_[i];
            in_flight_ += w;
            break;
          }
          if (fifo_next_ < listed_) {
            i = fifo_next_++;
            stat_here = true;
            break;
          }
          ++waiting_;
          cv_.wait(lock);
          --waiting_;
        }
        slot = slot_of(i);
      }
      if (stat_here) {
        // (A candidate taken in list order is seen by this thread alone until it is done.)
        *slot.stat = stat_to_read(*slot.candidate, opened);
        w = weight(slot.candidate->path, *slot.stat);
        std::unique_lock lock(mu_);
        auto room = [&] { return in_flight_ == 0 || in_flight_ + w <= budget_; };
        if (!room()) {
          ++waiting_;
          cv_.wait(lock, room);
          --waiting_;
        }
        in_flight_ += w;
      }
      try {
        if (slot.stat->ok)
          *slot.row =
              discovery::summarize_candidate(*slot.candidate, slot.stat->size, slot.stat->mtime_ms, existing_,
                                             forced_, workspaces_, frames_, std::move(opened));
      } catch (...) {
        *slot.error = std::current_exception();
      }
      bool wake = false;
      {
        std::lock_guard lock(mu_);
        in_flight_ -= w;
        ++completed_;
        if (*slot.error && !first_) first_ = *slot.error;
        wake = waiting_ > 0;
      }
      if (wake) cv_.notify_all();
      report();
    }
  }

  // What `each` threw (no call followed it); a worker's failure, the first in candidate order.
  void rethrow() const {
    if (report_error_) std::rethrow_exception(report_error_);
    for (const auto& e : errors_)
      if (e) std::rethrow_exception(e);
  }
  std::vector<discovery::SessionCandidate> take_candidates() {
    return {std::make_move_iterator(listing_.begin()), std::make_move_iterator(listing_.end())};
  }
  std::vector<Stat> take_stats() { return {stats_.begin(), stats_.end()}; }
  std::vector<std::optional<discovery::SessionRow>> take_rows() {
    return {std::make_move_iterator(rows_.begin()), std::make_move_iterator(rows_.end())};
  }

 private:
  // A candidate's entries, taken under mu_ (the deques may grow meanwhile; what they hold stays).
  struct Slot {
    const discovery::SessionCandidate* candidate = nullptr;
    Stat* stat = nullptr;
    std::optional<discovery::SessionRow>* row = nullptr;
    std::exception_ptr* error = nullptr;
  };
  Slot slot_of(std::size_t i) {
    return {given_ ? &(*given_)[i] : &listing_[i], &stats_[i], &rows_[i], &errors_[i]};
  }
  // What a candidate costs while it is read: its file's size, or nothing when the pass will skip it
  // as unchanged.
  std::uint64_t weight(const std::string& path, const Stat& st) const {
    if (!st.ok || st.size <= 0) return 0;
    if (auto it = existing_.find(path); it != existing_.end() && it->second.file_size == st.size &&
                                        it->second.file_mtime_ms == st.mtime_ms && !forced_.contains(path))
      return 0;
    return static_cast<std::uint64_t>(st.size);
  }
  // (Under mu_, the list whole.) The candidates not taken yet, by weight.
  void order_rest() {
    weights_.assign(listed_, 0);
    order_.clear();
    for (std::size_t i = fifo_next_; i < listed_; ++i) {
      weights_[i] = weight(slot_of(i).candidate->path, stats_[i]);
      order_.push_back(i);
    }
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return weights_[a] > weights_[b]; });
    fifo_next_ = listed_;
    lo_ = 0;
    hi_ = order_.size();
    ordered_ = true;
  }
  // Progress counts results as they complete, whichever candidates they are: the same sequence of
  // counts as a one-thread pass, without waiting behind one long file. The worker that completes a
  // result makes the calls (one worker at a time, in order), so no thread is woken per file.
  void report() {
    std::lock_guard r(report_mu_);
    for (;;) {
      std::size_t upto;
      bool failed;
      {
        std::lock_guard lock(mu_);
        if (!counting_) return;
        upto = completed_;
        failed = first_ != nullptr;
      }
      if (reported_ >= upto || report_error_) return;
      while (reported_ < upto) {
        ++reported_;
        if (!each_ || failed) continue;
        try {
          each_(reported_);
        } catch (...) {
          report_error_ = std::current_exception();
          return;
        }
      }
    }
  }

  const std::map<std::string, discovery::StoredStat, std::less<>>& existing_;
  const std::set<std::string, std::less<>>& forced_;
  const std::vector<std::string>& workspaces_;
  const db::AcceptedFrameMap& frames_;
  const std::uint64_t budget_;
  const std::function<void(std::uint64_t)>& each_;

  // The candidates: given whole, or as listed (a deque: what is taken stays in place as more come).
  const std::vector<discovery::SessionCandidate>* given_ = nullptr;
  std::deque<discovery::SessionCandidate> listing_;
  // Per candidate; an entry is written by the thread that took the candidate (a stat taken in list
  // order too), or under mu_ before anyone took it.
  std::deque<Stat> stats_;
  std::deque<std::optional<discovery::SessionRow>> rows_;
  std::deque<std::exception_ptr> errors_;

  std::mutex mu_;
  std::condition_variable cv_;  // for a worker waiting for a candidate or for room in the byte budget
  std::size_t listed_ = 0;      // candidates given so far
  std::size_t fifo_next_ = 0;   // the next to take in list order, while the list is not ordered
  bool ordered_ = false;        // the rest is taken by weight: `order_` [lo_, hi_)
  std::vector<std::size_t> order_;
  std::vector<std::uint64_t> weights_;
  std::size_t lo_ = 0, hi_ = 0;
  std::uint64_t in_flight_ = 0;
  std::size_t completed_ = 0;
  std::size_t waiting_ = 0;
  std::exception_ptr first_;  // the first failure met
  bool counting_ = false;

  std::mutex report_mu_;
  std::size_t reported_ = 0;         // under report_mu_
  std::exception_ptr report_error_;  // under report_mu_
};

}  // namespace

std::vector<std::optional<discovery::SessionRow>> summarize_candidates(
    const std::vector<discovery::SessionCandidate>& candidates, const std::vector<CandidateStat>& stats,
    const std::map<std::string, discovery::StoredStat, std::less<>>& existing,
    const std::set<std::string, std::less<>>& forced, const std::vector<std::string>& workspaces,
    const db::AcceptedFrameMap& frames, unsigned threads, std::uint64_t bytes_in_flight,
    const std::function<void(std::uint64_t)>& each) {
  const std::size_t n = candidates.size();
  if (threads <= 1 || n <= 1) {
    std::vector<std::optional<discovery::SessionRow>> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (stats[i].ok)
        out[i] = discovery::summarize_candidate(candidates[i], stats[i].size, stats[i].mtime_ms, existing,
                                                forced, workspaces, frames);
      if (each) each(i + 1);
    }
    return out;
  }
  SummaryPool pool(existing, forced, workspaces, frames, bytes_in_flight, each);
  pool.take_all(candidates, stats);
  pool.count();
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < std::min<std::size_t>(threads, n); ++t)
      workers.emplace_back([&pool, t] { pool.work(t == 0); });
  }
  // A failure surfaces as it would from a one-thread pass, once every worker has stopped.
  pool.rethrow();
  return pool.take_rows();
}

ListedSummaries summarize_as_listed(
    const std::function<void(const std::function<void(discovery::SessionCandidate&&)>&)>& list,
    const std::map<std::string, discovery::StoredStat, std::less<>>& existing,
    const std::set<std::string, std::less<>>& forced, const std::vector<std::string>& workspaces,
    const db::AcceptedFrameMap& frames, unsigned threads, std::uint64_t bytes_in_flight,
    const std::function<void(std::uint64_t)>& listed, const std::function<void(std::uint64_t)>& each) {
  ListedSummaries out;
  if (threads <= 1) {
    list([&](discovery::SessionCandidate&& c) { out.candidates.push_back(std::move(c)); });
    if (listed) listed(out.candidates.size());
    for (const auto& c : out.candidates) out.stats.push_back(stat_of(c.path));
    out.rows = summarize_candidates(out.candidates, out.stats, existing, forced, workspaces, frames, 1,
                                    bytes_in_flight, each);
    return out;
  }
  SummaryPool pool(existing, forced, workspaces, frames, bytes_in_flight, each);
  std::exception_ptr failed;
  {
    std::vector<std::jthread> workers;
    try {
      // Started inside: a thread that cannot be started abandons the pass, so the ones already
      // started end instead of waiting for candidates that never come.
      for (unsigned t = 0; t < threads; ++t) workers.emplace_back([&pool, t] { pool.work(t == 0); });
      list([&](discovery::SessionCandidate&& c) { pool.add(std::move(c)); });
      const std::size_t n = pool.close();
      if (listed) listed(n);
      pool.count();
    } catch (...) {
      failed = std::current_exception();
      pool.abandon();
    }
  }
  if (failed) std::rethrow_exception(failed);
  pool.rethrow();
  out.candidates = pool.take_candidates();
  out.stats = pool.take_stats();
  out.rows = pool.take_rows();
  return out;
}

}  // namespace quilm::history::scanner
