/*
 * Locates the hub's files, reads and writes them, coerces loose JSON values, and maintains the
 * registry and activity log. Every path is derived from hub_home at each call. read_text and
 * read_json turn any failure into nothing, and load turns it into defaults; append_activity and
 * purge_expired_trash are best effort and report no errors. save, append_activity and
 * purge_expired_trash lock hub_mutex themselves, but load does not, so a caller that edits what it
 * loaded must hold the lock from load through save.
 */
#include "skills_hub/hub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/env.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "settings/paths.h"
#include "skills_hub/folders.h"

namespace quilm::skills_hub {

HubError HubError::from_io(int err) {
  std::string text = fs::errno_text(err);
  switch (err) {
    case EEXIST:
    case ENOTEMPTY:
      return conflict(std::move(text));
    case EACCES:
    case EPERM:
      return {"permission", std::move(text)};
    case ENOENT:
      return not_found(std::move(text));
    default:
      return internal(std::move(text));
  }
}

Json to_json(const HubError& e) { return Json{{"code", e.code}, {"message", e.message}}; }
std::string error_text(const HubError& e) { return json::dump(to_json(e)); }

// A stored HubError leaves unchanged, a rate limit gets its own code, and a plain message becomes
// internal. The too_large flag is not carried over, so test it before converting.
HubError HubFailure::into_hub_error() const {
  switch (kind) {
    case Kind::error:
      return error;
    case Kind::rate_limit:
      return {"rate_limited", text};
    case Kind::message:
      break;
  }
  return HubError::internal(text);
}

namespace core {
stdfs::path hub_home() {
  if (auto v = env::get("QUILM_SKILLS_HUB_HOME"); v && !v->empty()) return stdfs::path(*v);
  return paths::app_home() / "skills-hub";
}
}  // namespace core

stdfs::path registry_path() { return core::hub_home() / "registry.json"; }
stdfs::path activity_path() { return core::hub_home() / "activity.jsonl"; }
stdfs::path managed_dir() { return core::hub_home() / "managed"; }
stdfs::path trash_dir() { return core::hub_home() / ".trash"; }
stdfs::path staging_dir() { return core::hub_home() / "tmp"; }
stdfs::path popular_cache_path() { return core::hub_home() / "popular-cache.json"; }
stdfs::path updates_cache_path() { return core::hub_home() / "updates-cache.json"; }
stdfs::path discover_cache_path() { return core::hub_home() / "discover-cache.json"; }
stdfs::path usage_cache_path() { return core::hub_home() / "usage-cache.json"; }

// A function-local static is built on first use, even with several threads arriving at once, so it
// is ready for callers that run during static initialization.
std::recursive_mutex& hub_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::optional<std::string> read_text(const stdfs::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::nullopt;
  return text::from_utf8_lossy(*bytes);
}

// A missing file and one that does not parse look the same here; save adds an lstat to tell them
// apart.
std::optional<Json> read_json(const stdfs::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::nullopt;
  auto v = json::parse(*bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The one byte past cap is what proves there is more: with cap 10, a 10-byte file gives have 10
// and false, a longer one gives have 11, true, and is cut to 10. cap must be below the largest
// size_t, or cap + 1 wraps to 0.
HubResult<std::pair<std::string, bool>> read_capped(const stdfs::path& path, size_t cap) {
  auto opened = fs::open_placed(path);
  if (!opened && opened.error().kind == fs::PathError::Kind::not_regular)
    return std::unexpected(HubError::internal(opened.error().text));
  if (!opened) return std::unexpected(HubError::from_io(opened.error().error_number));
  // The descriptor is now owned by hand, so each return below has to close it first.
  int fd = opened->release();
  std::string out;
  out.resize(std::min<size_t>(cap + 1, size_t(1) << 20));
  size_t have = 0;
  while (have < cap + 1) {
    // Grows before the buffer is full at the read, since a zero-length read would look like end of
    // file. For a 5 MiB cap the sizes are 1, 2, 4 and then 5 MiB plus one byte.
    if (have == out.size()) out.resize(std::min(cap + 1, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(HubError::from_io(e));
    }
    if (n == 0) break;
    have += size_t(n);
  }
  ::close(fd);
  out.resize(have);
  const bool more = have > cap;
  if (more) out.resize(cap);
  return std::pair{std::move(out), more};
}

HubResult<void> write_json_pretty(const stdfs::path& path, const Json& value) {
  if (path.has_parent_path()) {
    std::error_code ec;
    quilm::fs::create_dirs(path.parent_path(), ec);
    if (ec) return std::unexpected(HubError::from_io(ec));
  }
  std::string bytes;
  // dump throws on strings that are not valid UTF-8. Serializing before the write leaves the
  // existing file untouched when that happens.
  try {
    bytes = value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(HubError::internal(e.what()));
  }
  bytes += '\n';
  if (auto w = fs::write_file_atomic_detailed(path, bytes); !w) {
    HubError e = HubError::from_io(w.error().error_number != 0 ? w.error().error_number : EIO);
    e.message = std::move(w.error().text);
    return std::unexpected(std::move(e));
  }
  return {};
}

// Accepts null so that lookups can be chained. The pointer refers into obj and is good only while
// obj lives unchanged.
const Json* member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// Strings come back without quotes and 12 as "12"; null, arrays and objects give an empty string.
std::string json_text(const Json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number() || v->is_boolean()) return v->dump();
  return {};
}

// Null, false and blank text count as 0 and true as 1. Text must be a number throughout: " 12 "
// gives 12, while "12a" gives NaN because strtod stops before the end. Arrays and objects give
// NaN.
double json_number(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string t(text::trim(v.get_ref<const std::string&>()));
    if (t.empty()) return 0;
    // Decimal only: strtod would also take hexadecimal forms.
    if (t.find_first_of("xXpP") != std::string::npos) return NAN;
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return NAN;
    return d;
  }
  return NAN;
}

// Zero counts as absent, so 0, false and "" all give the fallback, as does anything unreadable.
double json_number_or(const Json* v, double fallback) {
  if (!v || v->is_null()) return fallback;
  double d = json_number(*v);
  if (d == 0 || std::isnan(d)) return fallback;
  return d;
}

double number_field(const Json* obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m ? json_number(*m) : 0;
}

// Whole values are stored as integers, so 5.0 is written as 5. The 9e15 bound lies below 2^53,
// where a double still holds every integer exactly. JSON has no NaN or infinity, so those become
// null.
Json number_value(double v) {
  if (!std::isfinite(v)) return nullptr;
  if (std::trunc(v) == v && std::fabs(v) <= 9e15) return Json(int64_t(v));
  return Json(v);
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return text::to_lower(a) == text::to_lower(b);
}

bool serde_is_default_enabled(const Json& obj) {
  const Json* e = member(obj, "enabled");
  return !(e && e->is_boolean() && !e->get<bool>());
}

// The fingerprint ties a cache to the inputs it was built from. An age equal to the lifetime is
// already stale: with 3,600,000 ms, 3,599,999 is fresh and 3,600,000 is not.
bool core::cache_is_fresh(const Json& cache, std::string_view fingerprint, std::string_view time_key,
                          int64_t lifetime_ms, std::string_view data_key, bool want_object, int64_t now_ms) {
  const Json* fp = member(cache, "fingerprint");
  if (!fp || !fp->is_string() || fp->get_ref<const std::string&>() != fingerprint) return false;
  const Json* t = member(cache, time_key);
  if (!t || !t->is_number()) return false;
  if (!(double(now_ms) - t->get<double>() < double(lifetime_ms))) return false;
  const Json* d = member(cache, data_key);
  if (!d) return false;
  return want_object ? d->is_object() : d->is_array();
}

namespace registry {

Json default_repos() {
  auto repo = [](const char* owner, const char* name, const char* branch) {
    return Json{{"owner", owner}, {"name", name}, {"branch", branch}, {"enabled", true}};
  };
  return Json::array(
      {repo("anthropics", "skills", "main"), repo("ComposioHQ", "awesome-claude-skills", "master"),
       repo("obra", "superpowers", "master"), repo("K-Dense-AI", "claude-scientific-skills", "main")});
}

// An empty "repos" array is kept as it is; the defaults come in only when the member is missing or
// not an array.
Registry load() {
  Registry r;
  auto v = read_json(registry_path());
  if (!v || !v->is_object()) {
    r.repos = default_repos();
    return r;
  }
  const Json* repos = member(*v, "repos");
  r.repos = repos && repos->is_array() ? *repos : default_repos();
  const Json* skills = member(*v, "skills");
  if (skills && skills->is_array()) r.skills = *skills;
  return r;
}

HubResult<void> save(const Registry& r, const Clock& clock) {
  std::lock_guard lock(hub_mutex());
  const auto path = registry_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !read_json(path)) {
    // A file that no longer parses loaded as defaults; keep what it held before it is replaced.
    if (auto bytes = fs::read_file(path)) {
      auto aside = path;
      aside += ".corrupt-" + std::to_string(clock.wall_ms());
      if (fs::write_file_atomic(aside, *bytes))
        log::line("skills_hub", "registry.json did not parse; kept as " + aside.string());
    }
  }
  // The document is rebuilt from these two members, so a new Registry field has to be added both
  // here and in load.
  Json doc = Json::object();
  doc["repos"] = r.repos;
  doc["skills"] = r.skills;
  return write_json_pretty(path, doc);
}

namespace {
constexpr off_t kActivityTrimBytes = 262'144;
// Equals the most read_activity will return, so trimming leaves enough lines for its largest
// request.
constexpr size_t kActivityKeepLines = 500;

// Blank lines are skipped and a last line without a line feed counts: "a\n\nb" gives a and b. The
// views point into text, which must outlive them.
std::vector<std::string_view> non_empty_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}
}  // namespace

// The time goes in first and keeps its place, but a "ts" in record replaces its value. Compact
// output escapes line feeds inside strings, so each record stays on one line.
void append_activity(const Json& record, const Clock& clock) {
  std::lock_guard lock(hub_mutex());
  std::error_code ec;
  quilm::fs::create_dirs(core::hub_home(), ec);
  if (ec) return;
  Json line = Json::object();
  line["ts"] = clock.wall_ms();
  if (record.is_object())
    for (auto it = record.begin(); it != record.end(); ++it) line[it.key()] = it.value();
  std::string bytes;
  try {
    bytes = line.dump() + "\n";
  } catch (const std::exception&) {
    return;
  }
  const auto path = activity_path();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  fs::creation_mode(path, 0644));
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += size_t(n);
  }
  struct stat st {};
  const bool big = ok && ::fstat(fd, &st) == 0 && st.st_size > kActivityTrimBytes;
  ::close(fd);
  if (!big) return;
  // The lock is still held here; without it, a record appended by another thread between this read
  // and the rewrite would be lost. With 700 lines, from is 200 and the last 500 are kept.
  auto text = fs::read_file(path);
  if (!text) return;
  auto lines = non_empty_lines(*text);
  size_t from = lines.size() > kActivityKeepLines ? lines.size() - kActivityKeepLines : 0;
  std::string kept;
  for (size_t i = from; i < lines.size(); ++i) {
    kept += lines[i];
    kept += '\n';
  }
  (void)fs::write_file_atomic(path, kept);
}

