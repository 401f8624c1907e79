/*
 * Finds the sessions that several engines leave on disk as files or database rows, and turns a
 * found candidate into an index row. discover_sessions runs the per-workspace lookups first, whose
 * candidates carry id and workspace, then lists the files of engines whose candidates carry
 * neither; summarize_candidate reads those two from the file's head. PassReads keeps the engines'
 * shared indexes for one pass, while mutex-guarded caches for the whole process keep headers,
 * sub-agent verdicts and JSON records until the file's stat changes. In discovery, a folder or
 * database that cannot be opened adds no candidates.
 */
#include "history/discovery.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/env.h"
#include "core/ids.h"
#include "core/json_fast.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "engine/resolve.h"
#include "history/extract/source.h"
#include "history/extract/summary.h"
#include "settings/paths.h"

namespace quilm::history::discovery {

namespace stdfs = std::filesystem;

namespace {

// Answers null for a value that is not an object as well as for an absent key, so callers need no
// type test first. The pointer is good only while the value lives unchanged.
const Json* field(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
// A string member as a view into the value (empty when absent or not a string).
std::string_view text_field(const Json& v, const char* key) {
  // The view points into the JSON value, so copy it before the value goes away.
  const Json* f = field(v, key);
  return f && f->is_string() ? std::string_view(f->get_ref<const std::string&>()) : std::string_view();
}

// A listing error ends the loop and keeps the entries found so far, so a missing folder simply
// gives an empty list. The order is the file system's own and not to be relied on.
std::vector<stdfs::path> list_dir(const stdfs::path& dir, std::size_t limit = SIZE_MAX) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end && out.size() < limit; it.increment(ec))
    out.push_back(it->path());
  return out;
}

// The entries with the kinds the listing reports (no stat but for links, which are followed as a
// stat would follow them).
std::vector<stdfs::directory_entry> list_entries(const stdfs::path& dir) {
  std::vector<stdfs::directory_entry> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}
bool entry_is_dir(const stdfs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}
bool entry_is_file(const stdfs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec);
}

bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}
bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// A key for "the same path": components joined by "/", repeated separators and "." ignored.
std::string path_key(std::string_view p) {
  // The test against "/" keeps the root from getting a second separator: "/a//b/./c" becomes
  // "/a/b/c". This works on text only, so two paths that meet through a link keep different keys.
  std::string k;
  PathComponents c(p);
  while (auto part = c.next()) {
    if (!k.empty() && k != "/") k.push_back('/');
    k.append(*part);
  }
  return k;
}

std::optional<FileStat> stat_of(const stdfs::path& p) { return file_stat(p.string()); }

// A plain session file whose name holds the compound separator would later be read as an
// OpenCode database path; such files are left out.
bool plain_path_ok(const stdfs::path& p) { return p.native().find(kCompoundSeparator) == std::string::npos; }

