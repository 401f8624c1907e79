// Shared pieces of the engine tests: a sink that keeps what it is given, and a launcher that runs the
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

namespace quilm::engine::testing {

class CollectingSink final : public RunSink {
 public:
  explicit CollectingSink(std::string name = std::string(kEngineEvent)) : name_(std::move(name)) {}
  std::string_view event_name() const override { return name_; }
  void push(Json envelope) override;
  void flush() override;
  std::vector<Json> items() const;
  // The envelopes of one run, in push order.
  std::vector<Json> of_run(std::string_view run_id) const;
  // Waits (bounded) until a "done" or "error" of the run has arrived.
  bool wait_terminal(std::string_view run_id, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  int flushes() const;

 private:
  std::string name_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Json> items_;
  int flushes_ = 0;
};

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

// Waits (bounded) for `pred`, polling.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60));

// Whether /proc shows the process as running (present and not a zombie).
bool process_running(pid_t pid);

// Pids named in a fake agent's --pidfile ("<role> <pid>" lines).
std::vector<pid_t> pids_in(const std::filesystem::path& pidfile);

// Writes a script file.
void write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace quilm::engine::testing
