#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ids.h"

namespace quilm::fs {
namespace stdfs = std::filesystem;

std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

Result<stdfs::path> resolve_link_target(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  auto canon = stdfs::canonical(path, ec);
  if (!ec) return canon;
  auto target = stdfs::read_symlink(path, ec);
  if (ec) return fail("read link " + path.string() + ": " + errno_text(ec.value()));
  if (target.is_relative()) target = path.parent_path() / target;
  return target;
}

Result<void> write_all(int fd, std::string_view bytes, const std::string& what) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + what + ": " + errno_text(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> write_file_atomic(const stdfs::path& path, std::string_view bytes,
                               const WriteOptions& options) {
  stdfs::path target = QTRY(resolve_link_target(path));
  stdfs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = target.filename().string();
  stdfs::path tmp = folder / ("." + name + "." + ids::uuid_v4_simple() + ".tmp");

  mode_t mode = 0644;
  struct stat st {};
  if (options.mode) {
    mode = *options.mode;
  } else if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  }

  const std::string tmp_text = tmp.string();
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail("write " + tmp_text + ": " + errno_text(errno));
  // An explicit mode must hold even under a permissive umask or for a mode the umask would widen.
  if (options.mode || ::stat(target.c_str(), &st) == 0) ::fchmod(fd.get(), mode);
  if (auto r = write_all(fd.get(), bytes, tmp_text); !r) {
    cleanup();
    return r;
  }
  if (options.durable && ::fsync(fd.get()) != 0) {
    int e = errno;
    cleanup();
    return fail("write " + tmp_text + ": " + errno_text(e));
  }
  if (::close(fd.release()) != 0) {
    int e = errno;
    cleanup();
    return fail("write " + tmp_text + ": " + errno_text(e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    cleanup();
    return fail("rename " + target.string() + ": " + errno_text(e));
  }
  if (options.durable) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
  }
  return {};
}

Result<UniqueFd> open_nofollow(const stdfs::path& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(path.string() + ": " + errno_text(errno));
  return UniqueFd(fd);
}

Result<std::string> read_file(const stdfs::path& path, size_t max_bytes) {
  // Without blocking: opening a FIFO for reading would otherwise wait for a writer for ever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(path.string() + ": " + errno_text(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(path.string() + ": " + errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(path.string() + ": " + errno_text(EISDIR));
  // A FIFO, socket or device has no end a reader can count on.
  if (!S_ISREG(st.st_mode)) return fail(path.string() + ": not a regular file");
  if (st.st_size > 0) {
    if (static_cast<size_t>(st.st_size) > max_bytes)
      return fail(path.string() + ": file larger than " + std::to_string(max_bytes) + " bytes");
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path.string() + ": " + errno_text(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return fail(path.string() + ": file larger than " + std::to_string(max_bytes) + " bytes");
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool is_within(const stdfs::path& root, const stdfs::path& candidate) {
  auto r = root.lexically_normal();
  auto c = candidate.lexically_normal();
  auto ri = r.begin(), ci = c.begin();
  for (; ri != r.end(); ++ri, ++ci) {
    if (ri->empty() && std::next(ri) == r.end()) break;  // trailing slash of the root
    if (ci == c.end() || *ri != *ci) return false;
  }
  return true;
}

}  // namespace quilm::fs
