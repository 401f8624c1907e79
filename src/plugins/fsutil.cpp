/*
 * Reads, resolves and opens files, handing failures up as bare causes for the caller to word.
 * read_bytes loads a whole file under a size cap, real_path finds the path the kernel sees, and
 * open_beneath opens a relative path under a folder descriptor that the caller keeps. Failures
 * come as a Result text, an error_code, or a negative errno in place of a descriptor.
 */
#include "plugins/fsutil.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/fd_io.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/unique_fd.h"

namespace quilm::plugins::fsutil {

std::filesystem::path real_path(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    ec.assign(errno, std::generic_category());
    return {};
  }
  char buf[4097];
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // A count equal to the buffer size may mean a cut-off path, and the kernel appends " (deleted)"
  // for a removed file. Both fall through to canonical, as does a live file whose name ends that
  // way.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') {
    const std::string_view real(buf, static_cast<std::size_t>(n));
    if (!real.ends_with(" (deleted)")) return std::filesystem::path(std::string(real));
  }
  return std::filesystem::canonical(path, ec);
}

Result<std::string> read_bytes(const std::filesystem::path& path, std::size_t cap, bool nofollow) {
  auto opened = fs::open_placed(path, {.follow_links = !nofollow});
  if (!opened) return fail(fs::cause_text(opened.error()));
  UniqueFd fd = std::move(*opened);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = fd_io::read_some(fd.get(), buf, sizeof buf);
    if (n < 0) return fail(fs::errno_text(errno));
    if (n == 0) break;
    // Checked before the append, so out never grows past cap: with a cap of 10, a file of 10 bytes
    // is returned and one of 11 refused.
    if (out.size() + static_cast<std::size_t>(n) > cap)
      return fail("file larger than " + std::to_string(cap) + " bytes");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string error_text(const std::error_code& ec) { return fs::errno_text(ec.value()); }

int open_beneath(int dir, const std::string& relative, int flags) {
  if (relative.empty() || relative.front() == '/') return -EXDEV;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ENOSYS) return -errno;
  // Component by component: every folder on the way opened without following a link.
  UniqueFd current;
  int at = dir;
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    const std::string name =
        relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // The walk does not track whether ".." stays below dir, so it refuses it, along with "." and
    // empty names as in "a//b".
    if (name.empty() || name == "." || name == "..") return -EXDEV;
    const bool last = slash == std::string::npos;
    // A link as a folder on the way fails with ELOOP, as it does at the end.
    const int next =
        ::openat(at, name.c_str(),
                 last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next < 0) return -errno;
    if (last) return next;
    // reset closes the previous folder once next is open; dir itself is never put in current, so
    // it stays open for the caller.
    current.reset(next);
    at = current.get();
    start = slash + 1;
  }
}

std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

}  // namespace quilm::plugins::fsutil
