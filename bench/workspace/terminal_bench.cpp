// Terminals, measured where the front end sees them: a running quilm-next, driven over its IPC
// socket by a client that parses every message, like any front end.
//
//   bench_workspace_terminal [--build DIR] [--mb 400] [--runs 3] [--keys 300] [--tunables TEXT]
//
// --tunables passes GLIBC_TUNABLES=TEXT to quilm-next alone (e.g. glibc.malloc.trim_threshold=…),
// to see what the allocator's returning of memory costs.
//
// Measured, alternating with the peer in each run:
//   throughput  `cat` of a `mb` MB text file typed into a terminal, from the write of the command
//               line to the client holding the whole output ("terminal://output" events), against
//               `script -q -c 'cat FILE' /dev/null`, whose output through its own pty we read from a
//               pipe. Both run /bin/sh as the shell; bytes per second of output on each side.
//   paste       a 1 MiB terminal_write (80-character lines) into a terminal whose shell runs
//               `head -c SIZE > FILE`: how long the write takes to answer, and how long until the
//               shell has the whole paste (the file compared byte for byte), against the same bytes
//               written to the stdin of `script -q -c 'head -c SIZE > FILE'`. head takes a line per
//               read; the second paste row has a reader that takes a byte per read, as a line
//               editor does (`stty raw -echo; dd bs=1 count=SIZE of=FILE`), where a write that
//               waits for the shell to take everything answers only as late as the reader ends.
//   echo        keystroke latency: terminal_write of "x" sent -> the event carrying its echo, and
//               the same through `script` (a byte written to its stdin -> its echo on stdout).
//               Our events are batched by the terminal sink (32 ms), which bounds this from below.
// Build in an optimised tree without sanitizers (see README), then
//   build/bench/bench/workspace/bench_workspace_terminal --build build/bench
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/ipc_client.h"

namespace {
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_workspace_terminal: %s\n", what.c_str());
  std::exit(1);
}

