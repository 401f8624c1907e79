// The run launch: a reserved run becomes a running agent.
//
// Two roads: engines that drive their own transport get their session driver; every other engine
// is started as a command line in its own process group and handed to the output reader. Either way
// the launch answers as soon as the driver or reader runs; the end of the run belongs to them.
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
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/task.h"
#include "core/unique_fd.h"
#include "engine/adapter.h"
#include "engine/launch/prepare.h"
#include "engine/registry.h"
#include "engine/run_events.h"
#include "engine/stream/tail.h"
#include "engine/tasks.h"
#include "engine/wsl_transport.h"

namespace quilm::engine::launch {

// Removes a run's registry entries that still carry its generation, when dropped.
class RunGuard {
 public:
  RunGuard(std::shared_ptr<RunRegistry> registry, std::string run_id, std::uint32_t generation)
      : registry_(std::move(registry)), run_id_(std::move(run_id)), generation_(generation) {}
  RunGuard(RunGuard&&) noexcept = default;
  RunGuard& operator=(RunGuard&&) = delete;
  RunGuard(const RunGuard&) = delete;
  ~RunGuard();

 private:
  std::shared_ptr<RunRegistry> registry_;
  std::string run_id_;
  std::uint32_t generation_;
};

// What a command-line run leaves behind, undone when the reader that holds it finishes for any
// reason (it ends, fails or is aborted): first the run's temporary files, then its workspace MCP
// injections, then its registry entries.
class RunCleanupGuard {
 public:
  RunCleanupGuard(std::shared_ptr<RunRegistry> registry, std::string run_id, std::uint32_t pid,
                  std::vector<std::filesystem::path> temp_files, std::vector<WorkspaceInjection> injections,
                  InjectionRelease release);
  RunCleanupGuard(RunCleanupGuard&& o) noexcept;
  RunCleanupGuard& operator=(RunCleanupGuard&&) = delete;
  RunCleanupGuard(const RunCleanupGuard&) = delete;
  ~RunCleanupGuard();

  const std::vector<std::filesystem::path>& temp_files() const { return temp_files_; }
  // Hands the files and the injections to a reader that undoes them itself (in the same order);
  // the guard then only removes the registry entries.
  std::vector<std::filesystem::path> take_temp_files() { return std::exchange(temp_files_, {}); }
  std::vector<WorkspaceInjection> take_injections() { return std::exchange(injections_, {}); }
  // How the injections are given back.
  const InjectionRelease& injection_release() const { return release_; }

 private:
  bool armed_ = true;
  std::shared_ptr<RunRegistry> registry_;
  std::string run_id_;
  std::uint32_t pid_;
  std::vector<std::filesystem::path> temp_files_;
  std::vector<WorkspaceInjection> injections_;
  InjectionRelease release_;
};

// Everything the output reader of a command-line run receives.
struct CliRun {
  RunContext ctx;
  std::unique_ptr<EngineAdapter> adapter;
  std::optional<std::string> session_id;  // the session the run resumes
  std::optional<std::string> model;       // the launch model (the RunSpec's, or Claude's default)
  std::optional<std::string> effort;
  // The model the first event compares with: absent for engines other than "claude", null when it
  // cannot be told.
  std::optional<std::optional<std::string>> comparison_model;
  std::shared_ptr<SharedChild> child;
  std::uint32_t pid = 0;
  std::shared_ptr<std::atomic<bool>> cancelled;
  JobHandle job;
  UniqueFd stdout_fd;
  SharedTail stderr_tail;  // the stderr pump's buffer
  std::shared_ptr<RunCleanupGuard> cleanup;
};

// The task that reads a command-line run's output to its end: engine::reader::read_output unless
// the services carry another (tests stand in for the agent's output protocol).
struct OutputReader : std::function<runtime::Task<void>(CliRun)> {
  using std::function<runtime::Task<void>(CliRun)>::function;
};
// The stream reader as an OutputReader.
runtime::Task<void> stream_output_reader(CliRun run);

// The body of engine::launch_run.
runtime::Task<Result<SendResult>> run_launch(LaunchInput input);

// The command-line road of a prepared launch (a transport: the run goes through WSL over SSH):
// spawn, registry entry, hand-off to the output reader. The run's staging and injections are
// undone on every failure.
runtime::Task<Result<SendResult>> start_cli_run(const LaunchInput& input, PreparedLaunch launch,
                                                std::optional<RemoteTransport> transport);

// A pi or omp run's variables that its models file names, from the user's login shell (and the
// process-wide cache of what it answered before); a variable the command sets itself is kept.
runtime::Task<void> pi_family_login_env(const EngineAdapters& adapters, const std::string& engine,
                                        EngineCommand& command);

}  // namespace quilm::engine::launch