// None stands for a missing database as well as one that fails to open; the callers treat both as
// holding no sessions.
std::optional<sqlite::Connection> open_read_only(const stdfs::path& p) {
  if (!is_file(p)) return std::nullopt;
  auto c = sqlite::Connection::open(p.string(), sqlite::open_flags::read_only);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// The names a workspace's project folder may have been made from: as listed, without trailing
// separators, and the canonical forms of both.
std::vector<std::string> workspace_spellings(std::string_view w) {
  // For "/w/p/" the list starts with "/w/p/" and "/w/p", then come the canonical forms where the
  // folder resolves.
  std::vector<std::string> names;
  std::string trimmed(w);
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  for (const std::string& n : {std::string(w), trimmed}) names.push_back(n);
  // The bound is fixed at 2 because the loop appends to the vector it reads; the added canonical
  // forms must not be resolved again.
  for (std::size_t i = 0; i < 2; ++i) {
    std::error_code ec;
    if (names[i].empty()) continue;
    auto c = stdfs::canonical(names[i], ec);
    if (!ec) names.push_back(c.string());
  }
  // Repeated spellings are dropped with the order kept, which matters because project_files
  // prefers the earlier folder.
  std::vector<std::string> out;
  for (auto& n : names) {
    if (n.empty()) continue;
    bool dup = false;
    for (auto& o : out) dup = dup || o == n;
    if (!dup) out.push_back(std::move(n));
  }
  return out;
}

void project_files(const std::vector<stdfs::path>& dirs, std::string_view workspace, std::string_view engine,
                   bool skip_history, std::vector<SessionCandidate>& out) {
  // The stems are shared by all the folders, so a session found under two spellings of the
  // workspace is reported once, from the first folder that has it.
  std::set<std::string> stems;
  for (const auto& d : dirs) {
    for (const auto& e : list_dir(d)) {
      if (e.extension() != ".jsonl" || !plain_path_ok(e)) continue;
      std::string stem = e.stem().string();
      // The stem becomes the session id, so a name that is not valid UTF-8 is left out.
      if (!text::is_valid_utf8(stem) || stem.empty()) continue;
      if (skip_history && stem == "history") continue;
      if (!stems.insert(stem).second) continue;
      out.push_back({stem, std::string(workspace), e.string(), std::string(engine)});
    }
  }
}

std::vector<SessionCandidate> claude_candidates(std::string_view w) {
  stdfs::path projects = engine::home_from_env("CLAUDE_CONFIG_DIR", ".claude") / "projects";
  std::vector<stdfs::path> dirs;
  // Different spellings can encode to one folder name; listing that folder once is enough.
  std::set<std::string> seen;
  for (const auto& n : workspace_spellings(w)) {
    std::string enc = claude_folder_name(n);
    if (seen.insert(enc).second) dirs.push_back(projects / enc);
  }
  std::vector<SessionCandidate> out;
  project_files(dirs, w, "claude", true, out);
  return out;
}

std::vector<SessionCandidate> qoder_candidates(std::string_view w, std::string_view engine) {
  stdfs::path projects =
      engine::home_from_env(std::nullopt, engine == "qoder" ? ".qoder" : ".qoder-cn") / "projects";
  std::vector<stdfs::path> dirs;
  std::set<std::string> seen;
  for (const auto& n : workspace_spellings(w)) {
    std::string enc = qoder_folder_name(n);
    // An empty name would make the path the projects folder itself.
    if (!enc.empty() && seen.insert(enc).second) dirs.push_back(projects / enc);
  }
  std::vector<SessionCandidate> out;
  project_files(dirs, w, engine, false, out);
  return out;
}

// canonical_cwd is none when the recorded folder no longer resolves, and mtime_raw is 0 when the
// file's stat failed, so such a file loses to one with a later time.
struct CodebuddyEntry {
  SessionHeader header;
  std::optional<std::string> canonical_cwd;
  stdfs::path path;
  std::int64_t mtime_raw = 0;
};

// Keeps one file per session id: the newest, or on equal times the one with the greater path, so
// the choice does not depend on the listing order. by_id holds positions in kept, which is why the
// sort by path waits until the loop is over.
std::vector<CodebuddyEntry> codebuddy_index() {
  std::vector<CodebuddyEntry> kept;
  std::map<std::string, std::size_t> by_id;
  for (const auto& f : list_codebuddy_files()) {
    auto st = stat_of(f);
    auto h = read_session_header(f, st);
    if (!h || !*h) continue;
    CodebuddyEntry e{**h, std::nullopt, f, st ? st->mtime_ms : 0};
    std::error_code ec;
    auto c = stdfs::canonical(e.header.cwd, ec);
    if (!ec) e.canonical_cwd = c.string();
    auto it = by_id.find(e.header.session_id);
    if (it == by_id.end()) {
      by_id.emplace(e.header.session_id, kept.size());
      kept.push_back(std::move(e));
    } else {
      CodebuddyEntry& k = kept[it->second];
      if (e.mtime_raw > k.mtime_raw || (e.mtime_raw == k.mtime_raw && e.path > k.path)) k = std::move(e);
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return kept;
}

void walk_codex(const stdfs::path& top, std::vector<stdfs::path>& out) {
  // A link that points back up the tree would otherwise be walked for ever.
  std::set<std::pair<dev_t, ino_t>> visited;
  // An explicit stack replaces recursion, so a deep tree cannot exhaust the call stack.
  std::vector<stdfs::path> stack{top};
  while (!stack.empty()) {
    stdfs::path dir = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    // stat follows links, so a linked folder is walked too; device and inode then tell whether the
    // same folder was reached before by another name.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
    for (const auto& entry : list_entries(dir)) {
      const stdfs::path& e = entry.path();
      if (entry_is_dir(entry)) {
        stack.push_back(e);
        continue;
      }
      std::string name = e.filename().string();
      if (name.starts_with("rollout-") && name.ends_with(".jsonl") && text::is_valid_utf8(name) &&
          plain_path_ok(e))
        out.push_back(e);
    }
  }
}

// Session files lie exactly one folder below "sessions"; files directly in it or deeper down are
// not found.
std::vector<stdfs::path> pi_family_files(std::string_view dot) {
  std::vector<stdfs::path> out;
  for (const auto& d : list_dir(engine::home_from_env(std::nullopt, dot) / "agent" / "sessions"))
    for (const auto& f : list_dir(d))
      if (f.extension() == ".jsonl" && plain_path_ok(f)) out.push_back(f);
  return out;
}

std::vector<stdfs::path> dsh_files() {
  std::vector<stdfs::path> out;
  for (const auto& root : session_roots("dsh"))
    for (const auto& a : list_dir(root))
      for (const auto& b : list_dir(a)) {
        // A session folder may hold several versions of its log and only the highest is reported:
        // session.v3.jsonl.zstd wins over session.v2.jsonl.zstd, and session.jsonl.zstd counts as
        // 0. Testing best first lets version 0 be chosen when it stands alone.
        std::optional<stdfs::path> best;
        std::uint32_t best_v = 0;
        for (const auto& entry : list_entries(b)) {
          const stdfs::path& f = entry.path();
          auto [ok, v] = is_dsh_session_log(f.filename().string());
          if (!ok || !entry_is_file(entry) || !plain_path_ok(f)) continue;
          if (!best || v > best_v) {
            best = f;
            best_v = v;
          }
        }
        if (best) out.push_back(*best);
      }
  return out;
}

// Keyed by the path text. A stored none is a result too: the file was read and had no header, so
// it is not read again while its stat stays the same.
struct HeaderCache {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<FileStat, std::optional<SessionHeader>>> map;
};
HeaderCache& header_cache() {
  static HeaderCache c;
  return c;
}

// What the clean-ups and lookups learn from a file, kept across passes while the file is the same:
// same device, inode, size and modification time (in ns), so a rewrite is always seen.
struct FileStampKey {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileStampKey&, const FileStampKey&) = default;
};
// Only regular files get a key, so anything else is computed afresh each time. The time is joined
// into one number: 1 s and 500000000 ns give 1500000000.
std::optional<FileStampKey> stamp_key_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return FileStampKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
std::optional<FileStampKey> file_stamp_key(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_key_of(st);
}
// The key of the file open at `fd` (-1: of the file at `path`).
std::optional<FileStampKey> file_stamp_key(const stdfs::path& path, int fd) {
  if (fd < 0) return file_stamp_key(path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_key_of(st);
}
constexpr std::size_t kStampCacheLimit = 16384;
// JSON files above this are read every time rather than kept.
constexpr std::uint64_t kCachedJsonLimit = 256 * 1024;

// The lock is not held while compute runs, so a slow read does not block lookups of other files.
// Two threads may therefore compute the same file at once, and the later store stands.
template <class V>
struct StampCache {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<FileStampKey, V>> map;

  // `fd`, where given, is the file at `path` open already, which `compute` reads: its value is kept
  // only while the path still names that file.
  template <class F>
  V get(const stdfs::path& path, F&& compute, bool keep = true, int fd = -1) {
    auto key = file_stamp_key(path, fd);
    if (!key) return compute();
    {
      std::lock_guard lock(mu);
      if (auto it = map.find(path.string()); it != map.end() && it->second.first == *key)
        return it->second.second;
    }
    V v = compute();
    // Kept only when the file did not change while it was read.
    if (keep && file_stamp_key(path) == key) {
      std::lock_guard lock(mu);
      // There is no ageing of entries: when the map is full, a new path empties it whole, which
      // costs rereads but never a wrong answer. A path already in the map is just replaced.
      if (map.size() >= kStampCacheLimit && !map.contains(path.string())) map.clear();
      map[path.string()] = {*key, v};
    }
    return v;
  }
  void clear() {
    std::lock_guard lock(mu);
    map.clear();
  }
};
StampCache<bool>& codex_verdicts() {
  static StampCache<bool> c;
  return c;
}
StampCache<bool>& dsh_verdicts() {
  static StampCache<bool> c;
  return c;
}
StampCache<std::optional<Json>>& json_files() {
  static StampCache<std::optional<Json>> c;
  return c;
}
StampCache<std::optional<OpencodeRecord>>& opencode_records() {
  static StampCache<std::optional<OpencodeRecord>> c;
  return c;
}

// What one pass reads of the engines' shared indexes, databases and JSON trees. Each is read on
// first use and then matched against every workspace, so a pass costs one read of each whatever
// the number of workspaces; the per-workspace matching keeps the lookups' order and rules.
struct KimiLine {
  std::string work_dir, session_id;
  stdfs::path wire;
  mutable std::optional<bool> usable;  // a regular file with a plain path (asked once per pass)
};

// Reads each root's index as JSON lines and keeps a line only when it names a work folder, a
// session id and a session folder. A line that cannot be read or parsed is passed over, so one
// damaged line does not hide those after it.
std::vector<KimiLine> read_kimi_index() {
  std::vector<KimiLine> out;
  for (const auto& root : session_roots("kimi")) {
    auto bytes = extract::ByteSource::open(root / "session_index.jsonl", false);
    if (!bytes) continue;
    extract::LineReader lines(std::move(*bytes));
    std::string line;
    for (;;) {
      auto got = lines.next(line);
      if (got == extract::LineReader::Got::end) break;
      if (got == extract::LineReader::Got::unreadable) continue;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto v = json::parse(line);
      if (!v || !v->is_object()) continue;
      // A present first key whose value is not a string leaves the line without that value.
      auto pick = [&](const char* a, const char* b) -> std::optional<std::string> {
        const Json* f = field(*v, a);
        if (!f) f = field(*v, b);
        if (!f || !f->is_string()) return std::nullopt;
        return f->get<std::string>();
      };
      auto dir = pick("workDir", "work_dir");
      if (!dir || dir->empty()) continue;
      auto id = pick("sessionId", "session_id"), folder = pick("sessionDir", "session_dir");
      if (!id || !folder) continue;
      std::string sid(text::trim(*id)), sdir(text::trim(*folder));
      if (sid.empty() || sdir.empty()) continue;
      out.push_back(
          {std::move(*dir), std::move(sid), stdfs::path(sdir) / "agents" / "main" / "wire.jsonl", {}});
    }
  }
  return out;
}

struct GrokFolder {
  std::string decoded;
  stdfs::path path;
};

// The folder name is the percent-encoded workspace: "%2Fw%2Fp" decodes to "/w/p". The original
// path is kept beside it, since the decoded text cannot be used to open the folder.
std::vector<GrokFolder> read_grok_roots() {
  std::vector<GrokFolder> out;
  for (const auto& root : session_roots("grok"))
    for (const auto& folder : list_dir(root))
      if (is_dir(folder))
        out.push_back({percent_decode_lossy(text::from_utf8_lossy(folder.filename().string())), folder});
  return out;
}

struct AgyIndex {
  stdfs::path home;
  struct Row {
    std::string id;
    std::vector<std::string> paths;  // the "file://" URIs, decoded, in order
  };
  std::vector<Row> rows;
  std::vector<std::pair<std::string, std::string>> last;  // workspace key, trimmed conversation id
};

// Joins two sources: the summaries database, which lists workspace URIs per conversation, and a
// JSON object that maps a workspace to its last conversation. Either may be missing without
// affecting the other.
AgyIndex read_agy_index() {
  AgyIndex x;
  x.home = engine::antigravity_home();
  if (auto conn = open_read_only(x.home / "conversation_summaries.db")) {
    auto st = conn->prepare("SELECT conversation_id, workspace_uris FROM conversation_summaries");
    while (st) {
      auto more = st->step();
      // A step error ends the reading like the last row does, and the rows read until then are
      // kept.
      if (!more || !*more) break;
      auto id = st->row().get<std::string>(0);
      auto uris = st->row().get<std::string>(1);
      if (!id || !uris || text::trim(*id).empty()) continue;
      auto arr = json::parse(*uris);
      if (!arr || !arr->is_array()) continue;
      AgyIndex::Row row{std::move(*id), {}};
      for (const Json& u : *arr) {
        if (!u.is_string()) continue;
        std::string_view s = u.get_ref<const std::string&>();
        if (s.starts_with("file://")) row.paths.push_back(percent_decode_lossy(s.substr(7)));
      }
      if (!row.paths.empty()) x.rows.push_back(std::move(row));
    }
  }
  if (auto last = read_json_file(x.home / "cache" / "last_conversations.json"); last && last->is_object()) {
    for (const auto& [k, v] : last->items()) {
      if (!v.is_string()) continue;
      std::string id(text::trim(v.get_ref<const std::string&>()));
      if (!id.empty()) x.last.emplace_back(k, std::move(id));
    }
  }
  return x;
}

struct MinimaxIndex {
  struct Row {
    std::string session_id, workspace_dir, project_dir;
    stdfs::path transcript;
    mutable std::optional<bool> usable;
  };
  std::vector<Row> rows;
};

MinimaxIndex read_minimax_index() {
  MinimaxIndex x;
  stdfs::path home = engine::home_from_env("MINIMAX_DATA_DIR", ".minimax");
  auto conn = open_read_only(home / "v2" / "sqlite" / "runtime-state.sqlite");
  if (!conn) return x;
  // COALESCE turns NULL into an empty text, so a missing folder can be read as a string and is
  // sorted out by the empty tests below.
  auto st = conn->prepare(
      "SELECT session_id, COALESCE(workspace_dir, ''), COALESCE(project_workspace_dir, ''), "
      "COALESCE(history_relative_dir, '') FROM local_runtime_sessions WHERE session_kind = 'conversation' "
      "AND "
      "visibility = 'visible' AND archived = 0");
  while (st) {
    auto more = st->step();
    if (!more || !*more) break;
    auto r = st->row();
    auto id = r.get<std::string>(0), wd = r.get<std::string>(1), pwd = r.get<std::string>(2),
         rel = r.get<std::string>(3);
    if (!id || !wd || !pwd || !rel) continue;
    std::string sid(text::trim(*id));
    // The slashes at both ends must go because joining a path with an absolute one discards the
    // left side. "/p/s/" becomes "p/s" and so stays below the sessions folder.
    std::string_view rd = text::trim(*rel);
    while (!rd.empty() && rd.front() == '/') rd.remove_prefix(1);
    while (!rd.empty() && rd.back() == '/') rd.remove_suffix(1);
    if (sid.empty() || rd.empty()) continue;
    std::string_view a = text::trim(*wd), b = text::trim(*pwd);
    // One of the two folders is enough to match a workspace; a row with neither could match none.
    if (a.empty() && b.empty()) continue;
    x.rows.push_back({std::move(sid),
                      std::string(a),
                      std::string(b),
                      home / "v2" / "sessions" / stdfs::path(rd) / "messages.jsonl",
                      {}});
  }
  return x;
}

// One OpenCode home as a pass reads it: its JSON session records (superseded ones already left
// out) and the database's most recently updated sessions, both in the lookup's order.
struct OpencodeHome {
  struct Record {
    std::string directory, id;
    stdfs::path path;
  };
  std::vector<Record> records;
  std::string database;                                   // the database path as text, for compound paths
  std::vector<std::pair<std::string, std::string>> rows;  // id, directory
};

OpencodeHome read_opencode_home(const stdfs::path& home) {
  OpencodeHome x;
  // Read before the JSON records because it decides which of them to drop: a session the database
  // holds in an equal or newer state is left to its database row.
  auto updates = opencode_db_updates(home);
  // The limits bound the work in a large store: 64 folders of 512 entries each, in listing order,
  // and further down the 512 most recently updated database rows.
  for (const auto& folder : list_dir(home / "storage" / "session", 64)) {
    if (!is_dir(folder)) continue;
    for (const auto& f : list_dir(folder, 512)) {
      if (f.extension() != ".json" || !plain_path_ok(f)) continue;
      auto rec = opencode_session_record(f);
      if (!rec || rec->directory.empty()) continue;
      std::string id = rec->id ? *rec->id : f.stem().string();
      if (id.empty() || opencode_superseded_at(updates, id, rec->updated)) continue;
      x.records.push_back({rec->directory, std::move(id), f});
    }
  }
  stdfs::path dbp = home / "opencode.db";
  auto conn = open_read_only(dbp);
  if (!conn) return x;
  x.database = dbp.string();
  // The filter's text depends on the tables and columns this database has, so the statement is put
  // together for each connection.
  std::string sql = "SELECT id, directory FROM session WHERE time_archived IS NULL" +
                    opencode_session_filter(*conn) + " ORDER BY time_updated DESC LIMIT ?1";
  auto st = conn->prepare(sql);
  if (!st || !st->bind(1, std::int64_t{512})) return x;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    auto id = st->row().get<std::string>(0), dir = st->row().get<std::string>(1);
    if (!id || !dir || id->empty() || dir->empty()) continue;
    x.rows.emplace_back(std::move(*id), std::move(*dir));
  }
  return x;
}

// Goes up once per shared store actually read, so a caller can see that more workspaces do not
// mean more reads of the same store. It is atomic because it belongs to the whole process.
std::atomic<std::uint64_t> g_shared_reads{0};

// Loads each store when a lookup first asks for it and never refreshes it. Use one object per
// pass, since a kept one would miss later sessions, and do not share it between threads, since its
// members have no lock.
class PassReads {
 public:
  std::vector<SessionCandidate> kimi(std::string_view w) {
    if (!kimi_) {
      kimi_ = read_kimi_index();
      ++g_shared_reads;
    }
    std::vector<SessionCandidate> out;
    // Several index lines may name one wire file; the first usable line for this workspace gives
    // the session id. Keying on the path rather than the id is what catches two ids for one file.
    std::set<std::string> taken;
    for (const KimiLine& l : *kimi_) {
      if (!paths_equal(l.work_dir, w)) continue;
      // The answer is kept in the line, so a file is asked for only when some workspace matches
      // it, and then once per pass.
      if (!l.usable) l.usable = is_file(l.wire) && plain_path_ok(l.wire);
      if (!*l.usable || !taken.insert(path_key(l.wire.string())).second) continue;
      out.push_back({l.session_id, std::string(w), l.wire.string(), "kimi"});
    }
    return out;
  }

  std::vector<SessionCandidate> grok(std::string_view w) {
    if (!grok_) {
      grok_ = read_grok_roots();
      ++g_shared_reads;
    }
    std::vector<SessionCandidate> out;
    for (const GrokFolder& g : *grok_) {
      if (!paths_equal(g.decoded, w)) continue;
      for (const auto& s : list_dir(g.path)) {
        stdfs::path chat = s / "chat_history.jsonl";
        // The id is repaired to valid UTF-8 for the candidate, while the path keeps the name's own
        // bytes so that the file can still be opened.
        std::string id = s.filename().string();
        if (id.empty() || !is_dir(s) || !is_file(chat) || !plain_path_ok(chat)) continue;
        out.push_back({text::from_utf8_lossy(id), std::string(w), chat.string(), "grok"});
      }
    }
    return out;
  }

  std::vector<SessionCandidate> agy(std::string_view w) {
    if (!agy_) {
      agy_ = read_agy_index();
      ++g_shared_reads;
    }
    // A vector searched in order rather than a sorted map, so the candidates keep the order in
    // which the ids came: summaries first, then the last conversations.
    std::vector<std::pair<std::string, stdfs::path>> map;
    auto give = [&](const std::string& id) {
      for (auto& [k, _] : map)
        if (k == id) return;
      map.emplace_back(id, agy_->home / "conversations" / (id + ".db"));
    };
    for (const auto& row : agy_->rows)
      for (const auto& p : row.paths)
        if (paths_equal(p, w)) {
          give(row.id);
          // One matching folder settles the row; its remaining folders would only offer the same
          // id again.
          break;
        }
    for (const auto& [k, id] : agy_->last)
      if (paths_equal(k, w)) give(id);
    std::vector<SessionCandidate> out;
    // Both sources may name conversations whose database is gone, so the file is tested before a
    // candidate is made.
    for (auto& [id, p] : map)
      if (is_file(p) && plain_path_ok(p)) out.push_back({id, std::string(w), p.string(), "agy"});
    return out;
  }

  std::vector<SessionCandidate> minimax(std::string_view w) {
    if (!minimax_) {
      minimax_ = read_minimax_index();
      ++g_shared_reads;
    }
    std::vector<SessionCandidate> out;
    for (const auto& r : minimax_->rows) {
      const std::string &a = r.workspace_dir, &b = r.project_dir;
      // The empty tests come first so that an unset folder is never compared with the workspace.
      if (!((!a.empty() && paths_equal(a, w)) || (!b.empty() && paths_equal(b, w)))) continue;
      if (!r.usable) r.usable = is_file(r.transcript) && plain_path_ok(r.transcript);
      if (*r.usable) out.push_back({r.session_id, std::string(w), r.transcript.string(), "minimax"});
    }
    return out;
  }

  std::vector<SessionCandidate> opencode(std::string_view w) {
    std::vector<SessionCandidate> out;
    // Shared by all the homes of this workspace: the first home that has an id wins, and within a
    // home a JSON record comes before a database row.
    std::set<std::string, std::less<>> taken;
    for (const auto& home : opencode_homes(w)) {
      std::string key = path_key(home.string());
      // Homes are kept by path key because the list differs per workspace: its last entry is
      // <workspace>/.opencode, while the others are common and are read once.
      auto it = opencode_.find(key);
      if (it == opencode_.end()) {
        it = opencode_.emplace(key, read_opencode_home(home)).first;
        ++g_shared_reads;
      }
      const OpencodeHome& h = it->second;
      for (const auto& r : h.records) {
        if (!paths_equal(r.directory, w) || taken.contains(r.id)) continue;
        taken.insert(r.id);
        out.push_back({r.id, std::string(w), r.path.string(), "opencode"});
      }
      for (const auto& [id, dir] : h.rows) {
        if (!paths_equal(dir, w) || taken.contains(id)) continue;
        taken.insert(id);
        // A database session has no file of its own, so its path is the database path, the
        // separator and the id, which split_compound_path takes apart again when the session is
        // deleted.
        std::string compound = h.database;
        compound.push_back(kCompoundSeparator);
        compound += id;
        out.push_back({id, std::string(w), std::move(compound), "opencode"});
      }
    }
    return out;
  }

 private:
  std::optional<std::vector<KimiLine>> kimi_;
  std::optional<std::vector<GrokFolder>> grok_;
  std::optional<AgyIndex> agy_;
  std::optional<MinimaxIndex> minimax_;
  std::map<std::string, OpencodeHome> opencode_;
};

}  // namespace

std::string claude_folder_name(std::string_view w) {
  // One "-" per character that is not an ASCII letter or digit (a multi-byte character included).
  std::string out;
  out.reserve(w.size());
  std::size_t i = 0;
  while (i < w.size()) {
    char c = w[i];
    std::size_t start = i;
    text::next_code_point(w, i);
    // next_code_point moves i past the whole character, so a step of more than one byte gives a
    // single "-". "/home/é_1" becomes "-home---1".
    bool keep =
        i - start == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    out.push_back(keep ? c : '-');
  }
  return out;
}

// "C:\w\p\" turns into "C:/w/p/", loses its last slash and ends as "C--w-p". Other characters
// stay, unlike in claude_folder_name. The size test keeps a lone "/" from being emptied, so it
// becomes "-".
std::string qoder_folder_name(std::string_view w) {
  std::string s(w);
  for (char& c : s)
    if (c == '\\') c = '/';
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  for (char& c : s)
    if (c == '/' || c == ':') c = '-';
  return s;
}

std::string percent_decode_lossy(std::string_view t) { return text::from_utf8_lossy(ids::percent_decode(t)); }

namespace {

// A file's head lines as `read_head_lines` gives them, with the bytes read for them and the source
// that gives the rest of the file after those bytes (none when the file could not be read).
struct Head {
  Result<std::vector<Json>> lines;
  std::string bytes;
  std::unique_ptr<extract::ByteSource> rest;
};

// `read_head_lines` from `src`; `buf` gets the bytes read.
Result<std::vector<Json>> head_lines(extract::ByteSource& src, std::size_t n, std::string_view only_type,
                                     std::string& buf) {
  buf.clear();
  std::size_t lines = 0;
  bool eof = false;
  // Reading goes on in blocks of 16384 bytes until n line ends are seen or the buffer holds
  // 1048576 bytes, which is 64 full blocks. This bounds the memory a file with huge lines can
  // take.
  while (lines < n && buf.size() <= 1048575) {
    std::size_t old = buf.size();
    buf.resize(old + 16384);
    std::size_t got = QTRY(src.read(buf.data() + old, 16384));
    buf.resize(old + got);
    if (got == 0) {
      eof = true;
      break;
    }
    // The search starts at the new block, so bytes read earlier are not counted twice.
    for (std::size_t at = old; (at = buf.find('\n', at)) != std::string::npos; ++at) ++lines;
  }
  // Only the first n lines are read: the bytes after the n-th line's end are dropped before the
  // repair (which never joins bytes across a line end), and text that is valid already is kept.
  std::string_view head = buf;
  for (std::size_t k = 0, at = 0; k < n; ++k) {
    const std::size_t nl = head.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
    if (k + 1 == n) head = head.substr(0, at);
  }
  std::string repaired;
  if (!simdjson::validate_utf8(head)) {
    repaired = text::from_utf8_lossy(head);
    head = repaired;
  }
  std::vector<std::string_view> pieces;
  std::string_view rest = head;
  for (;;) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      // Text without a line end is a whole line only at the end of the file. Otherwise the read
      // stopped in the middle of it, and parsing the cut piece would be pointless.
      if (eof) pieces.push_back(rest);
      break;
    }
    pieces.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  // A string that needs no escape is written with its bytes between quotes unless a \u escape
  // spells one of them; a line holding neither cannot have it as its "type".
  std::string quoted;
  if (!only_type.empty()) {
    quoted.reserve(only_type.size() + 2);
    quoted.append(1, '"').append(only_type).append(1, '"');
  }
  std::vector<Json> out;
  // n counts lines of the file, not results: a line passed over by the type filter or by failed
  // parsing still uses up one. The filter is only a quick first test, as the quoted word may stand
  // elsewhere in the line, so callers must still compare "type".
  for (std::size_t i = 0; i < pieces.size() && i < n; ++i) {
    const std::string_view t = text::trim(pieces[i]);
    if (!quoted.empty() && t.find(quoted) == std::string_view::npos &&
        t.find("\\u") == std::string_view::npos)
      continue;
    if (auto v = json::parse_fast(t)) out.push_back(std::move(*v));
  }
  return out;
}

Head read_head(const stdfs::path& path, bool compressed, std::size_t n, std::string_view only_type,
               UniqueFd opened = {}) {
  Head h;
  auto src = opened ? extract::ByteSource::open(std::move(opened), path, compressed)
                    : extract::ByteSource::open(path, compressed);
  if (!src) {
    h.lines = fail(src.error());
    return h;
  }
  // The buffer may hold more than the n lines returned. Since the source stands after the whole
  // buffer, anyone going on with the file must put all of h.bytes before h.rest.
  h.lines = head_lines(**src, n, only_type, h.bytes);
  if (h.lines) h.rest = std::move(*src);
  return h;
}

}  // namespace

