// A short-lived helper process run to its end within a deadline: the login-shell probe, the ssh
// upload and the remote scripts. Include only in .cpp files that use the runtime's coroutines.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.h"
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
  // When set, standard output is handed over here chunk by chunk as it arrives (at most `cap`
  // bytes; the rest is read and dropped) instead of being kept. A failing sink ends the run: the
  // process is killed and the run fails with the sink's text.
  std::function<Result<void>(std::string_view)> out_sink;
};

struct TimedFinished {
  platform::ExitStatus status;
  std::string out;
  std::string err;
  bool out_truncated = false;  // standard output went past `cap`
};

struct TimedFailure {
  enum class Kind { start, write, read, wait, timeout, sink };
  Kind kind = Kind::start;
  std::string text;  // the system's text (empty for a time-out)
};

// Starts the process, feeds and drains its streams concurrently and waits for its exit. At the
// deadline, or when the awaiting task is dropped, the process and everything it started are
// killed. Whatever the process group still holds when it has exited is killed too, so nothing
// started by the helper outlives it.
runtime::Task<std::expected<TimedFinished, TimedFailure>> run_timed(TimedRun run);

}  // namespace quilm::engine
