/*
 * Does the file work behind the rest of the program: replacing files atomically, bounded reads,
 * opens that check what was opened, and removing, copying and swapping folder trees. Writers put
 * the bytes in a uniquely named temporary file beside the target and rename it into place, so a
 * reader meets the old content or the new. Tree walks work from open folder descriptors and single
 * names, so a link swapped in below the starting folder is not entered. The private root,
 * process-wide state behind a mutex, tightens the modes of what is created and should be set
 * before anything is written. Failures travel as PathError, which some entry points reduce to
 * plain text.
 */
#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/fd_io.h"
#include "core/ids.h"

namespace quilm::fs {
namespace stdfs = std::filesystem;

std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

// Guards both paths below. They are set and cleared together, so a reader must hold the lock while
// comparing against either.
std::mutex g_private_mu;
stdfs::path g_private_root;       // as given, made absolute
stdfs::path g_private_canonical;  // the same with links resolved

}  // namespace

void set_private_root(const stdfs::path& root) {
  if (root.empty()) {
    std::lock_guard lock(g_private_mu);
    g_private_root.clear();
    g_private_canonical.clear();
    return;
  }
  std::error_code ec;
  // The path work happens before the lock is taken, so no file system access runs while other
  // threads wait on the mutex.
  stdfs::path abs = stdfs::absolute(root, ec).lexically_normal();
  stdfs::path canon = stdfs::weakly_canonical(abs, ec);
  std::lock_guard lock(g_private_mu);
  g_private_root = abs;
  // When links cannot be resolved, the absolute form serves for both, and is_private_path then
  // compares against the same path twice.
  g_private_canonical = ec ? abs : canon;
}

bool is_private_path(const stdfs::path& path) {
  std::error_code ec;
  const stdfs::path abs = stdfs::absolute(path, ec).lexically_normal();
  std::lock_guard lock(g_private_mu);
  // An empty root must be answered here: is_within finds no component to compare in it and would
  // report every path as private.
  if (g_private_root.empty()) return false;
  // The path is compared with both spellings of the root because its own links are not resolved.
  // If /home/u/app links to /data/app, a file named through either one counts as private.
  return is_within(g_private_root, abs) || is_within(g_private_canonical, abs);
}

mode_t creation_mode(const stdfs::path& path, mode_t mode) {
  if (!is_private_path(path)) return mode;
  // Group and other bits are dropped and the owner's are made full: 0644 gives 0600, 0755 gives
  // 0700, and even 0400 gives 0600.
  return (mode & S_IXUSR) ? 0700 : 0600;
}

// Outside the private root the standard function does the work. Under it, the loop climbs from
// `dir` to the nearest existing folder, collecting what is missing, and a second loop creates
// those from the top down. Folders that exist already keep their mode.
bool create_dirs(const stdfs::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return false;
  if (!is_private_path(dir)) return stdfs::create_directories(dir, ec);
  std::vector<stdfs::path> missing;
  for (stdfs::path p = dir.lexically_normal(); !p.empty(); p = p.parent_path()) {
    if (p.filename().empty() && p.has_parent_path() && p != p.root_path()) continue;  // a trailing slash
    struct stat st {};
    // stat follows links, so a link to a folder ends the climb like a real folder. A path that
    // cannot be examined counts as missing, and mkdir below then reports the reason.
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
      }
      break;
    }
    missing.push_back(p);
    // The root is its own parent, so without this test the climb would not end there. A relative
    // path ends when its parent becomes empty.
    if (p == p.parent_path()) break;
  }
  bool made = false;
  // `missing` runs from deepest to shallowest, so it is walked backwards: for /h/a/b with only /h
  // present it holds /h/a/b, /h/a, and /h/a has to be made first. EEXIST means another process or
  // thread got there in between and is accepted.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      made = true;
      ::chmod(it->c_str(), 0700);  // exactly, whatever the umask took away
    } else if (errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      return made;
    }
  }
  return made;
}

