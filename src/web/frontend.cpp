// The front end's stores: the build's embedded copy, or a folder on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "core/unique_fd.h"
#include "web/routes.h"
#include "web/web.h"

namespace quilm::web {

// Written by the build from the folder QUILM_FRONTEND_DIST names (cmake/embed_frontend.cmake).
struct EmbeddedFile {
  const char* path;
  const unsigned char* bytes;
  size_t size;
};
extern const EmbeddedFile kEmbeddedFrontend[];
extern const size_t kEmbeddedFrontendCount;

namespace {

bool has_parent_step(std::string_view path) {
  for (std::string_view rest = path;;) {
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    rest = rest.substr(slash + 1);
  }
}

// What identifies one version of a file: a change of its bytes changes its modification or change
// time (and a replaced file has another inode).
struct Version {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  explicit Version(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool operator==(const Version& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The files of a folder store as last read, shared by every answer that sends them. Each lookup
// still looks at the file's metadata, so an edited file is read again at its next request.
class FolderCache {
 public:
  static constexpr size_t kMaxBytes = 64u << 20;  // beyond this, files are read for each request

  std::optional<SharedBytes> get(const std::string& key, const Version& v) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.version == v) return share(it->second.bytes);
    held_ -= it->second.bytes->size();
    entries_.erase(it);
    return std::nullopt;
  }
  void forget(const std::string& key) {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      held_ -= it->second.bytes->size();
      entries_.erase(it);
    }
  }
  void put(const std::string& key, const Version& v, std::shared_ptr<const std::string> bytes) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      held_ -= it->second.bytes->size();
      entries_.erase(it);
    }
    if (held_ + bytes->size() > kMaxBytes) return;
    held_ += bytes->size();
    entries_.emplace(key, Entry{v, std::move(bytes)});
  }
  static SharedBytes share(const std::shared_ptr<const std::string>& s) { return SharedBytes{s, *s}; }

 private:
  struct Entry {
    Version version;
    std::shared_ptr<const std::string> bytes;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  size_t held_ = 0;
};

// File times come from a coarse clock: two writes of the same size a few milliseconds apart can
// leave the same times behind. A file changed within `settle` of now is therefore never kept (the
// change time is set by every write and cannot be set back).
bool settled(const struct stat& st, std::chrono::nanoseconds settle) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  return ns(now) - ns(st.st_ctim) >= settle;
}

// The file's bytes and the version they belong to; none when it cannot be read whole. The version
// is absent when the file changed while it was read or too recently to be told apart from its next
// change (then nothing is kept of it).
std::optional<std::pair<std::string, std::optional<Version>>> read_version(const std::string& file,
                                                                           std::chrono::nanoseconds settle) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  std::string bytes(static_cast<size_t>(before.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  struct stat after {};
  const bool steady = ::fstat(fd.get(), &after) == 0 && Version(after) == Version(before) &&
                      got == static_cast<size_t>(before.st_size) && settled(before, settle);
  return std::pair(std::move(bytes), steady ? std::optional<Version>(Version(before)) : std::nullopt);
}

}  // namespace

FrontendStore embedded_frontend() {
  return [](std::string_view path) -> std::optional<FrontendAsset> {
    for (size_t i = 0; i < kEmbeddedFrontendCount; ++i) {
      const EmbeddedFile& f = kEmbeddedFrontend[i];
      // The program's own image holds the bytes for as long as it runs: nothing owns them.
      if (path == f.path)
        return FrontendAsset{SharedBytes{nullptr, {reinterpret_cast<const char*>(f.bytes), f.size}},
                             std::string(mime_for_path(path))};
    }
    return std::nullopt;
  };
}

FrontendStore folder_frontend(std::string folder, std::chrono::nanoseconds settle) {
  auto cache = std::make_shared<FolderCache>();
  return [folder = std::move(folder), cache, settle](std::string_view path) -> std::optional<FrontendAsset> {
    if (path.empty() || path.starts_with('/') || has_parent_step(path) ||
        path.find('\0') != std::string_view::npos)
      return std::nullopt;
    const std::string file = (std::filesystem::path(folder) / std::string(path)).string();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      cache->forget(file);
      return std::nullopt;
    }
    const std::string type(mime_for_path(path));
    if (auto kept = cache->get(file, Version(st))) return FrontendAsset{std::move(*kept), type};
    auto read = read_version(file, settle);
    if (!read) return std::nullopt;
    auto bytes = std::make_shared<const std::string>(std::move(read->first));
    if (read->second) cache->put(file, *read->second, bytes);
    return FrontendAsset{FolderCache::share(bytes), type};
  };
}

}  // namespace quilm::web
