#include "usage/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/orderings.h"
#include "core/record.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "engine/resolve.h"
#include "settings/paths.h"

namespace quilm::usage_stats {

QUILM_JSON_DEFINE(ScanSummary,                         //
                  {"filesScanned", &R::filesScanned},  //
                  {"eventsAdded", &R::eventsAdded},    //
                  {"durationMs", &R::durationMs},      //
                  {"scannedAt", &R::scannedAt});
QUILM_JSON_DEFINE(SourceStatus,            //
                  {"engine", &R::engine},  //
                  {"label", &R::label},    //
                  {"roots", &R::roots},    //
                  {"env", &R::env},        //
                  {"files", &R::files},    //
                  {"status", &R::status},  //
                  {"error", &R::error},    //
                  {"lastScanAt", &R::lastScanAt});
QUILM_JSON_DEFINE(ScanProgress,            //
                  {"done", &R::done},      //
                  {"total", &R::total},    //
                  {"engine", &R::engine},  //
                  {"finished", &R::finished});

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kBufferBytes = 256 * 1024;
constexpr int64_t kMaxLineBytes = 64 * 1024 * 1024;
constexpr int64_t kHeadBytes = 1024;
constexpr int kMaxDepth = 7;

struct SourceInfo {
  const char* label;
  const char* env;  // nullptr: none
};

SourceInfo info_of(SourceKind k) {
  switch (k) {
    case SourceKind::claude:
      return {"Claude Code", "CLAUDE_CONFIG_DIR"};
    case SourceKind::codex:
      return {"Codex", "CODEX_HOME"};
    case SourceKind::pi:
      return {"Pi", nullptr};
    case SourceKind::omp:
      return {"oh-my-pi", nullptr};
  }
  return {"", nullptr};
}

int64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Lists one folder; entries that are links are reported as such (never followed).
struct Entry {
  std::string name;
  enum class Kind { file, folder, other } kind;
};

Result<std::vector<Entry>> list_folder(const stdfs::path& folder, int& err) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    err = errno;
    return fail(fs::errno_text(err));
  }
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry::Kind kind = Entry::Kind::other;
    unsigned char t = e->d_type;
    if (t == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode))
          t = DT_REG;
        else if (S_ISDIR(st.st_mode))
          t = DT_DIR;
        else if (S_ISLNK(st.st_mode))
          t = DT_LNK;
      }
    }
    if (t == DT_REG) kind = Entry::Kind::file;
    if (t == DT_DIR) kind = Entry::Kind::folder;
    out.push_back({std::string(name), kind});
  }
  ::closedir(d);
  return out;
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

stdfs::path db_path() { return paths::app_home() / "usage-stats.db"; }

std::vector<UsageSource> sources() {
  std::vector<UsageSource> out;
  out.push_back(
      {SourceKind::claude, "claude", {engine::home_from_env("CLAUDE_CONFIG_DIR", ".claude") / "projects"}});
  UsageSource codex{SourceKind::codex, "codex", {}};
  std::vector<stdfs::path> homes{engine::home_from_env("CODEX_HOME", ".codex")};
  std::error_code ec;
  std::vector<stdfs::path> extra;
  for (stdfs::directory_iterator it(paths::legacy_app_home() / "codex-provider-homes", ec), end;
       !ec && it != end; it.increment(ec))
    extra.push_back(it->path());
  std::sort(extra.begin(), extra.end());
  homes.insert(homes.end(), extra.begin(), extra.end());
  for (const auto& h : homes) {
    codex.roots.push_back(h / "sessions");
    codex.roots.push_back(h / "archived_sessions");
  }
  out.push_back(std::move(codex));
  out.push_back({SourceKind::pi, "pi", {paths::home_dir() / ".pi" / "agent" / "sessions"}});
  out.push_back({SourceKind::omp, "omp", {paths::home_dir() / ".omp" / "agent" / "sessions"}});
  return out;
}