namespace {

// "{what}: {errno text}" with the errno kept beside the text (a path converts to `what`).
PathError errno_error(const std::string& what, int err) {
  // Only ENOENT becomes not_found. Other causes, ENOTDIR and EACCES among them, stay `other`, and
  // callers tell them apart by the errno kept in the error.
  auto kind = err == ENOENT ? PathError::Kind::not_found : PathError::Kind::other;
  return {kind, what + ": " + errno_text(err), err};
}
std::unexpected<PathError> os_failure(const std::string& what, int err) {
  return std::unexpected(errno_error(what, err));
}

// Finds the file a write should really replace, so that the rename lands on a link's target and
// leaves the link alone. A path that is no link, or that lstat cannot examine, comes back
// unchanged, and the later open reports any real problem.
PathResult<stdfs::path> resolve_link_target(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  auto canon = stdfs::canonical(path, ec);
  if (!ec) return canon;
  // canonical fails on a dangling link, so one level is read by hand and the new file is created
  // where the link points.
  auto target = stdfs::read_symlink(path, ec);
  if (ec) return os_failure("read link " + path.string(), ec.value());
  // A relative target counts from the link's own folder, not the working directory: /a/link
  // holding "../b/f" becomes /a/../b/f.
  if (target.is_relative()) target = path.parent_path() / target;
  return target;
}

PathResult<void> write_all(int fd, std::string_view bytes, const std::string& what) {
  // The helper's result is used as an errno value, with zero meaning that all went well.
  if (const int err = fd_io::write_all(fd, bytes)) return os_failure("write " + what, err);
  return {};
}

}  // namespace

Result<void> write_file_atomic(const stdfs::path& path, std::string_view bytes, const WriteOptions& options) {
  auto r = write_file_atomic_detailed(path, bytes, options);
  if (!r) return fail(std::move(r.error().text));
  return {};
}

