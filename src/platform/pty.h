// Pseudo-terminals: a master/slave pair of a given size, resizing, and starting a program with the
// slave as its standard streams and controlling terminal.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/result.h"
#include "core/unique_fd.h"
#include "platform/process.h"

namespace quilm::platform {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

struct PtyPair {
  UniqueFd master;  // close-on-exec, blocking
  UniqueFd slave;   // opened without becoming our controlling terminal
};

// Opens a new pseudo-terminal at `size` (pixel sizes 0). The error is the system's text.
Result<PtyPair> open_pty(PtySize size);

// TIOCSWINSZ on the master; the kernel sends SIGWINCH to the terminal's foreground group. The error
// is the system's text.
Result<void> resize_pty(int master, PtySize size);

// The rows and columns the terminal has now.
Result<PtySize> pty_size(int fd);

// Starts `options` in a new session whose controlling terminal is `slave`, with the slave as its
// three standard streams (whatever the options say for them). The caller closes its copy of the
// slave afterwards, so that the master sees the end once the program and its jobs are gone.
std::expected<Child, SpawnError> spawn_on_pty(SpawnOptions options, int slave);

// A second descriptor on the same open terminal (close-on-exec). The error is the system's text.
Result<UniqueFd> duplicate_fd(int fd);

}  // namespace quilm::platform