SourceListing list_source_files(const UsageSource& source) {
  SourceListing listing;
  for (const auto& root : source.roots) {
    int err = 0;
    auto top = list_folder(root, err);
    if (!top) {
      RootStatus st{root, RootStatus::State::error, top.error()};
      if (err == ENOENT)
        st = {root, RootStatus::State::missing, ""};
      else if (err == EACCES || err == EPERM)
        st.state = RootStatus::State::denied;
      listing.roots.push_back(std::move(st));
      continue;
    }
    listing.roots.push_back({root, RootStatus::State::ok, ""});
    std::vector<std::pair<stdfs::path, std::vector<Entry>>> stack;
    std::vector<std::pair<stdfs::path, int>> pending;
    auto take = [&](const stdfs::path& folder, int depth, const std::vector<Entry>& entries) {
      for (const auto& e : entries) {
        if (e.kind == Entry::Kind::folder) {
          if (depth + 1 <= kMaxDepth) pending.emplace_back(folder / e.name, depth + 1);
        } else if (e.kind == Entry::Kind::file) {
          if (!text::is_valid_utf8(e.name) || !ends_with(e.name, ".jsonl")) continue;
          if (source.kind == SourceKind::codex && !e.name.starts_with("rollout-")) continue;
          listing.files.push_back({folder / e.name, root});
        }
      }
    };
    take(root, 0, *top);
    while (!pending.empty()) {
      auto [folder, depth] = std::move(pending.back());
      pending.pop_back();
      int e2 = 0;
      auto entries = list_folder(folder, e2);
      if (!entries) continue;  // a folder below the root that cannot be read is passed over
      take(folder, depth, *entries);
    }
  }
  if (source.kind == SourceKind::codex) {
    std::sort(listing.files.begin(), listing.files.end(), [](const SourceFile& a, const SourceFile& b) {
      return orderings::rollout_files(a.path, b.path);
    });
  } else {
    std::sort(listing.files.begin(), listing.files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  }
  return listing;
}

Result<std::optional<std::string>> hash_file_head(int fd, int64_t length) {
  const size_t n = static_cast<size_t>(std::clamp<int64_t>(length, 0, kHeadBytes));
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(fs::errno_text(errno));
    }
    if (r == 0) return std::optional<std::string>();
    got += static_cast<size_t>(r);
  }
  return std::optional<std::string>(ids::sha256_hex(buf));
}

namespace {

// What reading one file found, before any of it is stored.
struct FileRead {
  bool read = false;  // false: nothing to store (unchanged, a link, not a regular file)
  std::vector<UsageEvent> events;
  std::vector<std::pair<std::string, std::string>> pairs;
  FileRow row;
};

// Where reading resumes: at the cursor with the parser's saved state while the file still starts
// with the bytes the cursor saw, else from the start.
struct ResumePoint {
  int64_t start = 0;
  std::optional<std::string> saved;
};

Result<ResumePoint> resume_point(int fd, const std::optional<FileRow>& cursor, int64_t size) {
  ResumePoint at;
  if (cursor && size >= cursor->offset) {
    auto h = QTRY(hash_file_head(fd, cursor->head_len));
    if (size >= cursor->head_len && h && *h == cursor->head_hash) {
      at.start = cursor->offset;
      at.saved = cursor->state;
    }
  }
  return at;
}

// Hands each line of bytes [start, size) to `handle` (a line over kMaxLineBytes is skipped whole;
// a last line without its newline only when it is complete JSON) and returns the offset after the
// last line taken, where the next scan resumes.
template <class Handle>
Result<int64_t> read_lines(int fd, int64_t start, int64_t size, Handle&& handle) {
  // One read buffer per thread: a new one per file would be handed back to the system and faulted
  // in again for the next file, which costs more than reading it.
  thread_local std::string buf(kBufferBytes, '\0');
  std::string carry;       // the current line's bytes so far
  int64_t carry_len = 0;   // its length, counting dropped bytes
  bool dropping = false;   // the current line is over the limit
  int64_t pos = start;     // next byte to read
  int64_t offset = start;  // first byte of the current line
  while (pos < size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBufferBytes), size - pos));
    ssize_t r = ::pread(fd, buf.data(), want, static_cast<off_t>(pos));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("read: " + fs::errno_text(errno));
    }
    if (r == 0) break;  // shorter than measured: the rest waits for the next scan
    pos += r;
    std::string_view chunk(buf.data(), static_cast<size_t>(r));
    while (!chunk.empty()) {
      const char* nl = static_cast<const char*>(memchr(chunk.data(), '\n', chunk.size()));
      if (!nl) {
        carry_len += static_cast<int64_t>(chunk.size());
        if (!dropping && carry_len + 1 > kMaxLineBytes) {
          dropping = true;
          std::string().swap(carry);
        }
        if (!dropping) carry.append(chunk);
        break;
      }
      size_t seg = static_cast<size_t>(nl - chunk.data());
      int64_t line_len = carry_len + static_cast<int64_t>(seg) + 1;
      if (!dropping && line_len <= kMaxLineBytes) {
        if (carry.empty()) {
          handle(chunk.substr(0, seg));
        } else {
          carry.append(chunk.substr(0, seg));
          handle(carry);
        }
      }
      offset += line_len;
      carry.clear();
      carry_len = 0;
      dropping = false;
      chunk.remove_prefix(seg + 1);
    }
  }
  if (carry_len > 0 && !dropping && is_complete_json(strip_line_end(carry))) {
    handle(carry);
    offset += carry_len;
  }

  return offset;
}