// The order carries the guarantee: create the temporary file, set its mode and owner, write,
// fsync, close, and only then rename. A failure before the rename removes the temporary file and
// leaves the target as it was.
PathResult<void> write_file_atomic_detailed(const stdfs::path& path, std::string_view bytes,
                                            const WriteOptions& options) {
  auto resolved = resolve_link_target(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  stdfs::path target = std::move(*resolved);
  stdfs::path folder = target.parent_path();
  // A bare file name has an empty parent. The folder is opened by name for the final fsync, so it
  // needs a real name.
  if (folder.empty()) folder = ".";
  std::string name = target.filename().string();
  // The temporary file must share the target's folder, because rename cannot cross file systems.
  // The random part keeps concurrent writers of one file from colliding.
  stdfs::path tmp = folder / ("." + name + "." + ids::uuid_v4_simple() + ".tmp");

  mode_t mode = 0644;
  struct stat st {};
  if (options.mode) {
    mode = *options.mode;
  } else if (::stat(target.c_str(), &st) == 0) {
    // 07777 keeps the permission, set-id and sticky bits and drops the file type bits that st_mode
    // also carries.
    mode = st.st_mode & 07777;
  }
  const bool is_private = is_private_path(target);
  // The private root overrides both an explicit mode and the mode of the file being replaced.
  if (is_private) mode = creation_mode(target, mode);

  const std::string tmp_text = tmp.string();
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  // O_EXCL makes the open fail if anything, a link included, already has this name, so the bytes
  // go only into a file created here.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return os_failure("write " + tmp_text, errno);
  // An explicit mode must hold even under a permissive umask or for a mode the umask would widen.
  if (is_private || options.mode || ::stat(target.c_str(), &st) == 0) ::fchmod(fd.get(), mode);
  // The owner is changed only when it differs from this process's effective user or group. A
  // refused fchown is ignored and the write goes on.
  if (options.keep_owner && ::stat(target.c_str(), &st) == 0 &&
      (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
    if (::fchown(fd.get(), st.st_uid, st.st_gid) == 0) ::fchmod(fd.get(), mode);  // chown clears set-id bits
  if (auto r = write_all(fd.get(), bytes, tmp_text); !r) {
    cleanup();
    return r;
  }
  if (options.durable && ::fsync(fd.get()) != 0) {
    // errno is saved first because the unlink in cleanup may overwrite it.
    int e = errno;
    cleanup();
    return os_failure("write " + tmp_text, e);
  }
  // The descriptor is released so that its destructor does not close it a second time. Closing by
  // hand lets an error reported only at close stop the rename.
  if (::close(fd.release()) != 0) {
    int e = errno;
    cleanup();
    return os_failure("write " + tmp_text, e);
  }
  if (options.no_replace) {
    int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // Only EINVAL leads to the hard link. Other errors, EEXIST above all, are the answer the
    // caller asked for.
    if (rc != 0 && errno == EINVAL) {
      // A file system without the flag: a hard link fails with EEXIST the same way.
      rc = ::link(tmp.c_str(), target.c_str());
      // After link the file has two names, and dropping the temporary one leaves the same result
      // as a rename.
      if (rc == 0) ::unlink(tmp.c_str());
    }
    if (rc != 0) {
      int e = errno;
      cleanup();
      return os_failure("rename " + target.string(), e);
    }
  } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    cleanup();
    return os_failure("rename " + target.string(), e);
  }
  if (options.durable) {
    // The rename is an entry in the folder, so the folder needs its own fsync to survive a crash.
    // A failure here is not reported, since the new content is already in place.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
  }
  return {};
}

Result<UniqueFd> open_nofollow(const stdfs::path& path, int flags, mode_t mode) {
  // `mode` matters only when the open may create the file, so it is adjusted only with O_CREAT.
  if (flags & O_CREAT) mode = creation_mode(path, mode);
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(path.string() + ": " + errno_text(errno));
  return UniqueFd(fd);
}

namespace {

// Reads the regular file open as `fd` (see read_file); the error is the reason alone, without the
// path that read_file puts in front.
Result<std::string> read_open_file(const UniqueFd& fd, size_t max_bytes) {
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  // Opening a folder for reading succeeds, so it is refused here with the same text a read from it
  // would give.
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  // A FIFO, socket or device has no end a reader can count on.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const std::string too_large = "file larger than " + std::to_string(max_bytes) + " bytes";
  // The reported size only allows an early refusal and one allocation. Files under /proc, for
  // instance, report 0 and still have content, so the loop below reads to the end whatever it
  // says.
  if (st.st_size > 0) {
    if (static_cast<size_t>(st.st_size) > max_bytes) return fail(too_large);
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = fd_io::read_some(fd.get(), buf, sizeof buf);
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) break;
    // The limit is checked again on real bytes, since the file may hold more than fstat reported.
    // Exactly `max_bytes` bytes pass; one more fails, and no partial content is returned.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return fail(too_large);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Without blocking: opening a FIFO for reading would otherwise wait for a writer for ever.
UniqueFd open_for_reading(const stdfs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

// The file's bytes, none when it is missing and `missing_ok`; errors are the reason alone.
Result<std::optional<std::string>> read_reason(const stdfs::path& path, size_t max_bytes, bool missing_ok) {
  UniqueFd fd = open_for_reading(path);
  if (!fd) {
    // An empty optional means there is no file, while a file of no bytes gives an optional holding
    // an empty string.
    if (missing_ok && errno == ENOENT) return std::optional<std::string>();
    return fail(errno_text(errno));
  }
  return QTRY(read_open_file(fd, max_bytes));
}

// Adds the path in front of an error and passes a success through, which is the one difference
// between read_file and read_file_reason.
Result<std::optional<std::string>> named(const stdfs::path& path, Result<std::optional<std::string>> r) {
  if (!r) return fail(path.string() + ": " + r.error());
  return r;
}

}  // namespace

Result<std::string> read_file(const stdfs::path& path, size_t max_bytes) {
  // The dereference relies on `missing_ok` being false: a missing file is then an error, so a
  // success holds a string.
  return *QTRY(named(path, read_reason(path, max_bytes, false)));
}

Result<std::string> read_file_reason(const stdfs::path& path, size_t max_bytes) {
  return *QTRY(read_reason(path, max_bytes, false));
}

Result<std::optional<std::string>> read_file_if_present(const stdfs::path& path, size_t max_bytes) {
  return named(path, read_reason(path, max_bytes, true));
}

bool is_within(const stdfs::path& root, const stdfs::path& candidate) {
  // Both sides are normalised as text, so /a/b/../c counts as /a/c. Links are not resolved, so a
  // caller to whom they matter must pass canonical paths, as open_within does.
  auto r = root.lexically_normal();
  auto c = candidate.lexically_normal();
  auto ri = r.begin(), ci = c.begin();
  for (; ri != r.end(); ++ri, ++ci) {
    // A root written as /a/b/ ends in an empty component that /a/b/c does not have. Stopping there
    // makes it contain the same paths as /a/b.
    if (ri->empty() && std::next(ri) == r.end()) break;  // trailing slash of the root
    if (ci == c.end() || *ri != *ci) return false;
  }
  return true;
}

namespace {

PathError path_error(PathError::Kind kind, std::string text) { return {kind, std::move(text), 0}; }

// The root has to exist: canonical fails on a missing one, and the error then has the kind
// not_found.
PathResult<stdfs::path> canonical_root(const stdfs::path& root) {
  std::error_code ec;
  auto canon = stdfs::canonical(root, ec);
  if (ec) return std::unexpected(errno_error(root, ec.value()));
  return canon;
}

// Asks the kernel which file the descriptor refers to. Unlike resolving the name again, the answer
// cannot be changed by swapping a link in the path. It needs /proc to be mounted.
PathResult<stdfs::path> descriptor_path(int fd) {
  std::error_code ec;
  auto real = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec)
    return std::unexpected(path_error(PathError::Kind::other, "/proc/self/fd: " + errno_text(ec.value())));
  return real;
}

}  // namespace

PathResult<UniqueFd> open_within(const stdfs::path& root, const stdfs::path& path, int flags, mode_t mode) {
  auto canon = canonical_root(root);
  if (!canon) return std::unexpected(canon.error());
  // A relative path is joined to `root` as given, while the check below uses the canonical root.
  // The two may be spelled differently, because the descriptor's path has its links resolved too.
  stdfs::path full = path.is_absolute() ? path : root / path;
  UniqueFd fd(::open(full.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) return std::unexpected(errno_error(full, errno));
  auto real = descriptor_path(fd.get());
  if (!real) return std::unexpected(real.error());
  if (!is_within(*canon, *real))
    return std::unexpected(
        path_error(PathError::Kind::escapes, full.string() + " is outside " + canon->string()));
  // The descriptor still has O_NONBLOCK set here, unlike the one open_placed_at returns.
  return fd;
}

namespace {

const char* file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a file";
}

PathError not_regular(const stdfs::path& shown, mode_t mode, int err) {
  return {PathError::Kind::not_regular,
          shown.string() + ": not a regular file (" + file_type_name(mode) + ")", err};
}

}  // namespace

PathResult<UniqueFd> open_placed_at(int dir_fd, const stdfs::path& name, const stdfs::path& shown,
                                    const PlacedOptions& options) {
  // O_NONBLOCK keeps a FIFO from holding the open, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::openat(dir_fd, name.c_str(), flags));
  if (!fd) {
    const int err = errno;
    // What stands there explains the refusals an open gives for what is not a file: a socket
    // answers ENXIO, a link under O_NOFOLLOW ELOOP.
    struct stat st {};
    // The second look only improves the message. If a regular file stands there by now, the
    // original errno is reported instead.
    if ((err == ENXIO || err == ELOOP) &&
        ::fstatat(dir_fd, name.c_str(), &st, options.follow_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode))
      return std::unexpected(not_regular(shown, st.st_mode, err));
    return std::unexpected(errno_error(shown, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(shown, errno));
  // No errno lies behind this refusal because the open succeeded, so the error number is 0.
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(shown, st.st_mode, 0));
  if (options.status) *options.status = st;
  // The non-blocking flag was needed only for the open. It is cleared while the other status flags
  // are kept, so the caller gets an ordinary descriptor.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return std::unexpected(errno_error(shown, errno));
  return fd;
}

PathResult<UniqueFd> open_placed(const stdfs::path& path, const PlacedOptions& options) {
  // AT_FDCWD makes openat treat a relative path as open does, from the working directory.
  return open_placed_at(AT_FDCWD, path, path, options);
}

std::string cause_text(const PathError& error) {
  // A refused file may carry ENXIO or ELOOP, which would explain little, so its own text wins over
  // the errno.
  if (error.kind == PathError::Kind::not_regular || error.error_number == 0) return error.text;
  return errno_text(error.error_number);
}

Result<UniqueFd> open_placed_text(const stdfs::path& path, const PlacedOptions& options) {
  auto fd = open_placed(path, options);
  if (!fd) return fail(std::move(fd.error().text));
  return std::move(*fd);
}

// Passing `max_bytes` is no error here, unlike in read_file: the result is cut at the limit.
// `size` may differ from the number of bytes returned, which is how a caller can notice the cut.
PathResult<RegularRead> read_regular(int fd, size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(path_error(PathError::Kind::other, "fstat: " + errno_text(errno)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(path_error(PathError::Kind::not_regular, "not a regular file"));
  RegularRead out;
  out.size = static_cast<uint64_t>(st.st_size);
  // For a file of 100 bytes and a limit of 1000, the buffer starts at 100 and fills. It then grows
  // to 1000, the next read returns 0, and the final resize brings it back to 100.
  out.bytes.resize(static_cast<size_t>(std::min<uint64_t>(out.size, max_bytes)));
  size_t got = 0;
  for (;;) {
    if (got == out.bytes.size()) {
      // The file may have grown since fstat; keep reading up to the caller's limit.
      if (got >= max_bytes) break;
      out.bytes.resize(std::min(max_bytes, got + 65536));
    }
    const ssize_t n = fd_io::read_some(fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) return std::unexpected(path_error(PathError::Kind::other, "read: " + errno_text(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.bytes.resize(got);
  return out;
}

// Reduces the path to names below the root, walks the folders by descriptor, and does the
// replacement relative to the last one. Unlike write_file_atomic, it creates missing folders,
// always fsyncs the data and does not follow a link at the target.
PathResult<void> replace_within(const stdfs::path& root, const stdfs::path& path, std::string_view bytes,
                                mode_t mode) {
  auto canon = canonical_root(root);
  if (!canon) return std::unexpected(canon.error());
  stdfs::path rel;
  if (path.is_absolute()) {
    auto normal = path.lexically_normal();
    // An absolute path may use the root's canonical spelling or the one the caller gave, so both
    // are tried before it is refused.
    if (is_within(*canon, normal))
      rel = normal.lexically_relative(*canon);
    else if (is_within(root.lexically_normal(), normal))
      rel = normal.lexically_relative(root.lexically_normal());
    else
      return std::unexpected(
          path_error(PathError::Kind::escapes, path.string() + " is outside " + canon->string()));
  } else {
    // Normalising folds inner dots as text: a/../b becomes b, while a/../../x becomes ../x and is
    // refused by the loop below.
    rel = path.lexically_normal();
  }
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    if (part == "..")
      return std::unexpected(
          path_error(PathError::Kind::escapes, path.string() + " is outside " + canon->string()));
    parts.push_back(part.string());
  }
  // The root itself leaves no parts, and a path such as a/ has an empty file name. Neither names a
  // file to write.
  if (parts.empty() || rel.filename().empty())
    return std::unexpected(path_error(PathError::Kind::other, path.string() + ": names no file"));
  const std::string name = parts.back();
  parts.pop_back();

  UniqueFd dir(::open(canon->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno_error(*canon, errno));
  stdfs::path walked = *canon;
  // Each folder is opened relative to the one before it, so renaming a folder already passed does
  // not redirect the walk. `walked` only follows along for error texts and the private-root test.
  for (const auto& part : parts) {
    walked /= part;
    int next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means someone else created the name since the failed open. The second open then
      // decides whether it is a real folder or a link to refuse.
      if (::mkdirat(dir.get(), part.c_str(), is_private_path(walked) ? 0700 : 0755) != 0 && errno != EEXIST)
        return std::unexpected(errno_error(walked, errno));
      next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return std::unexpected(errno_error(walked, errno));
    dir.reset(next);
  }
  const stdfs::path target = walked / name;

  struct stat st {};
  // Only a regular file passes on its mode. The mode of a link or of anything else at the name is
  // ignored and the caller's `mode` stands.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  mode = creation_mode(target, mode);
  // Keep the temporary name within NAME_MAX however long the target's name is.
  const std::string tmp = "." + name.substr(0, 200) + "." + ids::uuid_v4_simple() + ".tmp";
  // At most 200 bytes of the target's name go into the temporary one, which makes it no longer
  // than 1 + 200 + 1 + 32 + 4 = 238 bytes.
  UniqueFd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno_error(walked / tmp, errno));
  // Takes the errno as an argument so that its value is fixed before unlinkat can change it.
  auto failed = [&](int err) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return std::unexpected(errno_error(target, err));
  };
  ::fchmod(fd.get(), mode);
  if (auto r = write_all(fd.get(), bytes, target.string()); !r) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return r;
  }
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (::close(fd.release()) != 0) return failed(errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return failed(errno);
  ::fsync(dir.get());
  return {};
}

namespace {

// Deep enough for any real package or workspace; each level holds one descriptor.
constexpr int kMaxRemoveDepth = 256;

// Declared ahead because the two functions call each other: remove_entry empties a folder through
// empty_folder, which calls back for each subfolder.
PathResult<void> remove_entry(int parent, const std::string& name, const stdfs::path& shown, int depth);

PathResult<void> empty_folder(int fd, const stdfs::path& shown, int depth) {
  if (depth > kMaxRemoveDepth)
    return std::unexpected(path_error(PathError::Kind::other, shown.string() + ": nested too deeply"));
  // closedir closes the descriptor it was given, while `fd` is still needed for the unlinkat
  // calls, so the listing runs on a duplicate.
  int copy = ::dup(fd);
  if (copy < 0) return std::unexpected(errno_error(shown, errno));
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int e = errno;
    ::close(copy);
    return std::unexpected(errno_error(shown, e));
  }
  ::rewinddir(d);  // the copy shares the offset of an earlier pass
  // The names are gathered before anything is removed, so entries do not vanish from the folder
  // while readdir is stepping through it.
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that disappeared since the listing is already in the wanted state.
      if (errno == ENOENT) continue;
      return std::unexpected(errno_error(shown / n, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      QTRY_VOID(remove_entry(fd, n, shown / n, depth + 1));
    } else if (::unlinkat(fd, n.c_str(), 0) != 0) {
      if (errno == EISDIR || errno == EPERM) {
        QTRY_VOID(remove_entry(fd, n, shown / n, depth + 1));  // became a folder meanwhile
      } else if (errno != ENOENT) {
        return std::unexpected(errno_error(shown / n, errno));
      }
    }
  }
  return {};
}

PathResult<void> remove_entry(int parent, const std::string& name, const stdfs::path& shown, int depth) {
  // Another process may add files or swap the entry while it is being removed. Each pass starts
  // afresh from the name, and after four the removal gives up instead of chasing a busy folder for
  // ever.
  for (int pass = 0; pass < 4; ++pass) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return {};
      if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(errno_error(shown, errno));
      // A link or a file: removed as it is, never entered.
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
        if (errno == EISDIR || errno == EPERM) continue;  // swapped back to a folder
        return std::unexpected(errno_error(shown, errno));
      }
      return {};
    }
    QTRY_VOID(empty_folder(fd.get(), shown, depth));
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    if (errno == ENOTDIR) {
      // The folder we emptied was swapped for something else; remove that as it is.
      if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    }
    // A folder that is not empty again has gained entries since the listing, so another pass is
    // worth making. POSIX allows either errno for this case.
    if (errno != ENOTEMPTY && errno != EEXIST) return std::unexpected(errno_error(shown, errno));
  }
  return std::unexpected(path_error(PathError::Kind::other, shown.string() + ": " + errno_text(ENOTEMPTY)));
}

}  // namespace

PathResult<void> remove_tree(const stdfs::path& path) {
  stdfs::path p = path.lexically_normal();
  // A trailing slash leaves an empty last component, so /a/b/ is taken as /a/b.
  if (p.filename().empty()) p = p.parent_path();
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_error(p, errno));
  }
  const std::string name = p.filename().string();
  // Only a real name can be unlinked from its parent. The root has none, and a path such as a/..
  // normalises to a lone dot, so both are refused.
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(path_error(PathError::Kind::other, path.string() + ": names no entry"));
  stdfs::path parent = p.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_error(parent, errno));
  }
  return remove_entry(dir.get(), name, p, 0);
}

}  // namespace quilm::fs

