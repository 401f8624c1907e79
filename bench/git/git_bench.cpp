// The source-control commands on a generated repository, beside the git program in the same run.
//
//   bench_git [files=100000] [runs=5] [sections=all]
//
// sections: a comma-separated choice of status, touched, stage, commit, tree, worktree, push, ssh,
// summaries (push is over file://, ssh the same over a loopback sshd of the bench's own).
//
// The repository: `files` small text files in 100 top-level folders, committed; then 1% of them
// edited, 100 new untracked files and 100 edits staged, so every list of the panel has entries.
// Measured, each the median of the runs (the git side in the same run, on the same tree):
//   status       read_status (lists and line counts) against single-threaded
//                `git -c core.preloadIndex=false status --porcelain=v2 -uall` plus the two
//                `git diff --numstat` it needs for the counts; the threaded git is shown too.
//   touched      the same after every file's times were changed (the first call re-checks the
//                contents; the second must not have to), first call against git's first and
//                second against git's second.
//   stage        stage_files of 10,000 edited files against `git add` of the same paths, and
//                against the stricter `git update-index --add --stdin` (no pathspec matching).
//   commit       commit_index of one staged change over the whole index against `git commit`.
//   tree 20      tree_status of 20 nested levels of one repository against one read_status.
//   worktree     create_worktree of a new branch against `git worktree add -b`.
//   push, pull   10,000 new commits (a repository of their own: one small file changed per
//                commit) pushed to a bare origin over file:// against `git push`, and pulled
//                into a clone against `git pull --ff-only`; the ssh rows do the same through a
//                loopback sshd of the bench's own with the key in an ssh-agent (run as root).
//   summaries    repository_summaries of 50 small repositories against 50 runs of
//                `git status --porcelain -uall`.
// HOME points at an empty folder so that no user configuration takes part on either side.
#include <netinet/in.h>
#include <sys/socket.h>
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

#include "core/record.h"
#include "git/git.h"
#include "git/worktree.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

fs::path g_repo;
std::string g_sections = "all";

bool want(const std::string& name) {
  if (g_sections == "all") return true;
  return ("," + g_sections + ",").find("," + name + ",") != std::string::npos;
}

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

// "prefix{i}suffix", built by appending (GCC 12's -O3 warns falsely on `"x" + std::to_string(i)`).
std::string numbered(const char* prefix, std::size_t i, const char* suffix) {
  return std::string(prefix).append(std::to_string(i)).append(suffix);
}

