// The stream reader: the task that owns a command-line engine run from the spawn of its agent
// until the run has ended.
//
// It reads the agent's standard output line by line (16 MiB at most per line), hands each line to
// the adapter's parser and each item to the run-event dispatcher, follows Codex's rollout file for
// token usage, watches the child's exit through its pidfd, and at the end cleans the run up and
// emits its final event. Its companions: the prompt writer (start_input), the stderr pump
// (spawn_shared_task) and the exit watch.
//
// Include only in .cpp files that use Asio.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/task.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "engine/engine_command.h"
#include "engine/fwd.h"
#include "engine/registry.h"
#include "engine/run_events.h"
#include "engine/stream/dispatcher.h"
#include "engine/stream/line_reader.h"
#include "engine/stream/staging.h"
#include "engine/stream/tail.h"

namespace quilm::engine {

namespace reader {

// What the run task hands the reader of one command-line run.
struct ReaderInput {
  RunContext ctx;
  std::unique_ptr<EngineAdapter> adapter;
  // The agent, shared with the registry entry; `pid` is the run's generation in the registry.
  std::shared_ptr<SharedChild> child;
  std::uint32_t pid = 0;
  std::shared_ptr<std::atomic<bool>> cancelled;
  UniqueFd stdout_fd;      // the child's standard output (taken from it)
  SharedTail stderr_tail;  // spawn_shared_task's buffer; null counts as empty
  SharedTail stdout_tail;  // receives the non-JSON lines; null: the reader makes one
  // Files and folders of the run, removed when it ends (also when the reader is aborted).
  std::vector<std::filesystem::path> staging_paths;
  // Workspace MCP entries of the run, released when it ends (also when the reader is aborted).
  std::vector<WorkspaceInjection> computer_use_injections;
  // How they are given back (the engine services' hook; empty: they stay).
  std::function<void(const std::vector<WorkspaceInjection>&)> release_injections;
  // The run's served-models file (pi family), removed when it ends.
  std::optional<std::filesystem::path> served_models_file;
  // The kill-on-close job of the agent, held for the life of the run.
  std::optional<JobHandle> job;
  std::optional<std::string> resumed_session_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::optional<std::string>> comparison_model;  // absent, null or a text
  // The time of the run's events and of the reader's own waits (the rollout poll, the quiet after
  // the exit, the wait for the exit).
  const Clock* clock = &Clock::system();
};

// The reader task of one command-line run. Runs until the run has ended; owns the child's handles.
runtime::Task<void> read_output(ReaderInput input);

// The prompt's way into the agent. keep_open: the child's standard input becomes the run's shared
// input channel (returned) and the prompt, when given, is written through it followed by "\n".
// Otherwise the prompt, when given and the input is still there, is written with "\n" and the input
// closed, so that the agent reads end of input; nothing is returned. Writes run as tasks of their
// own; their failures show in the run's outcome.
std::shared_ptr<InputChannel> start_input(platform::Child& child, std::optional<std::string> prompt,
                                          bool keep_open);

}  // namespace reader

// Starts the stderr pump of a child: a task that appends everything read from `stderr_fd` to a
// fresh tail buffer until end of stream or a read error. Returns the buffer.
SharedTail spawn_shared_task(UniqueFd stderr_fd);

}  // namespace quilm::engine
