#include "plugins/registry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/record.h"
#include "core/text.h"
#include "plugins/fsutil.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::plugins {

namespace stdfs = std::filesystem;

stdfs::path registry_path() { return paths::app_home() / "plugins.json"; }
stdfs::path plugins_dir() { return paths::app_home() / "plugins"; }

// The claim of this process on one lock path. Entries are never removed, so a claim outlives every
// guard that points at it.
struct LockClaim {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;

  void take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return !held; });
    held = true;
  }
  void give_back() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_one();
  }
};

namespace {

std::shared_ptr<LockClaim> claim_for(const std::string& key) {
  static std::mutex table_mu;
  static std::unordered_map<std::string, std::shared_ptr<LockClaim>> claims;
  std::lock_guard lock(table_mu);
  auto& slot = claims[key];
  if (!slot) slot = std::make_shared<LockClaim>();
  return slot;
}

std::string claim_key(const stdfs::path& lock_path) {
  std::error_code ec;
  const auto parent = lock_path.parent_path();
  if (parent.empty()) return lock_path.string();
  auto canon = fsutil::real_path(parent, ec);
  if (ec) return lock_path.string();
  return (canon / lock_path.filename()).string();
}

std::string system_text(const std::error_code& ec) { return fsutil::error_text(ec); }

}  // namespace

StateFileLock::StateFileLock(std::shared_ptr<LockClaim> claim, UniqueFd fd)
    : claim_(std::move(claim)), fd_(std::move(fd)) {}

StateFileLock& StateFileLock::operator=(StateFileLock&& o) noexcept {
  if (this != &o) {
    release();
    claim_ = std::move(o.claim_);
    fd_ = std::move(o.fd_);
  }
  return *this;
}

StateFileLock::~StateFileLock() { release(); }

void StateFileLock::release() {
  // The claim goes first so that the next thread of this process is already queued on the OS lock
  // when the close lets it go.
  if (claim_) std::exchange(claim_, nullptr)->give_back();
  fd_ = UniqueFd();
}

Result<StateFileLock> lock_state_file(const stdfs::path& state_path) {
  if (!state_path.has_filename()) return fail(fmt::format("state has no filename: {}", state_path.string()));
  auto lock_path = state_path;
  lock_path += ".lock";
  return open_lock_file(lock_path);
}