Result<std::vector<Json>> read_head_lines(const stdfs::path& path, bool compressed, std::size_t n,
                                          std::string_view only_type) {
  return read_head(path, compressed, n, only_type).lines;
}

Result<std::optional<SessionHeader>> read_session_header(const stdfs::path& path,
                                                         const std::optional<FileStat>& stat) {
  std::string key = path.string();
  // Without a stat the cache is neither asked nor filled, as there would be nothing to tell a
  // changed file by. With one, both size and modification time must match.
  if (stat) {
    HeaderCache& c = header_cache();
    std::lock_guard lock(c.mu);
    auto it = c.map.find(key);
    if (it != c.map.end() && it->second.first.size == stat->size &&
        it->second.first.mtime_ms == stat->mtime_ms)
      return it->second.second;
  }
  // The lock is released during the read, so two threads may read the same file. A read error
  // returns from here and is not cached, so the next call tries again.
  auto lines = QTRY(read_head_lines(path, false, 64));
  std::optional<SessionHeader> header;
  // The first of the 64 head lines with a non-blank "cwd" decides. If that line has no
  // "sessionId", the file's stem stands in for it, even when a later line has one.
  for (const Json& v : lines) {
    std::string_view cwd = text::trim(text_field(v, "cwd"));
    if (cwd.empty()) continue;
    std::string id(text::trim(text_field(v, "sessionId")));
    if (id.empty()) id = path.stem().string();
    header = SessionHeader{id, std::string(cwd)};
    break;
  }
  if (stat) {
    HeaderCache& c = header_cache();
    std::lock_guard lock(c.mu);
    // At the limit a new path clears the whole cache, while a known path is simply overwritten.
    if (c.map.size() >= kHeaderCacheLimit && !c.map.contains(key)) c.map.clear();
    c.map[key] = {*stat, header};
  }
  return header;
}

