// A scripted stand-in for an agent program, for the engine's tests.
//
//   quilm-fake-agent --script FILE [--ignore-term] [--pidfile FILE] [--delay MS] [--stamp]
//
// Prints the script's lines to standard output one by one (flushed), waiting --delay milliseconds
// before each. A line that starts with "@" is a directive instead:
//   @sleep MS        wait
//   @stderr TEXT     write TEXT and a newline to standard error
//   @stdin           read one line from standard input and print it
//   @grandchild      start a grandchild that leaves our session (setsid) and sleeps until killed
//   @hang            sleep until killed
//   @exit CODE       exit at once with that code
//   @append FILE TEXT  append TEXT and a newline to FILE (a file the agent keeps besides its output)
// At the end of the script the program exits with code 0.
//
// --stamp replaces the first "@T@" of each printed line with the monotonic clock's nanoseconds at
// the moment of writing (the benchmarks measure from there).
// --ignore-term ignores SIGTERM, like an agent that only a hard kill stops. --pidfile receives one line
// "<role> <pid>" for the agent itself ("agent") and for each grandchild ("grandchild"), each written
// before the agent prints anything further.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::string g_pidfile;

void note_pid(const char* role, pid_t pid) {
  if (g_pidfile.empty()) return;
  std::ofstream out(g_pidfile, std::ios::app);
  out << role << ' ' << pid << '\n';
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
  std::string script;
  long delay = 0;
  bool stamp = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--script" && i + 1 < argc) {
      script = argv[++i];
    } else if (a == "--pidfile" && i + 1 < argc) {
      g_pidfile = argv[++i];
    } else if (a == "--delay" && i + 1 < argc) {
      delay = std::atol(argv[++i]);
    } else if (a == "--stamp") {
      stamp = true;
    } else if (a == "--ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else {
      std::cerr << "fake-agent: unknown argument " << a << '\n';
      return 2;
    }
  }
  note_pid("agent", ::getpid());
  std::ifstream in(script);
  if (!in) {
    std::cerr << "fake-agent: cannot read script " << script << '\n';
    return 2;
  }
  std::string line;
  while (std::getline(in, line)) {
    sleep_ms(delay);
    if (!line.starts_with('@')) {
      if (const auto at = stamp ? line.find("@T@") : std::string::npos; at != std::string::npos) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        line.replace(at, 3, std::to_string(ns));
      }
      std::cout << line << '\n' << std::flush;
      continue;
    }
    const auto space = line.find(' ');
    const std::string cmd = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (cmd == "sleep") {
      sleep_ms(std::atol(arg.c_str()));
    } else if (cmd == "stderr") {
      std::cerr << arg << '\n' << std::flush;
    } else if (cmd == "stdin") {
      std::string got;
      if (std::getline(std::cin, got)) std::cout << got << '\n' << std::flush;
    } else if (cmd == "grandchild") {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();
        ::signal(SIGTERM, SIG_IGN);
        hang();
      }
      if (pid > 0) note_pid("grandchild", pid);
    } else if (cmd == "append") {
      const auto sep = arg.find(' ');
      std::ofstream(arg.substr(0, sep), std::ios::app)
          << (sep == std::string::npos ? std::string() : arg.substr(sep + 1)) << '\n';
    } else if (cmd == "hang") {
      hang();
    } else if (cmd == "exit") {
      std::cout << std::flush;
      std::_Exit(std::atoi(arg.c_str()));
    } else {
      std::cerr << "fake-agent: unknown directive " << line << '\n';
      return 2;
    }
  }
  return 0;
}
