/*
 * Lists folders and reads files for display, and changes which folders are granted. Listing and
 * reading resolve the given path through the workspace guard first and then work on the resolved
 * path. list_dir gathers entries through one open directory handle, lets mark_ignored flag those
 * that git excludes, then sorts. read_file chooses between image and text by the extension, then
 * settles the kind of answer from the bytes it got. The grant functions do not call the guard:
 * they reduce a path to its folder or go straight to the database.
 */
#include "workspace/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/orderings.h"
#include "core/record.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "git/git.h"
#include "settings/db.h"
#include "settings/workspace_guard.h"
#include "workspace/verified_open.h"

namespace quilm::files {

namespace stdfs = std::filesystem;

// ---- granted roots ----

Result<std::string> grant_scope(const std::string& path) {
  // The same canonical_dir call as in grant_root, so the text names the folder a grant of this
  // path would store; only bytes that are not UTF-8 can differ, as grant_root stores the native
  // form.
  const stdfs::path dir = QTRY(canonical_dir(path));
  return text::from_utf8_lossy(dir.native());
}

Result<void> grant_root(db::Db& db, const std::string& path) {
  const stdfs::path dir = QTRY(canonical_dir(path));
  std::error_code ec;
  // Created before the root is stored, so a folder that cannot be made leaves no entry in the
  // database.
  quilm::fs::create_dirs(dir, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", dir.string(), fs::errno_text(ec.value())));
  return db.insert_granted_root(dir.native());
}

Result<void> revoke_granted_root(db::Db& db, const std::string& path) {
  return db.delete_granted_root(text::trim(path));
}

Result<std::vector<std::string>> list_granted_roots(db::Db& db) { return db.list_granted_roots(); }

// ---- listing ----

QUILM_JSON_DEFINE(DirEntry, {"name", &R::name}, {"isDir", &R::is_dir}, {"size", &R::size},
                  {"mtimeMs", &R::mtime_ms}, {"ignored", &R::ignored, skip_default});

namespace {

int64_t listing_mtime_ms(const struct ::stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  // Nanoseconds are cut to whole milliseconds: 12 s and 345678901 ns give 12345.
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The entries of `dir` (the guard's canonical path) that the repository around it ignores, seen
// from the workspace `root` (canonical too).
void mark_ignored(const stdfs::path& dir, const stdfs::path& root, std::vector<DirEntry>& entries) {
  // Inside the repository's own folder everything is git's, not the user's.
  if (fs::is_within(root, dir)) {
    // Whole path components are compared, so a folder such as ".github" does not count as git's
    // own.
    for (const auto& part : dir.lexically_relative(root))
      if (part == ".git") {
        for (auto& e : entries) e.ignored = true;
        return;
      }
  }
  auto ctx = git::open_ignore_context(dir.string());
  if (!ctx) return;
  const stdfs::path workdir(ctx->workdir);
  // A workspace that an enclosing repository ignores is shown as it is, without marks.
  if (fs::is_within(workdir, root) && root != workdir &&
      git::is_path_ignored(*ctx, root.lexically_relative(workdir).generic_string(), true))
    return;
  const std::string& rel_dir = ctx->relative;
  // When the listed folder is itself ignored, its entries are too, without asking git about each
  // one. At the top of the repository the relative path is empty and there is no folder to ask
  // about.
  const bool parent_ignored = !rel_dir.empty() && git::is_path_ignored(*ctx, rel_dir, true);
  for (auto& e : entries) {
    if (e.name == ".git") {
      e.ignored = true;
      continue;
    }
    // Git is asked with paths relative to the repository's top: "a.o" in the folder "src/gen"
    // becomes "src/gen/a.o".
    const std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
    if (!parent_ignored && !git::is_path_ignored(*ctx, rel, e.is_dir)) continue;
    // A nested repository is a workspace of its own, not ignored content.
    std::error_code ec;
    // Any entry named ".git" counts, a file as well as a folder. If the check fails, exists
    // returns false and the folder is marked as ignored.
    if (e.is_dir && stdfs::exists(dir / e.name / ".git", ec)) continue;
    e.ignored = true;
  }
}

}  // namespace

Result<std::vector<DirEntry>> list_dir(db::Db& db, const std::string& path,
                                       const std::optional<std::string>& git_ignore_root) {
  const stdfs::path dir = QTRY(resolve_workspace_path(path, db));
  std::optional<stdfs::path> root;
  if (git_ignore_root) root = QTRY(resolve_workspace_path(*git_ignore_root, db));

  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(fmt::format("read {}: {}", dir.string(), fs::errno_text(errno)));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return fail(fmt::format("read {}: {}", dir.string(), fs::errno_text(errno)));
  // Ownership passes on only after fdopendir has succeeded; on the failure return above, the
  // UniqueFd still closes the descriptor.
  const int dfd = fd.release();  // closedir closes it
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const struct dirent* ent = ::readdir(d);
    if (!ent) break;
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    struct ::stat st {};
    // Looked up relative to the open directory, so the entry belongs to the folder being read even
    // if its path is renamed meanwhile. A link is described itself, not its target, and an entry
    // that vanished since readdir is skipped.
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEntry e;
    e.name = text::from_utf8_lossy(name);
    e.is_dir = S_ISDIR(st.st_mode);
    e.size = uint64_t(st.st_size);
    e.mtime_ms = listing_mtime_ms(st);
    out.push_back(std::move(e));
  }
  ::closedir(d);
  if (root) mark_ignored(dir, *root, out);
  std::stable_sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    return orderings::directory_entries({a.is_dir, a.name}, {b.is_dir, b.name});
  });
  return out;
}

// ---- reading ----

QUILM_JSON_DEFINE(FileContent, {"kind", &R::kind}, {"text", &R::text}, {"dataUrl", &R::data_url},
                  {"truncated", &R::truncated});

std::optional<std::string> image_mime_type(const stdfs::path& name) {
  const std::string file = name.filename().string();
  const auto dot = file.rfind('.');
  // A name whose only "." is its first character (".png") has no extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // Lowercased, so "Photo.JPG" is looked up as "jpg".
  const std::string ext = text::ascii_lower(std::string_view(file).substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"bmp", "image/bmp"},   {"ico", "image/x-icon"},
  };
  for (const auto& [e, mime] : kTypes)
    if (ext == e) return std::string(mime);
  return std::nullopt;
}

