// Terminal sessions against real shells on real pseudo-terminals.
#include "workspace/terminal.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/env.h"
#include "core/fs.h"
#include "core/text.h"
#include "settings/settings.h"
#include "support/files.h"
#include "support/wait.h"
#include "workspace_fixture.h"

namespace quilm::terminal {
namespace {

using quilm::testing::slurp;
using quilm::testing::wait_until;
using namespace std::chrono_literals;

// Whether a process runs (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// Running children of `parent` with the given program name.
std::size_t running_children(const std::string& comm, pid_t parent = ::getpid()) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && line.substr(open + 1, close - open - 1) == comm) ++n;
  }
  return n;
}

class TerminalTest : public files::testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    env::set("SHELL", "/bin/bash");
    env::set("LANG", "C.UTF-8");
    env::set("LC_ALL", std::nullopt);
    // A plain prompt and no start-up files of the machine's user.
    std::ofstream(base / ".bashrc") << "PS1='$ '\n";
    table = std::make_shared<Terminals>([this](const TerminalOutput& out) {
      std::lock_guard lk(mu);
      pieces.push_back(out);
      text[out.id] += out.data;
    });
  }
  void TearDown() override {
    close_all_sessions(*table);
    EXPECT_TRUE(wait_until([&] { return table->readers.load() == 0; }));
    WorkspaceTest::TearDown();
  }

  std::string output(const std::string& id) {
    std::lock_guard lk(mu);
    return text[id];
  }
  // Waits until the session's output contains `needle` (the tests print their answers in a form
  // the echo of the typed line does not contain).
  bool saw(const std::string& id, const std::string& needle) {
    return wait_until([&] { return output(id).find(needle) != std::string::npos; });
  }
  void open(const std::string& id, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    auto r = open_session(*table, id, ws.string(), cols, rows);
    ASSERT_TRUE(r) << r.error();
  }
  void type(const std::string& id, const std::string& line) {
    auto r = write_session(*table, id, line);
    ASSERT_TRUE(r) << r.error();
  }
  // The value the shell prints for `expr` as "<tag:value>".
  std::string ask(const std::string& id, const std::string& tag, const std::string& expr) {
    const std::size_t from = output(id).size();
    // The tag is an argument, so the echo of the typed line never holds "<tag:".
    type(id, "printf '<%s:%s>\\n' " + tag + " " + expr + "\n");
    const std::string start = "<" + tag + ":";
    std::string answer = "(no answer)";
    wait_until([&] {
      std::string o = output(id);
      auto p = o.find(start, from);
      if (p == std::string::npos) return false;
      auto q = o.find('>', p);
      if (q == std::string::npos) return false;
      answer = o.substr(p + start.size(), q - p - start.size());
      return true;
    });
    return answer;
  }
  std::size_t live_sessions() {
    std::lock_guard lk(table->mu);
    return table->sessions.size();
  }

  std::mutex mu;
  std::vector<TerminalOutput> pieces;
  std::map<std::string, std::string> text;
  std::shared_ptr<Terminals> table;
};

