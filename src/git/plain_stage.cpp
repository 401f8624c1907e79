#include "git/plain_stage.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/unique_fd.h"
#include "git/handles.h"

namespace quilm::git {

namespace {

// Larger files go through the library, which streams them instead of holding them whole.
constexpr off_t kPlainSizeLimit = off_t{32} << 20;

// Whether something exists at `p` (links not followed). An error other than "nothing there" counts
// as present, so that the library decides.
bool entry_present(const std::string& p) {
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

std::string joined(const char* folder, const char* name) {
  std::string out(folder ? folder : "");
  if (!out.empty() && out.back() != '/') out += '/';
  return out + name;
}

// A name the library checks by no more than its common rules: no empty, "." or ".." component, no
// component beginning with ".git" (any case) or holding '~', '\\' or ':' (the other spellings of
// ".git" that its NTFS and HFS protection rejects), and no dotted component with bytes beyond
// ASCII (code points that HFS ignores inside ".git").
bool plain_name(const std::string& rel) {
  if (rel.empty() || rel.front() == '/' || rel.back() == '/') return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string_view c(rel.data() + start, end - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (c.find_first_of("~\\:") != std::string_view::npos) return false;
    if (c.front() == '.') {
      if (c.size() >= 4 && ::strncasecmp(c.data(), ".git", 4) == 0) return false;
      for (const unsigned char ch : c)
        if (ch >= 0x80) return false;
    }
    start = end + 1;
  }
  return true;
}

// The blobs this call stored, answered from memory: the index's check that an added entry's object
// exists then reads no file. Added to the call's own repository handle, whose object database
// frees it with the handle; it knows only objects that are there.
struct StoredBlobs {
  git_odb_backend parent;
  std::unordered_map<std::string, std::size_t>* sizes;
};

std::string oid_key(const git_oid* id) {
  return std::string(reinterpret_cast<const char*>(id->id), GIT_OID_RAWSZ);
}

int stored_read_header(std::size_t* len, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
  const auto* self = reinterpret_cast<StoredBlobs*>(backend);
  auto it = self->sizes->find(oid_key(id));
  if (it == self->sizes->end()) return GIT_ENOTFOUND;
  *len = it->second;
  *type = GIT_OBJECT_BLOB;
  return 0;
}

int stored_exists(git_odb_backend* backend, const git_oid* id) {
  const auto* self = reinterpret_cast<StoredBlobs*>(backend);
  return self->sizes->contains(oid_key(id)) ? 1 : 0;
}

void stored_free(git_odb_backend* backend) {
  auto* self = reinterpret_cast<StoredBlobs*>(backend);
  delete self->sizes;
  delete self;
}

}  // namespace

PlainStager::PlainStager(git_repository* repo, git_index* index, std::string workdir)
    : repo_(repo), index_(index), workdir_(std::move(workdir)) {
  nsec_ = (git_libgit2_features() & GIT_FEATURE_NSEC) != 0;
}

PlainStager::~PlainStager() {
  if (loose_) loose_->free(loose_);
  git_odb_free(odb_);
}

// Decided once per call, on the first regular file.
bool PlainStager::repository_allows() {
  if (repository_ok_) return *repository_ok_;
  repository_ok_ = false;
  // Case folding, distrusted modes or links, and conflicts (which an add moves to the resolve-undo
  // record) stay with the library.
  if (git_index_caps(index_) != 0 || git_index_has_conflicts(index_)) return false;
  git_config* cfg_raw = nullptr;
  if (git_repository_config_snapshot(&cfg_raw, repo_) != 0) return false;
  ConfigPtr cfg(cfg_raw);
  // core.autocrlf "true" or "input" converts line endings without any attribute.
  int autocrlf = 0;
  if (int rc = git_config_get_bool(&autocrlf, cfg.get(), "core.autocrlf");
      rc != GIT_ENOTFOUND && (rc != 0 || autocrlf))
    return false;
  git_config_entry* attributes_file = nullptr;
  if (int rc = git_config_get_entry(&attributes_file, cfg.get(), "core.attributesfile");
      rc != GIT_ENOTFOUND) {
    if (rc == 0) git_config_entry_free(attributes_file);
    return false;
  }
  int fsync = 0;
  if (int rc = git_config_get_bool(&fsync, cfg.get(), "core.fsyncobjectfiles");
      rc != 0 && rc != GIT_ENOTFOUND)
    return false;

  // Attribute files outside the working tree: the system's and the user's where the library looks
  // for them (and their usual places besides), and the repository's own.
  std::vector<std::string> files;
  for (const auto& [level, name] :
       {std::pair{GIT_CONFIG_LEVEL_SYSTEM, "gitattributes"}, std::pair{GIT_CONFIG_LEVEL_XDG, "attributes"}}) {
    Buf dirs;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &dirs.b) != 0) return false;
    const std::string list = dirs.str();
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t end = list.find(GIT_PATH_LIST_SEPARATOR, start);
      if (end == std::string::npos) end = list.size();
      if (end > start) files.push_back(joined(list.substr(start, end - start).c_str(), name));
      start = end + 1;
    }
  }
  files.push_back("/etc/gitattributes");
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    files.push_back(joined(xdg, "git/attributes"));
  if (const char* home = std::getenv("HOME"); home && *home)
    files.push_back(joined(home, ".config/git/attributes"));
  files.push_back(joined(git_repository_path(repo_), "info/attributes"));
  files.push_back(joined(git_repository_commondir(repo_), "info/attributes"));
  for (const auto& f : files)
    if (entry_present(f)) return false;

  // Objects are written by the library's own loose-object writer, made as the repository's is.
  Buf objects;
  if (git_repository_item_path(&objects.b, repo_, GIT_REPOSITORY_ITEM_OBJECTS) != 0) return false;
  if (git_repository_odb(&odb_, repo_) != 0) return false;
  if (git_odb_backend_loose(&loose_, objects.str().c_str(), -1, fsync, 0, 0) != 0) {
    loose_ = nullptr;
    return false;
  }
  auto* stored = new StoredBlobs{};
  if (git_odb_init_backend(&stored->parent, GIT_ODB_BACKEND_VERSION) == 0) {
    stored->sizes = new std::unordered_map<std::string, std::size_t>;
    stored->parent.read_header = stored_read_header;
    stored->parent.exists = stored_exists;
    stored->parent.free = stored_free;
    // Asked before the packs (2) and the loose objects (1).
    if (git_odb_add_backend(odb_, &stored->parent, 100) == 0) {
      stored_ = stored->sizes;
    } else {
      stored_free(&stored->parent);
    }
  } else {
    delete stored;
  }
  repository_ok_ = true;
  return true;
}

