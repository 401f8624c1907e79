// The index pass: pending sessions are parsed ahead on a few threads of their own (texts only,
// a bounded number of sessions and bytes in flight) while one writer thread applies them in the
// order the selection gave them, each session in a savepoint of its own inside a transaction that
// covers the sessions already parsed (see write_pending).
#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "history/extract/messages.h"
#include "history/scanner.h"
#include "history/search.h"
#include "history/text.h"
#include "settings/db.h"

namespace quilm::history::search {

std::atomic<bool> REFRESH_RUNNING{false};
std::atomic<bool> REFRESH_AGAIN{false};
std::atomic<void (*)(const PendingSession&)> after_parse_hook{nullptr};
std::atomic<bool> write_as_written{false};

namespace {

constexpr std::string_view kPendingClause =
    "FROM sessions s\n"
    "LEFT JOIN fts_state f ON f.engine = s.engine AND f.session_id = s.session_id\n"
    "WHERE f.version IS NULL\n"
    "OR (f.version != ?1 AND f.version != ?2)\n"
    "OR f.file_size != s.file_size\n"
    "OR f.file_mtime_ms != s.file_mtime_ms";

constexpr std::string_view kUpsertSql =
    "INSERT INTO session_messages(engine, session_id, seq, role, text, ts_ms)\n"
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(engine, session_id, seq) DO UPDATE SET\n"
    "role=excluded.role,\n"
    "text=excluded.text,\n"
    "ts_ms=excluded.ts_ms\n"
    "WHERE session_messages.role IS NOT excluded.role\n"
    "OR session_messages.text IS NOT excluded.text\n"
    "OR session_messages.ts_ms IS NOT excluded.ts_ms";

// The same upsert for many messages in one statement, from the writer's own temporary table (see
// Writer): rows go in in the table's order, so ids, conflicts and the rows left are those of one
// upsert per message.
constexpr std::string_view kBatchRowsSql =
    "INSERT INTO session_messages(engine, session_id, seq, role, text, ts_ms)\n"
    "SELECT ?1, ?2, seq, role, text, ts_ms FROM temp.search_batch WHERE true ORDER BY rowid\n";
constexpr std::string_view kUpsertConflict = kUpsertSql.substr(kUpsertSql.find("ON CONFLICT"));
// A batch goes into the index once it holds this many bytes of texts, so that the temporary table
// stays in its page cache.
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

constexpr std::string_view kDeleteSql =
    "DELETE FROM session_messages\n"
    "WHERE engine=?1 AND session_id=?2 AND seq=?3";

constexpr std::string_view kStampSql =
    "INSERT INTO fts_state(engine, session_id, file_size, file_mtime_ms, version, indexed_at)\n"
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(engine, session_id) DO UPDATE SET\n"
    "file_size=excluded.file_size,\n"
    "file_mtime_ms=excluded.file_mtime_ms,\n"
    "version=excluded.version,\n"
    "indexed_at=excluded.indexed_at";

// Parse-ahead bounds: sessions beyond the one being written, and the bytes they hold. A session's
// bytes are reserved before its parse starts, from its file's size (a parse holds about that much
// at its peak: the texts, the line being read and its parsed tree), and replaced by its texts' size
// once it is parsed; so a few sessions of hundreds of megabytes are never parsed side by side. The
// session the writer waits for is always parsed, alone when it exceeds the bound by itself.
constexpr std::size_t kParseThreads = 3;
constexpr std::size_t kSessionsAhead = 64;
constexpr std::size_t kBytesAhead = std::size_t{96} << 20;
// A compressed log's texts are several times its file (zstd takes transcripts to a fifth or less).
constexpr std::size_t kCompressedFactor = 8;

std::size_t parse_reservation(const PendingSession& row) {
  if (row.message_count < 1 || row.file_size <= 0) return 0;
  const auto size = static_cast<std::size_t>(row.file_size);
  const std::string_view path = row.file_path;
  const bool compressed = path.ends_with(".zst") || path.ends_with(".zstd");
  return compressed ? size * kCompressedFactor : size;
}

// The pass is background work: its threads run at a lower priority than the commands (the list,
// pages, searches). Nice 5 gives a command's thread about three times the share of one of the
// pass's threads on a busy machine, while the pass still moves (at nice 10, a machine with other
// work held a first pass to a tenth of its speed). A priority once lowered cannot be raised again
// without privileges, so only threads of the pass's own, which end with it, are lowered.
void lower_this_threads_priority() {
#if defined(__linux__)
  constexpr int kNice = 5;
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int was = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && was < kNice) (void)::setpriority(PRIO_PROCESS, tid, kNice);
#endif
}

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

struct Parsed {
  bool done = false;
  std::optional<std::string> frames_error;  // the frames could not be read: a database error
  std::string fingerprint;
  Result<std::vector<extract::MessageText>> texts = std::vector<extract::MessageText>{};
  std::size_t bytes = 0;
};

// Sessions parsed ahead of the writer, handed over in selection order.
class ParseAhead {
 public:
  ParseAhead(db::Db& db, const std::vector<PendingSession>& rows)
      : db_(db), rows_(rows), slots_(rows.size()) {
    std::size_t threads = std::min(kParseThreads, rows.size());
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~ParseAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }

  // Waits until session `i` is parsed.
  void wait(std::size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slots_[i].done; });
  }
  bool ready(std::size_t i) {
    std::lock_guard lock(mu_);
    return slots_[i].done;
  }

  // Session `i`, once parsed; its bytes stay counted until the writer releases them.
  Parsed take(std::size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slots_[i].done; });
    Parsed p = std::move(slots_[i]);
    applied_ = i + 1;
    lock.unlock();
    cv_.notify_all();
    return p;
  }
  // The writer is done with a session's texts of `bytes`.
  void release(std::size_t bytes) {
    {
      std::lock_guard lock(mu_);
      in_flight_bytes_ -= bytes;
    }
    cv_.notify_all();
  }

 private:
  void work() {
    lower_this_threads_priority();
    for (;;) {
      std::size_t i, reserved;
      {
        std::unique_lock lock(mu_);
        // next_ == applied_: nothing is parsed or waiting, and the writer waits for this one.
        cv_.wait(lock, [&] {
          return stop_ || next_ >= rows_.size() ||
                 (next_ < applied_ + kSessionsAhead &&
                  (next_ == applied_ || in_flight_bytes_ + parse_reservation(rows_[next_]) <= kBytesAhead));
        });
        if (stop_ || next_ >= rows_.size()) return;
        i = next_++;
        reserved = parse_reservation(rows_[i]);
        in_flight_bytes_ += reserved;
      }
      Parsed p = parse(rows_[i]);
      {
        std::lock_guard lock(mu_);
        p.done = true;
        in_flight_bytes_ = in_flight_bytes_ - reserved + p.bytes;
        slots_[i] = std::move(p);
      }
      cv_.notify_all();
    }
  }

  Parsed parse(const PendingSession& row) {
    Parsed p;
    auto frames = db_.accepted_frame_hashes(row.engine, row.session_id);
    if (!frames) {
      p.frames_error = frames.error();
      return p;
    }
    p.fingerprint = frames->signature;
    // A session the scanner counted empty is not opened at all.
    if (row.message_count >= 1)
      p.texts = extract::read_session_texts(row.engine, row.file_path, frames->hashes);
    if (p.texts)
      for (const auto& t : *p.texts) p.bytes += t.text.size() + t.role.size() + 64;
    if (auto hook = after_parse_hook.load()) hook(row);
    return p;
  }

  db::Db& db_;
  const std::vector<PendingSession>& rows_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Parsed> slots_;
  std::size_t next_ = 0;
  std::size_t applied_ = 0;
  std::size_t in_flight_bytes_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

Result<std::vector<PendingSession>> select_pending(db::Db& db) {
  auto conn = db.reader();
  std::string sql =
      "SELECT s.engine, s.session_id, s.file_path, s.file_size, s.file_mtime_ms, s.message_count ";
  sql += kPendingClause;
  auto st = conn->prepare(sql);
  if (!st) return fail(st.error().message);
  if (auto b = st->bind_all(INDEX_VERSION, FAILED_VERSION); !b) return fail(b.error().message);
  auto rows = st->map([](const sqlite::Row& r) -> sqlite::Result<PendingSession> {
    PendingSession p;
    auto e = r.text(0);
    if (!e) return std::unexpected(std::move(e).error());
    auto id = r.text(1);
    if (!id) return std::unexpected(std::move(id).error());
    auto path = r.text(2);
    if (!path) return std::unexpected(std::move(path).error());
    auto size = r.i64(3);
    if (!size) return std::unexpected(std::move(size).error());
    auto mtime = r.i64(4);
    if (!mtime) return std::unexpected(std::move(mtime).error());
    auto count = r.i64(5);
    if (!count) return std::unexpected(std::move(count).error());
    return PendingSession{std::move(*e), std::move(*id), std::move(*path), *size, *mtime, *count};
  });
  if (!rows) return fail(rows.error().message);
  return std::move(*rows);
}