// Reads one file from its cursor and touches no database, so files can be read side by side. On
// return `lineage` holds what the file's parser read and wrote of it.
Result<FileRead> read_file(SourceKind kind, const SourceFile& file, const std::optional<FileRow>& cursor,
                           Lineage& lineage) {
  // Components, not text: "/x/rootb/f" is not inside "/x/root".
  if (!fs::is_within(file.root, file.path) || file.path == file.root) return fail("outside its source root");
  struct stat st {};
  if (::lstat(file.path.c_str(), &st) != 0) return fail(fs::errno_text(errno));
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return FileRead{};
  int64_t size = st.st_size;
  int64_t mtime_ms = mtime_ms_of(st);
  if (cursor && cursor->size == size && cursor->mtime_ms == mtime_ms && cursor->offset <= size)
    return FileRead{};

  // No link is followed, and a FIFO swapped in since the listing cannot hold the scan.
  auto opened = fs::open_placed(file.path, {.follow_links = false});
  if (!opened && opened.error().kind == fs::PathError::Kind::not_regular) return FileRead{};
  if (!opened) return fail(fs::cause_text(opened.error()));
  UniqueFd fd = std::move(*opened);
  if (::fstat(fd.get(), &st) != 0) return fail(fs::errno_text(errno));
  size = st.st_size;
  mtime_ms = mtime_ms_of(st);

  auto [start, saved] = QTRY(resume_point(fd.get(), cursor, size));
  const int64_t head_len = std::min(size, kHeadBytes);
  auto head = QTRY(hash_file_head(fd.get(), head_len));
  std::string head_hash = head.value_or("");

  auto parser = make_parser(kind, saved, file.path.filename().string(), lineage);
  // However the reading ends, the caller learns what the parser saw of the lineage.
  struct HandBack {
    const LineParser& parser;
    Lineage& out;
    ~HandBack() {
      if (const Lineage* l = parser.lineage()) out = *l;
    }
  } hand_back{*parser, lineage};
  FileRead result;
  std::vector<UsageEvent>& events = result.events;

  const int64_t offset = QTRY(read_lines(fd.get(), start, size, [&](std::string_view line) {
    line = strip_line_end(line);
    if (!line.empty()) parser->feed(line, events);
  }));

  result.read = true;
  result.pairs = parser->new_lineage();
  result.row = FileRow{file.path.string(),   std::string(engine_id(kind)), size, mtime_ms, offset, head_len,
                       std::move(head_hash), parser->state_text()};
  return result;
}

