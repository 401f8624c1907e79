// A short-lived helper process run to its end within a deadline: the login-shell probe, the ssh
// upload and the remote scripts. Include only in .cpp files that use the runtime's coroutines.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "core/runtime_asio.h"
#include "platform/process.h"

namespace quilm::engine {

struct TimedRun {
  // What to start; its standard streams are set from the fields below.
  platform::SpawnOptions spawn;
  // Written to standard input, which is then closed; none: standard input is /dev/null.
  std::optional<std::string> input;
  bool capture_out = true;   // else /dev/null
  bool capture_err = false;  // else /dev/null
  std::chrono::milliseconds timeout{5000};
  std::size_t cap = 16 * 1024 * 1024;  // per captured stream; the rest is read and dropped
};

struct TimedFinished {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

struct TimedFailure {
  enum class Kind { start, write, read, wait, timeout };
  Kind kind = Kind::start;
  std::string text;  // the system's text (empty for a time-out)
};

// Starts the process, feeds and drains its streams concurrently and waits for its exit. At the
// deadline, or when the awaiting task is dropped, the process and everything it started are
// killed. Whatever the process group still holds when it has exited is killed too, so nothing
// started by the helper outlives it.
runtime::Task<std::expected<TimedFinished, TimedFailure>> run_timed(TimedRun run);

}  // namespace quilm::engine
