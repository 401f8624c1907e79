/*
 * Counts how often each skill was invoked in the Claude transcripts and matches the counts with
 * the installed skills. scan_usage lists the .jsonl files and fingerprints them, then takes the
 * rows from the cache file or has tally_usage read every transcript again through one Scan. The
 * cache holds only the raw counts: the match against the inventory is made anew on each call, so a
 * skill installed or removed since then shows correctly even on a cached answer. Unreadable
 * folders, files and lines are passed over without an error.
 */
#include "skills_hub/usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_set>

#include "core/fs.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "engine/resolve.h"
#include "skills_hub/sync.h"

namespace quilm::skills_hub::usage {

namespace {

// Matched byte for byte, so a line with a space after the colon is not found. It is only a filter;
// Scan::line checks the parsed structure.
constexpr std::string_view kNeedle = "\"name\":\"Skill\"";
// The needle's rarest byte in transcripts: the capital "S". A memchr for it runs at memory speed
// and stops far less often than a search that starts at every quote of the JSON.
constexpr size_t kAnchor = 8;
static_assert(kNeedle[kAnchor] == 'S');

// The first occurrence of the needle in [data, data + len), or null.
const char* find_needle(const char* data, size_t len) {
  // Keeps the pointer arithmetic below inside the buffer. At exactly 14 bytes, last is data + 8,
  // the same place the search starts, so one position is tried.
  if (len < kNeedle.size()) return nullptr;
  const char* const last = data + len - (kNeedle.size() - kAnchor);  // the last place its "S" can be
  for (const char* p = data + kAnchor; p <= last;) {
    p = static_cast<const char*>(std::memchr(p, 'S', size_t(last - p) + 1));
    if (!p) return nullptr;
    // Stays in bounds because p lies between data + 8 and last, which leaves room for the 8 bytes
    // before the "S" and the 6 from it on.
    if (std::memcmp(p - kAnchor, kNeedle.data(), kNeedle.size()) == 0) return p - kAnchor;
    ++p;
  }
  return nullptr;
}
// A longer line is passed over rather than held in memory whole.
constexpr size_t kMaxLineBytes = size_t(64) << 20;

void walk(const stdfs::path& folder, std::vector<TranscriptFile>& out, int depth) {
  // Bounds the recursion; folders nested deeper are left out of the count.
  if (depth > 64) return;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    // Links are not followed, so a link cycle cannot trap the walk and a linked transcript is not
    // listed a second time.
    if (sec || stdfs::is_symlink(st)) continue;
    if (stdfs::is_directory(st)) {
      walk(it->path(), out, depth + 1);
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".jsonl")) continue;
    struct stat s {};
    if (::lstat(it->path().c_str(), &s) != 0) continue;
    // Milliseconds: 5 s and 250,000,000 ns give 5250. A time before 1970 is stored as 0.
    int64_t mtime = int64_t(s.st_mtim.tv_sec) * 1000 + s.st_mtim.tv_nsec / 1'000'000;
    out.push_back({it->path().string(), uint64_t(s.st_size), mtime < 0 ? 0 : mtime});
  }
}

// Token sums are fractional because a message's tokens are split among its skill calls; they are
// rounded once, in tally_usage, so the error does not build up per message.
struct Tally {
  std::string name;
  uint64_t invocations = 0;
  std::optional<std::string> last_used;
  double input = 0, output = 0, cache_read = 0, cache_creation = 0;
};

// A missing, non-numeric, negative or non-finite value counts as 0, and a fraction is dropped.
double token(const Json* usage, std::string_view key) {
  const Json* v = member(usage, key);
  if (!v || !v->is_number()) return 0;
  double d = v->get<double>();
  return std::isfinite(d) && d > 0 ? std::floor(d) : 0;
}

// One Scan serves all files of a count. Since ids is shared, a tool call that appears again in
// another transcript counts once, for the first file in path order.
struct Scan {
  std::vector<Tally> tallies;
  // Holds positions in tallies rather than pointers, which would dangle when the vector grows.
  std::map<std::string, size_t> by_name;
  std::unordered_set<std::string> ids;