std::string file_name(std::size_t i) {
  return "d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A command line run in `dir`.
void sh_in(const fs::path& dir, const std::string& line) {
  const fs::path keep = g_repo;
  g_repo = dir;
  sh(line);
  g_repo = keep;
}

template <class R>
void must(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
    std::exit(1);
  }
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The machine's one-minute load, as uptime shows it.
double load_now() {
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

// The medians side by side with their ratio, each with the range of its runs, and the load.
void report(const char* what, const std::vector<double>& ours_runs, const std::vector<double>& peer_runs,
            const char* peer_name) {
  const double ours = median(ours_runs), peer = median(peer_runs);
  const auto [ours_lo, ours_hi] = std::minmax_element(ours_runs.begin(), ours_runs.end());
  const auto [peer_lo, peer_hi] = std::minmax_element(peer_runs.begin(), peer_runs.end());
  std::printf("%-10s ours %8.1f ms (%.0f-%.0f)   %-34s %8.1f ms (%.0f-%.0f)   ratio %.2f   load %.1f\n", what,
              ours * 1e3, *ours_lo * 1e3, *ours_hi * 1e3, peer_name, peer * 1e3, *peer_lo * 1e3,
              *peer_hi * 1e3, ours / peer, load_now());
  std::fflush(stdout);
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
    "git status --porcelain=v2 -uall >/dev/null && git diff --numstat >/dev/null && git diff --cached "
    "--numstat >/dev/null";

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (argc > 3) g_sections = argv[3];
  // Before any thread starts: the agent of the ssh rows listens here.
  const bool big = want("status") || want("touched") || want("stage") || want("commit") || want("tree") ||
                   want("worktree");
  std::string tmpl = (fs::temp_directory_path() / "quilm-bench-git-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("SSH_AUTH_SOCK", (root / "agent.sock").c_str(), 1);
  g_repo = root / "repo";
  fs::create_directories(g_repo);
  if (big) {
    for (int d = 0; d < 100; ++d) fs::create_directories(g_repo / ("d" + std::to_string(d)));
    for (std::size_t i = 0; i < files; ++i)
      write_text(g_repo / file_name(i), "line one of " + std::to_string(i) + "\nline two\nline three\n");
    sh("git init -q -b main && git config user.name bench && git config user.email bench@localhost && "
       "git add -A && git commit -qm init");
    // Edits, untracked files and staged edits.
    for (std::size_t i = 0; i < files; i += 100) write_text(g_repo / file_name(i), "edited\nline two\n");
    for (int i = 0; i < 100; ++i) write_text(g_repo / ("new" + std::to_string(i) + ".txt"), "new\n");
    for (std::size_t i = 1, n = 0; i < files && n < 100; i += 100, ++n) {
      write_text(g_repo / file_name(i), "staged edit\n");
      sh("git add -- '" + file_name(i) + "'");
    }
    std::printf("repository: %zu files, %d runs each (median)\n", files, runs);
  }

  if (want("status")) {
    std::vector<double> ours, single, threaded;
    ours_status();  // warms the page cache and libgit2's setup
    sh(kGitStatusThreaded);
    for (int r = 0; r < runs; ++r) {
      ours.push_back(time_of(ours_status));
      single.push_back(time_of([] { sh(kGitStatusSingle); }));
      threaded.push_back(time_of([] { sh(kGitStatusThreaded); }));
    }
    report("status", ours, single, "git status+diffs, one thread");
    report("", ours, threaded, "git status+diffs, threaded");
  }

  // Every file's times change; the contents do not. Each side's first call after the touch is
  // compared with the other's first, each second call with the other's second.
  if (want("touched")) {
    std::vector<double> first, second, git_first, git_second;
    for (int r = 0; r < runs; ++r) {
      sh("find . -path ./.git -prune -o -type f -exec touch {} +");
      first.push_back(time_of(ours_status));
      second.push_back(time_of(ours_status));
      sh("find . -path ./.git -prune -o -type f -exec touch {} +");
      git_first.push_back(time_of([] { sh(kGitStatusSingle); }));
      git_second.push_back(time_of([] { sh(kGitStatusSingle); }));
    }
    report("touched 1", first, git_first, "git status+diffs after the touch");
    report("touched 2", second, git_second, "git's second status+diffs");
  }

  // Staging 10,000 edited files.
  if (want("stage")) {
    const std::size_t stage_count = std::min<std::size_t>(10000, files / 2);
    std::vector<std::string> to_stage;
    for (std::size_t i = 2, n = 0; i < files && n < stage_count; i += 5, ++n)
      to_stage.push_back(file_name(i));
    {
      std::ofstream list(root / "stage-list");
      for (const auto& f : to_stage) list << f << '\n';
    }
    std::vector<double> stage_ours, stage_add, stage_update;
    for (int r = 0; r < runs; ++r) {
      const std::string mark = "stage round " + std::to_string(r) + "\n";
      for (const auto& f : to_stage) write_text(g_repo / f, mark + "ours\n");
      stage_ours.push_back(time_of([&] {
        if (auto s = quilm::git::stage_files(g_repo.string(), to_stage); !s) {
          std::fprintf(stderr, "stage_files: %s\n", s.error().c_str());
          std::exit(1);
        }
      }));
      // `git add` of the same paths (its pathspec matching included), then the stricter
      // `git update-index`, which takes the paths literally as stage_files does.
      for (const auto& f : to_stage) write_text(g_repo / f, mark + "git add\n");
      stage_add.push_back(
          time_of([&] { sh("git add --pathspec-from-file='" + (root / "stage-list").string() + "'"); }));
      for (const auto& f : to_stage) write_text(g_repo / f, mark + "git update-index\n");
      stage_update.push_back(
          time_of([&] { sh("git update-index --add --stdin < '" + (root / "stage-list").string() + "'"); }));
    }
    report("stage", stage_ours, stage_update, "git update-index of the same files");
    report("stage", stage_ours, stage_add, "git add of the same files");
  }

  // One commit over the whole index.
  if (want("commit")) {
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
    report("commit", commit_ours, commit_git, "git commit");
  }

  // Twenty nested levels of the tree, each asking for its files' colours and its folders.
  if (want("tree")) {
    std::vector<quilm::git::GitTreeLevel> levels;
    fs::path rel = "d0";
    levels.push_back({g_repo.string(), {"new0.txt", "new1.txt"}, {"d0", "d1", "d2"}});
    for (int depth = 1; depth < 20; ++depth) {
      fs::create_directories(g_repo / rel / "deeper");
      write_text(g_repo / rel / "deeper" / "leaf.txt", "leaf\n");
      quilm::git::GitTreeLevel level{(g_repo / rel).string(), {}, {"deeper"}};
      for (std::size_t i = 0, n = 0; i < files && n < 50; i += 100, ++n)
        if (rel == "d0") level.files.push_back((g_repo / file_name(i)).string());
      level.files.push_back((g_repo / rel / "deeper" / "leaf.txt").string());
      levels.push_back(std::move(level));
      rel /= "deeper";
    }
    std::vector<double> tree, one;
    for (int r = 0; r < runs; ++r) {
      tree.push_back(time_of([&] { (void)quilm::git::tree_status(levels); }));
      one.push_back(time_of(ours_status));
    }
    report("tree 20", tree, one, "one read_status");
  }

  // A new worktree with a new branch (the whole tree is checked out on both sides).
  if (want("worktree")) {
    std::vector<double> ours_wt, git_wt;
    quilm::git_worktree::WorktreeCreations creations;
    quilm::git_worktree::WorktreeServices services;
    services.upsert_workspace = [](const std::string&, const quilm::Json&, const std::string&,
                                   const std::string&) -> quilm::Result<void> { return {}; };
    services.emit = [](std::string_view, const quilm::Json&) {};
    const int wt_runs = std::min(runs, 3);
    for (int r = 0; r < wt_runs; ++r) {
      quilm::git_worktree::WorktreeCreateArgs a;
      a.repo_path = g_repo.string();
      a.branch = "ours-" + std::to_string(r);
      a.worktree_path = (root / ("wt-ours-" + std::to_string(r))).string();
      a.parent_workspace_id = "bench";
      a.base_ref = "main";
      ours_wt.push_back(time_of([&] {
        must(quilm::git_worktree::create_worktree(services, creations, "bench-" + std::to_string(r), a),
             "create_worktree");
      }));
      const std::string theirs = (root / ("wt-git-" + std::to_string(r))).string();
      git_wt.push_back(
          time_of([&] { sh("git worktree add -q -b git-" + std::to_string(r) + " '" + theirs + "'"); }));
      sh("git worktree remove --force '" + a.worktree_path + "' && git worktree remove --force '" + theirs +
         "'");
    }
    report("worktree", ours_wt, git_wt, "git worktree add -b");
  }

  // 10,000 new commits pushed and pulled over file://.
  if (want("push") || want("ssh")) {
    const fs::path src = root / "pp-src", bare = root / "pp-origin.git", ours_clone = root / "pp-ours",
                   git_clone = root / "pp-git";
    fs::create_directories(src);
    sh_in(src,
          "git init -q -b main && git config user.name bench && git config user.email bench@localhost && "
          "echo 0 > counter && git add counter && git commit -qm start");
    sh_in(root,
          "git clone -q --bare pp-src pp-origin.git && git clone -q pp-origin.git pp-ours && "
          "git clone -q pp-origin.git pp-git");
    for (const auto& c : {ours_clone, git_clone})
      sh_in(c,
            "git config user.name bench && git config user.email bench@localhost && "
            "git remote set-url origin 'file://" +
                bare.string() + "'");
    // The new history, written once with fast-import into the source and fetched from there.
    {
      std::ofstream fi(root / "commits.fi", std::ios::binary);
      for (int i = 1; i <= 10000; ++i) {
        const std::string body = std::to_string(i) + "\n";
        const std::string msg = "commit " + std::to_string(i) + "\n";
        fi << "commit refs/heads/main\ncommitter bench <bench@localhost> " << 1700000000 + i << " +0000\n"
           << "data " << msg.size() << "\n"
           << msg;
        if (i == 1) fi << "from refs/heads/main^0\n";
        fi << "M 100644 inline counter\ndata " << body.size() << "\n" << body << "\n";
      }
    }
    sh_in(src, "git fast-import --quiet < ../commits.fi && git reset -q --hard main");
    const std::string start = [&] {
      const std::string out = (root / "start-id").string();
      sh_in(bare, "git rev-parse main > '" + out + "'");
      std::ifstream in(out);
      std::string id;
      in >> id;
      return id;
    }();
    auto transfer = [&](const std::string& how) {
      std::vector<double> push_ours, push_git, pull_ours, pull_git;
      for (int r = 0; r < runs; ++r) {
        // Pushing: each clone holds the 10,000 commits; the origin is set back before each push.
        for (const auto& c : {ours_clone, git_clone})
          sh_in(c, "git fetch -q ../pp-src main && git reset -q --hard FETCH_HEAD");
        sh_in(bare, "git update-ref refs/heads/main " + start + " && git gc -q --prune=now");
        push_ours.push_back(
            time_of([&] { must(quilm::git::push_current_branch(ours_clone.string()), "push"); }));
        sh_in(bare, "git update-ref refs/heads/main " + start + " && git gc -q --prune=now");
        push_git.push_back(time_of([&] { sh_in(git_clone, "git push -q origin main"); }));
        // Pulling: the origin holds them, each clone is set back to the start.
        for (const auto& c : {ours_clone, git_clone})
          sh_in(c, "git reset -q --hard " + start + " && git update-ref refs/remotes/origin/main " + start +
                       " && git reflog expire --expire=now --all && git gc -q --prune=now");
        pull_ours.push_back(
            time_of([&] { must(quilm::git::pull_fast_forward(ours_clone.string()), "pull"); }));
        pull_git.push_back(time_of([&] { sh_in(git_clone, "git pull -q --ff-only"); }));
      }
      report(("push " + how).c_str(), push_ours, push_git, ("git push (" + how + ")").c_str());
      report(("pull " + how).c_str(), pull_ours, pull_git, ("git pull --ff-only (" + how + ")").c_str());
    };
    if (want("push")) transfer("file");
    if (want("ssh")) {
      // A loopback sshd of the bench's own (the user logs in with an agent-held key, the host key
      // is known), ended with the bench; git's ssh gets the same known hosts and agent.
      if (::geteuid() != 0) {
        std::printf("ssh: skipped (the loopback sshd logs in as the running user, which must be root)\n");
      } else {
        fs::create_directories("/run/sshd");
        fs::create_directories(root / "home" / ".ssh");
        sh_in(root,
              "ssh-keygen -q -t ed25519 -N '' -f host_key && ssh-keygen -q -t ed25519 -N '' -f user_key");
        const int port = free_port();
        write_text(
            root / "sshd_config",
            "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                (root / "host_key").string() + "\nAuthorizedKeysFile " + (root / "user_key.pub").string() +
                "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "PidFile none\nPermitRootLogin yes\nSetEnv GIT_CONFIG_NOSYSTEM=1\n");
        quilm::platform::SpawnOptions so;
        so.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (root / "sshd_config").string()};
        so.err = quilm::platform::Stdio::file(root / "sshd.log");
        auto sshd = quilm::platform::spawn(so);
        quilm::platform::SpawnOptions ao;
        ao.argv = {"ssh-agent", "-D", "-a", std::getenv("SSH_AUTH_SOCK")};
        ao.out = quilm::platform::Stdio::null();
        auto agent = quilm::platform::spawn(ao);
        if (!sshd || !agent) {
          std::fprintf(stderr, "sshd or ssh-agent did not start\n");
          std::exit(1);
        }
        const std::string known = (root / "home" / ".ssh" / "known_hosts").string();
        for (int i = 0; i < 100; ++i) {
          const std::string scan = "ssh-keyscan -p " + std::to_string(port) + " 127.0.0.1 > '" + known +
                                   "' 2>/dev/null && test -s '" + known + "'";
          if (std::system(scan.c_str()) == 0 && fs::exists(std::getenv("SSH_AUTH_SOCK"))) break;
          ::usleep(100000);
        }
        sh_in(root, "ssh-add -q user_key");
        const std::string url = "ssh://root@127.0.0.1:" + std::to_string(port) + bare.string();
        for (const auto& c : {ours_clone, git_clone}) sh_in(c, "git remote set-url origin '" + url + "'");
        ::setenv(
            "GIT_SSH_COMMAND",
            ("ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + known)
                .c_str(),
            1);
        transfer("ssh");
        ::unsetenv("GIT_SSH_COMMAND");
      }
    }
  }

  // Summaries of 50 small repositories, each with edits and untracked files.
  if (want("summaries")) {
    std::vector<std::string> paths;
    for (int k = 0; k < 50; ++k) {
      const fs::path r = root / "many" / ("r" + std::to_string(k));
      fs::create_directories(r);
      for (int i = 0; i < 200; ++i) write_text(r / numbered("f", i, ".txt"), numbered("x ", i, "\n"));
      sh_in(r,
            "git init -q && git config user.name bench && git config user.email bench@localhost && "
            "git add -A && git commit -qm init");
      for (int i = 0; i < 200; i += 20) write_text(r / numbered("f", i, ".txt"), "edited\n");
      for (int i = 0; i < 5; ++i) write_text(r / numbered("u", i, ".txt"), "new\n");
      paths.push_back(r.string());
    }
    std::string all;
    for (const auto& p : paths) all += "git -C '" + p + "' status --porcelain -uall >/dev/null && ";
    all += "true";
    std::vector<double> ours_sum, git_sum;
    for (int r = 0; r < runs; ++r) {
      ours_sum.push_back(time_of([&] { (void)quilm::git::repository_summaries(paths); }));
      git_sum.push_back(time_of([&] { sh(all); }));
    }
    report("summaries", ours_sum, git_sum, "50 git status --porcelain -uall");
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
