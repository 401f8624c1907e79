// The peers of the message index's pass: the same texts inserted into an empty copy of the schema in
// one transaction, without parsing or stamps (what SQLite needs to build the index at all), with
// FTS5's default settings or with its merge settings tuned for a bulk load.
#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "history/search.h"
#include "settings/db.h"

namespace quilm::bench::history {

struct PeerText {
  std::string session_id;
  std::int64_t seq = 0;
  std::string text;
};

// The bulk-load settings: 8 KiB database pages and FTS5 leaves to match, a 64 MiB in-memory term
// table before a segment is written (the default flushes every megabyte), merges only once 16
// segments of a level exist (crisis at 64), a 256 MiB page cache for the transaction, and one
// merge of everything into a single segment at the end.
inline void tune_for_bulk_load(sqlite::Connection& w) {
  auto run = [&](const char* sql) {
    if (auto r = w.exec(sql); !r) {
      std::fprintf(stderr, "%s: %s\n", sql, r.error().message.c_str());
      std::exit(1);
    }
  };
  run("PRAGMA journal_mode=DELETE");
  run("PRAGMA page_size=8192");
  run("VACUUM");
  run("PRAGMA journal_mode=WAL");
  run("PRAGMA cache_size=-262144");
  run("INSERT INTO messages_fts(messages_fts, rank) VALUES('pgsz', 8000)");
  run("INSERT INTO messages_fts(messages_fts, rank) VALUES('hashsize', 67108864)");
  run("INSERT INTO messages_fts(messages_fts, rank) VALUES('automerge', 16)");
  run("INSERT INTO messages_fts(messages_fts, rank) VALUES('crisismerge', 64)");
}

// What the index pass's bulk load sets (its default 4 KiB pages kept), from the pass itself.
inline void tune_as_the_pass(sqlite::Connection& w) {
  for (std::string_view sql : {quilm::db::kBulkWriterSettings, quilm::history::search::kBulkIndexSettings})
    if (auto r = w.exec(sql); !r) {
      std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(sql.size()), sql.data(), r.error().message.c_str());
      std::exit(1);
    }
}

// How a peer loads the texts: FTS5's defaults, tuned for a bulk load (with a final merge), or with
// the index pass's own settings; with `session_savepoints` each session's texts go in inside a
// savepoint of their own, as the index pass writes them (FTS5 writes its in-memory entries out as a
// new segment at every savepoint, the savepoint of each statement in a transaction among them). With
// `statement_per_session` a session's texts go into a temporary table first and from there into the
// schema with one statement, so that FTS5 writes one segment per session instead of one per text.
struct PeerLoad {
  enum class Settings { defaults, bulk, pass } settings = Settings::defaults;
  bool session_savepoints = false;
  bool statement_per_session = false;
};

// Seconds the insert (and, tuned, its final merge) took, on a thread at the priority the index
// pass gives its own threads (nice 5), so that on a loaded machine both get the same share. The
// database at `path` must not exist; each text goes in as a message of its session's row.
inline double bare_fts_insert(const std::filesystem::path& path, const std::vector<PeerText>& texts,
                              PeerLoad load) {
  const bool tuned = load.settings == PeerLoad::Settings::bulk;
  auto opened = db::Db::open(path);
  if (!opened) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), opened.error().c_str());
    std::exit(1);
  }
  auto db = *opened;
  double seconds = 0;
  std::thread([&] {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 5);
    auto w = db->writer();
    if (tuned) tune_for_bulk_load(*w);
    if (load.settings == PeerLoad::Settings::pass) tune_as_the_pass(*w);
    const auto start = Steady::now();
    (void)w->exec("PRAGMA foreign_keys=OFF; BEGIN");
    const bool batched = load.statement_per_session;
    if (batched) (void)w->exec("CREATE TEMP TABLE peer_batch(session_id TEXT, seq INTEGER, text TEXT)");
    auto st = w->prepare(batched ? "INSERT INTO temp.peer_batch(session_id, seq, text) VALUES(?1, ?2, ?3)"
                                 : "INSERT INTO session_messages(engine, session_id, seq, role, text) "
                                   "VALUES('claude', ?1, ?2, 'user', ?3)");
    auto check = [](const sqlite::Result<std::int64_t>& r) {
      if (r) return;
      std::fprintf(stderr, "peer insert: %s\n", r.error().message.c_str());
      std::exit(1);
    };
    auto flush = [&] {
      if (!batched) return;
      check(
          w->execute("INSERT INTO session_messages(engine, session_id, seq, role, text) SELECT 'claude', "
                     "session_id, seq, "
                     "'user', text FROM temp.peer_batch ORDER BY rowid"));
      check(w->execute("DELETE FROM temp.peer_batch"));
    };
    const std::string* session = nullptr;
    for (const PeerText& t : texts) {
      if (!session || *session != t.session_id) {
        flush();
        if (load.session_savepoints) {
          if (session) (void)w->exec("RELEASE peer_session");
          (void)w->exec("SAVEPOINT peer_session");
        }
        session = &t.session_id;
      }
      st->reset();
      (void)st->bind_all(t.session_id, t.seq, t.text);
      if (auto r = st->run(); !r) {
        std::fprintf(stderr, "peer insert: %s\n", r.error().message.c_str());
        std::exit(1);
      }
    }
    flush();
    if (session && load.session_savepoints) (void)w->exec("RELEASE peer_session");
    if (tuned) (void)w->exec("INSERT INTO messages_fts(messages_fts) VALUES('optimize')");
    (void)w->exec("COMMIT");
    seconds = ms_since(start) / 1000;
  }).join();
  return seconds;
}

inline double bare_fts_insert(const std::filesystem::path& path, const std::vector<PeerText>& texts,
                              bool tuned) {
  return bare_fts_insert(path, texts, {tuned ? PeerLoad::Settings::bulk : PeerLoad::Settings::defaults});
}

}  // namespace quilm::bench::history
