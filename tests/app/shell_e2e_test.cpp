// The built quilm-next, started with a temporary HOME and driven over its IPC socket like the
// front end would: version, single-instance hand-over, tray quit, forced exit, command-line modes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "../engine/adapters/dsh/dsh_support.h"
#include "core/fs.h"
#include "platform/host/ipc_client.h"
#include "platform/process.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace quilm {
namespace {
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using quilm::testing::wait_until;

// The quilm-next of this build (the test main sets QUILM_BUILD_DIR).
std::optional<std::filesystem::path> program() {
  const char* dir = std::getenv("QUILM_BUILD_DIR");
  if (!dir) return std::nullopt;
  auto p = std::filesystem::path(dir) / "src" / "quilm-next";
  if (!std::filesystem::is_regular_file(p)) return std::nullopt;
  return p;
}

struct Exit {
  std::optional<int> code;
  std::optional<int> signal;
};

// One quilm-next in a session of its own, so that everything it starts can be found afterwards.
class App {
 public:
  App(const std::filesystem::path& exe, const std::filesystem::path& home, std::vector<std::string> args = {})
      : home_(home) {
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).starts_with("ASAN_OPTIONS=") ||
          std::string_view(*e).starts_with("UBSAN_OPTIONS="))
        envs.emplace_back(*e);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    log_ = home / fmt::format("quilm-next-{}.log", counter_++);
    // No input: the modes that read standard input (the MCP servers) see its end at once.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
    if (posix_spawn(&pid_, av[0], &fa, &at, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
  }
  ~App() {
    if (pid_ > 0 && !exit_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string log() const { return fs::read_file(log_).value_or(""); }
  std::filesystem::path socket() const { return home_ / ".quilm-next" / "ipc.sock"; }

  // Waits (bounded, so a hang fails instead of blocking the suite) for the process to end.
  std::optional<Exit> wait(std::chrono::seconds limit = 60s) {
    if (exit_) return exit_;
    quilm::testing::wait_until(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          Exit e;
          if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
          if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
          exit_ = e;
          return true;
        },
        limit);
    return exit_;
  }

  // Connects once the application serves its socket (bounded like `wait`).
  Result<host::IpcClient> connect(std::chrono::seconds limit = 60s) {
    std::string last = "never tried";
    std::optional<host::IpcClient> served;
    bool ended = false;
    quilm::testing::wait_until(
        [&] {
          if (auto c = host::IpcClient::connect(socket())) {
            // The window and tray exist once the setup hook ran; a host request queued behind it
            // answers after that.
            if (auto w = c->call("host", "windows", Json::object(), 10s);
                w && *w && (*w)->ok && !(*w)->payload.empty()) {
              served = std::move(*c);
              return true;
            }
          } else {
            last = c.error();
          }
          ended = exit_ || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
          return ended;
        },
        limit);
    if (served) return std::move(*served);
    if (ended) return fail("quilm-next ended: " + log());
    return fail("no socket: " + last);
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path home_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<Exit> exit_;
};

using quilm::testing::all_proc_stats;

// Every process whose session is `sid`.
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> out;
  for (const auto& p : all_proc_stats())
    if (p.session == sid) out.push_back(p.pid);
  return out;
}

// The live (not yet ended) children of this test process.
std::set<pid_t> live_children() {
  std::set<pid_t> out;
  for (const auto& p : all_proc_stats())
    if (p.ppid == ::getpid() && p.state != 'Z' && p.state != 'X') out.insert(p.pid);
  return out;
}

// While it lives, every process that quilm-next leaves behind becomes a child of this test process
// instead of init's, wherever it moved (its own session or process group included), so that the
// test can still find it after quilm-next is gone.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    for (pid_t p : adopted_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  // The children that were not there before, besides `known`; they are ended when this goes.
  std::set<pid_t> leftovers(const std::set<pid_t>& before) {
    std::set<pid_t> out;
    for (pid_t p : live_children())
      if (!before.contains(p)) out.insert(p);
    adopted_.insert(out.begin(), out.end());
    return out;
  }

 private:
  std::set<pid_t> adopted_;
};

// One run of the quilm-ipc program of this build, finding the socket from HOME as a user's shell
// would.
struct IpcRun {
  int code = -1;
  std::string out;
  std::string err;
};
IpcRun quilm_ipc(const std::filesystem::path& home, std::vector<std::string> args) {
  IpcRun run;
  const char* dir = std::getenv("QUILM_BUILD_DIR");
  if (!dir) return run;
  platform::SpawnOptions o;
  o.argv = {(std::filesystem::path(dir) / "src" / "quilm-ipc").string(), "--timeout", "30000"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(k)) env[k] = v;
  o.env = env;
  auto r = platform::run_captured(std::move(o));
  if (!r) {
    run.err = r.error();
    return run;
  }
  run.code = r->status.code.value_or(-1);
  run.out = r->out.data;
  run.err = r->err.data;
  return run;
}

Json window(host::IpcClient& c, const std::string& label) {
  auto w = c.call("host", "windows", Json::object(), 10s);
  if (!w || !*w || !(*w)->ok) return Json();
  for (auto& x : (*w)->payload)
    if (x["label"] == label) return x;
  return Json();
}

class ShellEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = program();
    if (!exe_) GTEST_SKIP() << "no built quilm-next in $QUILM_BUILD_DIR/src";
  }
  std::optional<std::filesystem::path> exe_;
  quilm::testing::TempDir home_;
};

