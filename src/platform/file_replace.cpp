/*
 * Provides the separate Linux steps for replacing a file, leaving their order to the caller.
 * Nothing is remembered between calls: a folder descriptor, such as the one open_dir_nofollow
 * returns, ties them together, and names are looked up in that folder even if its path changes
 * meanwhile. Snapshots taken before and after a step are compared with same() to notice a change
 * by someone else.
 */
#include "platform/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/fs.h"

namespace quilm::platform::file_replace {

namespace {

Kind kind_of(mode_t m) {
  if (S_ISREG(m)) return Kind::regular;
  if (S_ISDIR(m)) return Kind::directory;
  if (S_ISLNK(m)) return Kind::link;
  return Kind::other;
}

// Serves both snapshot functions; `flags` decides whether `name` in the folder or the descriptor
// itself is described.
Result<Snapshot> from_statx(int dir_fd, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dir_fd, name, flags | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_INO | STATX_BTIME, &sx) != 0)
    return fail(fs::errno_text(errno));
  Snapshot s;
  s.kind = kind_of(sx.stx_mode);
  s.mode = sx.stx_mode;
  s.size = sx.stx_size;
  // Seconds and nanoseconds become one number: 12 s and 5 ns give 12000000005.
  s.mtime_ns = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
  // The mask tells whether the file system supplied a birth time; otherwise it stays empty instead
  // of reading as zero.
  if (sx.stx_mask & STATX_BTIME)
    s.birth_ns = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
  s.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  s.ino = sx.stx_ino;
  return s;
}

}  // namespace

bool same(const Snapshot& a, const Snapshot& b) {
  // The mode is left out, so a chmod alone is no change. Birth times also match when both are
  // absent, but not when just one is.
  return a.kind == b.kind && a.size == b.size && a.mtime_ns == b.mtime_ns && a.birth_ns == b.birth_ns &&
         a.dev == b.dev && a.ino == b.ino;
}

Result<Snapshot> snapshot_at(int dir_fd, const std::string& name) {
  return from_statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW);
}

// The empty name with AT_EMPTY_PATH describes the open file, whatever name it has by now.
Result<Snapshot> snapshot_fd(int fd) { return from_statx(fd, "", AT_EMPTY_PATH); }

// Answers true whenever writing cannot be confirmed, so a missing entry, a link or a file that
// cannot be opened for reading counts as read-only.
bool read_only_at(int dir_fd, const std::string& name) {
  if (::faccessat(dir_fd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) return true;
  // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  UniqueFd owned(fd);
  int flags = 0;
  // Append-only counts too, as such a file cannot be renamed. Where the file system has no such
  // flags the ioctl fails and the entry counts as writable.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) return true;
  return false;
}

// For /a/b/c this opens /, then a, b and c, each inside the one before. If b is a link, the error
// carries /a/b and is_link.
std::expected<UniqueFd, DirError> open_dir_nofollow(const std::filesystem::path& dir) {
  std::filesystem::path at = dir.is_absolute() ? std::filesystem::path("/") : std::filesystem::path(".");
  int raw = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(DirError{at, errno, false});
  UniqueFd cur(raw);
  for (const auto& part : dir.relative_path()) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    at /= part;
    int next = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Saved before fstatat can overwrite it. The extra look is needed because ENOTDIR alone does
      // not tell a link from a plain file.
      int err = errno;
      struct stat st {};
      bool link = ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      return std::unexpected(DirError{at, err, link});
    }
    cur = UniqueFd(next);
  }
  return cur;
}

Result<UniqueFd> create_exclusive(int dir_fd, const std::string& name) {
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fs::errno_text(errno));
  return UniqueFd(fd);
}

Result<void> write_all_and_sync(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // A write may take less than asked: of 10 bytes it may take 4, and the next round offers the
  // other 6. Zero bytes written sets no errno, so it is reported as EIO.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fs::errno_text(n < 0 ? errno : EIO));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(fs::errno_text(errno));
  return {};
}

Result<void> sync_dir(int dir_fd) {
  if (::fsync(dir_fd) != 0) return fail(fs::errno_text(errno));
  return {};
}

Result<void> copy_access(int source_fd, int target_fd) {
  struct stat st {};
  if (::fstat(source_fd, &st) != 0) return fail(fs::errno_text(errno));
  // Owner first: a change of owner may clear set-id bits that the mode then restores.
  if (::fchown(target_fd, st.st_uid, st.st_gid) != 0) {
    struct stat mine {};
    // Without the right to give files away, a file that is already ours with the same group is fine.
    if (::fstat(target_fd, &mine) != 0 || mine.st_uid != st.st_uid || mine.st_gid != st.st_gid)
      return fail(fs::errno_text(errno));
  }
  // The mask drops the file type bits: 0100640 becomes 0640.
  if (::fchmod(target_fd, st.st_mode & 07777) != 0) return fail(fs::errno_text(errno));
  static constexpr const char* kAcl = "system.posix_acl_access";
  ssize_t n = ::fgetxattr(source_fd, kAcl, nullptr, 0);
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return {};
    return fail(fs::errno_text(errno));
  }
  // The 64 spare bytes leave room for an ACL that grows between the two calls.
  std::vector<char> acl(static_cast<std::size_t>(n) + 64);
  n = ::fgetxattr(source_fd, kAcl, acl.data(), acl.size());
  if (n < 0) return fail(fs::errno_text(errno));
  if (::fsetxattr(target_fd, kAcl, acl.data(), static_cast<std::size_t>(n), 0) != 0)
    return fail(fs::errno_text(errno));
  return {};
}

int exchange(int dir_fd, const std::string& a, const std::string& b) {
  if (::syscall(SYS_renameat2, dir_fd, a.c_str(), dir_fd, b.c_str(), RENAME_EXCHANGE) != 0) return errno;
  return 0;
}

// Other codes, such as ENOENT or EACCES, are real failures of the exchange.
bool exchange_unsupported(int err) { return err == ENOSYS || err == EINVAL || err == ENOTSUP; }

std::optional<pid_t> open_holder(dev_t dev, ino_t ino) {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (!found) {
    dirent* e = ::readdir(proc);
    if (!e) break;
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not plain numbers, such as `self`, and this process.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    std::string fds = std::string("/proc/") + e->d_name + "/fd";
    DIR* d = ::opendir(fds.c_str());
    // Processes whose descriptors we may not list are passed over, so an empty result speaks only
    // for the readable ones.
    if (!d) continue;
    while (dirent* f = ::readdir(d)) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      // stat follows the fd's link to the open file itself.
      if (::fstatat(::dirfd(d), f->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) {
        found = static_cast<pid_t>(pid);
        break;
      }
    }
    ::closedir(d);
  }
  ::closedir(proc);
  return found;
}

}  // namespace quilm::platform::file_replace