// Printable lines of 80 characters.
void write_text_file(const stdfs::path& p, size_t mb) {
  std::string line;
  for (int i = 0; i < 79; ++i) line += char('!' + (i * 7) % 90);
  line += '\n';
  std::string block;
  while (block.size() < (1u << 20)) block += line;
  std::ofstream out(p, std::ios::binary);
  for (size_t written = 0; written < mb << 20; written += block.size()) out << block;
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin, or -1
  int out = -1;  // its stdout, or -1
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipes) {
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  std::vector<std::string> e = env;
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes) {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Child c;
  if (posix_spawn(&c.pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  if (pipes) {
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = out[0];
  }
  return c;
}

// ---- the peer: script(1) running the same shell on its own pty

double script_cat(const stdfs::path& file, const std::vector<std::string>& env, size_t& bytes) {
  const auto t0 = Clock::now();
  Child c = spawn({"/usr/bin/script", "-q", "-c", "cat " + file.string(), "/dev/null"}, env, true);
  std::vector<char> buf(1 << 16);
  bytes = 0;
  for (;;) {
    const ssize_t n = ::read(c.out, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += size_t(n);
  }
  const double s = seconds_since(t0);
  ::close(c.in);
  ::close(c.out);
  ::waitpid(c.pid, nullptr, 0);
  return s;
}

// The shell command that reads a paste of `size` bytes into `out`: a line per read (head in the
// terminal's line mode) or a byte per read (dd in raw mode, like a line editor).
std::string paste_reader(bool bytewise, size_t size, const stdfs::path& out) {
  if (bytewise)
    return "stty raw -echo; dd bs=1 count=" + std::to_string(size) + " of=" + out.string() +
           " status=none; stty sane";
  return "head -c " + std::to_string(size) + " > " + out.string();
}

// Seconds until `script` running the reader has written what was fed to its stdin.
double script_paste(const std::string& paste, const stdfs::path& out, const std::vector<std::string>& env,
                    bool bytewise) {
  stdfs::remove(out);
  Child c = spawn({"/usr/bin/script", "-q", "-c", paste_reader(bytewise, paste.size(), out), "/dev/null"},
                  env, true);
  const auto t0 = Clock::now();
  std::thread drain([&] {
    char buf[1 << 16];
    while (::read(c.out, buf, sizeof buf) > 0) {
    }
  });
  for (size_t at = 0; at < paste.size();) {
    const ssize_t n = ::write(c.in, paste.data() + at, paste.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write to script");
    at += size_t(n);
  }
  ::waitpid(c.pid, nullptr, 0);
  const double s = seconds_since(t0);
  ::close(c.in);
  drain.join();
  ::close(c.out);
  std::ifstream in(out, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  if (got != paste) die("script: the paste did not arrive whole");
  return s;
}

// Seconds from writing "x" to script's stdin to reading its echo, `keys` times.
std::vector<double> script_echo(const std::vector<std::string>& env, int keys) {
  Child c = spawn({"/usr/bin/script", "-q", "-c", "cat > /dev/null", "/dev/null"}, env, true);
  std::this_thread::sleep_for(300ms);
  std::vector<double> out;
  char buf[4096];
  for (int i = 0; i < keys; ++i) {
    const auto t0 = Clock::now();
    if (::write(c.in, "x", 1) != 1) die("write to script");
    for (bool seen = false; !seen;) {
      pollfd p{c.out, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) die("no echo from script");
      const ssize_t n = ::read(c.out, buf, sizeof buf);
      if (n <= 0) die("script ended");
      seen = std::find(buf, buf + n, 'x') != buf + n;
    }
    out.push_back(seconds_since(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 7));
  }
  ::close(c.in);  // cat sees the end of its input only after a newline or ^D; kill instead
  ::kill(c.pid, SIGTERM);
  ::close(c.out);
  ::waitpid(c.pid, nullptr, 0);
  return out;
}

// ---- ours: quilm-next over its socket

struct Quilm {
  Child child;
  std::optional<quilm::host::IpcClient> client;
  std::string output;  // what the current terminal printed since the last take()
  size_t bytes = 0;    // its total

  void on_event(const std::string& name, const Json& payload) {
    if (name != "terminal://output") return;
    for (const auto& item : payload) {
      const auto& data = item["data"].get_ref<const std::string&>();
      bytes += data.size();
      output += data;
      // Only the tail is ever searched; keep the buffer small while 400 MB go by.
      if (output.size() > (1u << 16)) output.erase(0, output.size() - 256);
    }
  }

  Json call(const std::string& cmd, const Json& args) {
    auto r =
        client->call("cmd", cmd, args, 60s, [this](const std::string& n, const Json& p) { on_event(n, p); });
    if (!r || !*r) die(cmd + ": no answer" + (r ? "" : ": " + r.error()));
    if (!(*r)->ok) die(cmd + ": " + (*r)->error);
    return (*r)->payload;
  }

  // Reads events until the output holds `text`.
  void wait_for(const std::string& text, std::chrono::seconds limit = 600s) {
    const auto deadline = Clock::now() + limit;
    while (output.find(text) == std::string::npos) {
      if (Clock::now() > deadline) die("timed out waiting for " + text);
      auto m = client->read_message(1s);
      if (!m) continue;  // timed out: try again
      if (!*m) die("quilm-next closed the connection");
      if ((**m).contains("event")) on_event((**m)["event"], (**m).value("payload", Json()));
    }
  }
};

Quilm start_quilm(const stdfs::path& exe, const stdfs::path& home, const std::vector<std::string>& env) {
  Quilm q;
  q.child = spawn({exe.string()}, env, false);
  const auto socket = home / ".quilm-next" / "ipc.sock";
  const auto deadline = Clock::now() + 60s;
  while (!q.client) {
    if (auto c = quilm::host::IpcClient::connect(socket)) {
      auto a = c->call("cmd", "host_app_version", Json::object(), 10s);
      if (a && *a) q.client.emplace(std::move(*c));
    }
    if (Clock::now() > deadline || ::waitpid(q.child.pid, nullptr, WNOHANG) == q.child.pid)
      die("quilm-next did not start");
    std::this_thread::sleep_for(20ms);
  }
  return q;
}

double quilm_cat(Quilm& q, const stdfs::path& cwd, const stdfs::path& file, int run, size_t& bytes) {
  const std::string id = "bench-" + std::to_string(run);
  q.call("terminal_open", {{"id", id}, {"cwd", cwd.string()}, {"cols", 200}, {"rows", 50}});
  q.call("terminal_write", {{"id", id}, {"data", "echo READY''" + std::to_string(run) + "\n"}});
  q.wait_for("READY" + std::to_string(run));
  q.output.clear();
  q.bytes = 0;
  // The quotes keep the marker out of the echoed command line.
  const auto t0 = Clock::now();
  q.call("terminal_write",
         {{"id", id}, {"data", "cat " + file.string() + "; echo DONE''" + std::to_string(run) + "\n"}});
  q.wait_for("DONE" + std::to_string(run));
  const double s = seconds_since(t0);
  bytes = q.bytes;
  q.call("terminal_close", {{"id", id}});
  return s;
}

struct PasteTimes {
  double answered = 0;  // the terminal_write of the paste answered
  double arrived = 0;   // the shell had written all of it
};

PasteTimes quilm_paste(Quilm& q, const stdfs::path& cwd, const std::string& paste, const stdfs::path& out,
                       int run, bool bytewise) {
  stdfs::remove(out);
  const std::string id = "paste-" + std::to_string(run) + (bytewise ? "-bytes" : "");
  q.call("terminal_open", {{"id", id}, {"cwd", cwd.string()}, {"cols", 200}, {"rows", 50}});
  // The paste goes in once the shell runs the command line: a line editor that is still reading
  // would take what comes after the line into its own buffer, for the next prompt.
  const std::string tag = std::to_string(run) + (bytewise ? "b" : "l");
  q.call("terminal_write", {{"id", id},
                            {"data", "echo READY''" + tag + "; " + paste_reader(bytewise, paste.size(), out) +
                                         "; echo PASTED''" + tag + "\n"}});
  q.wait_for("READY" + tag);
  PasteTimes t;
  const auto t0 = Clock::now();
  q.call("terminal_write", {{"id", id}, {"data", paste}});
  t.answered = seconds_since(t0);
  q.wait_for("PASTED" + tag);
  t.arrived = seconds_since(t0);
  q.call("terminal_close", {{"id", id}});
  std::ifstream in(out, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  if (got != paste) die("quilm-next: the paste did not arrive whole");
  return t;
}

std::vector<double> quilm_echo(Quilm& q, const stdfs::path& cwd, int keys) {
  q.call("terminal_open", {{"id", "keys"}, {"cwd", cwd.string()}, {"cols", 80}, {"rows", 24}});
  q.call("terminal_write", {{"id", "keys"}, {"data", "echo READY''keys\n"}});
  q.wait_for("READYkeys");
  std::vector<double> out;
  for (int i = 0; i < keys; ++i) {
    q.output.clear();
    const auto t0 = Clock::now();
    q.call("terminal_write", {{"id", "keys"}, {"data", "x"}});
    q.wait_for("x", 10s);
    out.push_back(seconds_since(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 7));
  }
  q.call("terminal_close", {{"id", "keys"}});
  return out;
}

void stop_quilm(Quilm& q) {
  (void)q.client->call("cmd", "norv_force_exit", Json::object(), 10s);  // never answered
  for (int i = 0; i < 100 && ::waitpid(q.child.pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(50ms);
  if (::kill(q.child.pid, 0) == 0) {
    ::kill(q.child.pid, SIGKILL);
    ::waitpid(q.child.pid, nullptr, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  stdfs::path build = "build/bench";
  size_t mb = 400;
  int runs = 3, keys = 300;
  std::string tunables;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--build") build = argv[i + 1];
    if (a == "--mb") mb = std::stoul(argv[i + 1]);
    if (a == "--runs") runs = std::stoi(argv[i + 1]);
    if (a == "--keys") keys = std::stoi(argv[i + 1]);
    if (a == "--tunables") tunables = argv[i + 1];
  }
  const auto exe = build / "src" / "quilm-next";
  if (!stdfs::exists(exe)) die("no " + exe.string());
  std::string tmpl = (stdfs::temp_directory_path() / "quilm-bench-term-XXXXXX").string();
  const stdfs::path home = ::mkdtemp(tmpl.data());
  const std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "SHELL=/bin/sh",
                                     "LANG=C.UTF-8", "TERM=xterm-256color"};
  const auto file = home / "big.txt";
  write_text_file(file, mb);
  {
    size_t warm = 0;
    script_cat(file, env, warm);  // the file into the page cache
  }

  std::vector<std::string> quilm_env = env;
  if (!tunables.empty()) quilm_env.push_back("GLIBC_TUNABLES=" + tunables);
  Quilm q = start_quilm(exe, home, quilm_env);
  std::vector<double> ours_rate, peer_rate;
  size_t ours_bytes = 0, peer_bytes = 0;
  for (int r = 0; r < runs; ++r) {
    const double ps = script_cat(file, env, peer_bytes);
    const double os = quilm_cat(q, home, file, r, ours_bytes);
    peer_rate.push_back(double(peer_bytes) / ps);
    ours_rate.push_back(double(ours_bytes) / os);
    std::printf("  run %d: ours %.2f s (%zu bytes), script %.2f s (%zu bytes)\n", r + 1, os, ours_bytes, ps,
                peer_bytes);
  }
  const double ours = median(ours_rate), peer = median(peer_rate);
  std::printf("terminal cat of %zu MB, medians of %d runs\n", mb, runs);
  std::printf("  quilm-next -> IPC client   %8.1f MB/s\n", ours / 1e6);
  std::printf("  script -q -c 'cat FILE'    %8.1f MB/s\n", peer / 1e6);

  {
    // Whole lines of the file just past 1 MiB: the terminal hands a line on at its newline.
    std::string paste;
    {
      std::ifstream in(file, std::ios::binary);
      for (std::string line; paste.size() < (1u << 20) && std::getline(in, line);) paste += line + "\n";
    }
    for (const bool bytewise : {false, true}) {
      std::vector<double> answered, arrived, peer;
      for (int r = 0; r < runs; ++r) {
        peer.push_back(script_paste(paste, home / "paste-script.txt", env, bytewise));
        const PasteTimes t = quilm_paste(q, home, paste, home / "paste-ours.txt", r, bytewise);
        answered.push_back(t.answered);
        arrived.push_back(t.arrived);
      }
      double load = 0;
      std::ifstream("/proc/loadavg") >> load;
      std::printf("paste of 1 MiB (%zu lines) into %s, medians of %d runs   answered   arrived whole\n",
                  size_t(std::count(paste.begin(), paste.end(), '\n')),
                  bytewise ? "a byte-per-read reader (dd bs=1)" : "head -c", runs);
      std::printf("  quilm-next terminal_write              %7.3f s   %7.3f s\n", median(answered),
                  median(arrived));
      std::printf("  script, the same bytes on its stdin                %7.3f s\n", median(peer));
      std::printf("  arrival ratio ours/script %.2f; answered within 0.5 s: %s; load %.1f\n",
                  median(arrived) / median(peer), median(answered) <= 0.5 ? "met" : "NOT met", load);
    }
  }

  const auto ours_keys = quilm_echo(q, home, keys);
  const auto peer_keys = script_echo(env, keys);
  std::printf("keystroke echo, %d keys            p50 ms   p99 ms\n", keys);
  std::printf("  quilm-next terminal_write -> event  %7.2f  %7.2f\n", quantile(ours_keys, 0.5) * 1e3,
              quantile(ours_keys, 0.99) * 1e3);
  std::printf("  script stdin -> stdout              %7.2f  %7.2f\n", quantile(peer_keys, 0.5) * 1e3,
              quantile(peer_keys, 0.99) * 1e3);
  std::printf("  (the terminal sink sends what it holds every 32 ms: the floor of our figure)\n");
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  std::printf("  load average while measuring: %.1f\n", load);
  std::printf("terminal cat ratio ours/script %.2f (goal >= 0.50: %s)\n", ours / peer,
              ours / peer >= 0.5 ? "met" : "NOT met");
  stop_quilm(q);
  stdfs::remove_all(home);
  return 0;
}