void clear_header_cache() {
  std::lock_guard lock(header_cache().mu);
  header_cache().map.clear();
}
std::size_t header_cache_size() {
  std::lock_guard lock(header_cache().mu);
  return header_cache().map.size();
}

// The two layers differ in meaning: an error is a file that could not be read, an inner none is a
// readable file whose head names no folder. delete_codebuddy decides by this difference.
Result<std::optional<std::string>> recorded_session_id(const stdfs::path& path) {
  auto h = QTRY(read_session_header(path, stat_of(path)));
  if (!h) return std::optional<std::string>();
  return std::optional<std::string>(h->session_id);
}

// The text test comes first and needs no file to exist; the canonical one finds a match through
// links but needs both paths to resolve.
bool path_is_under(const stdfs::path& path, const stdfs::path& root) {
  if (has_component_prefix(path.string(), root.string())) return true;
  std::error_code a, b;
  auto cp = stdfs::canonical(path, a);
  auto cr = stdfs::canonical(root, b);
  return !a && !b && has_component_prefix(cp.string(), cr.string());
}

// The unversioned name counts as version 0 and "session.v12.jsonl.zstd" as 12. A leading zero is
// refused, so "v0" and "v012" are not logs and no version can be written in two ways.
std::pair<bool, std::uint32_t> is_dsh_session_log(std::string_view name) {
  if (name == "session.jsonl.zstd") return {true, 0};
  static constexpr std::string_view kPre = "session.v", kSuf = ".jsonl.zstd";
  // Demanding more than the two parts' joint length ensures at least one digit and keeps the
  // subtraction below from wrapping around.
  if (!name.starts_with(kPre) || !name.ends_with(kSuf) || name.size() <= kPre.size() + kSuf.size())
    return {false, 0};
  std::string_view digits = name.substr(kPre.size(), name.size() - kPre.size() - kSuf.size());
  if (digits[0] == '0') return {false, 0};
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {false, 0};
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so v cannot outgrow 64 bits however long the name is. 4294967295 is
    // the last version accepted.
    if (v > UINT32_MAX) return {false, 0};
  }
  return {true, static_cast<std::uint32_t>(v)};
}

