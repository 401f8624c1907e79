// Test helper: an application with the child guard that hands one tree mark to a process it starts
// by hand (fork and exec, no parent-death signal, a session of its own), so only the guard can end
// that process. Prints the process's pid, then waits until it is killed.
//
//   guarded_app mark-first | guard-first
//
// "mark-first" takes the mark before the guard exists, "guard-first" after.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace quilm::platform;
  const bool mark_first = argc > 1 && std::strcmp(argv[1], "mark-first") == 0;
  std::pair<std::string, std::string> mark;
  if (mark_first) mark = next_tree_mark();
  if (!start_child_guard()) return 1;
  if (!mark_first) mark = next_tree_mark();
  std::string entry = mark.first + "=" + mark.second;
  char* env[] = {entry.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::setsid();
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "1000";
    char* args[] = {sleep_path, seconds, nullptr};
    ::execve(sleep_path, args, env);
    ::_exit(127);
  }
  std::printf("%d\n", static_cast<int>(pid));
  std::fflush(stdout);
  for (;;) ::pause();
}