// The statements of one write hold, prepared once for all its sessions.
//
// Each statement that writes the full-text index inside a transaction runs in a statement
// savepoint of its own, and FTS5 writes the entries it holds in memory out as a new segment at every
// savepoint; one upsert per message made a segment per message, which the index then merged again
// and again. So the messages go first into a temporary table of the writer connection (which the
// index never sees) and from there into session_messages with one statement per batch. A message
// of a batch's size or more goes in alone, with the upsert of one message, so that its text is not
// copied through the table.
struct Writer {
  sqlite::Connection& conn;
  sqlite::Statement seqs, upsert, del, batch_insert, batch_upsert, batch_clear;
  std::vector<std::int64_t> old, kept;

  static Result<sqlite::Statement> prepared(sqlite::Connection& conn, std::string_view sql) {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error().message);
    return std::move(*st);
  }

  static Result<Writer> open(sqlite::Connection& conn) {
    Writer w{conn, {}, {}, {}, {}, {}, {}, {}, {}};
    w.seqs = QTRY(prepared(conn, "SELECT seq FROM session_messages WHERE engine=?1 AND session_id=?2"));
    w.upsert = QTRY(prepared(conn, kUpsertSql));
    w.del = QTRY(prepared(conn, kDeleteSql));
    if (write_as_written.load()) return w;
    auto table = conn.exec(
        "CREATE TEMP TABLE IF NOT EXISTS search_batch(seq INTEGER, role TEXT, text TEXT, ts_ms INTEGER)");
    if (!table) return fail(table.error().message);
    w.batch_insert =
        QTRY(prepared(conn, "INSERT INTO temp.search_batch(seq, role, text, ts_ms) VALUES(?1, ?2, ?3, ?4)"));
    w.batch_upsert = QTRY(prepared(conn, std::string(kBatchRowsSql) + std::string(kUpsertConflict)));
    w.batch_clear = QTRY(prepared(conn, "DELETE FROM temp.search_batch"));
    return w;
  }

  // One message's ?1 seq, ?2 role, ?3 text, ?4 ts_ms after the `first` parameters of `st`.
  static Result<void> bind_message(sqlite::Statement& st, int first, const extract::MessageText& m,
                                   std::optional<std::int64_t> ts) {
    st.reset();
    if (auto b = st.bind(first + 1, m.seq); !b) return fail(b.error().message);
    if (auto b = st.bind_view(first + 2, m.role); !b) return fail(b.error().message);
    if (auto b = st.bind_view(first + 3, m.text); !b) return fail(b.error().message);
    if (auto b = st.bind(first + 4, ts); !b) return fail(b.error().message);
    return {};
  }

  static Result<void> run(sqlite::Statement& st) {
    st.reset();
    if (auto r = st.run(); !r) return fail(r.error().message);
    return {};
  }

  // The kept messages in order: in batches from the temporary table, or one statement each.
  Result<void> upsert_texts(const PendingSession& row, const std::vector<extract::MessageText>& texts) {
    const bool batches = batch_upsert.handle() != nullptr;
    // The texts live until the statements are rebound: bound in place, not copied.
    for (sqlite::Statement* st : {&upsert, &batch_upsert}) {
      if (st == &batch_upsert && !batches) continue;
      if (auto b = st->bind_view(1, row.engine); !b) return fail(b.error().message);
      if (auto b = st->bind_view(2, row.session_id); !b) return fail(b.error().message);
    }
    // Whatever a session that failed left in the table goes first.
    if (batches) QTRY_VOID(run(batch_clear));
    std::size_t batched = 0;
    auto flush = [&]() -> Result<void> {
      if (batched == 0) return {};
      batched = 0;
      QTRY_VOID(run(batch_upsert));
      return run(batch_clear);
    };
    for (const extract::MessageText& m : texts) {
      if (text::trim(m.text).empty()) continue;
      kept.push_back(m.seq);
      std::optional<std::int64_t> ts;
      if (m.ts) ts = parse_timestamp_ms(*m.ts);
      const std::size_t size = m.text.size() + m.role.size() + 1;
      if (!batches || size >= kBatchBytes) {
        QTRY_VOID(flush());
        QTRY_VOID(bind_message(upsert, 2, m, ts));
        QTRY_VOID(run(upsert));
        continue;
      }
      QTRY_VOID(bind_message(batch_insert, 0, m, ts));
      QTRY_VOID(run(batch_insert));
      batched += size;
      if (batched >= kBatchBytes) QTRY_VOID(flush());
    }
    QTRY_VOID(flush());
    upsert.clear_bindings();
    if (batches) {
      batch_insert.clear_bindings();
      batch_upsert.clear_bindings();
    }
    return {};
  }

  // One session's texts, inside the hold's transaction; answers whether it was indexed (false:
  // it moved while it was parsed, and nothing was written).
  Result<bool> apply(const PendingSession& row, const std::string& fingerprint,
                     const std::vector<extract::MessageText>& texts) {
    if (!QTRY(stat_unchanged(conn, row))) return false;
    auto frames = QTRY(db::select_accepted_frame_hashes(conn, row.engine, row.session_id));
    if (frames.signature != fingerprint) return false;

    old.clear();
    seqs.reset();
    if (auto b = seqs.bind_all(row.engine, row.session_id); !b) return fail(b.error().message);
    auto got = seqs.map([](const sqlite::Row& r) { return r.i64(0); });
    if (!got) return fail(got.error().message);
    old = std::move(*got);

    kept.clear();
    QTRY_VOID(upsert_texts(row, texts));
    std::sort(kept.begin(), kept.end());
    for (std::int64_t seq : old) {
      if (std::binary_search(kept.begin(), kept.end(), seq)) continue;
      del.reset();
      if (auto b = del.bind_all(row.engine, row.session_id, seq); !b) return fail(b.error().message);
      if (auto r = del.run(); !r) return fail(r.error().message);
    }
    QTRY_VOID(stamp_fts_state(conn, row, INDEX_VERSION));
    return true;
  }
};

