// A temporary HOME and application home with the application database, and one registered
// workspace folder "ws" beside a folder "outside" that no root admits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/files.h"

extern "C" char** environ;

namespace quilm::files::testing {

// Runs a program (looked up on PATH) with `argv` in `cwd`, with HOME and XDG_CONFIG_HOME as the
// test set them; its standard output, or none when it could not start or did not exit 0 (or 1,
// which rg uses for "nothing found").
inline std::optional<std::string> run_capture(std::vector<std::string> argv,
                                              const std::filesystem::path& cwd) {
  std::vector<std::string> env_text;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
    if (auto v = env::get(name)) env_text.push_back(std::string(name) + "=" + *v);
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_CONFIG_HOME=")) env_text.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return text;
}

class WorkspaceTest : public quilm::testing::AppHomeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AppHomeTest::SetUp());
    base = std::filesystem::canonical(home_.path());
    env::set("XDG_CONFIG_HOME", (base / "config").string());
    ws = base / "ws";
    outside = base / "outside";
    std::filesystem::create_directories(ws);
    std::filesystem::create_directories(outside);
    auto w = db_->writer();
    ASSERT_TRUE(w->execute("INSERT INTO workspaces (id, path, name, meta) VALUES ('1', ?1, 'ws', NULL)",
                           ws.string()));
  }
  std::string outside_text(const std::filesystem::path& p) const {
    return "path is outside the registered workspaces: " + p.string();
  }

  std::filesystem::path base, ws, outside;
};

}  // namespace quilm::files::testing