// Counts an object or a plain true under "subagent"; false, a string or an absent key does not.
bool is_subagent_source(const Json& source) {
  const Json* s = field(source, "subagent");
  return s && (s->is_object() || (s->is_boolean() && s->get<bool>()));
}

bool is_delegated_session(const Json& line) {
  if (text_field(line, "origin") == "subagent") return true;
  const Json* d = field(line, "delegationDepth");
  if (!d || !d->is_number_integer()) return false;
  // is_number_integer also holds for unsigned values, which are read as such so that one beyond
  // the signed range does not turn negative and miss the test.
  return d->is_number_unsigned() ? d->get<std::uint64_t>() > 0 : d->get<std::int64_t>() > 0;
}

// The verdict cache is the one summarize_candidate fills, so after indexing a file this usually
// costs a stat and no read.
bool is_codex_subagent_rollout(const stdfs::path& path) {
  return codex_verdicts().get(path, [&] { return codex_subagent_head(path); });
}

bool is_dsh_subagent_log(const stdfs::path& path) {
  return dsh_verdicts().get(path, [&] { return dsh_subagent_head(path); });
}

void clear_file_caches() {
  codex_verdicts().clear();
  dsh_verdicts().clear();
  json_files().clear();
  opencode_records().clear();
}

namespace {

// The sub-agent verdicts from a file's head lines as `read_head_lines(path, compressed, 8)` gives
// them (false when the file could not be read).
bool codex_subagent_in(const Result<std::vector<Json>>& lines) {
  if (!lines) return false;
  // All the head lines are looked through, so a later session_meta line can mark the run as a
  // sub-agent even when the first does not.
  for (const Json& v : *lines) {
    if (text_field(v, "type") != "session_meta") continue;
    const Json* p = field(v, "payload");
    const Json* src = p ? field(*p, "source") : nullptr;
    if (src && is_subagent_source(*src)) return true;
  }
  return false;
}

bool dsh_subagent_in(const Result<std::vector<Json>>& lines) {
  if (!lines) return false;
  for (const Json& v : *lines)
    if (text_field(v, "type") == "session" && is_delegated_session(v)) return true;
  return false;
}

// The tests here and summarize_candidate must use the same count because they share the verdict
// caches; with different counts the answer would depend on who read the file first.
constexpr std::size_t kVerdictHeadLines = 8;

// The type of the head line that holds a codex rollout's session key and sub-agent source, and
// that of a pi, omp or dsh log.
constexpr std::string_view kCodexHeadType = "session_meta";
constexpr std::string_view kSessionHeadType = "session";

}  // namespace

