/*
 * Creates, writes, renames, trashes and copies workspace entries, with the paths of the commands
 * first resolved by the workspace guard. Duplicates and pastes meet in paste_into_dir, which picks
 * a free name, builds the copy under a staging name in the target folder and then moves it into
 * place without replacing anything. Folders are walked by copy_tree_fd and copy_entry_at calling
 * each other, relative to open descriptors, so a parent renamed meanwhile does not change where
 * they work. The first entry that fails ends the whole copy; the staging entry is then removed, or
 * named in the error if that fails too.
 */
#include "workspace/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/fd_io.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/record.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "platform/trash.h"
#include "settings/workspace_guard.h"
#include "workspace/verified_open.h"

namespace quilm::files {

namespace stdfs = std::filesystem;

QUILM_JSON_DEFINE(FileOpResult, {"path", &R::path}, {"isDir", &R::is_dir});

namespace {

std::string errtext() { return fs::errno_text(errno); }

// The parent folder of a canonical path, opened and checked to still be that folder.
Result<UniqueFd> open_parent(const stdfs::path& real) {
  return open_verified(real.parent_path(), O_RDONLY | O_DIRECTORY);
}

// write_all answers an error number, 0 for success, so errno is not consulted here.
Result<void> write_all_fd(int fd, std::string_view bytes) {
  if (const int err = fd_io::write_all(fd, bytes)) return fail(fs::errno_text(err));
  return {};
}

}  // namespace

Result<void> create_dir(db::Db& db, const std::string& path) {
  const stdfs::path real = QTRY(resolve_workspace_path(path, db));
  std::error_code ec;
  quilm::fs::create_dirs(real, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", real.string(), fs::errno_text(ec.value())));
  return {};
}

Result<void> create_file(db::Db& db, const std::string& path) {
  const stdfs::path real = QTRY(resolve_workspace_path(path, db));
  auto parent = open_parent(real);
  if (!parent) return fail(fmt::format("create {}: {}", real.string(), parent.error()));
  // O_EXCL makes an existing name an error instead of opening that file, and this includes a
  // dangling link. The umask narrows 0666, and the descriptor closes at return, leaving an empty
  // file.
  UniqueFd fd(::openat(parent->get(), real.filename().c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(fmt::format("create {}: {}", real.string(), errtext()));
  return {};
}

Result<void> write_file(db::Db& db, const std::string& path, const std::string& content) {
  const stdfs::path real = QTRY(resolve_workspace_path(path, db));
  const std::string shown = real.string();
  struct ::stat st {};
  // Any lstat failure counts as "not there"; if the cause is something else, the atomic write
  // below meets it and reports it.
  const bool exists = ::lstat(real.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return fail(fmt::format("write {}: not a regular file", shown));
  // A replacement would split a file with several names from its other names, and a folder we may
  // not write cannot take the temporary file: those are written in place.
  const bool in_place = exists && (st.st_nlink > 1 || ::access(real.parent_path().c_str(), W_OK) != 0);
  if (!in_place) {
    fs::WriteOptions options;
    // The replacement is a new file, which would otherwise belong to the user this process runs
    // as.
    options.keep_owner = true;
    if (auto r = fs::write_file_atomic_detailed(real, content, options); !r)
      return fail(fmt::format("write {}: {}", shown, fs::cause_text(r.error())));
    return {};
  }
  // Writing in place keeps the inode, and with it the file's other names, owner and mode. The
  // price is that readers can see it empty or half written until the write ends.
  auto fd = open_verified(real, O_WRONLY | O_TRUNC);
  if (!fd) return fail(fmt::format("write {}: {}", shown, fd.error()));
  if (auto r = write_all_fd(fd->get(), content); !r)
    return fail(fmt::format("write {}: {}", shown, r.error()));
  return {};
}

Result<void> rename_item(db::Db& db, const std::string& from, const std::string& to) {
  const stdfs::path src = QTRY(resolve_workspace_path(from, db));
  const stdfs::path dst = QTRY(resolve_workspace_path(to, db));
  // Unlike the final move of a copy, this replaces an existing file at the destination. It cannot
  // cross file systems.
  if (::rename(src.c_str(), dst.c_str()) != 0)
    return fail(fmt::format("rename {} -> {}: {}", src.string(), dst.string(), errtext()));
  return {};
}

Result<void> trash_item(db::Db& db, const std::string& path) {
  const stdfs::path real = QTRY(resolve_workspace_path(path, db));
  if (auto r = platform::trash(real); !r) return fail(fmt::format("trash {}: {}", real.string(), r.error()));
  return {};
}

// ---- copies ----

Result<std::string> duplicate_name(const stdfs::path& source, bool is_dir, int n) {
  const std::string name = source.filename().string();
  if (name.empty() || !text::is_valid_utf8(name))
    return fail(fmt::format("invalid source name {}", source.string()));
  std::string stem = name, ext;
  const auto dot = name.rfind('.');
  // A leading dot starts no extension: ".env" stays whole and becomes ".env copy". Only the last
  // dot counts, so "a.tar.gz" becomes "a.tar copy.gz".
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  // For "notes.txt", n = 0 gives "notes copy.txt" and n = 2 gives "notes copy 2.txt".
  const std::string suffix = n == 0 ? " copy" : fmt::format(" copy {}", n);
  if (is_dir || ext.empty()) return stem + suffix;
  return stem + suffix + "." + ext;
}

namespace {

// Every failure reads as a free name, not just a missing entry. That is tolerable because the
// final move refuses a name that is taken.
bool entry_exists(int dirfd, const std::string& name) {
  struct ::stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Copies the open regular file `src` to a new entry `name` of `dst_dir`, keeping its mode.
Result<void> copy_fd_to(int src, const struct ::stat& st, int dst_dir, const std::string& name,
                        const std::string& shown) {
  // Created with 0600 so that other users cannot open the half-made copy; the source's mode
  // follows at the end.
  UniqueFd out(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(fmt::format("copy {}: {}", shown, errtext()));
  bool plain = false;  // copy_file_range unsupported here: read and write
  char buf[1 << 16];
  for (;;) {
    ssize_t n;
    if (!plain) {
      // With null offsets both descriptors advance their own positions, so a switch to plain reads
      // in mid-file goes on exactly where this call stopped. One call asks for at most 1 GiB,
      // hence the loop.
      n = ::copy_file_range(src, nullptr, out.get(), nullptr, size_t(1) << 30, 0);
      // These errors say that the kernel or this pair of files does not support the call, not that
      // the data is bad. `plain` then stays set for the rest of the file.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        plain = true;
        continue;
      }
    } else {
      n = ::read(src, buf, sizeof buf);
      if (n > 0) {
        if (auto w = write_all_fd(out.get(), std::string_view(buf, size_t(n))); !w)
          return fail(fmt::format("copy {}: {}", shown, w.error()));
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("copy {}: {}", shown, errtext()));
    }
    // Both ways of copying answer 0 at the end of the source.
    if (n == 0) break;
  }
  // The mask drops the file type: 0100644 gives 0644. fchmod ignores the umask, so the mode
  // arrives exactly.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(fmt::format("copy {}: {}", shown, errtext()));
  return {};
}

// Declared ahead because it and copy_tree_fd call each other.
Result<void> copy_entry_at(int src_dir, const std::string& src_name, const stdfs::path& src_path, int dst_dir,
                           const std::string& dst_name, const stdfs::path& dst_path);

// The contents of the open folder `src` into the open (new, empty) folder `dst`.
Result<void> copy_tree_fd(int src, const stdfs::path& src_path, int dst, const stdfs::path& dst_path) {
  // fdopendir takes over its descriptor and closedir closes it; the duplicate leaves `src` open
  // for reaching the entries and for the caller, who owns it.
  const int dup = ::fcntl(src, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(fmt::format("read {}: {}", src_path.string(), errtext()));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return fail(fmt::format("read {}: {}", src_path.string(), errtext()));
  }
  Result<void> result;
  for (;;) {
    // readdir answers null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) result = fail(fmt::format("read entry in {}: {}", src_path.string(), errtext()));
      break;
    }
    const std::string name(ent->d_name);
    if (name == "." || name == "..") continue;
    result = copy_entry_at(src, name, src_path / name, dst, name, dst_path / name);
    if (!result) break;
  }
  ::closedir(d);
  return result;
}

Result<void> copy_entry_at(int src_dir, const std::string& src_name, const stdfs::path& src_path, int dst_dir,
                           const std::string& dst_name, const stdfs::path& dst_path) {
  const std::string shown = src_path.string();
  struct ::stat st {};
  if (::fstatat(src_dir, src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(fmt::format("stat {}: {}", shown, errtext()));
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("cannot copy symlink {}", shown));
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW covers an entry replaced by a link since the fstatat above.
    UniqueFd sub(::openat(src_dir, src_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return fail(fmt::format("read {}: {}", shown, errtext()));
    // 0700 lets this process fill the folder even when the source is read-only, say 0555. The real
    // mode is set only after the contents are in.
    if (::mkdirat(dst_dir, dst_name.c_str(), 0700) != 0)
      return fail(fmt::format("mkdir {}: {}", dst_path.string(), errtext()));
    UniqueFd out(::openat(dst_dir, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out) return fail(fmt::format("mkdir {}: {}", dst_path.string(), errtext()));
    QTRY_VOID(copy_tree_fd(sub.get(), src_path, out.get(), dst_path));
    ::fchmod(out.get(), st.st_mode & 07777);
    return {};
  }
  // A FIFO would block the copy and a device such as /dev/zero never ends.
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("cannot copy special file {}", shown));
  // If a FIFO has taken the file's place since the check, O_NONBLOCK keeps the open from waiting
  // for a writer. The fstat below then looks at what was really opened, and its mode is the one
  // copied.
  UniqueFd in(::openat(src_dir, src_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(fmt::format("copy {}: {}", shown, errtext()));
  struct ::stat now {};
  if (::fstat(in.get(), &now) != 0 || !S_ISREG(now.st_mode))
    return fail(fmt::format("cannot copy special file {}", shown));
  return copy_fd_to(in.get(), now, dst_dir, dst_name, shown);
}

// Removes a failed copy's staging entry; the error to report.
std::string discard_partial_copy(const stdfs::path& staging, const std::string& error) {
  auto removed = fs::remove_tree(staging);
  // The first error stays in front; a failed removal only adds where the leftover lies.
  if (removed) return error;
  return fmt::format("{}; partial copy remains at {}: {}", error, staging.string(), removed.error().text);
}

}  // namespace

Result<stdfs::path> paste_into_dir(const stdfs::path& source, bool is_dir, const stdfs::path& target,
                                   bool prefer_own_name) {
  // Pasting "/w/a" into "/w/a/b" would put the staging folder inside the tree being read, and the
  // walk would meet its own output.
  if (is_dir && fs::is_within(source, target))
    return fail("cannot paste a folder into itself or its descendant");
  const std::string name = source.filename().string();
  if (name.empty() || !text::is_valid_utf8(name))
    return fail(fmt::format("invalid source name {}", source.string()));

  // Everything below happens relative to the target folder's descriptor, checked to be the folder
  // the guard admitted, so a folder swapped for a link on the way cannot redirect the copy.
  auto tfd = open_verified(target, O_RDONLY | O_DIRECTORY);
  if (!tfd) return fail(fmt::format("read {}: {}", target.string(), tfd.error()));
  std::string final_name;
  // A dangling link counts as taken too: the final move refuses to replace it anyway.
  if (prefer_own_name && !entry_exists(tfd->get(), name)) {
    final_name = name;
  } else {
    std::vector<std::string> candidates;
    candidates.reserve(kCopyNameCandidates);
    // Candidates are tried in order: with "a.txt" and "a copy.txt" present, the paste becomes "a
    // copy 1.txt".
    for (int n = 0; n < kCopyNameCandidates; ++n)
      candidates.push_back(QTRY(duplicate_name(source, is_dir, n)));
    for (auto& c : candidates)
      if (!entry_exists(tfd->get(), c)) {
        final_name = std::move(c);
        break;
      }
    if (final_name.empty()) return fail("too many copies exist");
  }
  const stdfs::path dest = target / final_name;
  // The random part keeps simultaneous pastes into one folder apart. Staging inside the target
  // keeps the final move within one folder, so it needs no second copy.
  const std::string staging_name = ".quilm-copying-" + ids::uuid_v4();
  const stdfs::path staging = target / staging_name;

  const stdfs::path src_parent = source.parent_path();
  // The source is reached through its parent's descriptor, so its last component can be opened
  // without following a link.
  auto sfd = open_verified(src_parent, O_RDONLY | O_DIRECTORY);
  if (!sfd) return fail(fmt::format("stat {}: {}", source.string(), sfd.error()));
  Result<void> copied;
  if (is_dir) {
    struct ::stat st {};
    if (::fstatat(sfd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(fmt::format("stat {}: {}", source.string(), errtext()));
    // Callers have ruled out links already, but the entry may have changed since.
    if (S_ISLNK(st.st_mode)) return fail(fmt::format("cannot copy symlink {}", source.string()));
    // Up to here a failure can return at once, as nothing has been made. From here on errors go
    // into `copied`, so that the staging folder is discarded below.
    if (::mkdirat(tfd->get(), staging_name.c_str(), 0700) != 0)
      return fail(fmt::format("mkdir {}: {}", staging.string(), errtext()));
    UniqueFd in(::openat(sfd->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd out(::openat(tfd->get(), staging_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!in)
      copied = fail(fmt::format("read {}: {}", source.string(), errtext()));
    else if (!out)
      copied = fail(fmt::format("mkdir {}: {}", staging.string(), errtext()));
    else
      copied = copy_tree_fd(in.get(), source, out.get(), staging);
    // Last, since a read-only mode set earlier would stop the folder from being filled.
    if (copied && out) ::fchmod(out.get(), st.st_mode & 07777);
  } else {
    copied = copy_entry_at(sfd->get(), name, source, tfd->get(), staging_name, staging);
  }
  if (!copied) return fail(discard_partial_copy(staging, copied.error()));

  // The name was free when it was chosen but may be taken by now; RENAME_NOREPLACE then fails with
  // EEXIST instead of overwriting.
  if (::renameat2(tfd->get(), staging_name.c_str(), tfd->get(), final_name.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    // File systems without the no-replace move: a new hard link fails on an existing name just
    // the same (files only).
    if ((err == EINVAL || err == ENOSYS) && !is_dir) {
      // For a moment the finished file has both names; removing the staging name completes the
      // move.
      if (::linkat(tfd->get(), staging_name.c_str(), tfd->get(), final_name.c_str(), 0) == 0) {
        ::unlinkat(tfd->get(), staging_name.c_str(), 0);
        return dest;
      }
      // From here the link's failure is the one to report, such as EEXIST, not the unsupported
      // move.
      err = errno;
    }
    return fail(
        discard_partial_copy(staging, fmt::format("rename {}: {}", dest.string(), fs::errno_text(err))));
  }
  return dest;
}

namespace {

// A copy's source after its checks: it existed and was not a link.
struct Source {
  stdfs::path real;
  bool is_dir = false;
};

Result<Source> copy_source(db::Db& db, const std::string& text) {
  const stdfs::path real = QTRY(resolve_workspace_path(text, db));
  struct ::stat st {};
  // lstat, not stat, so that a link is seen as one and refused.
  if (::lstat(real.c_str(), &st) != 0) return fail(fmt::format("stat {}: {}", real.string(), errtext()));
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("cannot copy symlink {}", real.string()));
  return Source{real, S_ISDIR(st.st_mode)};
}

}  // namespace

Result<FileOpResult> duplicate_item(db::Db& db, const std::string& path) {
  const Source s = QTRY(copy_source(db, path));
  // The root folder has neither a name nor a parent to put a copy beside.
  if (!s.real.has_relative_path()) return fail(fmt::format("invalid path {}", s.real.string()));
  // `false` skips the source's own name, which the source itself holds.
  const stdfs::path dest = QTRY(paste_into_dir(s.real, s.is_dir, s.real.parent_path(), false));
  // The folder's path may hold bytes that are not UTF-8, so the text returned can differ from the
  // real path there.
  return FileOpResult{text::from_utf8_lossy(dest.native()), s.is_dir};
}

Result<FileOpResult> paste_item(db::Db& db, const std::string& source, const std::string& target_dir) {
  const stdfs::path src = QTRY(resolve_workspace_path(source, db));
  const stdfs::path target = QTRY(resolve_workspace_path(target_dir, db));
  std::error_code ec;
  // With an error code passed, a missing or unreadable target does not throw but counts as no
  // directory.
  if (!stdfs::is_directory(target, ec)) return fail(fmt::format("{} is not a directory", target.string()));
  struct ::stat st {};
  if (::lstat(src.c_str(), &st) != 0) return fail(fmt::format("stat {}: {}", src.string(), errtext()));
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("cannot copy symlink {}", src.string()));
  const bool is_dir = S_ISDIR(st.st_mode);
  // Pasting into the source's own folder finds its name taken, by the source, and so yields a "
  // copy" name.
  const stdfs::path dest = QTRY(paste_into_dir(src, is_dir, target, true));
  return FileOpResult{text::from_utf8_lossy(dest.native()), is_dir};
}

}  // namespace quilm::files