// Newest first. A limit of 0 means 100, a negative one becomes 1 and 9999 becomes 500. The limit
// counts lines before parsing, so unparseable lines make the result shorter.
std::vector<Json> read_activity(int64_t limit) {
  const int64_t count = limit == 0 ? 100 : std::clamp<int64_t>(limit, 1, 500);
  std::vector<Json> out;
  auto text = read_text(activity_path());
  if (!text) return out;
  auto lines = non_empty_lines(*text);
  size_t from = lines.size() > size_t(count) ? lines.size() - size_t(count) : 0;
  for (size_t i = lines.size(); i > from; --i) {
    if (auto v = json::parse(lines[i - 1])) out.push_back(std::move(*v));
  }
  return out;
}

std::optional<double> is_trashed(const Json& entry) {
  const Json* t = member(entry, "trashedAt");
  if (!t || !t->is_number()) return std::nullopt;
  double v = t->get<double>();
  if (v == 0) return std::nullopt;
  return v;
}

// An entry trashed at 1,000,000 ms is kept until the clock reaches 1,300,000. The lock spans load
// and save so that no other change to the registry falls between them.
void purge_expired_trash(const Clock& clock) {
  std::lock_guard lock(hub_mutex());
  const double now = double(clock.wall_ms());
  auto reg = load();
  Json kept = Json::array();
  bool changed = false;
  for (auto& entry : reg.skills) {
    auto at = is_trashed(entry);
    if (!at || now - *at < double(kRestoreWindowMs)) {
      kept.push_back(entry);
      continue;
    }
    const std::string dir = json_text(member(entry, "trashedDirectory"));
    if (!dir.empty()) {
      // The folder name comes from a JSON file, so it is confined to the trash: "../managed"
      // resolves to nothing and nothing is removed. Files go before the entry is saved away, so an
      // interrupted purge can be repeated.
      if (auto p = fsutil::resolve_inside(trash_dir(), dir)) fsutil::remove_path(*p);
    }
    changed = true;
  }
  if (!changed) return;
  reg.skills = std::move(kept);
  (void)save(reg, clock);
}

}  // namespace registry
}  // namespace quilm::skills_hub