TEST_F(ShellEndToEnd, AnswersItsVersionHandsOverASecondStartAndForcedExitLeavesNothing) {
  Subreaper reaper;
  const auto before = live_children();
  App app(*exe_, home_.path());
  ASSERT_GT(app.pid(), 0);
  auto c = app.connect();
  ASSERT_TRUE(c) << c.error();

  auto version = c->call("cmd", "host_app_version", Json::object(), 10s);
  ASSERT_TRUE(version && *version);
  ASSERT_TRUE((*version)->ok) << (*version)->error;
  EXPECT_EQ((*version)->payload, "1.3.23");
  // The same from the command line, the socket found from HOME.
  auto cli = quilm_ipc(home_.path(), {"host_app_version"});
  EXPECT_EQ(cli.code, 0) << cli.err;
  EXPECT_EQ(cli.out, "\"1.3.23\"\n");
  cli = quilm_ipc(home_.path(), {"no_such_command", "{}"});
  EXPECT_EQ(cli.code, 1);
  EXPECT_EQ(cli.err, "Command no_such_command not found\n");
  auto unknown = c->call("cmd", "no_such_command", Json::object(), 10s);
  ASSERT_TRUE(unknown && *unknown);
  EXPECT_EQ((*unknown)->error, "Command no_such_command not found");

  // The user closes the main window (it only hides) and minimises it.
  ASSERT_TRUE(c->call("host", "window", {{"label", "main"}, {"action", "close"}}, 10s));
  ASSERT_TRUE(c->call("host", "window", {{"label", "main"}, {"action", "minimize"}}, 10s));
  auto hidden = window(*c, "main");
  EXPECT_EQ(hidden["visible"], false);
  EXPECT_EQ(hidden["minimized"], true);

  // A run of the first instance holds a computer-use entry in a workspace's agent configuration.
  auto workspace = home_ / "ws";
  std::filesystem::create_directories(workspace / ".omp");
  auto mcp_json = workspace / ".omp" / "mcp.json";
  const std::string entry =
      R"({"mcpServers":{"quilm-computer":{"command":"/x/quilm-computer-use","args":[]}}})";
  ASSERT_TRUE(fs::write_file_atomic(mcp_json, entry));
  auto records = home_ / ".quilm-next" / "computer-use-injections.json";
  const std::string record =
      Json::array(
          {{{"path", mcp_json.string()}, {"createdFile", false}, {"count", 1}, {"server", "quilm-computer"}}})
          .dump();
  ASSERT_TRUE(fs::write_file_atomic(records, record));

  App second(*exe_, home_.path());
  auto second_exit = second.wait();
  ASSERT_TRUE(second_exit) << "the second start did not end";
  EXPECT_EQ(second_exit->code, 0) << second.log();
  auto shown = window(*c, "main");
  EXPECT_EQ(shown["visible"], true);
  EXPECT_EQ(shown["minimized"], false);
  EXPECT_EQ(shown["focused"], true);
  EXPECT_EQ(::waitpid(app.pid(), nullptr, WNOHANG), 0) << "the first instance must keep running";
  // The second start handed over before its start-up clean-up: the running instance's injection
  // and its record are untouched.
  EXPECT_EQ(fs::read_file(mcp_json).value_or(""), entry);
  EXPECT_EQ(Json::parse(fs::read_file(records).value_or("[]")), Json::parse(record));

  // The forced exit is never answered: quilm-ipc waits for the process to end and says so.
  auto forced = quilm_ipc(home_.path(), {"norv_force_exit"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(forced.err, "quilm-ipc: the application ended without answering\n");
  auto exit = app.wait();
  ASSERT_TRUE(exit) << "quilm-next did not end";
  EXPECT_EQ(exit->code, 0) << app.log();
  EXPECT_EQ(session_members(app.pid()), std::vector<pid_t>{}) << "processes left behind";
  EXPECT_EQ(reaper.leftovers(before), std::set<pid_t>{}) << "processes left behind";

  auto state = fs::read_file(home_ / ".quilm-next" / "window-state.json");
  ASSERT_TRUE(state) << "the window state is written on the way out";
  auto j = Json::parse(*state);
  EXPECT_EQ(j["width"], 1400);
  EXPECT_EQ(j["height"], 900);
  EXPECT_FALSE(std::filesystem::exists(app.socket()));
}

TEST_F(ShellEndToEnd, TheTraysQuitEndsAtOnceWhenNoRunIsLive) {
  App app(*exe_, home_.path());
  auto c = app.connect();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->call("host", "window", {{"label", "main"}, {"action", "move"}, {"x", 40}, {"y", 30}}, 10s));
  auto quit = c->call("host", "tray-menu", {{"item", "norv-tray-quit"}}, 10s);
  ASSERT_TRUE(quit) << quit.error();
  auto exit = app.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << app.log();
  auto state = fs::read_file(home_ / ".quilm-next" / "window-state.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(Json::parse(*state)["x"], 40);

  // The next start opens where the window was left.
  App again(*exe_, home_.path());
  auto c2 = again.connect();
  ASSERT_TRUE(c2) << c2.error();
  auto w = window(*c2, "main");
  EXPECT_EQ(w["x"], 40);
  EXPECT_EQ(w["y"], 30);
  auto forced = c2->call("cmd", "norv_force_exit", Json::object(), 10s);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_FALSE(*forced) << "the forced exit is never answered";
  auto second_exit = again.wait();
  ASSERT_TRUE(second_exit);
  EXPECT_EQ(second_exit->code, 0) << again.log();
}

TEST_F(ShellEndToEnd, TerminationEndsTheEventLoopAndWritesTheWindowState) {
  App app(*exe_, home_.path());
  auto c = app.connect();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->call("host", "window", {{"label", "main"}, {"action", "move"}, {"x", 77}, {"y", 66}}, 10s));
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  auto exit = app.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 128 + SIGTERM) << app.log();
  auto state = fs::read_file(home_ / ".quilm-next" / "window-state.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(Json::parse(*state)["x"], 77);
}

TEST_F(ShellEndToEnd, AStartTurnsEarlierAgentsIntoBotsOnce) {
  const auto app_home = home_.path() / ".quilm-next";
  std::filesystem::create_directories(app_home);
  std::filesystem::create_directories(home_.path() / ".quilm");
  ASSERT_TRUE(fs::write_file_atomic(
      app_home / "agents.json", R"({"agents":[{"id":"w1","name":"Writer"},{"id":"w2","name":"Writer"}]})"));
  ASSERT_TRUE(
      fs::write_file_atomic(home_.path() / ".quilm" / "agent.json", R"({"agents":{"old":{"name":"Old"}}})"));
  {
    App app(*exe_, home_.path());
    auto c = app.connect();
    ASSERT_TRUE(c) << c.error();
    auto list = c->call("cmd", "bot_list", Json::object(), 10s);
    ASSERT_TRUE(list && *list);
    ASSERT_TRUE((*list)->ok) << (*list)->error;
    std::set<std::string> slugs;
    for (const Json& b : (*list)->payload) slugs.insert(b["slug"].get<std::string>());
    EXPECT_EQ(slugs, (std::set<std::string>{"writer", "writer-2", "old"}));
    EXPECT_NE(app.log().find("[bots] migrated 2 agent(s) to bots\n"), std::string::npos) << app.log();
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    ASSERT_TRUE(app.wait());
  }
  EXPECT_TRUE(std::filesystem::exists(app_home / "agents.json.v1"));
  EXPECT_TRUE(std::filesystem::exists(app_home / "agents.json.migrated.bak"));
  platform::SpawnOptions o;
  o.argv = {
      "sqlite3", (app_home / "app.db").string(),
      "SELECT key, value FROM meta WHERE key IN ('legacy_agents_import_v1', 'agents_to_bots_migration_v1') "
      "ORDER BY key"};
  auto markers = platform::run_captured(std::move(o));
  ASSERT_TRUE(markers) << markers.error();
  EXPECT_EQ(markers->out.data, "agents_to_bots_migration_v1|1\nlegacy_agents_import_v1|1\n");
  // A second start finds both steps done: a store placed again is left alone.
  ASSERT_TRUE(fs::write_file_atomic(app_home / "agents.json", R"({"agents":[{"id":"w3","name":"Late"}]})"));
  App again(*exe_, home_.path());
  auto c = again.connect();
  ASSERT_TRUE(c) << c.error();
  auto list = c->call("cmd", "bot_list", Json::object(), 10s);
  ASSERT_TRUE(list && *list && (*list)->ok);
  EXPECT_EQ((*list)->payload.size(), 3u);
  EXPECT_EQ(again.log().find("[bots]"), std::string::npos) << again.log();
  EXPECT_TRUE(std::filesystem::exists(app_home / "agents.json"));
}

TEST_F(ShellEndToEnd, CommandLineModesWithoutTheirSubsystemFailWithAClearText) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--mcp-lazy"}, "[mcp-lazy] usage: --mcp-lazy -- <command> [args…]"},
      {{"--mcp-lazy", "npx"}, "[mcp-lazy] usage: --mcp-lazy -- <command> [args…]"},
      {{"--mcp-lazy", "--"}, "[mcp-lazy] usage: --mcp-lazy -- <command> [args…]"},
      {{"--bot-id", "b", "--memory-mcp"}, "[memory] MCP server exited: "},
      {{"--memory-mcp", "--computer-use-mcp"}, "[computer-use] "},
  };
  for (auto& k : cases) {
    App app(*exe_, home_.path(), k.args);
    auto exit = app.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 1) << fmt::format("{}", fmt::join(k.args, " "));
    EXPECT_THAT(app.log(), ::testing::HasSubstr(k.text));
  }
  // The proxy itself: a client that is gone before asking anything ends it at once, without
  // starting the server.
  {
    App app(*exe_, home_.path(), {"--mcp-lazy", "--", "/nonexistent/server"});
    auto exit = app.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << app.log();
    EXPECT_THAT(app.log(), ::testing::Not(::testing::HasSubstr("start /nonexistent/server")));
  }
  // None of them took the instance lock or opened the socket.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".quilm-next" / "ipc.sock"));
}