bool codex_subagent_head(const stdfs::path& path) {
  return codex_subagent_in(read_head_lines(path, false, kVerdictHeadLines, kCodexHeadType));
}

bool dsh_subagent_head(const stdfs::path& path) {
  return dsh_subagent_in(read_head_lines(path, true, kVerdictHeadLines, kSessionHeadType));
}

// Each folder below the named one is a separate engine home; loose files beside them are ignored.
std::vector<stdfs::path> provider_homes(std::string_view name) {
  std::vector<stdfs::path> out;
  for (const auto& e : list_dir(paths::legacy_app_home() / name))
    if (is_dir(e)) out.push_back(e);
  return out;
}

// An engine not named here gets an empty list. delete_session_folder checks against these roots,
// so adding or widening one also widens what it may delete. For kimi the roots are whole homes,
// for the others the sessions folders.
std::vector<stdfs::path> session_roots(std::string_view engine) {
  std::vector<stdfs::path> out;
  if (engine == "kimi") {
    out.push_back(engine::home_from_env(std::nullopt, ".kimi-code"));
    out.push_back(engine::home_from_env("KIMI_HOME", ".kimi"));
    for (auto& p : provider_homes("kimi-provider-homes")) out.push_back(p);
  } else if (engine == "grok") {
    out.push_back(engine::home_from_env(std::nullopt, ".grok") / "sessions");
    for (auto& p : provider_homes("grok-provider-homes")) out.push_back(p / "sessions");
  } else if (engine == "dsh") {
    out.push_back(engine::home_from_env("DSH_HOME", ".dsh") / "sessions");
  } else if (engine == "minimax") {
    out.push_back(engine::home_from_env("MINIMAX_DATA_DIR", ".minimax") / "v2" / "sessions");
  }
  return out;
}

std::vector<stdfs::path> list_codebuddy_files() {
  std::vector<stdfs::path> out;
  for (const auto& d : list_dir(engine::home_from_env("CODEBUDDY_CONFIG_DIR", ".codebuddy") / "projects")) {
    if (!is_dir(d)) continue;
    for (const auto& f : list_dir(d))
      if (f.extension() == ".jsonl" && plain_path_ok(f)) out.push_back(f);
  }
  return out;
}

std::vector<stdfs::path> codex_homes() {
  std::vector<stdfs::path> out{engine::resolve_codex_home()};
  for (auto& p : provider_homes("codex-provider-homes")) out.push_back(p);
  return out;
}

// The size is asked first to decide on keeping the value: a file above the limit, or one whose
// size cannot be told, is parsed at each call.
std::optional<Json> read_json_file(const stdfs::path& path) {
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  return json_files().get(
      path, [&] { return read_json_file_uncached(path); }, !ec && size <= kCachedJsonLimit);
}