TEST_F(TerminalTest, TheShellSeesItsTerminalItsSizeAndItsEnvironment) {
  open("t", 80, 24);
  EXPECT_EQ(ask("t", "size", "\"$(stty size)\""), "24 80");
  EXPECT_TRUE(ask("t", "tty", "\"$(tty)\"").starts_with("/dev/pts/"));
  EXPECT_EQ(ask("t", "env", "\"$TERM|$COLORTERM|$LANG|$LC_ALL|$LC_CTYPE\""),
            "xterm-256color|truecolor|C.UTF-8|C.UTF-8|C.UTF-8");
  EXPECT_EQ(ask("t", "pwd", "\"$PWD\""), ws.string());
  // The shell leads its own session on that terminal, and holds nothing but its standard streams.
  EXPECT_EQ(ask("t", "sid", "\"$(cut -d' ' -f6 /proc/$$/stat)\""), ask("t", "pid", "$$"));
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + ask("t", "pid", "$$") + "/fd"))
    fds.insert(e.path().filename().string());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "255"}));  // 255: bash's own copy of the terminal

  // A WINCH trap fires on every resize that changes the size (bash runs it once readline
  // returns, so it shows by the next command); below 2 counts as 2.
  type("t", "trap 'printf \"<W%s>\\n\" \"$(stty size)\"' WINCH\n");
  EXPECT_EQ(ask("t", "trap", "\"$(trap -p WINCH | wc -l)\""), "1");
  struct Case {
    std::uint16_t cols, rows;
    std::string seen;
    bool changes;
  };
  for (const Case& c : {Case{132, 50, "50 132", true}, Case{1, 0, "2 2", true}, Case{2, 1, "2 2", false},
                        Case{65535, 3, "3 65535", true}}) {
    const std::size_t from = output("t").size();
    ASSERT_TRUE(resize_session(*table, "t", c.cols, c.rows));
    EXPECT_EQ(ask("t", "size", "\"$(stty size)\""), c.seen);
    if (c.changes) {
      EXPECT_TRUE(wait_until([&] {
        return output("t").find("<W" + c.seen + ">", from) != std::string::npos;
      })) << c.seen
          << ::testing::PrintToString(output("t").substr(from));
    }
  }
  // Opening with 0 and 1 gives 2 at once.
  open("small", 0, 1);
  EXPECT_EQ(ask("small", "size", "\"$(stty size)\""), "2 2");
}

TEST_F(TerminalTest, ControlCInterruptsTheForegroundJob) {
  open("t");
  const pid_t shell = std::stoi(ask("t", "pid", "$$"));
  type("t", "sleep 100\n");
  // Sent before the sleep runs, the interrupt would only discard a line being typed.
  ASSERT_TRUE(wait_until([&] { return running_children("sleep", shell) == 1; }));
  type("t", "\x03");
  EXPECT_EQ(ask("t", "rc", "$?"), "130");
  EXPECT_EQ(running_children("sleep", shell), 0u);
}

TEST_F(TerminalTest, OutputArrivesAsWholeCharactersAndDropsWhatIsNotText) {
  open("t");
  // U+1F600 split over two writes with a pause between them, so that two reads see the halves.
  type("t", "printf '<a:\\360\\237'; sleep 0.3; printf '\\230\\200>\\n'\n");
  EXPECT_TRUE(saw("t", "<a:\xF0\x9F\x98\x80>"));
  type("t", "printf '<b:x\\377y\\300\\257z>\\n'\n");
  EXPECT_TRUE(saw("t", "<b:xyz>"));
  // An incomplete character just before the end of the stream is never emitted.
  type("t", "exec printf '<c:end>\\342\\202'\n");
  EXPECT_TRUE(saw("t", "<c:end>"));
  ASSERT_TRUE(wait_until([&] { return live_sessions() == 0; }));
  std::lock_guard lk(mu);
  for (const auto& p : pieces) {
    EXPECT_FALSE(p.data.empty());
    EXPECT_TRUE(text::is_valid_utf8(p.data)) << p.data;
  }
  EXPECT_TRUE(text["t"].ends_with("<c:end>")) << ::testing::PrintToString(text["t"]);
}

