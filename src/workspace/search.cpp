#include "workspace/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/fs.h"
#include "core/record.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "settings/workspace_guard.h"
#include "workspace/ignore_rules.h"
#include "workspace/search_scan.h"

namespace quilm::files {

namespace stdfs = std::filesystem;

QUILM_JSON_DEFINE(SearchHit, {"path", &R::path}, {"line", &R::line}, {"text", &R::text});

QUILM_JSON_DEFINE(FileIndexEntry, {"rel", &R::rel}, {"isDir", &R::is_dir});

namespace {

// One folder's entries, read through its descriptor: name, type (links not followed) and, with
// `sizes`, the size of regular files. The type comes from the listing where the file system gives
// it; only then is an entry stat'ed, when its size is wanted or its type is not known.
struct ListedEntry {
  std::string name;
  mode_t mode = 0;
  uint64_t size = 0;
};

mode_t mode_of(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return S_IFDIR;
    case DT_REG:
      return S_IFREG;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

template <class F>
void each_entry(int dirfd, bool sizes, F&& fn) {
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return;
  }
  while (const struct dirent* ent = ::readdir(d)) {
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    ListedEntry e{std::string(name), mode_of(ent->d_type), 0};
    if (e.mode == 0 || (sizes && S_ISREG(e.mode))) {
      struct ::stat st {};
      if (::fstatat(dirfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      e.mode = st.st_mode;
      e.size = uint64_t(st.st_size);
    }
    if (!fn(e)) break;
  }
  ::closedir(d);
}

bool search_skips(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "target";
}

std::string first_chars(std::string_view s, size_t max_chars) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < max_chars) {
    text::next_code_point(s, i);
    ++n;
  }
  return std::string(s.substr(0, i));
}

// One buffer for every file of a search: a fresh one per file would be faulted in and cleared
// again for each of them.
struct ReadBuffer {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;

  // The file's first `max_bytes` bytes, or nothing when it is not a regular file or a read fails.
  std::optional<std::string_view> read(int fd, size_t expected, size_t max_bytes) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // One byte more than the size, so that a file that grew meanwhile is read on up to the limit.
    const size_t want = std::min(max_bytes, std::max(expected, size_t(st.st_size)) + 1);
    if (capacity < want) {
      bytes = std::make_unique_for_overwrite<char[]>(want);
      capacity = want;
    }
    size_t got = 0;
    for (;;) {
      if (got == capacity) {
        if (got >= max_bytes) break;
        const size_t bigger = std::min(max_bytes, capacity * 2);
        auto grown = std::make_unique_for_overwrite<char[]>(bigger);
        std::memcpy(grown.get(), bytes.get(), got);
        bytes = std::move(grown);
        capacity = bigger;
      }
      const ssize_t n = ::read(fd, bytes.get() + got, std::min(capacity, max_bytes) - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      got += size_t(n);
      if (got >= max_bytes) break;
    }
    return std::string_view(bytes.get(), got);
  }
};

void search_file(int dirfd, const std::string& name, uint64_t size, const stdfs::path& folder,
                 const search_scan::Needle& needle, ReadBuffer& buffer, std::vector<SearchHit>& hits) {
  // Never through a link, never waiting on a FIFO: only what the listing said is a regular file.
  UniqueFd fd = fs::open_placed_at(dirfd, name, name, {.follow_links = false}).value_or(UniqueFd());
  if (!fd) return;
  const auto data = buffer.read(fd.get(), size, kMaxSearchFileBytes);
  if (!data) return;
  const auto found = search_scan::scan(*data, needle, kMaxSearchHits - hits.size());
  if (found.empty()) return;
  const std::string path_text = text::from_utf8_lossy((folder / name).native());
  for (const auto& h : found)
    hits.push_back({path_text, h.line, first_chars(text::trim(h.text), kMaxHitChars)});
}

}  // namespace

std::vector<SearchHit> search_tree(const stdfs::path& dir, std::string_view query) {
  std::vector<SearchHit> hits;
  const std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return hits;
  const search_scan::Needle needle = search_scan::make_needle(trimmed);
  ReadBuffer buffer;
  struct Pending {
    stdfs::path path;
    UniqueFd fd;
  };
  std::vector<Pending> stack;
  stack.push_back({dir, UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))});
  while (!stack.empty() && hits.size() < kMaxSearchHits) {
    Pending top = std::move(stack.back());
    stack.pop_back();
    if (!top.fd) continue;
    std::vector<stdfs::path> subfolders;
    each_entry(top.fd.get(), true, [&](const ListedEntry& e) {
      if (hits.size() >= kMaxSearchHits) return false;
      if (search_skips(e.name)) return true;
      if (S_ISDIR(e.mode)) {
        subfolders.push_back(top.path / e.name);
      } else if (S_ISREG(e.mode) && e.size <= kMaxSearchFileBytes) {
        search_file(top.fd.get(), e.name, e.size, top.path, needle, buffer, hits);
      }
      return true;
    });
    // Opened relative to the parent without following links, so a folder swapped for a link
    // after the listing is not entered.
    for (auto& sub : subfolders)
      stack.push_back({sub, UniqueFd(::openat(top.fd.get(), sub.filename().c_str(),
                                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))});
  }
  return hits;
}

Result<std::vector<SearchHit>> search_text(db::Db& db, const std::string& path, const std::string& query) {
  const stdfs::path dir = QTRY(resolve_workspace_path(path, db));
  return search_tree(dir, query);
}

namespace {

struct IndexWalk {
  bool include_ignored;
  std::optional<ignore::Stack> rules;
  std::vector<FileIndexEntry> out;

  bool full() const { return out.size() >= kMaxIndexEntries; }

  void walk(int dirfd, const std::string& abs, const std::string& rel) {
    each_entry(dirfd, false, [&](const ListedEntry& e) {
      if (full()) return false;
      if (e.name.starts_with('.')) return true;
      const bool is_dir = S_ISDIR(e.mode);
      if (is_dir &&
          (e.name == "node_modules" || e.name == "target" || (include_ignored && e.name == "__pycache__")))
        return true;
      const std::string child_abs = abs == "/" ? "/" + e.name : abs + "/" + e.name;
      if (rules && rules->ignored(child_abs, is_dir)) return true;
      const std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
      out.push_back({text::from_utf8_lossy(child_rel), is_dir});
      if (is_dir && !full()) {
        UniqueFd sub(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) {
          if (rules) rules->push(child_abs);
          walk(sub.get(), child_abs, child_rel);
          if (rules) rules->pop();
        }
      }
      return true;
    });
  }
};

}  // namespace

std::vector<FileIndexEntry> index_tree(const stdfs::path& dir, bool include_ignored) {
  IndexWalk w{include_ignored, std::nullopt, {}};
  if (!include_ignored) w.rules.emplace(dir);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) w.walk(fd.get(), dir.string(), "");
  return std::move(w.out);
}

Result<std::vector<FileIndexEntry>> list_file_index(db::Db& db, const std::string& path,
                                                    bool include_ignored) {
  const stdfs::path dir = QTRY(resolve_workspace_path(path, db));
  return index_tree(dir, include_ignored);
}

}  // namespace quilm::files