std::optional<Json> read_json_file_uncached(const stdfs::path& path) {
  auto src = extract::ByteSource::open(path, false);
  if (!src) return std::nullopt;
  std::string buf;
  for (;;) {
    std::size_t old = buf.size();
    // Tested before each block, so the buffer can pass 67108864 bytes by at most one block of
    // 65536 before the file is given up.
    if (old > (std::size_t{64} << 20)) return std::nullopt;  // no session record is this big
    buf.resize(old + 65536);
    auto got = (*src)->read(buf.data() + old, 65536);
    if (!got) return std::nullopt;
    buf.resize(old + *got);
    if (*got == 0) break;
  }
  auto v = json::parse(buf);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// True only when the statement compiles and yields a row. A statement on a missing table fails to
// compile and answers false, so callers can probe a schema without handling errors.
bool sql_probe(sqlite::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return false;
  auto r = st->step();
  return r && *r;
}

// The order is a ranking, since the lookup takes a session from the first home that has it: the
// environment's folders, then the default one, then the workspace's own.
std::vector<stdfs::path> opencode_homes(std::string_view workspace) {
  std::vector<stdfs::path> homes;
  auto add = [&](stdfs::path p) {
    for (const auto& h : homes)
      if (same_components(h.string(), p.string())) return;
    homes.push_back(std::move(p));
  };
  if (auto v = env::get("OPENCODE_HOME")) add(*v);
  if (auto x = env::get("XDG_DATA_HOME"); x && !x->empty()) add(stdfs::path(*x) / "opencode");
  add(paths::home_dir() / ".local" / "share" / "opencode");
  add(stdfs::path(workspace) / ".opencode");
  return homes;
}

std::map<std::string, std::int64_t, std::less<>> opencode_db_updates(const stdfs::path& home) {
  std::map<std::string, std::int64_t, std::less<>> out;
  auto conn = open_read_only(home / "opencode.db");
  if (!conn) return out;
  auto st = conn->prepare("SELECT id, time_updated FROM session");
  if (!st) return out;
  // Collected apart from out, so a failure halfway returns the empty map and not a partial one.
  // With no entries no JSON record counts as superseded, and none is dropped on the word of a
  // broken read.
  std::map<std::string, std::int64_t, std::less<>> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return out;
    if (!*more) break;
    auto id = st->row().get<std::string>(0);
    auto t = st->row().get<std::int64_t>(1);
    if (!id || !t) return out;
    rows[*id] = *t;
  }
  return rows;
}

namespace {
// The parser keeps non-negative numbers as unsigned, so both kinds are handled. A missing time,
// another type or a value beyond the signed range gives 0, which lets nearly any database row
// supersede the record.
std::int64_t record_updated(const Json& record) {
  if (const Json* t = field(record, "time")) {
    if (const Json* u = field(*t, "updated"); u && u->is_number_integer() && !u->is_number_unsigned())
      return u->get<std::int64_t>();
    else if (u && u->is_number_unsigned() && u->get<std::uint64_t>() <= INT64_MAX)
      return static_cast<std::int64_t>(u->get<std::uint64_t>());
  }
  return 0;
}
}  // namespace

bool opencode_superseded_at(const std::map<std::string, std::int64_t, std::less<>>& updates,
                            std::string_view id, std::int64_t updated) {
  auto it = updates.find(id);
  // A tie goes to the database: with the row at 1000, a record at 1000 is superseded and one at
  // 1001 is kept. Without a row the record always stays.
  return it != updates.end() && it->second >= updated;
}

bool opencode_json_superseded(const std::map<std::string, std::int64_t, std::less<>>& updates,
                              std::string_view id, const Json& record) {
  return opencode_superseded_at(updates, id, record_updated(record));
}

std::optional<OpencodeRecord> opencode_session_record(const stdfs::path& path) {
  // Reads past the JSON cache on purpose: only the three values needed are kept, not the whole
  // parsed file a second time.
  return opencode_records().get(path, [&]() -> std::optional<OpencodeRecord> {
    auto v = read_json_file_uncached(path);
    if (!v) return std::nullopt;
    OpencodeRecord r;
    r.directory = std::string(text_field(*v, "directory"));
    if (const Json* id = field(*v, "id"); id && id->is_string()) r.id = id->get<std::string>();
    r.updated = record_updated(*v);
    return r;
  });
}