// ---- hostile input and faults ----

// Every live process (ours excepted) whose environment holds exactly `entry`: with a HOME of its
// own per test, all that an application started, however far it moved, and the application itself.
std::set<pid_t> carrying(const std::string& entry) {
  std::set<pid_t> out;
  for (const auto& p : all_proc_stats()) {
    if (p.pid == ::getpid() || p.state == 'Z' || p.state == 'X') continue;
    std::string env = fs::read_file(fmt::format("/proc/{}/environ", p.pid)).value_or("");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (std::string_view(env).substr(at, end - at) == entry) {
        out.insert(p.pid);
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

// Ends, when it goes, every process still carrying `entry` (what a failed test leaves behind).
struct EndCarrying {
  std::string entry;
  ~EndCarrying() {
    for (pid_t p : carrying(entry)) ::kill(p, SIGKILL);
  }
};

// The command line of a process, its arguments joined by spaces.
std::string cmdline(pid_t pid) {
  std::string raw = fs::read_file(fmt::format("/proc/{}/cmdline", pid)).value_or("");
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  return raw;
}

// Writes `line` and a line break on a socket of its own and answers the first line read back.
std::string raw_exchange(const std::filesystem::path& sock, const std::string& line) {
  auto c = host::IpcClient::connect(sock);
  if (!c) return "connect: " + c.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string out = line + "\n";
  for (size_t off = 0; off < out.size();) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  // Events go to every connection, this one too: the answer is the first line that is no event.
  std::string got;
  char buf[4096];
  for (;;) {
    const auto nl = got.find('\n');
    if (nl != std::string::npos) {
      std::string line = got.substr(0, nl);
      got.erase(0, nl + 1);
      auto value = Json::parse(line, nullptr, false);
      if (value.is_object() && value.contains("event") && !value.contains("id")) continue;
      ::close(fd);
      return line;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

Json nested(int levels) {
  Json v = Json::array();
  for (int k = 1; k < levels; ++k) v = Json::array({v});
  return v;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(ShellEndToEnd, HostileRequestsAreRefusedAndTheHostKeepsAnswering) {
  App app(*exe_, home_.path());
  auto c = app.connect();
  ASSERT_TRUE(c) << c.error();
  auto version = [&] {
    auto v = c->call("cmd", "host_app_version", Json::object(), 10s);
    return v && *v && (*v)->ok && (*v)->payload == "1.3.23";
  };
  const std::string too_deep = "invalid request: the request nests deeper than 127 levels";

  // Requests nested 100,000 deep, for a command with arguments and for one without.
  struct Deep {
    std::string line;
  } deep[] = {
      {R"({"id":1,"cmd":"host_app_version","args":)" + std::string(100000, '[') + std::string(100000, ']') +
       "}"},
      {[] {
        std::string line = R"({"id":2,"cmd":"pet_import","args":{"path":)";
        for (int k = 0; k < 100000; ++k) line += R"({"a":)";
        return line;  // never closed
      }()},
  };
  for (const auto& d : deep) {
    auto answer = Json::parse(raw_exchange(app.socket(), d.line), nullptr, false);
    EXPECT_EQ(answer["error"], too_deep) << d.line.substr(0, 50);
    ASSERT_TRUE(version()) << "the host still answers";
  }

  // A provider entry that the file could not give back is refused before anything is stored.
  auto ok = c->call("cmd", "upsert_provider",
                    Json{{"engine", "claude"}, {"id", "fine"}, {"json", {{"name", "n"}}}}, 10s);
  ASSERT_TRUE(ok && *ok && (*ok)->ok) << ((ok && *ok) ? (*ok)->error : ok.error());
  auto refused = c->call("cmd", "upsert_provider",
                         Json{{"engine", "claude"}, {"id", "deep"}, {"json", nested(125)}}, 10s);
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->error, "the value nests deeper than 127 levels");
  auto config = c->call("cmd", "get_cli_config", Json::object(), 10s);
  ASSERT_TRUE(config && *config && (*config)->ok)
      << ((config && *config) ? (*config)->error : config.error());
  EXPECT_FALSE((*config)->payload.dump().contains("\"deep\""));

  // A FIFO where a file is expected is refused without waiting for a writer.
  const auto pet = home_ / "pet";
  std::filesystem::create_directories(pet);
  ASSERT_EQ(::mkfifo((pet / "pet.json").c_str(), 0600), 0);
  const std::pair<std::filesystem::path, std::string> fifo_cases[] = {
      {pet, "not a regular file"},                   // the folder's manifest is the FIFO
      {pet / "pet.json", "pet.err.path_not_found"},  // the FIFO itself is no manifest file
  };
  for (const auto& [path, error] : fifo_cases) {
    auto imported = c->call("cmd", "pet_import", Json{{"path", path.string()}}, 30s);
    ASSERT_TRUE(imported && *imported) << "pet_import must answer: " << (imported ? "" : imported.error());
    EXPECT_FALSE((*imported)->ok);
    EXPECT_THAT((*imported)->error, ::testing::HasSubstr(error)) << path;
    ASSERT_TRUE(version());
  }

  (void)c->call("cmd", "norv_force_exit", Json::object(), 10s);
  ASSERT_TRUE(app.wait());
}

// Everything of ours under the application home is private: folders 0700, files 0600 (0700 for
// programs), whatever the umask the application started with. Links are not ours to change.
std::vector<std::string> loose_entries(const std::filesystem::path& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    const mode_t mode = st.st_mode & 07777;
    const bool ok = S_ISDIR(st.st_mode) ? mode == 0700 : (mode == 0600 || mode == 0700);
    if (!ok) out.push_back(fmt::format("{} {:o}", it->path().string(), mode));
  }
  return out;
}

TEST_F(ShellEndToEnd, TheApplicationHomeAndItsFilesArePrivateAfterAStartWithUmask022) {
  const auto app_home = home_ / ".quilm-next";
  std::filesystem::create_directories(app_home);
  ::chmod(app_home.c_str(), 0755);
  ASSERT_TRUE(fs::write_file_atomic(app_home / "settings.json", "{}", {.mode = 0644}));
  // What an interrupted write of ours leaves, and a file of the same look that is not ours.
  const auto leftover = app_home / ".credentials.json.0123456789abcdef0123456789abcdef.tmp";
  const auto foreign = app_home / ".notes.tmp";
  ASSERT_TRUE(fs::write_file_atomic(leftover, "secret"));
  ASSERT_TRUE(fs::write_file_atomic(foreign, "mine"));
  // What a former version left loose below the home is tightened too.
  std::filesystem::create_directories(app_home / "old-folder");
  ::chmod((app_home / "old-folder").c_str(), 0755);
  ASSERT_TRUE(fs::write_file_atomic(app_home / "old-folder" / "old.json", "{}", {.mode = 0644}));
  const auto ws = home_ / "ws";
  std::filesystem::create_directories(ws);

  const mode_t old_mask = ::umask(022);
  App app(*exe_, home_.path());
  ::umask(old_mask);
  auto c = app.connect();
  ASSERT_TRUE(c) << c.error();
  auto call = [&](const char* cmd, const Json& args) -> Json {
    auto r = c->call("cmd", cmd, args, 30s);
    EXPECT_TRUE(r && *r && (*r)->ok) << cmd << ": " << ((r && *r) ? (*r)->error : r.error());
    return (r && *r) ? (*r)->payload : Json();
  };
  call("upsert_provider", Json{{"engine", "claude"}, {"id", "p"}, {"json", {{"name", "n"}}}});
  const auto image = call("save_pasted_image", Json{{"dataBase64",
                                                     "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR"
                                                     "42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="},
                                                    {"extension", "png"}});
  const auto pkg = home_ / "pkg";
  std::filesystem::create_directories(pkg);
  ASSERT_TRUE(fs::write_file_atomic(
      pkg / "manifest.json",
      R"({"id":"modes","name":"M","version":"1.0.0","tier":"declarative","permissions":["storage"]})"));
  // The package's own files are 0644 in a 0755 folder; their copy in the home is private.
  std::filesystem::create_directories(pkg / "assets");
  ::chmod((pkg / "assets").c_str(), 0755);
  ASSERT_TRUE(fs::write_file_atomic(pkg / "assets" / "a.txt", "asset", {.mode = 0644}));
  call("plugin_install_from_path", Json{{"path", pkg.string()}});
  // More of the stores a session touches: settings, plugin storage, the workspace list, memory,
  // the window state.
  call("update_app_settings", Json{{"settings", {{"theme", "dark"}}}});
  call("plugin_storage_set", Json{{"id", "modes"}, {"key", "k"}, {"value", 1}});
  call("add_workspace", Json{{"path", ws.string()}});
  call("memory_add", Json{{"target", "user"}, {"content", "remember this"}});
  ASSERT_TRUE(c->call("host", "window", {{"label", "main"}, {"action", "move"}, {"x", 40}, {"y", 30}}, 10s));

  EXPECT_EQ(mode_of(app_home), 0700u);
  std::vector<std::filesystem::path> files = {"settings.json", "config.json", "app.db",
                                              "app.db-wal",    "app.db-shm",  "plugins.json"};
  if (image.is_string()) files.emplace_back(image.get<std::string>());
  for (const auto& f : files) {
    const auto p = f.is_absolute() ? f : app_home / f;
    ASSERT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_EQ(mode_of(p), 0600u) << p;
  }
  EXPECT_FALSE(std::filesystem::exists(leftover)) << "our own leftover is removed at start";
  EXPECT_TRUE(std::filesystem::exists(foreign));
  EXPECT_EQ(loose_entries(app_home), std::vector<std::string>{});

  // The forced exit checkpoints and closes the database: the file alone holds the stores.
  (void)c->call("cmd", "norv_force_exit", Json::object(), 10s);
  auto exit = app.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << app.log();
  EXPECT_FALSE(std::filesystem::exists(app_home / "app.db-wal"));
  EXPECT_GT(std::filesystem::file_size(app_home / "app.db"), 4096u);
  // Every file and folder, those the exit wrote included.
  EXPECT_EQ(loose_entries(app_home), std::vector<std::string>{});
}

// Path and name arguments are checked where they enter: a NUL would cut the text short and make the
// command act on another file.
TEST_F(ShellEndToEnd, APathOrNameArgumentWithANulIsRefusedBeforeAnyWork) {
  const auto ws = std::filesystem::weakly_canonical(home_ / "ws");
  std::filesystem::create_directories(ws);
  for (const char* name : {"keep.txt", "important.txt", "a.txt"})
    ASSERT_TRUE(fs::write_file_atomic(ws / name, std::string("original ") + name));
  App app(*exe_, home_.path());
  auto c = app.connect();
  ASSERT_TRUE(c) << c.error();
  auto added = c->call("cmd", "add_workspace", Json{{"path", ws.string()}}, 30s);
  ASSERT_TRUE(added && *added && (*added)->ok) << ((added && *added) ? (*added)->error : added.error());

  const std::string nul("\0", 1);
  auto in_ws = [&](const std::string& name) { return (ws / name).string(); };
  struct Case {
    const char* cmd;
    Json args;
    const char* key;
  };
  const Case cases[] = {
      {"write_file", {{"path", in_ws("keep.txt" + nul + ".png")}, {"content", "overwritten"}}, "path"},
      {"trash_item", {{"path", in_ws("important.txt" + nul + ".tmp")}}, "path"},
      {"rename_item", {{"from", in_ws("a.txt" + nul + ".bak")}, {"to", in_ws("b.txt")}}, "from"},
      {"rename_item", {{"from", in_ws("a.txt")}, {"to", in_ws("b.txt" + nul + ".x")}}, "to"},
      {"read_file", {{"path", in_ws("keep.txt" + nul + ".png")}}, "path"},
      {"duplicate_item", {{"path", in_ws("keep.txt" + nul + ".x")}}, "path"},
      {"create_dir", {{"path", in_ws("d" + nul + "x")}}, "path"},
      {"create_file", {{"path", in_ws("n.txt" + nul + "x")}}, "path"},
      {"list_dir", {{"path", ws.string() + nul + "/x"}}, "path"},
      {"preview_open", {{"path", in_ws("keep.txt" + nul + ".png")}}, "path"},
      {"search_text", {{"path", ws.string() + nul}, {"query", "original"}}, "path"},
      {"git_status", {{"path", ws.string() + nul}}, "path"},
      {"git_stage", {{"path", ws.string()}, {"files", {"keep.txt", "a" + nul + "b"}}}, "files"},
      {"git_checkout", {{"path", ws.string()}, {"branch", "main" + nul + "x"}}, "branch"},
      {"git_create_branch", {{"path", ws.string()}, {"name", "feature" + nul + "x"}}, "name"},
      {"add_workspace", {{"path", in_ws("sub" + nul + "x")}}, "path"},
      {"pet_import", {{"path", in_ws("pet" + nul + "x")}}, "path"},
      {"import_cc_switch_from_path", {{"path", in_ws("db" + nul + "x")}, {"engine", "all"}}, "path"},
      {"load_session_page", {{"engine", "claude"}, {"sessionId", "s" + nul + "x"}}, "sessionId"},
      {"mcp_add_custom", {{"name", "srv" + nul + "x"}, {"command", "true"}, {"args", Json::array()}}, "name"},
      {"send_message",
       {{"engine", "claude"}, {"workspacePath", ws.string() + nul}, {"prompt", "hi"}, {"runId", "r1"}},
       "workspacePath"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.cmd) + " " + k.key);
    auto r = c->call("cmd", k.cmd, k.args, 30s);
    ASSERT_TRUE(r && *r) << (r ? "" : r.error());
    EXPECT_FALSE((*r)->ok);
    EXPECT_EQ((*r)->error,
              fmt::format("invalid args `{}` for command `{}`: a path or name must not contain a "
                          "NUL character",
                          k.key, k.cmd));
  }
  for (const char* name : {"keep.txt", "important.txt", "a.txt"})
    EXPECT_EQ(fs::read_file(ws / name).value_or(""), std::string("original ") + name) << name;
  EXPECT_FALSE(std::filesystem::exists(ws / "b.txt"));
  // The same commands without the NUL do their work.
  auto written = c->call("cmd", "write_file", Json{{"path", in_ws("keep.txt")}, {"content", "new"}}, 30s);
  ASSERT_TRUE(written && *written && (*written)->ok) << ((written && *written) ? (*written)->error : "");
  EXPECT_EQ(fs::read_file(ws / "keep.txt").value_or(""), "new");

  (void)c->call("cmd", "norv_force_exit", Json::object(), 10s);
  ASSERT_TRUE(app.wait());
}

// A FIFO given to the import is refused at once: the command runs on the main thread, where it would
// otherwise hold every other client's synchronous commands until something wrote to the FIFO.
TEST_F(ShellEndToEnd, ImportingFromAFifoHoldsNoOtherClient) {
  const auto fifo_db = home_ / "cc-switch.db";
  const auto fifo_json = home_ / "config.json";
  ASSERT_EQ(::mkfifo(fifo_db.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo_json.c_str(), 0600), 0);
  App app(*exe_, home_.path());
  auto importer = app.connect();
  ASSERT_TRUE(importer) << importer.error();
  auto other = app.connect();
  ASSERT_TRUE(other) << other.error();
  for (const auto& fifo : {fifo_db, fifo_json}) {
    SCOPED_TRACE(fifo.string());
    auto import = std::async(std::launch::async, [&] {
      return importer->call("cmd", "import_cc_switch_from_path",
                            Json{{"path", fifo.string()}, {"engine", "all"}}, 60s);
    });
    auto version = other->call("cmd", "host_app_version", Json::object(), 30s);
    ASSERT_TRUE(version && *version) << (version ? "" : version.error());
    EXPECT_TRUE((*version)->ok);
    auto r = import.get();
    if (!r || !*r) {
      // Let a blocked import go before the test ends.
      UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      FAIL() << "the import did not answer";
    }
    EXPECT_FALSE((*r)->ok);
    EXPECT_THAT((*r)->error, ::testing::HasSubstr("not a regular file")) << (*r)->error;
    // The application holds no reading end of it.
    EXPECT_FALSE(UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)));
  }
  (void)other->call("cmd", "norv_force_exit", Json::object(), 10s);
  ASSERT_TRUE(app.wait());
}

TEST_F(ShellEndToEnd, ADatabaseThatCannotBeOpenedIsNamedWithItsCauseAndLeftInPlace) {
  const auto app_home = home_ / ".quilm-next";
  std::filesystem::create_directories(app_home / "app.db");  // a folder where the file should be
  App app(*exe_, home_.path());
  auto exit = app.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
  EXPECT_THAT(app.log(),
              ::testing::HasSubstr("failed to open app db " + (app_home / "app.db").string() + ": "));
  EXPECT_TRUE(std::filesystem::is_directory(app_home / "app.db"));
}

// The grandchildren an agent or a plugin program may leave: a background child, one in a session
// of its own, one that ignores SIGTERM, and one whose parent exited (a double fork); and the
// command line of a plugin that starts a session of its own and execs.
struct TreeKind {
  std::string name;
  std::string script;  // "{P}" stands for the pid file
};
const TreeKind kTreeKinds[] = {
    {"background", "sleep 1001 & echo $! >> {P}; exec sleep 1000"},
    {"setsid", "setsid sh -c 'echo $$ >> {P}; exec sleep 1002' & exec sleep 1000"},
    {"ignores SIGTERM", "sh -c 'trap \"\" TERM; echo $$ >> {P}; exec sleep 1003' & exec sleep 1000"},
    {"double fork", "(sh -c 'echo $$ >> {P}; exec sleep 1004' &); exec sleep 1000"},
};

TEST_F(ShellEndToEnd, ProcessTreesOfPluginProgramsEndWithTheApplicationHoweverItEnds) {
  enum class Ending { forced_exit, sigterm, sigkill };
  for (Ending ending : {Ending::forced_exit, Ending::sigterm, Ending::sigkill}) {
    SCOPED_TRACE(int(ending));
    quilm::testing::TempDir home;
    const std::string home_entry = "HOME=" + home.path().string();
    EndCarrying cleanup{home_entry};
    App app(*exe_, home.path());
    auto c = app.connect();
    ASSERT_TRUE(c) << c.error();
    const auto pkg = home / "pkg";
    std::filesystem::create_directories(pkg);
    ASSERT_TRUE(fs::write_file_atomic(
        pkg / "manifest.json",
        R"({"id":"trees","name":"T","version":"1.0.0","tier":"declarative","permissions":["exec:sh"]})"));
    auto installed = c->call("cmd", "plugin_install_from_path", Json{{"path", pkg.string()}}, 30s);
    ASSERT_TRUE(installed && *installed && (*installed)->ok)
        << (installed && *installed ? (*installed)->error : installed.error());

    if (ending == Ending::forced_exit) {
      // Entries that change which code the granted program loads are refused, and so is a NUL.
      struct Refused {
        Json env;
        Json args;
        std::string error;
      } refused[] = {
          {{{"LD_PRELOAD", "/tmp/evil.so"}},
           {"-c", "true"},
           "trees: environment entry LD_PRELOAD is not allowed: it changes which code sh loads"},
          {{{"LD_LIBRARY_PATH", "/tmp"}},
           {"-c", "true"},
           "trees: environment entry LD_LIBRARY_PATH is not allowed: it changes which code sh loads"},
          {{{"GCONV_PATH", "/tmp"}},
           {"-c", "true"},
           "trees: environment entry GCONV_PATH is not allowed: it changes which code sh loads"},
          {Json::object(), {"-c", std::string("echo a\0b", 8)}, "an argument contains a NUL character"},
      };
      for (const auto& r : refused) {
        for (const char* cmd : {"plugin_exec_run", "plugin_exec_spawn"}) {
          auto a = c->call("cmd", cmd,
                           Json{{"pluginId", "trees"}, {"bin", "sh"}, {"args", r.args}, {"env", r.env}}, 30s);
          ASSERT_TRUE(a && *a);
          EXPECT_FALSE((*a)->ok) << cmd;
          EXPECT_THAT((*a)->error, ::testing::HasSubstr(r.error)) << cmd;
        }
      }
      // The program's own PATH entry is allowed: the granted program was found before it applies.
      auto path = c->call("cmd", "plugin_exec_run",
                          Json{{"pluginId", "trees"},
                               {"bin", "sh"},
                               {"args", {"-c", "echo ok"}},
                               {"env", {{"PATH", "/nowhere"}}}},
                          30s);
      ASSERT_TRUE(path && *path && (*path)->ok) << (path && *path ? (*path)->error : path.error());
      EXPECT_EQ((*path)->payload["stdout"], "ok\n");
    }

    const auto pidfile = home / "pids";
    std::vector<std::string> scripts;
    for (const auto& k : kTreeKinds) {
      std::string s = k.script;
      for (size_t at; (at = s.find("{P}")) != std::string::npos;) s.replace(at, 3, pidfile.string());
      scripts.push_back(s);
    }
    scripts.push_back(R"(setsid sh -c "exec sleep 303" & exec sleep 302)");
    for (const auto& script : scripts) {
      auto a = c->call(
          "cmd", "plugin_exec_spawn",
          Json{{"pluginId", "trees"}, {"bin", "sh"}, {"args", {"-c", script}}, {"lifecycle", "plugin"}}, 30s);
      ASSERT_TRUE(a && *a && (*a)->ok) << script << ": " << (a && *a ? (*a)->error : a.error());
    }
    // A detached program is the user's: it and its child outlive the application however it ends
    // (the Cleanup above ends them by pid).
    auto detached = c->call("cmd", "plugin_exec_spawn",
                            Json{{"pluginId", "trees"},
                                 {"bin", "sh"},
                                 {"args", {"-c", "sleep 2001 & exec sleep 2000"}},
                                 {"lifecycle", "detached"}},
                            30s);
    ASSERT_TRUE(detached && *detached && (*detached)->ok)
        << (detached && *detached ? (*detached)->error : detached.error());
    auto count_of = [&](std::string_view command) {
      size_t n = 0;
      for (pid_t p : carrying(home_entry)) n += cmdline(p) == command;
      return n;
    };
    ASSERT_TRUE(wait_until([&] {
      std::string pids = fs::read_file(pidfile).value_or("");
      return std::count(pids.begin(), pids.end(), '\n') == 4 && count_of("sleep 303") == 1 &&
             count_of("sleep 1001") == 1 && count_of("sleep 2001") == 1;
    })) << fs::read_file(pidfile).value_or("");
    ASSERT_EQ(count_of("sleep 1004"), 1u) << "the double-forked grandchild runs";

    switch (ending) {
      case Ending::forced_exit: {
        auto forced = c->call("cmd", "norv_force_exit", Json::object(), 10s);
        EXPECT_FALSE(forced && *forced) << "the forced exit is never answered";
        break;
      }
      case Ending::sigterm:
        ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
        break;
      case Ending::sigkill:
        ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
        break;
    }
    auto exit = app.wait();
    ASSERT_TRUE(exit) << "the application did not end";
    if (ending == Ending::forced_exit) {
      EXPECT_EQ(exit->code, 0) << app.log();
    }
    if (ending == Ending::sigterm) {
      EXPECT_EQ(exit->code, 128 + SIGTERM) << app.log();
    }
    if (ending == Ending::sigkill) {
      EXPECT_EQ(exit->signal, SIGKILL);
    }
    // Nothing that carries the application's environment is left, its guard included, but for the
    // detached program and its child.
    auto only_detached_left = [&] {
      const auto left = carrying(home_entry);
      return left.size() == 2 && count_of("sleep 2000") == 1 && count_of("sleep 2001") == 1;
    };
    EXPECT_TRUE(wait_until(only_detached_left)) << [&] {
      std::string left;
      for (pid_t p : carrying(home_entry)) left += fmt::format("{} ({})\n", p, cmdline(p));
      return left;
    }();
  }
}

// Through the socket as the front end sends them: quarantine ends the plugin's programs, and a
// quarantined plugin starts no program and no agent run, while its kill still answers; a reinstall
// lifts the mark.
TEST_F(ShellEndToEnd, AQuarantinedPluginStartsNothingThroughTheSocketButKillStillWorks) {
  quilm::testing::TempDir home;
  const std::string home_entry = "HOME=" + home.path().string();
  EndCarrying cleanup{home_entry};
  App app(*exe_, home.path());
  auto c = app.connect();
  ASSERT_TRUE(c) << c.error();
  auto call = [&](const char* cmd, Json args) -> std::pair<bool, Json> {
    auto a = c->call("cmd", cmd, std::move(args), 30s);
    if (!a || !*a) return {false, Json("no answer")};
    return {(*a)->ok, (*a)->ok ? (*a)->payload : Json((*a)->error)};
  };
  const auto pkg = home / "pkg";
  std::filesystem::create_directories(pkg);
  ASSERT_TRUE(fs::write_file_atomic(
      pkg / "manifest.json",
      R"({"id":"qp","name":"Q","version":"1.0.0","tier":"declarative","permissions":["exec:sh","agent"]})"));
  auto installed = call("plugin_install_from_path", Json{{"path", pkg.string()}});
  ASSERT_TRUE(installed.first) << installed.second;
  const Json sleeper{
      {"pluginId", "qp"}, {"bin", "sh"}, {"args", {"-c", "exec sleep 306"}}, {"lifecycle", "plugin"}};
  auto spawned = call("plugin_exec_spawn", sleeper);
  ASSERT_TRUE(spawned.first) << spawned.second;
  auto sleepers = [&] {
    std::size_t n = 0;
    for (pid_t p : carrying(home_entry)) n += cmdline(p) == "sleep 306";
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return sleepers() == 1; }));

  auto quarantined = call("plugin_quarantine", Json{{"id", "qp"}, {"error", "misbehaved"}});
  ASSERT_TRUE(quarantined.first) << quarantined.second;
  ASSERT_TRUE(wait_until([&] { return sleepers() == 0; })) << "quarantine ends what the plugin runs";
  const std::pair<const char*, Json> refused[] = {
      {"plugin_exec_spawn", sleeper},
      {"plugin_exec_run", Json{{"pluginId", "qp"}, {"bin", "sh"}, {"args", {"-c", "true"}}}},
      {"plugin_agent_start", Json{{"pluginId", "qp"},
                                  {"engine", "claude"},
                                  {"prompt", "hi"},
                                  {"workspacePath", home.path().string()}}},
  };
  for (const auto& [cmd, args] : refused) {
    auto r = call(cmd, args);
    EXPECT_FALSE(r.first) << cmd;
    EXPECT_EQ(r.second, "qp: plugin is quarantined") << cmd;
  }
  EXPECT_TRUE(wait_until([&] { return sleepers() == 0; })) << "quarantine ends what the plugin runs";
  auto killed = call("plugin_exec_kill", Json{{"pluginId", "qp"}});
  ASSERT_TRUE(killed.first) << killed.second;
  EXPECT_EQ(killed.second["killed"], 0) << "nothing was started after the quarantine";

  auto again = call("plugin_install_from_path", Json{{"path", pkg.string()}});
  ASSERT_TRUE(again.first) << again.second;
  auto respawned = call("plugin_exec_spawn", sleeper);
  EXPECT_TRUE(respawned.first) << respawned.second;
  EXPECT_TRUE(wait_until([&] { return sleepers() == 1; }));
  auto forced = c->call("cmd", "norv_force_exit", Json::object(), 10s);
  EXPECT_FALSE(forced && *forced) << "the forced exit is never answered";
  ASSERT_TRUE(app.wait()) << "the application did not end";
  EXPECT_TRUE(wait_until([&] { return carrying(home_entry).empty(); }));
}

