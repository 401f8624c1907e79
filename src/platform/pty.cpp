/*
 * Wraps the system's pseudo-terminal calls and turns their error numbers into text. A caller opens
 * a pair with open_pty, hands the slave to spawn_on_pty and later changes the size through the
 * master.
 */
#include "platform/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process_internal.h"

namespace quilm::platform {

Result<PtyPair> open_pty(PtySize size) {
  PtyPair pair;
  pair.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.master) return fail(detail::errno_text(errno));
  // The slave cannot be opened until it has been granted and unlocked.
  if (::grantpt(pair.master.get()) < 0 || ::unlockpt(pair.master.get()) < 0)
    return fail(detail::errno_text(errno));
  char name[128];
  // ptsname_r returns its error number, so that is used here in place of errno.
  if (int err = ::ptsname_r(pair.master.get(), name, sizeof name); err != 0)
    return fail(detail::errno_text(err));
  pair.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.slave) return fail(detail::errno_text(errno));
  // Set before a program starts on the slave, so its first size query already sees these values.
  QTRY_VOID(resize_pty(pair.master.get(), size));
  return pair;
}

Result<void> resize_pty(int master, PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master, TIOCSWINSZ, &ws) < 0) return fail(detail::errno_text(errno));
  return {};
}

Result<PtySize> pty_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) < 0) return fail(detail::errno_text(errno));
  return PtySize{.rows = ws.ws_row, .cols = ws.ws_col};
}

std::expected<Child, SpawnError> spawn_on_pty(SpawnOptions options, int slave) {
  options.in = Stdio::borrow(slave);
  options.out = Stdio::borrow(slave);
  options.err = Stdio::borrow(slave);
  options.controlling_terminal = slave;
  return spawn(options);
}

Result<UniqueFd> duplicate_fd(int fd) {
  // The lower bound of 3 keeps the copy off the standard stream numbers.
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!dup) return fail(detail::errno_text(errno));
  return dup;
}

}  // namespace quilm::platform