// Stores what one file's reading found under its own savepoint, so that a reader sees the file
// whole or not at all.
Result<FileOutcome> store_file(UsageDb& db, const FileRead& r) {
  if (!r.read) return FileOutcome{};
  auto store = [&]() -> sqlite::Result<int64_t> {
    auto sp = QTRY(db.connection().savepoint("usage_file"));
    int64_t changed = QTRY(db.upsert_events(r.events));
    for (const auto& [s, root] : r.pairs) QTRY_VOID(db.upsert_lineage(s, root));
    QTRY_VOID(db.upsert_file(r.row));
    QTRY_VOID(sp.release());
    return changed;
  };
  auto changed = store();
  if (!changed) return fail("store: " + changed.error().message);
  return FileOutcome{*changed, true};
}

// The files of one source, read on several threads and handed to `take` one by one in listing
// order on the calling thread, which stores them: the database sees the same writes in the same
// order as from a scan that reads one file after the other.
//
// Only Codex files depend on the files before them, through the session lineage. Each is read
// against the lineage as it stood when the source began, recording the entries it looked up; at
// its turn, when the lineage built from the files before it still gives every one of those entries
// the same value, that reading is the one a file-by-file scan would have made and is taken, its
// own lineage entries added; otherwise the file is read again there, against the current lineage.
// A session forked from one that appears earlier in the same scan is such a file.
template <class Take>
Result<void> read_in_order(SourceKind kind, const std::vector<SourceFile>& files,
                           const std::map<std::string, FileRow>& cursors, LineageMap& lineage,
                           unsigned readers, Take take) {
  const size_t n = files.size();
  auto cursor_of = [&](size_t i) -> std::optional<FileRow> {
    if (auto it = cursors.find(files[i].path.string()); it != cursors.end()) return it->second;
    return std::nullopt;
  };
  // The one writer is the slower side (a file's upserts take longer than reading and parsing it),
  // so two readers keep it busy; more only compete with it for the cores.
  if (readers == 0) readers = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
  const size_t threads = std::min<size_t>(readers, n);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) {
      const auto cursor = cursor_of(i);
      Lineage now(lineage);
      QTRY_VOID(take(files[i], read_file(kind, files[i], cursor, now)));
    }
    return {};
  }
  const LineageMap frozen = kind == SourceKind::codex ? lineage : LineageMap{};
  // Results wait for their turn; the readers stay at most this many files ahead of the writer.
  const size_t window = threads * 4;
  struct Slot {
    std::optional<Result<FileRead>> read;
    std::optional<Lineage> seen;
    size_t reader = 0;
  };
  std::vector<Slot> slots(n);
  // Stored results go back to the reader that made them, to be freed on its own thread: memory
  // freed on another thread than the one that took it goes through the allocator's locks.
  std::vector<std::vector<Slot>> spent(threads);
  std::mutex mu;
  std::condition_variable ready, moved;
  size_t next = 0, taken = 0;
  bool stop = false;
  auto work = [&](size_t self) {
    for (;;) {
      size_t i;
      std::vector<Slot> drop;
      {
        std::unique_lock lock(mu);
        moved.wait(lock, [&] { return stop || next >= n || next < taken + window; });
        drop.swap(spent[self]);
        if (stop || next >= n) return;
        i = next++;
      }
      drop.clear();
      Lineage seen = Lineage::ahead_of(frozen);
      auto r = read_file(kind, files[i], cursor_of(i), seen);
      {
        std::lock_guard lock(mu);
        slots[i].read = std::move(r);
        slots[i].seen = std::move(seen);
        slots[i].reader = self;
      }
      ready.notify_one();
    }
  };
  std::vector<std::jthread> pool;
  // Declared after the pool, so it ends first: the readers are told to stop before they are joined.
  struct Stop {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stop;
    ~Stop() {
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      cv.notify_all();
    }
  } stop_guard{mu, moved, stop};
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(work, t);
  for (size_t i = 0; i < n; ++i) {
    Slot slot;
    {
      std::unique_lock lock(mu);
      // The writer does not wait idle while its turn's file is still being read: it reads the next
      // unclaimed file itself, as a reader would (its turn's own when no reader has taken it yet).
      // On processors shared with other programs the readers may be waiting for one, and a scan
      // whose writer only waited was slower than one thread reading and storing in turn.
      while (!slots[i].read && next < n && next < taken + window) {
        const size_t j = next++;
        lock.unlock();
        Lineage seen = Lineage::ahead_of(frozen);
        auto r = read_file(kind, files[j], cursor_of(j), seen);
        lock.lock();
        slots[j].read = std::move(r);
        slots[j].seen = std::move(seen);
        slots[j].reader = threads;  // the writer's own: freed here
      }
      ready.wait(lock, [&] { return slots[i].read.has_value(); });
      slot = std::move(slots[i]);
      taken = i + 1;
    }
    moved.notify_all();
    if (slot.seen->still_holds(lineage)) {
      slot.seen->apply_to(lineage);
    } else {
      const auto cursor = cursor_of(i);
      Lineage now(lineage);
      slot.read = read_file(kind, files[i], cursor, now);
    }
    QTRY_VOID(take(files[i], *slot.read));
    if (slot.reader == threads) continue;
    std::lock_guard lock(mu);
    spent[slot.reader].push_back(std::move(slot));
  }
  return {};
}

}  // namespace