bool PlainStager::folders_allow(const std::string& rel) {
  if (!folder_allows("")) return false;
  for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
    if (!folder_allows(rel.substr(0, slash))) return false;
  return true;
}

// A folder allows when it is a real folder (not a link) holding no ".gitattributes", on disk or in
// the index. Looked at once per folder and call.
bool PlainStager::folder_allows(const std::string& folder) {
  if (auto it = folder_ok_.find(folder); it != folder_ok_.end()) return it->second;
  const std::string attributes = folder.empty() ? ".gitattributes" : folder + "/.gitattributes";
  bool ok = true;
  if (!folder.empty()) {
    struct ::stat st {};
    ok = ::lstat((workdir_ + folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::size_t pos = 0;
  ok = ok && !entry_present(workdir_ + attributes) && git_index_find(&pos, index_, attributes.c_str()) != 0;
  folder_ok_.emplace(folder, ok);
  return ok;
}

bool PlainStager::write_blob(git_oid* id, std::size_t len) {
  if (git_odb_hash(id, content_.data(), len, GIT_OBJECT_BLOB) != 0) return false;
  if (git_odb_exists_ext(odb_, id, GIT_ODB_LOOKUP_NO_REFRESH) == 1) {
    // Present already: the library's write only freshens its time, as its add does.
    git_oid again;
    return git_odb_write(&again, odb_, content_.data(), len, GIT_OBJECT_BLOB) == 0;
  }
  return loose_->write(loose_, id, content_.data(), len, GIT_OBJECT_BLOB) == 0;
}

bool PlainStager::stage(const std::string& rel, const struct ::stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size > kPlainSizeLimit || !plain_name(rel)) return false;
  if (!repository_allows() || !folders_allow(rel)) return false;
  UniqueFd fd = fs::open_placed(workdir_ + rel, {.follow_links = false}).value_or(UniqueFd());
  if (!fd) return false;
  const auto size = static_cast<std::size_t>(st.st_size);
  // One byte more than the stat's size is asked for: a read that returns less has met the end.
  content_.resize(size + 1);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), content_.data() + got, content_.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    got += static_cast<std::size_t>(n);
    if (got > size) return false;  // grown since its stat
    if (n == 0 || got == size) break;
  }
  if (got != size) return false;
  git_oid id;
  if (!write_blob(&id, size)) return false;
  if (stored_) stored_->emplace(oid_key(&id), size);

  // The entry the library's add-by-path builds from the same stat (its device field is st_rdev).
  git_index_entry e;
  std::memset(&e, 0, sizeof e);
  e.ctime.seconds = static_cast<int32_t>(st.st_ctime);
  e.mtime.seconds = static_cast<int32_t>(st.st_mtime);
  if (nsec_) {
    e.ctime.nanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
    e.mtime.nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  }
  e.dev = static_cast<uint32_t>(st.st_rdev);
  e.ino = static_cast<uint32_t>(st.st_ino);
  e.mode = (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.file_size = static_cast<uint32_t>(st.st_size);
  git_oid_cpy(&e.id, &id);
  e.path = rel.c_str();
  return git_index_add(index_, &e) == 0;
}

}  // namespace quilm::git