void log_failure(const PendingSession& row, const std::string& error) {
  log::line("search", "indexing " + row.engine + "/" + row.session_id + " failed: " + error);
}

// The pass writes under the scan lock and the writer's mutex; the lock is taken for a run of
// sessions that are already parsed (never waiting on a parse while held), each session inside a
// savepoint of one transaction, so that the FTS index takes one larger segment per run instead of
// one per session. A run ends after kHoldTime or kHoldBytes, so a scan or a command waiting for
// the writer waits at most about that long.
constexpr std::size_t kHoldSessions = 256;
constexpr std::size_t kHoldBytes = std::size_t{32} << 20;
constexpr auto kHoldTime = std::chrono::milliseconds(150);

// A pass over many transcripts (the first one, or one after the index version moved) loads the
// full-text index in bulk (kBulkIndexSettings), so that each entry is rewritten far fewer times on
// its way up the levels. After the pass the usual
// settings come back and merges in steps bring the index to the shape they keep (fewer segments for
// a query to read). The settings live in the index's own configuration and change no answer; each
// change is a transaction of its own, so a pass that ends half-way leaves settings that the next
// pass finds and puts back (see restore_usual_settings).
// FTS5's defaults.
constexpr std::string_view kUsualSettings =
    "INSERT INTO messages_fts(messages_fts, rank) VALUES('automerge', 4);\n"
    "INSERT INTO messages_fts(messages_fts, rank) VALUES('crisismerge', 16);\n"
    "INSERT INTO messages_fts(messages_fts, rank) VALUES('hashsize', 1048576);";
// One merge step writes about this many pages (4 KiB each); the locks are let go between steps.
constexpr std::string_view kMergeStep = "INSERT INTO messages_fts(messages_fts, rank) VALUES('merge', 256)";
constexpr std::int64_t kBulkBytes = std::int64_t{64} << 20;

}  // namespace

std::atomic<std::int64_t> bulk_load_bytes{kBulkBytes};

Result<void> stamp_fts_state(sqlite::Connection& conn, const PendingSession& row, std::string_view version) {
  auto r = conn.execute(kStampSql, row.engine, row.session_id, row.file_size, row.file_mtime_ms, version,
                        now_ms());
  if (!r) return fail(r.error().message);
  return {};
}