Result<FileOutcome> scan_file(UsageDb& db, LineageMap& lineage, SourceKind kind, const SourceFile& file,
                              const std::optional<FileRow>& cursor) {
  Lineage now(lineage);
  auto r = read_file(kind, file, cursor, now);
  if (!r) return std::unexpected(r.error());
  return store_file(db, *r);
}

namespace {

// The first scan of an empty table stores its rows without the time index (see scan_source_files).
Result<void> set_time_index_aside(UsageDb& db, int64_t total) {
  auto indexed = db.has_time_index();
  auto filled = db.has_events();
  auto known = db.has_files();
  if (!indexed || !filled || !known) {
    const auto& failed = !indexed ? indexed.error() : !filled ? filled.error() : known.error();
    return fail("check the time index: " + failed.message);
  }
  const bool defer_index = !*indexed || (total > 0 && !*filled && !*known);
  if (defer_index)
    if (auto d = db.drop_time_index(); !d) return fail("set the time index aside: " + d.error().message);
  return {};
}

// Puts the default checkpoint threshold back when the scan ends, however it ends.
struct ScanCheckpoints {
  sqlite::Connection& conn;
  ~ScanCheckpoints() { (void)conn.exec("PRAGMA wal_autocheckpoint = 1000"); }
};

// Files committed in groups (see scan_source_files); a group still open commits when the batch ends.
struct CommitBatch {
  sqlite::Connection& conn;
  bool enabled;
  bool open = false;
  int files = 0;
  sqlite::Result<void> begin() {
    if (!enabled || open) return {};
    QTRY_VOID(conn.exec("BEGIN IMMEDIATE"));
    open = true;
    files = 0;
    return {};
  }
  sqlite::Result<void> commit() {
    if (!open) return {};
    open = false;
    if (auto r = conn.exec("COMMIT"); !r) {
      if (!conn.autocommit()) (void)conn.exec("ROLLBACK");
      return r;
    }
    return {};
  }
  ~CommitBatch() { (void)commit(); }
};

// Forgets the stored files of a source that this scan did not see, unless a root of the source
// could not be listed (then an unseen file may only be out of reach).
Result<void> prune_unseen_files(UsageDb& db, const std::string& engine, const SourceListing& listing,
                                const std::set<std::string>& seen) {
  bool clean = std::none_of(listing.roots.begin(), listing.roots.end(), [](const RootStatus& r) {
    return r.state == RootStatus::State::denied || r.state == RootStatus::State::error;
  });
  if (!clean) return {};
  auto again = db.files_for_engine(engine);
  if (!again) return fail(engine + " prune: " + again.error().message);
  for (const auto& [path, row] : *again)
    if (!seen.contains(path))
      if (auto d = db.delete_file(path); !d) return fail(engine + " prune: " + d.error().message);
  return {};
}

}  // namespace

