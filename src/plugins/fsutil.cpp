#include "plugins/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"
#include "core/json.h"
#include "core/unique_fd.h"

namespace quilm::plugins::fsutil {

Result<std::string> read_bytes(const std::filesystem::path& path, std::size_t cap, bool nofollow) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0)));
  if (!fd) return fail(fs::errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fs::errno_text(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > cap)
      return fail("file larger than " + std::to_string(cap) + " bytes");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string error_text(const std::error_code& ec) { return fs::errno_text(ec.value()); }

std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

}  // namespace quilm::plugins::fsutil
