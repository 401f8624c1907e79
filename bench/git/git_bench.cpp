// The source-control commands on a generated repository, beside the git program in the same run.
//
//   bench_git [files=100000] [runs=5]
//
// The repository: `files` small text files in 100 top-level folders, committed; then 1% of them
// edited, 100 new untracked files and 100 edits staged, so every list of the panel has entries.
// Measured, each the median of the runs (the git side in the same run, on the same tree):
//   status       read_status (lists and line counts) against single-threaded
//                `git -c core.preloadIndex=false status --porcelain=v2 -uall` plus the two
//                `git diff --numstat` it needs for the counts; the threaded git is shown too.
//   touched      the same after every file's times were changed (the first call re-checks the
//                contents; the second must not have to).
//   stage        stage_files of 10,000 edited files against `git update-index --add --stdin` of
//                the same paths (what `git add` does without its pathspec matching).
//   commit       commit_index of one staged change over the whole index against `git commit`.
// HOME points at an empty folder so that no user configuration takes part on either side.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "git/git.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

fs::path g_repo;

// Runs a shell command line in the repository (the bench's own fixed texts only).
void sh(const std::string& line) {
  const std::string full = "cd '" + g_repo.string() + "' && " + line;
  if (std::system(full.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", line.c_str());
    std::exit(1);
  }
}

double time_of(const std::function<void()>& fn) {
  const auto start = Steady::now();
  fn();
  return std::chrono::duration<double>(Steady::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string file_name(std::size_t i) { return "d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt"; }

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

void report(const char* what, double ours, double peer, const char* peer_name) {
  std::printf("%-10s ours %8.1f ms   %-34s %8.1f ms   ratio %.2f\n", what, ours * 1e3, peer_name, peer * 1e3,
              ours / peer);
}

void ours_status() {
  auto s = quilm::git::read_status(g_repo.string());
  if (!s) {
    std::fprintf(stderr, "read_status: %s\n", s.error().c_str());
    std::exit(1);
  }
}

const char* kGitStatusSingle =
    "git -c core.preloadIndex=false status --porcelain=v2 -uall >/dev/null && "
    "git -c core.preloadIndex=false diff --numstat >/dev/null && "
    "git -c core.preloadIndex=false diff --cached --numstat >/dev/null";
const char* kGitStatusThreaded =
    "git status --porcelain=v2 -uall >/dev/null && git diff --numstat >/dev/null && git diff --cached --numstat >/dev/null";

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string tmpl = (fs::temp_directory_path() / "quilm-bench-git-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  g_repo = root / "repo";
  fs::create_directories(g_repo);
  for (int d = 0; d < 100; ++d) fs::create_directories(g_repo / ("d" + std::to_string(d)));
  for (std::size_t i = 0; i < files; ++i)
    write_text(g_repo / file_name(i), "line one of " + std::to_string(i) + "\nline two\nline three\n");
  sh("git init -q && git config user.name bench && git config user.email bench@localhost && "
     "git add -A && git commit -qm init");
  // Edits, untracked files and staged edits.
  for (std::size_t i = 0; i < files; i += 100) write_text(g_repo / file_name(i), "edited\nline two\n");
  for (int i = 0; i < 100; ++i) write_text(g_repo / ("new" + std::to_string(i) + ".txt"), "new\n");
  for (std::size_t i = 1, n = 0; i < files && n < 100; i += 100, ++n) {
    write_text(g_repo / file_name(i), "staged edit\n");
    sh("git add -- '" + file_name(i) + "'");
  }
  std::printf("repository: %zu files, %d runs each (median)\n", files, runs);

  std::vector<double> ours, single, threaded;
  ours_status();  // warms the page cache and libgit2's setup
  sh(kGitStatusThreaded);
  for (int r = 0; r < runs; ++r) {
    ours.push_back(time_of(ours_status));
    single.push_back(time_of([] { sh(kGitStatusSingle); }));
    threaded.push_back(time_of([] { sh(kGitStatusThreaded); }));
  }
  report("status", median(ours), median(single), "git status+diffs, one thread");
  report("", median(ours), median(threaded), "git status+diffs, threaded");

  // Every file's times change; the contents do not.
  std::vector<double> first, second, git_touched;
  for (int r = 0; r < runs; ++r) {
    sh("find . -path ./.git -prune -o -type f -exec touch {} +");
    first.push_back(time_of(ours_status));
    second.push_back(time_of(ours_status));
    sh("find . -path ./.git -prune -o -type f -exec touch {} +");
    git_touched.push_back(time_of([] { sh(kGitStatusSingle); }));
  }
  report("touched 1", median(first), median(git_touched), "git status+diffs after the touch");
  report("touched 2", median(second), median(git_touched), "git status+diffs after the touch");

  // Staging 10,000 edited files.
  const std::size_t stage_count = std::min<std::size_t>(10000, files / 2);
  std::vector<std::string> to_stage;
  for (std::size_t i = 2, n = 0; i < files && n < stage_count; i += 5, ++n) to_stage.push_back(file_name(i));
  {
    std::ofstream list(root / "stage-list");
    for (const auto& f : to_stage) list << f << '\n';
  }
  std::vector<double> stage_ours, stage_git;
  for (int r = 0; r < runs; ++r) {
    const std::string mark = "stage round " + std::to_string(r) + "\n";
    for (const auto& f : to_stage) write_text(g_repo / f, mark + "ours\n");
    stage_ours.push_back(time_of([&] {
      if (auto s = quilm::git::stage_files(g_repo.string(), to_stage); !s) {
        std::fprintf(stderr, "stage_files: %s\n", s.error().c_str());
        std::exit(1);
      }
    }));
    for (const auto& f : to_stage) write_text(g_repo / f, mark + "git\n");
    // update-index takes the paths literally, as stage_files does; `git add` of 10,000 pathspecs
    // would measure git's pathspec matching (each index entry against each pattern) instead.
    stage_git.push_back(time_of([&] { sh("git update-index --add --stdin < '" + (root / "stage-list").string() + "'"); }));
  }
  report("stage", median(stage_ours), median(stage_git), "git update-index of the same files");

  // One commit over the whole index.
  std::vector<double> commit_ours, commit_git;
  for (int r = 0; r < runs; ++r) {
    write_text(g_repo / "commit-a.txt", "ours " + std::to_string(r) + "\n");
    sh("git add -- commit-a.txt");
    commit_ours.push_back(time_of([&] {
      if (auto c = quilm::git::commit_index(g_repo.string(), "ours " + std::to_string(r)); !c) {
        std::fprintf(stderr, "commit_index: %s\n", c.error().c_str());
        std::exit(1);
      }
    }));
    write_text(g_repo / "commit-b.txt", "git " + std::to_string(r) + "\n");
    sh("git add -- commit-b.txt");
    commit_git.push_back(time_of([&] { sh("git commit -qm 'git " + std::to_string(r) + "'"); }));
  }
  report("commit", median(commit_ours), median(commit_git), "git commit");

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