Result<std::pair<int64_t, int64_t>> scan_source_files(UsageDb& db, const std::vector<UsageSource>& srcs,
                                                      const ProgressFn& progress, const Clock& clock,
                                                      unsigned readers) {
  std::vector<SourceListing> listings;
  int64_t total = 0;
  for (const auto& s : srcs) {
    listings.push_back(list_source_files(s));
    total += static_cast<int64_t>(listings.back().files.size());
  }
  auto pairs = db.load_lineage();
  if (!pairs) return fail("load lineage: " + pairs.error().message);
  LineageMap lineage(pairs->begin(), pairs->end());
  auto report = [&](int64_t done, const std::string& engine, bool finished) {
    if (progress) progress(ScanProgress{done, total, engine, finished});
  };
  report(0, srcs.empty() ? std::string() : srcs.front().engine, false);

  // A first scan fills an empty table. Its rows go in without the time index, which is built once
  // afterwards from the stored rows (complete_time_index): kept up to date row by row, it cost
  // about as much as storing the rows (each response lands on a page of its own in time order).
  // Until then queries answer the same without it; a scan that stops on the way leaves it out, and
  // the next one goes on without it.
  // Only a scan with files to read and nothing stored yet counts as a first scan, so that scans
  // of a home without transcripts, or whose transcripts record no responses, change no schema.
  QTRY_VOID(set_time_index_aside(db, total));

  // A checkpoint copies the log into the database and waits for the disk twice; by default one
  // starts at every commit once the log holds 1,000 pages (4 MiB), several times in a first scan,
  // and those waits were a good part of its time. The scan lets the log grow to 32 MiB first.
  // Nothing is less safe for it: a power cut may still only undo whole commits, and with them the
  // cursors of their files, which are then read again.
  ScanCheckpoints checkpoints{db.connection()};
  (void)db.connection().exec("PRAGMA wal_autocheckpoint = 8192");

  // Outside a full rescan, files are committed in groups: each file still has its own savepoint,
  // so a reader sees whole files only, but a commit per file would write the touched index pages
  // to the log once per file (a first scan of a few hundred files wrote several times the
  // database's size). A full rescan is already one transaction.
  CommitBatch batch{db.connection(), db.connection().autocommit()};
  constexpr int kFilesPerCommit = 64;

  int64_t files_scanned = 0, events_added = 0, done = 0;
  for (size_t i = 0; i < srcs.size(); ++i) {
    const auto& src = srcs[i];
    auto cursors = db.files_for_engine(src.engine);
    if (!cursors) return fail("load cursors: " + cursors.error().message);
    std::set<std::string> seen;
    auto take = [&](const SourceFile& f, const Result<FileRead>& read) -> Result<void> {
      std::string key = f.path.string();
      if (auto b = batch.begin(); !b) return fail("start a commit: " + b.error().message);
      auto r = read ? store_file(db, *read) : Result<FileOutcome>(std::unexpected(read.error()));
      if (++batch.files >= kFilesPerCommit)
        if (auto c = batch.commit(); !c) return fail("commit: " + c.error().message);
      if (r) {
        events_added += r->events;
        if (r->read) ++files_scanned;
      } else {
        log::line("usage-stats", fmt::format("{} {}: {}", src.engine, key, r.error()));
      }
      seen.insert(std::move(key));
      report(++done, src.engine, false);
      return {};
    };
    QTRY_VOID(read_in_order(src.kind, listings[i].files, *cursors, lineage, readers, take));
    if (auto c = batch.commit(); !c) return fail(src.engine + " commit: " + c.error().message);
    QTRY_VOID(prune_unseen_files(db, src.engine, listings[i], seen));
    if (auto m = db.set_meta("last_scan_at:" + src.engine, std::to_string(clock.wall_ms())); !m)
      return fail(src.engine + " scan time: " + m.error().message);
  }
  if (auto m = db.set_meta("last_scan_at", std::to_string(clock.wall_ms())); !m)
    return fail("save scan time: " + m.error().message);
  report(total, srcs.empty() ? std::string() : srcs.back().engine, true);
  return std::pair(files_scanned, events_added);
}

