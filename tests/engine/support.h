// Shared pieces of the engine tests: the sink that keeps what it is given, and a launcher that runs the
// scripted fake agent as a run's agent (spawn, registry update, a small line reader that shows each
// {"kind", "data"} line as a run event, read with the stream reader's capped line reader, and the
// end-of-run removal).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "engine/run_events.h"
#include "engine/tasks.h"
#include "support/programs.h"
#include "support/run_sink.h"

namespace quilm::engine::testing {

// One sink for every area's tests (tests/support/run_sink.h).
using quilm::testing::CollectingSink;

// Runs `quilm-fake-agent --script <request.prompt> <extra args>` for every launch.
class FakeAgentLauncher final : public Launcher {
 public:
  std::vector<std::string> extra_args;
  // Filled with every started agent's pid.
  std::vector<pid_t> pids() const;
  // Readers still running.
  int running() const { return running_.load(); }
  // Waits (bounded) until every reader has finished.
  bool wait_idle(std::chrono::seconds limit = std::chrono::seconds(60)) const;

  runtime::Task<Result<SendResult>> launch(LaunchInput input) override;

 private:
  mutable std::mutex mu_;
  std::vector<pid_t> pids_;
  std::atomic<int> running_{0};
};

// Whether /proc shows the process as running (present and not a zombie).
bool process_running(pid_t pid);

// Pids named in a fake agent's --pidfile ("<role> <pid>" lines).
std::vector<pid_t> pids_in(const std::filesystem::path& pidfile);

// Writes a script file.
void write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace quilm::engine::testing
