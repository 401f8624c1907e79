// Per-run private files (staging folders) and their removal.
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

namespace quilm::engine {

// Removes each path: a folder with everything in it, or a single file. A path that is already gone
// is skipped silently; any other failure is logged ("[engine] failed to remove staging path ...")
// and the next path is tried.
void remove_staging_paths(const std::vector<std::filesystem::path>& paths);

// Holds a run's staging paths and removes them when released or dropped, so that they go also
// when the task holding them ends early or is aborted.
class StagingGuard {
 public:
  StagingGuard() = default;
  explicit StagingGuard(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}
  StagingGuard(StagingGuard&& o) noexcept : paths_(std::exchange(o.paths_, {})) {}
  StagingGuard& operator=(StagingGuard&& o) noexcept;
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard() { release(); }

  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  // Removes the paths now; the guard is empty afterwards.
  void release();
  // Gives the paths up without removing them.
  std::vector<std::filesystem::path> dismiss() { return std::exchange(paths_, {}); }

 private:
  std::vector<std::filesystem::path> paths_;
};

// The staging folders of the application home that start-up sweeps.
inline constexpr const char* kStagingDirs[] = {"claude-staging", "grok-staging", "codex-plan-staging",
                                               "codebuddy-staging"};

// At start-up: removes each staging folder of the application home that exists, with its contents
// (leftovers of runs of an earlier process). Failures are logged and skipped.
void sweep_staging_dirs();
void sweep_staging_dirs(const std::filesystem::path& app_home);

}  // namespace quilm::engine