Result<bool> stat_unchanged(sqlite::Connection& conn, const PendingSession& row) {
  auto r = conn.query_row(
      "SELECT file_size, file_mtime_ms FROM sessions WHERE engine=?1 AND session_id=?2",
      [](const sqlite::Row& x) -> sqlite::Result<std::pair<std::int64_t, std::int64_t>> {
        auto a = x.i64(0);
        if (!a) return std::unexpected(std::move(a).error());
        auto b = x.i64(1);
        if (!b) return std::unexpected(std::move(b).error());
        return std::pair{*a, *b};
      },
      row.engine, row.session_id);
  auto v = sqlite::optional(std::move(r));
  if (!v) return fail(v.error().message);
  return *v && (*v)->first == row.file_size && (*v)->second == row.file_mtime_ms;
}

Result<std::int64_t> count_pending(db::Db& db) {
  auto conn = db.reader();
  return count_pending(*conn);
}

Result<std::int64_t> count_pending(sqlite::Connection& conn) {
  std::string sql = "SELECT COUNT(*) ";
  sql += kPendingClause;
  auto r = conn.query_row(
      sql, [](const sqlite::Row& row) { return row.i64(0); }, INDEX_VERSION, FAILED_VERSION);
  if (!r) return fail(r.error().message);
  return *r;
}

namespace {

std::int64_t write_pending(db::Db& db, const std::vector<PendingSession>& rows);

// Whether the index's configuration holds a setting of the bulk load (a value FTS5 does not have
// by default): a bulk pass runs, or one ended before it put the usual settings back.
Result<bool> bulk_settings_left(db::Db& db) {
  auto conn = db.reader();
  auto r = conn->query_row(
      "SELECT EXISTS(SELECT 1 FROM messages_fts_config WHERE (k = 'automerge' AND v != 4) OR "
      "(k = 'crisismerge' AND v != 16) OR (k = 'hashsize' AND v != 1048576))",
      [](const sqlite::Row& row) { return row.i64(0); });
  if (!r) return fail(r.error().message);
  return *r != 0;
}

// Runs `sql` under the scan lock and the writer, in a transaction of its own; answers the number
// of rows it changed.
Result<std::int64_t> write_alone(db::Db& db, std::string_view sql) {
  std::lock_guard scan(scanner::SCAN_LOCK);
  auto conn = db.writer();
  auto tx = conn->transaction(sqlite::Transaction::Kind::immediate);
  if (!tx) return fail(tx.error().message);
  const auto before = sqlite3_total_changes64(conn->handle());
  if (auto r = conn->exec(sql); !r) return fail(r.error().message);
  const auto changed = sqlite3_total_changes64(conn->handle()) - before;
  if (auto c = tx->commit(); !c) return fail(c.error().message);
  return changed;
}

// The usual settings again, then merge steps until a step finds nothing to merge (FTS5 then
// changes fewer than two rows).
Result<void> restore_usual_settings(db::Db& db) {
  QTRY(write_alone(db, kUsualSettings));
  for (;;)
    if (QTRY(write_alone(db, kMergeStep)) < 2) return {};
}

}  // namespace

Result<std::int64_t> index_pending(db::Db& db) {
  std::vector<PendingSession> rows = QTRY(select_pending(db));
  // The settings only make the load faster: the pass goes on without them when they cannot be
  // read or written.
  auto left = bulk_settings_left(db);
  if (!left) log::line("search", "reading the index settings failed: " + left.error());
  std::int64_t bytes = 0;
  for (const PendingSession& row : rows) bytes += static_cast<std::int64_t>(parse_reservation(row));
  bool bulk = !rows.empty() && bytes >= bulk_load_bytes.load();
  if (bulk)
    if (auto r = write_alone(db, kBulkIndexSettings); !r) {
      log::line("search", "setting the index up for a bulk load failed: " + r.error());
      bulk = false;
    }
  // The writer's own settings for the load (pages the index rewrites again and again are copied
  // back once per round), put back however the pass ends.
  const db::BulkWrites writer_for_bulk(db, bulk);
  std::int64_t indexed = 0;
  std::exception_ptr thrown;
  if (!rows.empty())
    std::thread([&] {
      lower_this_threads_priority();
      try {
        indexed = write_pending(db, rows);
      } catch (...) {
        thrown = std::current_exception();
      }
    }).join();
  if (thrown) std::rethrow_exception(thrown);
  // A failure here leaves settings that the next pass puts back; the sessions stay indexed.
  if (bulk || (left && *left))
    if (auto r = restore_usual_settings(db); !r)
      log::line("search", "restoring the index settings failed: " + r.error());
  return indexed;
}