TEST(TerminalUtf8, TakesWholeCharactersKeepsTheTailAndDropsInvalidBytes) {
  struct Case {
    std::string in, out, kept;
  };
  const Case cases[] = {
      {"plain", "plain", ""},
      {"a\xC3", "a", "\xC3"},                // incomplete 2-byte
      {"\xF0\x9F\x98", "", "\xF0\x9F\x98"},  // 3 of 4
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!", ""},
      {"a\xFF"
       "b",
       "ab", ""},  // never valid
      {"a\xC0\xAF"
       "b",
       "ab", ""},                      // overlong: both bytes go
      {"\xE0\x80\x80x", "x", ""},      // overlong 3-byte: each byte alone
      {"\xED\xA0\x80y", "y", ""},      // a surrogate
      {"\xF4\x90\x80\x80z", "z", ""},  // above U+10FFFF
      {"\xE2\x82"
       "c",
       "c", ""},  // cut short before a plain byte
      {"ok\xE2\x82", "ok", "\xE2\x82"},
      {"\x80\x80", "", ""},  // lone continuation bytes
  };
  for (const Case& c : cases) {
    std::string pending = c.in;
    EXPECT_EQ(take_utf8(pending), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(pending, c.kept) << ::testing::PrintToString(c.in);
  }
  // A character fed byte by byte arrives once, whole.
  std::string pending, got;
  for (char b : std::string("\xF0\x9F\x98\x80")) {
    pending.push_back(b);
    got += take_utf8(pending);
  }
  EXPECT_EQ(got, "\xF0\x9F\x98\x80");
}

TEST_F(TerminalTest, OpenWriteResizeAndCloseRefuseOrAcceptAsTheTableSays) {
  EXPECT_EQ(open_session(*table, "", ws.string(), 80, 24).error(), "terminal id is required");
  EXPECT_EQ(open_session(*table, "x", (base / "missing").string(), 80, 24).error(),
            "terminal cwd does not exist: " + (base / "missing").string());
  std::ofstream(base / "file") << "x";
  EXPECT_EQ(open_session(*table, "x", (base / "file").string(), 80, 24).error(),
            "terminal cwd does not exist: " + (base / "file").string());
  EXPECT_EQ(write_session(*table, "nope", "ls\n").error(), "Terminal session not found");
  EXPECT_EQ(resize_session(*table, "nope", 10, 10).error(), "Terminal session not found");
  EXPECT_TRUE(close_session(*table, "nope"));

  // A live id opens again untouched: same shell, size and folder, even with a missing cwd.
  open("t", 90, 30);
  const std::string pid = ask("t", "pid", "$$");
  ASSERT_TRUE(open_session(*table, "t", (base / "missing").string(), 10, 10));
  EXPECT_EQ(ask("t", "pid", "$$"), pid);
  EXPECT_EQ(ask("t", "size", "\"$(stty size)\""), "30 90");
  EXPECT_EQ(ask("t", "pwd", "\"$PWD\""), ws.string());

  // After exit the id is gone; opening it again starts a new shell.
  type("t", "exit\n");
  ASSERT_TRUE(wait_until([&] { return live_sessions() == 0; }));
  EXPECT_EQ(write_session(*table, "t", "ls\n").error(), "Terminal session not found");
  EXPECT_EQ(resize_session(*table, "t", 10, 10).error(), "Terminal session not found");
  // The end of its output can come a moment before the shell itself has gone.
  EXPECT_TRUE(wait_until([&] { return !running(std::stoi(pid)); }));
  open("t");
  EXPECT_NE(ask("t", "pid", "$$"), pid);
}

TEST_F(TerminalTest, AtMostThirtyTwoLiveSessions) {
  env::set("SHELL", "/bin/sh");  // lighter than bash
  for (int i = 0; i < 32; ++i) open("s" + std::to_string(i));
  EXPECT_EQ(open_session(*table, "s32", ws.string(), 80, 24).error(),
            "terminal session limit (32) reached; close one first");
  EXPECT_TRUE(open_session(*table, "s7", ws.string(), 80, 24));
  ASSERT_TRUE(close_session(*table, "s7"));
  EXPECT_TRUE(open_session(*table, "s32", ws.string(), 80, 24));
  EXPECT_EQ(live_sessions(), 32u);
}

TEST_F(TerminalTest, TwoOpensOfOneNewIdLeaveOneShell) {
  for (int round = 0; round < 5; ++round) {
    const std::string id = "race" + std::to_string(round);
    Result<void> a, b;
    std::thread ta([&] { a = open_session(*table, id, ws.string(), 80, 24); });
    std::thread tb([&] { b = open_session(*table, id, ws.string(), 80, 24); });
    ta.join();
    tb.join();
    EXPECT_TRUE(a && b);
    EXPECT_EQ(live_sessions(), 1u);
    EXPECT_TRUE(wait_until([&] { return running_children("bash") == 1; })) << running_children("bash");
    ask(id, "alive", "yes");
    ASSERT_TRUE(close_session(*table, id));
    EXPECT_TRUE(wait_until([&] { return running_children("bash") == 0; }));
  }
}

TEST_F(TerminalTest, AShellPathThatFailsItsCheckFallsBackToTheLoginShell) {
  struct Case {
    std::optional<std::string> chosen;
    std::string expected;
  };
  // Paths that exist, so the settings check keeps them, yet name nothing a terminal can run.
  const auto fifo = base / "shell-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
  ASSERT_TRUE(fs::write_file_atomic(base / "not-executable", "#!/bin/sh\n", {.mode = 0644}));
  const Case cases[] = {
      {std::nullopt, "/bin/bash"},
      {"   ", "/bin/bash"},
      {(base / "no-such-shell").string(), "/bin/bash"},
      {fifo.string(), "/bin/bash"},
      {"/etc/passwd", "/bin/bash"},
      {(base / "not-executable").string(), "/bin/bash"},
      {base.string(), "/bin/bash"},
      {"/bin/sh", "/bin/sh"},
      {"  /bin/sh  ", "/bin/sh"},
  };
  for (const Case& c : cases) {
    auto s = settings::AppSettings::default_record();
    s.terminalShellPath = c.chosen;
    ASSERT_TRUE(settings::save_settings(s));
    // The settings check may keep a blank or failing value out of the file; either way the
    // terminal runs the fallback.
    const TerminalHostInfo info = host_info();
    EXPECT_EQ(info.platform, "linux");
    EXPECT_EQ(std::filesystem::weakly_canonical(info.shellPath),
              std::filesystem::weakly_canonical(c.expected))
        << c.chosen.value_or("(none)");
  }
  auto s = settings::AppSettings::default_record();
  s.terminalShellPath = (base / "no-such-shell").string();
  ASSERT_TRUE(settings::save_settings(s));
  open("t");
  EXPECT_EQ(ask("t", "sh", "\"$BASH_VERSION\"").empty(), false);
  // A FIFO as the shell once made every terminal fail with "Permission denied".
  s.terminalShellPath = fifo.string();
  ASSERT_TRUE(settings::save_settings(s));
  open("f");
  EXPECT_EQ(ask("f", "sh", "\"$BASH_VERSION\"").empty(), false);
  EXPECT_EQ(Json(host_info()).dump(), R"({"platform":"linux","shellPath":"/bin/bash"})");
}

TEST_F(TerminalTest, TmuxInsideTheTerminalFollowsItsSize) {
  const std::string sock = (base / "tmux.sock").string();
  open("t", 100, 30);
  type("t", "exec tmux -S " + sock + " -f /dev/null new-session\n");
  auto client_size = [&] {
    auto r = files::testing::run_capture(
        {"tmux", "-S", sock, "display", "-p", "#{client_width}x#{client_height}"}, base);
    return r ? std::string(text::trim(*r)) : std::string();
  };
  EXPECT_TRUE(wait_until([&] { return client_size() == "100x30"; })) << client_size();
  ASSERT_TRUE(resize_session(*table, "t", 120, 40));
  EXPECT_TRUE(wait_until([&] { return client_size() == "120x40"; })) << client_size();
  // Its server leaves our session on purpose (sessions outlive their terminal); end it here.
  files::testing::run_capture({"tmux", "-S", sock, "kill-server"}, base);
}

// Lines of printable text, each naming its number, so that a lost or repeated piece shows.
std::string numbered_lines(int from, int lines) {
  std::string out;
  for (int i = from; i < from + lines; ++i) out += "line " + std::to_string(i) + std::string(60, '.') + "\n";
  return out;
}

// The first line of `want` that `got` does not hold in its place, or "" when both are equal.
std::string first_line_missing(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  if (at == got.size() && at == want.size()) return "";
  const std::size_t start = want.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t from = start == std::string::npos || at == 0 ? 0 : start + 1;
  return want.substr(from, want.find('\n', from) - from) + " (byte " + std::to_string(at) + " of " +
         std::to_string(want.size()) + ", got " + std::to_string(got.size()) + ")";
}

// Busy processes on every core this test may use, for as long as the object lives.
class CpuHogs {
 public:
  CpuHogs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
    for (int i = 0; i < cores; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuHogs() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;

 private:
  std::vector<pid_t> pids_;
};

TEST_F(TerminalTest, ALargePasteAnswersAtOnceAndReachesTheShellWholeAndInOrder) {
  // A paste of far more than the terminal holds, then a second write queued behind it, read by
  // the shell's head (a line per read) while every core is busy and the terminal is resized.
  // The markers are spelt so that the echo of the typed line never holds them: the paste goes in
  // only once echo is off, and the file is read only once head has ended.
  struct Case {
    std::string name;
    bool busy;
  };
  for (const Case& c : {Case{"idle", false}, Case{"busy", true}}) {
    SCOPED_TRACE(c.name);
    open(c.name);
    const std::string first = numbered_lines(0, 16000), second = numbered_lines(16000, 50);
    ASSERT_GT(first.size(), 1u << 20);
    const auto out = ws / (c.name + ".txt");
    type(c.name, "stty -echo; echo REA''DY; head -c " + std::to_string(first.size() + second.size()) + " > " +
                     out.string() + "; echo PAS''TED\n");
    ASSERT_TRUE(saw(c.name, "READY"));
    std::optional<CpuHogs> hogs;
    if (c.busy) hogs.emplace();
    type(c.name, first);
    for (std::uint16_t cols = 60; cols < 70; ++cols) ASSERT_TRUE(resize_session(*table, c.name, cols, 20));
    type(c.name, second);
    ASSERT_TRUE(saw(c.name, "PASTED"));
    hogs.reset();
    EXPECT_EQ(first_line_missing(slurp(out), first + second), "");
  }
}

TEST_F(TerminalTest, InputQueuedForAShellThatDoesNotReadGoesWithItsSession) {
  open("s");
  // The foreground job never reads: the terminal fills up and the rest of the paste stays queued.
  type("s", "echo REA''DY; sleep 1000\n");
  ASSERT_TRUE(saw("s", "READY"));
  type("s", numbered_lines(0, 20000));
  type("s", "more\n");
  ASSERT_TRUE(close_session(*table, "s"));
  EXPECT_TRUE(wait_until([&] { return table->readers.load() == 0; }));
  EXPECT_EQ(write_session(*table, "s", "x").error(), "Terminal session not found");
}

TEST_F(TerminalTest, ClosingEndsEveryJobOfTheTerminalAndItsReader) {
  open("t");
  // One job that goes with the hang-up and one that ignores it; both hold the terminal open.
  type("t", "sleep 1000 & (trap '' HUP; exec sleep 1001) &\n");
  const std::string pids = ask("t", "pids", "\"$$ $(jobs -p | tr '\\n' ' ')\"");
  std::vector<pid_t> all;
  std::istringstream in(pids);
  for (pid_t p; in >> p;) all.push_back(p);
  ASSERT_EQ(all.size(), 3u) << pids;
  for (pid_t p : all) ASSERT_TRUE(running(p));
  ASSERT_TRUE(close_session(*table, "t"));
  EXPECT_EQ(live_sessions(), 0u);
  EXPECT_TRUE(wait_until([&] { return table->readers.load() == 0; }));
  EXPECT_TRUE(wait_until([&] {
    for (pid_t p : all)
      if (running(p)) return false;
    return true;
  }));
}

TEST_F(TerminalTest, CloseAllLeavesNoShellAndNoJob) {
  std::vector<pid_t> all;
  for (int i = 0; i < 5; ++i) {
    const std::string id = "q" + std::to_string(i);
    open(id);
    type(id, "(trap '' HUP; exec sleep 1000) &\n");
    std::istringstream in(ask(id, "pids", "\"$$ $!\""));
    for (pid_t p; in >> p;) all.push_back(p);
  }
  ASSERT_EQ(all.size(), 10u);
  close_all_sessions(*table);
  // Done when it returns, without waiting here.
  EXPECT_EQ(live_sessions(), 0u);
  for (pid_t p : all) EXPECT_FALSE(running(p)) << p;
}

}  // namespace
}  // namespace quilm::terminal
