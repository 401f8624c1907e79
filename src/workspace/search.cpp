#include "workspace/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "settings/workspace_guard.h"
#include "workspace/ignore_rules.h"

namespace quilm::files {

namespace stdfs = std::filesystem;

Json to_json(const SearchHit& h) {
  Json j = Json::object();
  j["path"] = h.path;
  j["line"] = h.line;
  j["text"] = h.text;
  return j;
}

Json to_json(const FileIndexEntry& e) {
  Json j = Json::object();
  j["rel"] = e.rel;
  j["isDir"] = e.is_dir;
  return j;
}

namespace {

// One folder's entries, read through its descriptor: name, type (links not followed) and size.
struct ListedEntry {
  std::string name;
  mode_t mode = 0;
  uint64_t size = 0;
};

template <class F>
void each_entry(int dirfd, F&& fn) {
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
    struct ::stat st {};
    if (::fstatat(dirfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!fn(ListedEntry{std::string(name), st.st_mode, uint64_t(st.st_size)})) break;
  }
  ::closedir(d);
}

bool search_skips(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "target";
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// `needle` is lower-case ASCII.
bool contains_ascii_ci(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  const char lo = needle[0];
  const char up = (lo >= 'a' && lo <= 'z') ? char(lo - 32) : lo;
  const size_t last = hay.size() - needle.size();
  for (size_t i = 0; i <= last; ++i) {
    if (hay[i] != lo && hay[i] != up) continue;
    size_t k = 1;
    for (; k < needle.size(); ++k) {
      char c = hay[i + k];
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
      if (c != needle[k]) break;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

std::string first_chars(std::string_view s, size_t max_chars) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < max_chars) {
    text::next_code_point(s, i);
    ++n;
  }
  return std::string(s.substr(0, i));
}

void search_file(int dirfd, const std::string& name, const std::string& path_text, std::string_view needle,
                 bool needle_ascii, std::vector<SearchHit>& hits) {
  // Never through a link, never waiting on a FIFO: only what the listing said is a regular file.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  auto read = fs::read_regular(fd.get(), kMaxSearchFileBytes);
  if (!read) return;
  const std::string_view data = read->bytes;
  uint64_t line_no = 0;
  size_t pos = 0;
  while (pos < data.size() && hits.size() < kMaxSearchHits) {
    const void* nl = std::memchr(data.data() + pos, '\n', data.size() - pos);
    const size_t end = nl ? size_t(static_cast<const char*>(nl) - data.data()) : data.size();
    std::string_view line = data.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool ascii = is_ascii(line);
    if (!ascii && !text::is_valid_utf8(line)) return;
    const bool hit = (needle_ascii && ascii) ? contains_ascii_ci(line, needle)
                                             : text::to_lower(line).find(needle) != std::string::npos;
    if (hit) hits.push_back({path_text, line_no, first_chars(text::trim(line), kMaxHitChars)});
  }
}

}  // namespace

std::vector<SearchHit> search_tree(const stdfs::path& dir, std::string_view query) {
  std::vector<SearchHit> hits;
  const std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return hits;
  const std::string needle = text::to_lower(trimmed);
  const bool needle_ascii = is_ascii(needle);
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
    each_entry(top.fd.get(), [&](const ListedEntry& e) {
      if (hits.size() >= kMaxSearchHits) return false;
      if (search_skips(e.name)) return true;
      if (S_ISDIR(e.mode)) {
        subfolders.push_back(top.path / e.name);
      } else if (S_ISREG(e.mode) && e.size <= kMaxSearchFileBytes) {
        search_file(top.fd.get(), e.name, text::from_utf8_lossy((top.path / e.name).native()), needle,
                    needle_ascii, hits);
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
    each_entry(dirfd, [&](const ListedEntry& e) {
      if (full()) return false;
      if (e.name.starts_with('.')) return true;
      const bool is_dir = S_ISDIR(e.mode);
      if (is_dir && (e.name == "node_modules" || e.name == "target" ||
                     (include_ignored && e.name == "__pycache__")))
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

Result<std::vector<FileIndexEntry>> list_file_index(db::Db& db, const std::string& path, bool include_ignored) {
  const stdfs::path dir = QTRY(resolve_workspace_path(path, db));
  return index_tree(dir, include_ignored);
}

Json to_json(const std::vector<SearchHit>& list) {
  Json j = Json::array();
  for (const auto& x : list) j.push_back(to_json(x));
  return j;
}

Json to_json(const std::vector<FileIndexEntry>& list) {
  Json j = Json::array();
  for (const auto& x : list) j.push_back(to_json(x));
  return j;
}

}  // namespace quilm::files