// A statement that names a missing column or table would not compile, so each condition is added
// only where the schema has it. Together they leave out child sessions and sessions without a
// message.
std::string opencode_session_filter(sqlite::Connection& conn) {
  std::string f;
  if (sql_probe(conn, "SELECT 1 FROM pragma_table_info('session') WHERE name='parent_id'"))
    f += " AND parent_id IS NULL";
  if (sql_probe(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='message'"))
    f += " AND EXISTS (SELECT 1 FROM message m WHERE m.session_id = session.id)";
  return f;
}

std::uint64_t shared_reads() { return g_shared_reads.load(); }

std::vector<SessionCandidate> discover_sessions(const std::vector<std::string>& workspaces) {
  std::vector<SessionCandidate> out;
  discover_sessions(workspaces, [&](SessionCandidate&& c) { out.push_back(std::move(c)); });
  return out;
}

void discover_sessions(const std::vector<std::string>& workspaces,
                       const std::function<void(SessionCandidate&&)>& found) {
  // Covers the whole pass, so a file reachable from two workspaces or lookups is handed on once,
  // for whichever comes first. Changing the order of the lookups can therefore change the
  // workspace a session is given.
  std::unordered_set<std::string> seen;
  auto add = [&](SessionCandidate c) {
    if (seen.insert(path_key(c.path)).second) found(std::move(c));
  };
  // Read once before the loop, since reading the headers does not depend on the workspace.
  std::vector<CodebuddyEntry> buddies = codebuddy_index();
  PassReads reads;
  for (const std::string& w : workspaces) {
    for (auto& c : claude_candidates(w)) add(std::move(c));
    for (auto& c : reads.kimi(w)) add(std::move(c));
    for (auto& c : reads.grok(w)) add(std::move(c));
    for (auto& c : reads.agy(w)) add(std::move(c));
    for (auto& c : reads.minimax(w)) add(std::move(c));
    for (auto& c : qoder_candidates(w, "qoder")) add(std::move(c));
    for (auto& c : qoder_candidates(w, "qoder-cn")) add(std::move(c));
    for (auto& c : reads.opencode(w)) add(std::move(c));
    std::optional<std::string> wc;
    std::error_code ec;
    if (auto c = stdfs::canonical(w, ec); !ec) wc = c.string();
    // The recorded folder may match as written or in canonical form, so a session started through
    // a link is still found. Two folders that fail to resolve are not taken as equal.
    for (const auto& e : buddies)
      if (paths_equal(e.header.cwd, w) || (wc && e.canonical_cwd && *wc == *e.canonical_cwd))
        add({e.header.session_id, w, e.path.string(), "codebuddy"});
  }
  // These files record their own id and folder, so they are listed without either, and
  // summarize_candidate later drops those of other workspaces.
  for (const auto& home : codex_homes()) {
    std::vector<stdfs::path> files;
    walk_codex(home / "sessions", files);
    walk_codex(home / "archived_sessions", files);
    for (auto& f : files) add({std::nullopt, std::nullopt, f.string(), "codex"});
  }
  for (auto& f : pi_family_files(".pi")) add({std::nullopt, std::nullopt, f.string(), "pi"});
  for (auto& f : pi_family_files(".omp")) add({std::nullopt, std::nullopt, f.string(), "omp"});
  for (auto& f : dsh_files()) add({std::nullopt, std::nullopt, f.string(), "dsh"});
}

bool summary_opens_file(const SessionCandidate& c) {
  // (agy's and OpenCode's summaries read stores of their own; a compound path names a database.)
  return extract::summary_supported(c.engine) && c.engine != "agy" && c.engine != "opencode" &&
         !split_compound_path(c.path);
}

// Answers none for an unchanged file, a sub-agent's run, an unlisted workspace and a failed read
// alike, so the caller cannot tell these apart and must not take none as a sign that the session
// is gone.
std::optional<SessionRow> summarize_candidate(const SessionCandidate& c, std::int64_t size,
                                              std::int64_t mtime_ms,
                                              const std::map<std::string, StoredStat, std::less<>>& existing,
                                              const std::set<std::string, std::less<>>& forced,
                                              const std::vector<std::string>& workspaces,
                                              const db::AcceptedFrameMap& frames, UniqueFd opened) {
  auto frames_of = [&](const std::string& engine, const std::string& id) -> const db::AcceptedFrames* {
    auto s = frames.sessions.find({engine, id});
    return s == frames.sessions.end() ? nullptr : &s->second;
  };
  // The accepted frames are looked up by the stored engine and id because the candidate may not
  // know its id yet. A changed signature forces a new summary even when size and time are the
  // same, since the frames affect what is summarized.
  if (auto it = existing.find(c.path); it != existing.end()) {
    const StoredStat& s = it->second;
    const db::AcceptedFrames* f = frames_of(s.engine, s.session_id);
    std::string sig = f ? f->signature : std::string();
    if (s.file_size == size && s.file_mtime_ms == mtime_ms && s.accepted_frames_signature == sig &&
        !forced.contains(c.path))
      return std::nullopt;
  }
  std::string session_id, workspace;
  std::optional<Head> head;
  // Candidates from the workspace lookups bring both values and skip the head; one that lacks
  // either must belong to an engine whose head line is known.
  if (c.session_id && c.workspace) {
    session_id = *c.session_id;
    workspace = *c.workspace;
  } else {
    std::string_view key_type;
    if (c.engine == "codex")
      key_type = kCodexHeadType;
    else if (c.engine == "pi" || c.engine == "omp" || c.engine == "dsh")
      key_type = kSessionHeadType;
    else
      return std::nullopt;
    // The head is the one the clean-up's sub-agent test reads: its verdict is kept from this read,
    // so the clean-up after a full pass need not read every codex and dsh file's head again. A run
    // the clean-up would take out is not indexed in the first place.
    auto read_head = [&] {
      head = discovery::read_head(c.path, c.engine == "dsh", kVerdictHeadLines, key_type, std::move(opened));
    };
    const stdfs::path path(c.path);
    // Taken before read_head moves the descriptor away. The cache uses this number only for its
    // first stamp, before it runs the lambda, so the file is still open at that point.
    const int fd = opened.get();
    // The run's kept verdict, or the one its head gives.
    auto sub_agent = [&](StampCache<bool>& verdicts, bool (*in)(const Result<std::vector<Json>>&)) {
      return verdicts.get(
          path,
          [&] {
            read_head();
            return in(head->lines);
          },
          true, fd);
    };
    if ((c.engine == "codex" && sub_agent(codex_verdicts(), codex_subagent_in)) ||
        (c.engine == "dsh" && sub_agent(dsh_verdicts(), dsh_subagent_in)))
      return std::nullopt;
    // The head is still unread when the verdict came from the cache, and for pi and omp, which
    // have no such test.
    if (!head) read_head();
    auto& lines = head->lines;
    if (!lines) return std::nullopt;
    const Json* key = nullptr;
    for (const Json& v : *lines)
      if (text_field(v, "type") == key_type) {
        key = &v;
        break;
      }
    if (!key) return std::nullopt;
    const Json* fields = key;
    // Codex puts id, cwd and source inside "payload"; the other engines have them on the line
    // itself.
    if (c.engine == "codex") {
      fields = field(*key, "payload");
      if (!fields) return std::nullopt;
      if (const Json* src = field(*fields, "source"); src && is_subagent_source(*src)) return std::nullopt;
    }
    if (c.engine == "dsh" && is_delegated_session(*key)) return std::nullopt;
    std::string id(text::trim(text_field(*fields, "id"))), cwd(text::trim(text_field(*fields, "cwd")));
    if (id.empty() || cwd.empty()) return std::nullopt;
    bool known = false;
    // The recorded folder only has to equal one of the given workspaces, but it is stored as the
    // file spells it and not as the list does.
    for (const auto& w : workspaces) known = known || paths_equal(cwd, w);
    if (!known) return std::nullopt;
    session_id = id;
    workspace = cwd;
  }
  // Looked up afresh with the id now settled, because the earlier lookup used the stored row,
  // which a new file does not have.
  const db::AcceptedFrames* f = frames_of(c.engine, session_id);
  static const std::set<std::string> kNone;
  // A head read already goes on with the rest of its file: the file is opened (and decoded) once.
  // A DSH log is opened again instead, to be decoded whole where it can be: its head is decoded only
  // as far as it is read, since most logs whose head is read (sub-agents, other workspaces) go no
  // further and are read again at every pass.
  const std::set<std::string>& accepted = f ? f->hashes : kNone;
  auto summarize = [&]() -> Result<SessionSummary> {
    if (head && !extract::is_compressed_engine(c.engine))
      return extract::summarize_session_lines(
          c.engine, extract::ByteSource::prefixed(std::move(head->bytes), std::move(head->rest)), accepted);
    // (A file opened for the summary is given to the head's read where there is one.)
    if (opened)
      return extract::summarize_session_lines(
          c.engine,
          QTRY(extract::ByteSource::open(std::move(opened), c.path, extract::is_compressed_engine(c.engine),
                                         true)),
          accepted);
    return extract::summarize_session_file(c.engine, c.path, accepted);
  };
  Result<SessionSummary> summary = summarize();
  if (!summary) return std::nullopt;
  SessionRow r;
  r.engine = c.engine;
  r.session_id = std::move(session_id);
  r.workspace_path = std::move(workspace);
  r.file_path = c.path;
  // The size and time given by the caller, which are the values the unchanged test at the top
  // compares on the next pass.
  r.file_size = size;
  r.file_mtime_ms = mtime_ms;
  r.title = std::move(summary->title);
  r.preview = std::move(summary->preview);
  r.first_ts = summary->first_ms;
  r.last_ts = summary->last_ms;
  r.message_count = static_cast<std::int64_t>(summary->message_count);
  // Stored in the same form as the test at the top builds it, with an empty text for no frames, or
  // the session would be summarized again at every pass.
  r.accepted_frames_signature = f ? f->signature : std::string();
  return r;
}

}  // namespace quilm::history::discovery