Result<FileContent> read_file(db::Db& db, const std::string& path) {
  const stdfs::path real = QTRY(resolve_workspace_path(path, db));
  struct ::stat st {};
  if (::stat(real.c_str(), &st) != 0)
    return fail(fmt::format("stat {}: {}", real.string(), fs::errno_text(errno)));
  const auto mime = image_mime_type(real);
  // Refuses a large image before it is opened; the size is checked again after the read because
  // this one may be out of date by then.
  if (mime && uint64_t(st.st_size) > kMaxImageBytes) return fail("image exceeds 5MB preview limit");

  // Opened without following a link swapped in since the guard and without waiting on a FIFO;
  // only a regular file is read.
  auto opened = open_verified(real, O_RDONLY);
  if (!opened) return fail(fmt::format("open {}: {}", real.string(), opened.error()));
  // One byte more than the limit is requested so that a file of exactly the limit can be told from
  // a longer one: 1,048,576 bytes of text are complete, 1,048,577 are truncated.
  auto bytes = fs::read_regular(opened->get(), mime ? kMaxImageBytes + 1 : kMaxTextBytes + 1);
  if (!bytes) {
    if (bytes.error().kind == fs::PathError::Kind::not_regular) {
      if (S_ISDIR(st.st_mode)) return fail(fmt::format("open {}: {}", real.string(), fs::errno_text(EISDIR)));
      return fail(fmt::format("open {}: not a regular file", real.string()));
    }
    return fail(fmt::format("read {}: {}", real.string(), bytes.error().text));
  }
  std::string data = std::move(bytes->bytes);
  FileContent out;
  if (mime) {
    // The file grew past the limit since its size was read.
    if (data.size() > kMaxImageBytes) return fail("image exceeds 5MB preview limit");
    out.kind = "image";
    // Base64 turns each 3 bytes into 4 characters, so an image at the 5 MiB limit becomes a string
    // of almost 7 million characters.
    out.data_url = "data:" + *mime + ";base64," + ids::base64_encode(data);
    return out;
  }
  const bool truncated = data.size() > kMaxTextBytes;
  // The cut counts bytes and may split a multi-byte character, which then reaches the lossy
  // conversion below incomplete.
  if (truncated) data.resize(kMaxTextBytes);
  if (std::string_view(data).substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) {
    out.kind = "binary";
    return out;
  }
  out.kind = "text";
  out.text = text::from_utf8_lossy(data);
  out.truncated = truncated;
  return out;
}

}  // namespace quilm::files