  void line(std::string_view raw) {
    if (raw.find(kNeedle) == std::string_view::npos) return;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    auto parsed = json::parse(text::from_utf8_lossy(raw));
    if (!parsed) return;
    const Json& v = *parsed;
    const Json* message = member(v, "message");
    const Json* content = member(message, "content");
    if (!content || !content->is_array()) return;
    std::vector<std::string> names;
    for (const auto& block : *content) {
      if (json_text(member(block, "type")) != "tool_use" || !member(block, "name") ||
          *member(block, "name") != "Skill")
        continue;
      const Json* id = member(block, "id");
      const bool has_id = id && id->is_string() && !id->get_ref<const std::string&>().empty();
      // A block without an id cannot be recognised as a repeat, so it counts each time it is seen.
      if (has_id && ids.count(id->get<std::string>())) continue;
      std::string name(text::trim(json_text(member(member(block, "input"), "skill"))));
      if (name.empty()) continue;
      // Recorded only once a skill name is known, so a block with an empty name does not block a
      // later, complete one with the same id.
      if (has_id) ids.insert(id->get<std::string>());
      names.push_back(std::move(name));
    }
    // Also guards the division by n below.
    if (names.empty()) return;
    const Json* ts = member(v, "timestamp");
    const Json* usage = member(message, "usage");
    // Each call gets an equal share of the message's tokens: 100 input tokens over two calls give
    // 50 each, and a skill called twice in that message gets both shares. Repeats dropped above do
    // not enter n.
    const double n = double(names.size());
    const double in = token(usage, "input_tokens") / n, out = token(usage, "output_tokens") / n,
                 cr = token(usage, "cache_read_input_tokens") / n,
                 cc = token(usage, "cache_creation_input_tokens") / n;
    for (auto& name : names) {
      auto [it, fresh] = by_name.try_emplace(name, tallies.size());
      if (fresh) tallies.push_back(Tally{name});
      Tally& t = tallies[it->second];
      ++t.invocations;
      // Compared as text, which follows time order only while the timestamps share one fixed-width
      // format and time zone.
      if (ts && ts->is_string() && (!t.last_used || ts->get<std::string>() > *t.last_used))
        t.last_used = ts->get<std::string>();
      t.input += in;
      t.output += out;
      t.cache_read += cr;
      t.cache_creation += cc;
    }
  }

  // Only lines holding the needle are parsed: the needle is searched over whole buffers of
  // complete lines, and each hit's line is cut out around it. The partial line at a buffer's end
  // moves to the front for the next read; a line longer than the limit is passed over.
  void file(const std::string& path) {
    UniqueFd fd = fs::open_placed(path, {.follow_links = false}).value_or(UniqueFd());
    if (!fd) return;
    std::vector<char> buf(size_t(1) << 20);
    size_t have = 0;
    bool skipping = false;  // the buffer starts inside a line longer than the limit
    for (bool eof = false; !eof;) {
      // The buffer doubles from 1 MiB up to 64 MiB. If a line still has no end then, its bytes are
      // dropped and skipping stays on until its line feed arrives.
      if (have == buf.size()) {  // one unfinished line fills the buffer
        if (buf.size() < kMaxLineBytes) {
          buf.resize(std::min(buf.size() * 2, kMaxLineBytes));
        } else {
          have = 0;
          skipping = true;
        }
      }
      ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
      if (n < 0 && errno == EINTR) continue;
      // A read error other than an interruption ends the file like its real end: the lines read so
      // far still count.
      eof = n <= 0;
      if (!eof) have += size_t(n);
      const char* data = buf.data();
      // The complete lines: up to the last line feed, or everything at the end of the file.
      size_t end = have;
      // At the end of the file the last line is taken even without a line feed, so end stays at
      // have.
      if (!eof) {
        const void* last = ::memrchr(data, '\n', have);
        end = last ? size_t(static_cast<const char*>(last) - data) + 1 : 0;
      }
      size_t pos = 0;
      if (skipping) {
        // Only the rest of the over-long line is dropped; complete lines after its line feed are
        // searched in this same pass.
        const void* nl = end > 0 ? ::memchr(data, '\n', end) : nullptr;
        if (nl) {
          pos = size_t(static_cast<const char*>(nl) - data) + 1;
          skipping = false;
        }
      }
      if (!skipping) {
        while (pos < end) {
          const char* hit = find_needle(data + pos, end - pos);
          if (!hit) break;
          const size_t at = size_t(hit - data);
          const void* before = at > pos ? ::memrchr(data + pos, '\n', at - pos) : nullptr;
          const size_t start = before ? size_t(static_cast<const char*>(before) - data) + 1 : pos;
          const void* after = ::memchr(data + at, '\n', end - at);
          const size_t stop = after ? size_t(static_cast<const char*>(after) - data) : end;
          line(std::string_view(data + start, stop - start));
          // Continuing after the whole line hands it to line() once, however many needles it
          // holds. At the end of the file pos may land one past end, which stops the loop.
          pos = stop + 1;
        }
      }
      if (skipping) {
        have = 0;  // still inside the over-long line: nothing of it is kept
      } else {
        // The ranges can overlap, hence memmove. What stays is the unfinished line, and the next
        // read appends to it.
        std::memmove(buf.data(), data + end, have - end);
        have -= end;
      }
    }
  }
};