namespace {

Result<StateFileLock> open_lock_file_keyed(const stdfs::path& lock_path, const std::string& key) {
  auto claim = claim_for(key);
  claim->take();
  // Every failure from here on gives the claim back before it returns.
  auto failed = [&](std::string text) -> Result<StateFileLock> {
    claim->give_back();
    return fail(std::move(text));
  };
  const auto parent = lock_path.parent_path();
  if (parent.empty()) return failed(fmt::format("lock has no parent: {}", lock_path.string()));

  // Linux lets a held lock file be removed or replaced: a lock taken on a file that is no longer
  // the one at the path excludes nobody. After locking, the path must still name the locked file;
  // else the lock is dropped and taken again on what is there now.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A link or a folder at the lock path is refused before anything is opened: the link's target is
    // never touched.
    struct stat st {};
    if (::lstat(lock_path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return failed(fmt::format("lock is a reparse point: {}", lock_path.string()));
      if (S_ISDIR(st.st_mode))
        return failed(fmt::format("lock is not a regular file: {}", lock_path.string()));
    } else if (attempt == 0) {
      // A lock file already there has its folders; otherwise they are made.
      std::error_code ec;
      quilm::fs::create_dirs(parent, ec);
      if (ec) return failed(fmt::format("mkdir {}: {}", parent.string(), system_text(ec)));
    }
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          fs::creation_mode(lock_path, 0644));
    if (fd < 0) {
      const int err = errno;
      // A link that appeared after the test above.
      if (err == ELOOP) return failed(fmt::format("lock is a reparse point: {}", lock_path.string()));
      return failed(fmt::format("open lock {}: {}", lock_path.string(), fs::errno_text(err)));
    }
    UniqueFd file(fd);
    if (::fstat(file.get(), &st) != 0)
      return failed(fmt::format("stat lock {}: {}", lock_path.string(), fs::errno_text(errno)));
    if (!S_ISREG(st.st_mode))
      return failed(fmt::format("lock is not a regular file: {}", lock_path.string()));
    while (::flock(file.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      return failed(fmt::format("lock {}: {}", lock_path.string(), fs::errno_text(errno)));
    }
    struct stat now {};
    if (::lstat(lock_path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      return StateFileLock(std::move(claim), std::move(file));
  }
  return failed(fmt::format("lock {}: the lock file keeps being replaced", lock_path.string()));
}

}  // namespace

Result<StateFileLock> open_lock_file(const stdfs::path& lock_path) {
  return open_lock_file_keyed(lock_path, claim_key(lock_path));
}

Result<StateFileLock> open_canonical_lock_file(const stdfs::path& lock_path) {
  return open_lock_file_keyed(lock_path, lock_path.string());
}

namespace {

constexpr std::size_t kRegistryCap = std::size_t(64) << 20;

Result<PluginsState> parse_registry(const stdfs::path& path, const std::string& bytes) {
  if (!text::is_valid_utf8(bytes))
    return fail(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  if (text::trim(bytes).empty()) return PluginsState{};
  auto state = json::read_text<PluginsState>(bytes);
  if (!state) return fail(fmt::format("parse {}: {}", path.string(), state.error()));
  return std::move(*state);
}

std::uint64_t nanos(const timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

Result<PluginsState> read_json_file(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) {
    if (!ec) return PluginsState{};
  }
  auto bytes = fsutil::read_bytes(path, kRegistryCap);
  if (!bytes) return fail(fmt::format("read {}: {}", path.string(), bytes.error()));
  return parse_registry(path, *bytes);
}

namespace {

// Registries parsed and still held open, the newest last; a handful, so that tests and a portable
// home beside the default one each keep theirs.
constexpr std::size_t kCachedRegistries = 4;
std::mutex g_registry_cache_mu;
std::vector<std::pair<std::string, RegistrySnapshot>> g_registry_cache;

std::uint64_t realtime_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

// How close to the moment of reading a file's times may lie before a change in the same tick could
// go unseen: twice the step of the clock the kernel stamps files with, and at least 10 ms.
std::uint64_t racy_margin_ns() {
  static const std::uint64_t margin = [] {
    timespec res{};
    std::uint64_t step = 0;
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0) step = nanos(res);
    return std::max<std::uint64_t>(2 * step, 10'000'000);
  }();
  return margin;
}

bool same_file(const struct stat& st, const RegistrySnapshot& s) {
  return s.file && st.st_dev == s.dev && st.st_ino == s.ino &&
         static_cast<std::uint64_t>(st.st_size) == s.size && nanos(st.st_mtim) == s.mtime_ns &&
         nanos(st.st_ctim) == s.ctime_ns;
}

Result<RegistrySnapshot> read_registry_file(const stdfs::path& path) {
  RegistrySnapshot out;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) {
      out.state = std::make_shared<const PluginsState>();
      return out;
    }
    return fail(fmt::format("read {}: {}", path.string(), fs::errno_text(errno)));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return fail(fmt::format("read {}: {}", path.string(), fs::errno_text(errno)));
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns = nanos(st.st_mtim);
  out.ctime_ns = nanos(st.st_ctim);
  if (out.size > kRegistryCap)
    return fail(fmt::format("read {}: file larger than {} bytes", path.string(), kRegistryCap));
  // One byte more than the fstat said, so that the end shows without a larger buffer.
  std::string bytes(static_cast<std::size_t>(out.size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got >= kRegistryCap + 1) break;
      bytes.resize(std::min(kRegistryCap + 1, got + 65536));  // grown since the fstat
    }
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("read {}: {}", path.string(), fs::errno_text(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (got > kRegistryCap)
    return fail(fmt::format("read {}: file larger than {} bytes", path.string(), kRegistryCap));
  out.state = std::make_shared<const PluginsState>(QTRY(parse_registry(path, bytes)));
  out.file = std::make_shared<const UniqueFd>(std::move(file));
  return out;
}

}  // namespace

Result<RegistrySnapshot> read_registry_snapshot(const stdfs::path& path) {
  const std::string key = path.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::lock_guard lock(g_registry_cache_mu);
    for (const auto& [cached_path, snapshot] : g_registry_cache)
      if (cached_path == key && same_file(st, snapshot)) return snapshot;
  }
  // Taken before the read: a change after this moment stamps times at least this late (less one
  // tick of the coarse clock).
  const std::uint64_t reading_at = realtime_ns();
  auto fresh = QTRY(read_registry_file(path));
  if (!fresh.file) return fresh;
  const std::uint64_t margin = racy_margin_ns();
  if (fresh.mtime_ns + margin < reading_at && fresh.ctime_ns + margin < reading_at) {
    std::lock_guard lock(g_registry_cache_mu);
    std::erase_if(g_registry_cache, [&](const auto& entry) { return entry.first == key; });
    if (g_registry_cache.size() >= kCachedRegistries) g_registry_cache.erase(g_registry_cache.begin());
    g_registry_cache.emplace_back(key, fresh);
  }
  return fresh;
}

bool registry_unchanged(const stdfs::path& path, const RegistrySnapshot& snapshot) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return !snapshot.file && errno == ENOENT;
  return same_file(st, snapshot);
}

Result<void> write_registry(const stdfs::path& path, const PluginsState& state) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    quilm::fs::create_dirs(parent, ec);
    if (ec) return fail(fmt::format("mkdir {}: {}", parent.string(), system_text(ec)));
  }
  return settings::write_file_atomic(path, json::write_pretty(state));
}

Result<RecordFlags> load_plugin_record(const stdfs::path& registry, std::string_view id) {
  auto state = QTRY(read_json_file(registry));
  auto it = state.plugins.find(std::string(id));
  if (it == state.plugins.end()) return fail(fmt::format("{}: plugin is not installed", id));
  return RecordFlags{it->second.enabled, it->second.quarantined, it->second.permissions};
}

Result<InstalledPlugin> require_installed_plugin(std::string_view id) {
  auto r = QTRY(load_plugin_record(registry_path(), id));
  return InstalledPlugin{r.enabled, std::move(r.permissions), r.quarantined};
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Result<PluginRecord> update_record(const stdfs::path& registry, std::string_view id,
                                   const RecordChange& change) {
  auto lock = QTRY(lock_state_file(registry));
  auto state = QTRY(read_json_file(registry));
  auto [it, created] = state.plugins.try_emplace(std::string(id));
  if (created) {
    it->second.enabled = true;
    it->second.source = "builtin";
    it->second.installed_at = unix_now_secs();
  }
  change(it->second);
  QTRY_VOID(write_registry(registry, state));
  return it->second;
}

RecordChange set_enabled_change(bool enabled) {
  return [enabled](PluginRecord& r) {
    r.enabled = enabled;
    if (enabled) {
      r.quarantined = false;
      r.last_error.reset();
    }
  };
}

RecordChange quarantine_change(std::string error) {
  return [error = std::move(error)](PluginRecord& r) {
    r.quarantined = true;
    r.last_error = error;
  };
}

}  // namespace quilm::plugins
