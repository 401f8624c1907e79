/*
 * Opens a file, then compares the path the kernel reports for the descriptor with the one
 * requested.
 */
#include "workspace/verified_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/fs.h"

namespace quilm::files {

Result<std::filesystem::path> descriptor_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  // readlink truncates silently, so a completely filled buffer is treated as too long.
  if (n < 0 || size_t(n) >= sizeof buf) return fail(fs::errno_text(n < 0 ? errno : ENAMETOOLONG));
  return std::filesystem::path(std::string(buf, size_t(n)));
}

Result<UniqueFd> open_verified(const std::filesystem::path& real, int flags, mode_t mode) {
  UniqueFd fd(::open(real.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return fail(fs::errno_text(errno));
  auto where = descriptor_path(fd.get());
  if (!where) return fail(where.error());
  // O_NOFOLLOW covers only the last component; a parent folder swapped for a link is caught here.
  if (*where != real) return fail("path changed while opening it");
  return fd;
}

}  // namespace quilm::files