namespace {

std::int64_t write_pending(db::Db& db, const std::vector<PendingSession>& rows) {
  std::int64_t indexed = 0;
  ParseAhead ahead(db, rows);
  std::size_t i = 0;
  while (i < rows.size()) {
    ahead.wait(i);  // no lock held while the next session is parsed
    std::lock_guard scan(scanner::SCAN_LOCK);
    auto conn = db.writer();
    auto tx = conn->transaction(sqlite::Transaction::Kind::immediate);
    auto writer = tx ? Writer::open(*conn) : Result<Writer>(fail(tx.error().message));
    if (!writer) {
      // Nothing of this session can be written now; it stays pending for the next pass.
      log_failure(rows[i], writer.error());
      ahead.release(ahead.take(i++).bytes);
      continue;
    }
    const auto held = std::chrono::steady_clock::now();
    const std::size_t first = i;
    std::vector<std::size_t> applied;  // written in this hold, counted once it commits
    std::size_t bytes = 0;
    bool broken = false;  // the transaction ended on its own (SQLite rolled it back)
    do {
      const PendingSession& row = rows[i];
      Parsed p = ahead.take(i++);
      // Its texts are freed at the end of this round, and released then for the parses ahead.
      struct Release {
        ParseAhead& ahead;
        Parsed& p;
        ~Release() {
          const std::size_t n = p.bytes;
          p = {};
          ahead.release(n);
        }
      } release{ahead, p};
      bytes += p.bytes;
      if (p.frames_error) {
        log_failure(row, *p.frames_error);
        continue;
      }
      auto sp = conn->savepoint("search_session");
      if (!sp) {
        log_failure(row, sp.error().message);
        broken = conn->autocommit();
        continue;
      }
      if (!p.texts) {
        log::line("search",
                  "parse " + row.file_path + " failed (stamped, retried on change): " + p.texts.error());
        // The failed stamp, unless the file moved meanwhile; the session's rows stay.
        auto same = stat_unchanged(*conn, row);
        Result<void> r = same ? (*same ? stamp_fts_state(*conn, row, FAILED_VERSION) : Result<void>{})
                              : Result<void>(fail(same.error()));
        if (!r) log_failure(row, r.error());
        if (r && *same) {
          if (auto rel = sp->release(); !rel) log_failure(row, rel.error().message);
        }
      } else {
        auto done = writer->apply(row, p.fingerprint, *p.texts);
        if (!done) {
          log_failure(row, done.error());
        } else if (*done) {
          if (auto rel = sp->release(); rel)
            applied.push_back(i - 1);
          else
            log_failure(row, rel.error().message);
        }
      }
      broken = conn->autocommit();
    } while (!broken && i < rows.size() && ahead.ready(i) && bytes < kHoldBytes &&
             i - first < kHoldSessions && std::chrono::steady_clock::now() - held < kHoldTime);
    Result<void> end = broken ? fail(std::string("the transaction was rolled back")) : Result<void>{};
    if (end)
      if (auto c = tx->commit(); !c) end = fail(c.error().message);
    if (!end) {
      for (std::size_t k : applied) log_failure(rows[k], end.error());
      continue;
    }
    indexed += static_cast<std::int64_t>(applied.size());
  }
  return indexed;
}

}  // namespace

void refresh_task(std::shared_ptr<db::Db> db) {
  for (;;) {
    REFRESH_AGAIN.store(false);
    try {
      if (auto r = index_pending(*db); !r) log::line("search", "index pass failed: " + r.error());
    } catch (const std::exception& e) {
      log::line("search", std::string("index pass failed: ") + e.what());
    }
    if (REFRESH_AGAIN.exchange(false)) continue;
    REFRESH_RUNNING.store(false);
    if (REFRESH_AGAIN.exchange(false)) {
      bool expected = false;
      if (REFRESH_RUNNING.compare_exchange_strong(expected, true)) continue;
      return;  // another task took the flag and makes the pass
    }
    break;
  }
  if (auto n = count_pending(*db); n && *n == 0) (void)db->wal_checkpoint();
  if (auto r = prepare_queries(*db); !r) log::line("search", "preparing the queries failed: " + r.error());
}

void refresh_index(std::shared_ptr<db::Db> db) {
  if (!db) return;
  bool expected = false;
  if (REFRESH_RUNNING.compare_exchange_strong(expected, true)) {
    runtime::post_blocking([db = std::move(db)]() mutable { refresh_task(std::move(db)); });
    return;
  }
  REFRESH_AGAIN.store(true);
}

}  // namespace quilm::history::search