int64_t rounded(double d) { return int64_t(std::round(d)); }

}  // namespace

void collect_transcripts(const stdfs::path& folder, std::vector<TranscriptFile>& out) {
  walk(folder, out, 0);
  // Directory order is arbitrary; sorting keeps the fingerprint and the order of the tallies the
  // same for the same files.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

// Built from path, size and modification time without opening any file, so checking the cache
// costs no transcript reads.
std::string fingerprint(const std::vector<TranscriptFile>& files) {
  std::string listing;
  for (const auto& f : files)
    listing += f.path + ":" + std::to_string(f.size) + ":" + std::to_string(f.mtime) + "\n";
  return std::to_string(files.size()) + ":" + ids::sha256_hex(listing);
}

// The last non-empty path segment, trimmed and in lower case: "tools\Lint/" gives "lint". A
// trailing slash adds only an empty segment, which does not replace last; an empty input gives an
// empty key.
std::string skill_key(std::string_view directory) {
  std::string d(directory);
  std::replace(d.begin(), d.end(), '\\', '/');
  std::string last;
  size_t start = 0;
  while (start <= d.size()) {
    size_t slash = d.find('/', start);
    if (slash == std::string::npos) slash = d.size();
    if (slash > start) last = d.substr(start, slash - start);
    start = slash + 1;
  }
  return text::to_lower(text::trim(last));
}

// A skill without a string id can't be in the set, so it is reported as unused.
bool id_differs(const std::set<std::string>& used, const Json& skill) {
  const Json* id = member(skill, "id");
  if (!id || !id->is_string()) return true;
  return !used.count(id->get<std::string>());
}

namespace {

// The transcripts counted afresh: a row per skill, most invoked first, kept as the cache.
Json tally_usage(const std::vector<TranscriptFile>& files, const std::string& fp, const Clock& clock) {
  Scan scan;
  for (const auto& f : files) scan.file(f.path);
  // Stable, so skills with equal counts stay in the order they were first met.
  std::stable_sort(scan.tallies.begin(), scan.tallies.end(),
                   [](const Tally& a, const Tally& b) { return a.invocations > b.invocations; });
  Json rows = Json::array();
  uint64_t total = 0;
  for (const auto& t : scan.tallies) {
    total += t.invocations;
    const int64_t in = rounded(t.input), out = rounded(t.output), cr = rounded(t.cache_read),
                  cc = rounded(t.cache_creation);
    rows.push_back(Json{{"skill", t.name},
                        {"invocations", t.invocations},
                        {"lastUsedAt", t.last_used ? Json(*t.last_used) : Json(nullptr)},
                        {"tokens",
                         {{"input_tokens", in},
                          {"output_tokens", out},
                          {"cached_input_tokens", cr},
                          {"cache_creation_input_tokens", cc},
                          {"reasoning_output_tokens", 0},
                          {"total_tokens", in + out + cr + cc}}}});
  }
  Json raw = Json{{"fingerprint", fp},
                  {"generatedAt", clock.wall_ms()},
                  {"scannedFiles", files.size()},
                  {"totalInvocations", total},
                  {"skills", rows}};
  std::error_code ec;
  quilm::fs::create_dirs(core::hub_home(), ec);
  // A failed write is ignored: the fresh counts are returned anyway, and a later call counts
  // again.
  if (!ec) (void)fs::write_file_atomic(usage_cache_path(), raw.dump() + "\n");
  return raw;
}

// The installed skills a usage row's name can match: by folder, then by a key or a name that only
// one installed skill has.
class InstalledIndex {
 public:
  // The first pass counts keys and names, the second indexes those that occur once. With "a/lint"
  // and "b/lint" installed, "lint" is no key for either, yet each is still found by its full
  // folder. The maps point into inventory, which must outlive this object and stay unchanged.
  explicit InstalledIndex(const Json& inventory) {
    std::map<std::string, size_t> key_count, name_count;
    for (const auto& s : inventory) {
      if (auto k = skill_key(json_text(member(s, "directory"))); !k.empty()) ++key_count[k];
      if (auto n = text::to_lower(text::trim(json_text(member(s, "name")))); !n.empty()) ++name_count[n];
    }
    for (const auto& s : inventory) {
      if (auto d = text::to_lower(text::trim(json_text(member(s, "directory")))); !d.empty()) by_dir_[d] = &s;
      if (auto k = skill_key(json_text(member(s, "directory"))); !k.empty() && key_count[k] == 1)
        by_key_[k] = &s;
      if (auto n = text::to_lower(text::trim(json_text(member(s, "name")))); !n.empty() && name_count[n] == 1)
        by_name_[n] = &s;
    }
  }
  // Expects a key already trimmed and in lower case, as the maps hold theirs. A folder match wins
  // over a last segment, and that over a display name.
  const Json* find(const std::string& key) const {
    if (key.empty()) return nullptr;
    if (auto it = by_dir_.find(key); it != by_dir_.end()) return it->second;
    if (auto k = by_key_.find(key); k != by_key_.end()) return k->second;
    if (auto n = by_name_.find(key); n != by_name_.end()) return n->second;
    return nullptr;
  }

 private:
  std::map<std::string, const Json*> by_dir_, by_key_, by_name_;
};

Json member_or_null(const Json* obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? *v : Json(nullptr);
}

}  // namespace

Json scan_usage(bool refresh, const Clock& clock) {
  std::vector<TranscriptFile> files;
  collect_transcripts(engine::home_from_env("CLAUDE_CONFIG_DIR", ".claude") / "projects", files);
  const std::string fp = fingerprint(files);
  Json raw;
  bool cached = false;
  // A refresh skips reading the cache, but tally_usage still writes the new counts to it.
  if (!refresh) {
    if (auto c = read_json(usage_cache_path());
        c &&
        core::cache_is_fresh(*c, fp, "generatedAt", kCacheLifetimeMs, "skills", false, clock.wall_ms())) {
      raw = std::move(*c);
      cached = true;
    }
  }
  if (!cached) raw = tally_usage(files, fp, clock);

  // Each usage row with the installed skill it names; the installed skills no row names.
  const Json inventory = target_sync::list_skills(clock);
  const InstalledIndex installed(inventory);
  std::set<std::string> used;
  Json rows = Json::array();
  const Json* raw_rows = member(raw, "skills");
  if (raw_rows && raw_rows->is_array()) {
    for (const auto& r : *raw_rows) {
      const Json* match = installed.find(text::to_lower(text::trim(json_text(member(r, "skill")))));
      // Several row names can lead to the same skill, for instance its folder and its display
      // name; the set keeps its id once.
      if (match)
        if (const Json* id = member(match, "id");
            id && id->is_string() && !id->get_ref<const std::string&>().empty())
          used.insert(id->get<std::string>());
      const Json* inv = member(r, "invocations");
      rows.push_back(Json{{"skill", member_or_null(&r, "skill")},
                          {"invocations", inv ? *inv : Json(0)},
                          {"lastUsedAt", member_or_null(&r, "lastUsedAt")},
                          {"tokens", member_or_null(&r, "tokens")},
                          {"installed", match != nullptr},
                          {"skillId", member_or_null(match, "id")},
                          {"directory", member_or_null(match, "directory")}});
    }
  }
  Json unused = Json::array();
  // Runs after all rows are matched, since used is complete only then.
  for (const auto& s : inventory)
    if (id_differs(used, s))
      unused.push_back(Json{{"skillId", member_or_null(&s, "id")},
                            {"directory", member_or_null(&s, "directory")},
                            {"name", member_or_null(&s, "name")}});
  auto value_or = [&](std::string_view key, Json fallback) {
    const Json* v = member(raw, key);
    return v ? *v : fallback;
  };
  return Json{{"engine", "claude"},
              {"scope", "claude_code_transcripts"},
              {"generatedAt", value_or("generatedAt", nullptr)},
              {"scannedFiles", value_or("scannedFiles", 0)},
              {"totalInvocations", value_or("totalInvocations", 0)},
              {"cached", cached},
              {"skills", rows},
              {"unusedInstalled", unused}};
}

}  // namespace quilm::skills_hub::usage
