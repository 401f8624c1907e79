// Helpers of the application database tests: outside programs (the sqlite3 shell, git) as child
// processes with argv arrays and pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quilm::testing {

// A running child with its standard input, output and error on pipes.
class Child {
 public:
  // `env` entries ("NAME=value") are added in front of the inherited environment.
  explicit Child(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    for (char** e = environ; e && *e; ++e) ev.push_back(*e);
    ev.push_back(nullptr);
    if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      finish();
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  void send(std::string_view text) {
    while (!text.empty() && in_ >= 0) {
      ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Closes standard input, collects both outputs and waits for the exit.
  struct Outcome {
    int exit_code = -1;
    std::string out, err;
  };
  Outcome finish() {
    Outcome o;
    if (in_ >= 0) ::close(in_), in_ = -1;
    std::vector<pollfd> fds = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0) break;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
          continue;
        }
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    return o;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

// `sqlite3 -batch <db>`: the SQLite shell on a database file.
class Sqlite3Shell : public Child {
 public:
  explicit Sqlite3Shell(const std::filesystem::path& db) : Child({"sqlite3", "-batch", db.string()}) {}
};

// Runs `sql` through the sqlite3 shell on `db` and answers its outcome.
inline Child::Outcome run_sqlite3(const std::filesystem::path& db, std::string_view sql) {
  Sqlite3Shell sh(db);
  if (!sh.started()) return {};
  sh.send(sql);
  return sh.finish();
}

// Runs git in `dir` with no user or system configuration and a fixed identity; answers the exit code.
inline int run_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git",
                                   "-C",
                                   dir.string(),
                                   "-c",
                                   "user.name=t",
                                   "-c",
                                   "user.email=t@example.invalid",
                                   "-c",
                                   "init.defaultBranch=trunk"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(std::move(argv), {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"});
  if (!c.started()) return -1;
  return c.finish().exit_code;
}

inline bool sqlite3_available() {
  auto o = run_sqlite3(":memory:", "SELECT 'ok';\n");
  return o.exit_code == 0 && o.out == "ok\n";
}

}  // namespace quilm::testing