namespace quilm::fs {
namespace {

// Bounds the recursion in CopyWalk::folder, where each level keeps a source and a destination
// descriptor open.
constexpr int kMaxCopyDepth = 256;

// Failure is signalled through `error`, whose text is left empty on success. The caller must test
// it, because an empty list alone may just mean an empty folder.
std::vector<std::string> folder_names(int fd, const stdfs::path& shown, PathError* error) {
  std::vector<std::string> names;
  int copy = ::dup(fd);
  if (copy < 0) {
    *error = errno_error(shown, errno);
    return names;
  }
  DIR* d = ::fdopendir(copy);
  if (!d) {
    *error = errno_error(shown, errno);
    ::close(copy);
    return names;
  }
  ::rewinddir(d);
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // Sorted, so which file a limit stops at does not depend on the directory's hash order.
  std::sort(names.begin(), names.end());
  return names;
}

// The state of one copy: the limits, the running totals and a buffer that the files share, since
// they are copied one after another. `limits` is a reference, so the caller's object must outlive
// the walk.
struct CopyWalk {
  const CopyLimits& limits;
  CopyStats stats;
  bool is_private = false;  // the copy lands under the private root: files 0600/0700, folders 0700
  std::vector<char> buffer = std::vector<char>(size_t(1) << 17);