// Terminals of the real application: the restart ends them with everything started in them and
// comes back in the same process; the forced exit ends five of them and leaves no process behind.
TEST_F(ShellEndToEnd, RestartAndForcedExitEndEveryTerminal) {
  Subreaper reaper;
  const auto before = live_children();
  App app(*exe_, home_.path());
  auto c = app.connect();
  ASSERT_TRUE(c) << c.error();
  const std::string cwd = home_.path().string();
  // The terminals' jobs, by a duration no other test uses.
  auto jobs = [] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      auto cmd = fs::read_file(e.path() / "cmdline", 4096);
      if (cmd && *cmd == std::string("sleep\0"
                                     "4711.0815\0",
                                     16)) {
        auto st = fs::read_file(e.path() / "stat", 4096);
        if (st && st->rfind(')') != std::string::npos && st->substr(st->rfind(')') + 2, 1) != "Z") ++n;
      }
    }
    return n;
  };
  auto cmd = [&](host::IpcClient& cl, const std::string& name, const Json& args) -> std::string {
    auto r = cl.call("cmd", name, args, 30s);
    if (!r || !*r) return "(no answer)";
    return (*r)->ok ? (*r)->payload.dump() : (*r)->error;
  };
  // Jobs that ignore the hang-up, so only the kill after it ends them.
  auto open_with_job = [&](host::IpcClient& cl, const std::string& id) {
    ASSERT_EQ(cmd(cl, "terminal_open", {{"id", id}, {"cwd", cwd}, {"cols", 80}, {"rows", 24}}), "null");
    ASSERT_EQ(cmd(cl, "terminal_write", {{"id", id}, {"data", "(trap '' HUP; exec sleep 4711.0815) &\n"}}),
              "null");
  };
  open_with_job(*c, "before-restart");
  ASSERT_TRUE(quilm::testing::wait_until([&] { return jobs() == 1; })) << jobs();

  (void)c->send(Json{{"id", 99}, {"cmd", "restart_app"}, {"args", Json::object()}});
  // The old image's connection closes (nothing of it survives the exec) before the new one serves.
  bool closed = false;
  quilm::testing::wait_until(
      [&] {
        auto m = c->read_message(200ms);
        closed = m && !*m;
        return closed;
      },
      60s);
  ASSERT_TRUE(closed) << "the connection to the old image stayed open: " << app.log();
  // The same process starts again: the socket comes back and the terminal is gone with its job.
  auto c2 = app.connect();
  ASSERT_TRUE(c2) << c2.error();
  EXPECT_EQ(cmd(*c2, "terminal_write", {{"id", "before-restart"}, {"data", "x"}}),
            "Terminal session not found");
  EXPECT_EQ(::waitpid(app.pid(), nullptr, WNOHANG), 0) << "the restart must not end the process";
  EXPECT_TRUE(quilm::testing::wait_until([&] { return jobs() == 0; })) << jobs();

  for (int i = 0; i < 5; ++i) open_with_job(*c2, "t" + std::to_string(i));
  ASSERT_TRUE(quilm::testing::wait_until([&] { return jobs() == 5; })) << jobs();
  (void)c2->send(Json{{"id", 100}, {"cmd", "norv_force_exit"}, {"args", Json::object()}});
  auto exit = app.wait();
  ASSERT_TRUE(exit) << "quilm-next did not end";
  EXPECT_EQ(exit->code, 0) << app.log();
  EXPECT_EQ(session_members(app.pid()), std::vector<pid_t>{}) << "processes left behind";
  EXPECT_EQ(reaper.leftovers(before), std::set<pid_t>{}) << "processes left behind";
  EXPECT_EQ(jobs(), 0u);
}