Result<void> complete_time_index(UsageDb& db) {
  auto indexed = db.has_time_index();
  if (!indexed) return fail("check the time index: " + indexed.error().message);
  if (*indexed) return {};
  if (auto c = db.create_time_index(); !c) return fail("build the time index: " + c.error().message);
  return {};
}

Result<ScanSummary> scan_all(UsageDb& db, const std::vector<UsageSource>& srcs, bool full,
                             const ProgressFn& progress, const Clock& clock, unsigned readers) {
  const int64_t start = clock.wall_ms();
  if (full) {
    if (auto r = db.connection().exec("BEGIN IMMEDIATE"); !r)
      return fail("start rebuild: " + r.error().message);
    if (auto r = db.reset_for_full_rescan(); !r) {
      (void)db.connection().exec("ROLLBACK");
      return fail("start rebuild: " + r.error().message);
    }
  }
  auto counts = scan_source_files(db, srcs, progress, clock, readers);
  if (full) {
    auto end = db.connection().exec(counts ? "COMMIT" : "ROLLBACK");
    if (!end) {
      if (!db.connection().autocommit()) (void)db.connection().exec("ROLLBACK");
      return fail("finish rebuild: " + end.error().message);
    }
  }
  if (!counts) return std::unexpected(counts.error());
  const int64_t now = clock.wall_ms();
  return ScanSummary{counts->first, counts->second, now - start, now};
}

SourceStatus source_status(const UsageSource& source, const SourceListing& listing,
                           std::optional<int64_t> last_scan_at) {
  SourceStatus s;
  auto info = info_of(source.kind);
  s.engine = source.engine;
  s.label = info.label;
  for (const auto& r : source.roots) s.roots.push_back(r.string());
  if (info.env) s.env = info.env;
  s.files = static_cast<int64_t>(listing.files.size());
  auto first = [&](RootStatus::State st) -> const RootStatus* {
    for (const auto& r : listing.roots)
      if (r.state == st) return &r;
    return nullptr;
  };
  auto text = [](const RootStatus* r) { return r->root.string() + ": " + r->error; };
  const RootStatus* denied = first(RootStatus::State::denied);
  const RootStatus* error = first(RootStatus::State::error);
  if (first(RootStatus::State::ok)) {
    s.status = "ok";
    if (denied)
      s.error = text(denied);
    else if (error)
      s.error = text(error);
  } else if (denied) {
    s.status = "denied";
    s.error = text(denied);
  } else if (error) {
    s.status = "error";
    s.error = text(error);
  } else {
    s.status = "missing";
  }
  s.lastScanAt = last_scan_at;
  return s;
}

std::map<std::string, int64_t> load_source_scan_times(const stdfs::path& path) {
  std::map<std::string, int64_t> out;
  auto db = UsageDb::open(path);
  if (!db) return out;
  for (const char* e : {"claude", "codex", "pi", "omp"}) {
    auto v = db->meta_value(std::string("last_scan_at:") + e);
    if (v && *v) out[e] = **v;
  }
  return out;
}

std::vector<SourceStatus> sources_task(const stdfs::path& path) {
  auto times = load_source_scan_times(path);
  std::vector<SourceStatus> out;
  for (const auto& s : sources()) {
    auto listing = list_source_files(s);
    std::optional<int64_t> t;
    if (auto it = times.find(s.engine); it != times.end()) t = it->second;
    out.push_back(source_status(s, listing, t));
  }
  return out;
}

}  // namespace quilm::usage_stats