  PathResult<void> file(int src_dir, int dst_dir, const std::string& name, const struct stat& seen,
                        const stdfs::path& shown_src, const stdfs::path& shown_dst) {
    if (stats.files + 1 > limits.max_files)
      return std::unexpected(
          path_error(PathError::Kind::other,
                     shown_src.string() + ": more than " + std::to_string(limits.max_files) + " files"));
    auto too_big = [&] {
      return std::unexpected(
          path_error(PathError::Kind::other,
                     shown_src.string() + ": more than " + std::to_string(limits.max_bytes) + " bytes"));
    };
    // `stats.bytes` never passes the limit, so the subtraction cannot wrap. With a limit of 100
    // and 70 copied, 30 remain and a file of 40 is refused before its destination is opened.
    if (uint64_t(seen.st_size) > limits.max_bytes - stats.bytes) return too_big();
    UniqueFd in(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
      if (errno == ELOOP) {  // became a link since it was listed
        ++stats.skipped;
        return {};
      }
      return std::unexpected(errno_error(shown_src, errno));
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(errno_error(shown_src, errno));
    // The listing said regular file, but the name may have been replaced since. What was actually
    // opened decides, and its mode is the one copied.
    if (!S_ISREG(st.st_mode)) {
      ++stats.skipped;
      return {};
    }
    const mode_t mode = st.st_mode & 07777;
    // A file already at the destination is truncated and reused. The creation mode does not apply
    // to it, so the final mode is set by fchmod once the bytes are written.
    UniqueFd out(
        ::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode | 0600));
    if (!out) return std::unexpected(errno_error(shown_dst, errno));
    for (;;) {
      const ssize_t n = fd_io::read_some(in.get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(errno_error(shown_src, errno));
      if (n == 0) break;
      // A file growing while it is copied is held to the same limit.
      if (uint64_t(n) > limits.max_bytes - stats.bytes) return too_big();
      stats.bytes += uint64_t(n);
      if (auto w = write_all(out.get(), std::string_view(buffer.data(), size_t(n)), shown_dst.string()); !w)
        return w;
    }
    ::fchmod(out.get(), is_private ? ((mode & S_IXUSR) ? 0700 : 0600) : mode);
    ++stats.files;
    return {};
  }

  PathResult<void> folder(int src, int dst, const stdfs::path& shown_src, const stdfs::path& shown_dst,
                          int depth) {
    if (depth > kMaxCopyDepth)
      return std::unexpected(path_error(PathError::Kind::other, shown_src.string() + ": nested too deeply"));
    PathError listing{};
    auto names = folder_names(src, shown_src, &listing);
    if (!listing.text.empty()) return std::unexpected(listing);
    for (const auto& n : names) {
      struct stat st {};
      if (::fstatat(src, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the listing: passed over without counting as skipped.
        if (errno == ENOENT) continue;
        return std::unexpected(errno_error(shown_src / n, errno));
      }
      if (S_ISREG(st.st_mode)) {
        QTRY_VOID(file(src, dst, n, st, shown_src / n, shown_dst / n));
      } else if (S_ISDIR(st.st_mode)) {
        UniqueFd child(::openat(src, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
          if (errno == ELOOP || errno == ENOTDIR) {
            ++stats.skipped;
            continue;
          }
          return std::unexpected(errno_error(shown_src / n, errno));
        }
        // Created as 0700 so that entries can be made inside whatever the source's mode. The final
        // mode is set after the content is copied and keeps the owner's bits: 0555 becomes 0755. A
        // folder that already exists is merged into.
        if (::mkdirat(dst, n.c_str(), 0700) != 0 && errno != EEXIST)
          return std::unexpected(errno_error(shown_dst / n, errno));
        // A link standing at the destination makes this open fail and ends the copy, so nothing is
        // written through it.
        UniqueFd out(::openat(dst, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out) return std::unexpected(errno_error(shown_dst / n, errno));
        QTRY_VOID(folder(child.get(), out.get(), shown_src / n, shown_dst / n, depth + 1));
        ::fchmod(out.get(), is_private ? 0700 : (st.st_mode & 07777) | 0700);
      } else {
        ++stats.skipped;
      }
    }
    return {};
  }
};

}  // namespace

PathResult<CopyStats> copy_tree(const stdfs::path& from, const stdfs::path& to, const CopyLimits& limits) {
  UniqueFd src(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src) {
    int e = errno;
    auto err = errno_error(from, e);
    if (e == ENOENT) err.kind = PathError::Kind::not_found;
    return std::unexpected(err);
  }
  std::error_code ec;
  // Both paths are resolved first, so a destination that reaches the source through a link is
  // recognised too. Equal paths count as inside.
  const auto from_real = stdfs::canonical(from, ec);
  const auto to_abs = stdfs::weakly_canonical(to, ec);
  // Copying a folder into itself would keep finding the copies it makes.
  if (!from_real.empty() && !to_abs.empty() && is_within(from_real, to_abs))
    return std::unexpected(
        path_error(PathError::Kind::escapes, to.string() + ": lies inside " + from.string()));
  create_dirs(to, ec);
  if (ec) return std::unexpected(errno_error(to, ec.value()));
  UniqueFd dst(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dst) return std::unexpected(errno_error(to, errno));
  CopyWalk walk{limits, {}, is_private_path(to)};
  // A failure part way returns the error and leaves in `to` what was already copied; no rollback
  // is made here.
  QTRY_VOID(walk.folder(src.get(), dst.get(), from, to, 0));
  return walk.stats;
}

PathResult<void> replace_dir(const stdfs::path& staged, const stdfs::path& target) {
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder is refused as a staged folder.
  if (::lstat(staged.c_str(), &st) != 0) {
    int e = errno;
    auto err = errno_error(staged, e);
    if (e == ENOENT) err.kind = PathError::Kind::not_found;
    return std::unexpected(err);
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_error(staged, ENOTDIR));
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(errno_error(target, errno));
    // With nothing to preserve, a plain rename is enough and nothing has to be removed afterwards.
    if (::rename(staged.c_str(), target.c_str()) != 0) return std::unexpected(errno_error(target, errno));
    return {};
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // The old content now sits where the staged folder was. Leftovers of a failed removal do
    // not undo a replacement that already happened.
    (void)remove_tree(staged);
    return {};
  }
  // These three mean that the kernel or file system does not offer the exchange. Any other error
  // is a real failure and would not be cured by the two renames below.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return std::unexpected(errno_error(target, errno));
  // The old folder is set aside in the same parent, so both renames stay within one folder. The
  // name is at most 1 + 200 + 5 + 32 = 238 bytes.
  const auto aside = target.parent_path() /
                     ("." + target.filename().string().substr(0, 200) + ".old-" + ids::uuid_v4_simple());
  // Between this rename and the next nothing stands at `target`, a gap the exchange above does not
  // have.
  if (::rename(target.c_str(), aside.c_str()) != 0) return std::unexpected(errno_error(target, errno));
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    // Kept before the old folder is put back, as that rename may change errno and the caller needs
    // the cause of the failed one.
    int e = errno;
    ::rename(aside.c_str(), target.c_str());
    return std::unexpected(errno_error(staged, e));
  }
  (void)remove_tree(aside);
  return {};
}

}  // namespace quilm::fs