// The DSH host the application started ends with a forced exit: the stand-in host's process (its
// pid from the first line of its record) and anything else running the stand-in are gone.
TEST_F(ShellEndToEnd, TheForcedExitLeavesNoDshHostProcess) {
  Subreaper reaper;
  const auto before = live_children();
  const std::string home_entry = "HOME=" + home_.path().string();
  EndCarrying cleanup{home_entry};
  const auto standin = dsh_test::standin_script();
  const auto record = home_ / "dsh-record.jsonl";
  const auto program = home_ / "bin" / "dsh";
  std::filesystem::create_directories(program.parent_path());
  ASSERT_TRUE(
      fs::write_file_atomic(program, fmt::format("#!/bin/sh\nDSH_STANDIN_RECORD='{}' exec '{}' '{}' \"$@\"\n",
                                                 record.string(), dsh_test::python3(), standin.string())));
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  std::filesystem::create_directories(home_ / ".quilm-next");
  ASSERT_TRUE(fs::write_file_atomic(
      home_ / ".quilm-next" / "settings.json",
      Json{{"dshPort", dsh_test::free_port()}, {"dshAutoStart", false}, {"dshBin", program.string()}}
          .dump()));

  App app(*exe_, home_.path());
  auto c = app.connect();
  ASSERT_TRUE(c) << c.error();
  auto started = c->call("cmd", "dsh_host_start", Json::object(), 60s);
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE((*started)->ok) << (*started)->error << "\n" << app.log();
  EXPECT_EQ((*started)->payload["running"], true);
  EXPECT_EQ((*started)->payload["ownership"], "spawned");
  pid_t host = 0;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(record);
    std::string first;
    if (!std::getline(in, first)) return false;
    auto line = Json::parse(first, nullptr, false);
    if (!line.is_object() || !line.contains("pid")) return false;
    host = line["pid"].get<pid_t>();
    return true;
  })) << fs::read_file(record).value_or("(no record)");
  auto running_standin = [&] {
    std::set<pid_t> out;
    for (pid_t p : carrying(home_entry))
      if (cmdline(p).find(standin.string()) != std::string::npos) out.insert(p);
    return out;
  };
  ASSERT_EQ(running_standin(), std::set<pid_t>{host});

  auto forced = c->call("cmd", "norv_force_exit", Json::object(), 10s);
  EXPECT_FALSE(forced && *forced) << "the forced exit is never answered";
  auto exit = app.wait();
  ASSERT_TRUE(exit) << "quilm-next did not end";
  EXPECT_EQ(exit->code, 0) << app.log();
  // The application ends its host before its own process is gone, not only through the kernel's
  // parent-death signal afterwards.
  EXPECT_FALSE(dsh_test::pid_alive(host)) << "the DSH host was not ended by the forced exit";
  EXPECT_TRUE(wait_until([&] { return running_standin().empty(); }))
      << "the DSH host outlived the application";
  EXPECT_EQ(reaper.leftovers(before), std::set<pid_t>{}) << "processes left behind";
}

}  // namespace
}  // namespace quilm
