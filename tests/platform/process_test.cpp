#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "core/env.h"
#include "core/runtime_asio.h"
#include "platform/process_asio.h"
#include "platform/process_internal.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using quilm::testing::slurp;
using quilm::testing::TempDir;
using quilm::testing::wait_until;

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

// The state letter and the ids of /proc/<pid>/stat; nullopt when the process is gone entirely.
struct Stat {
  char state;
  pid_t ppid, pgid, sid;
};
std::optional<Stat> proc_stat(pid_t pid) {
  std::string line = slurp(fmt::format("/proc/{}/stat", pid));
  auto close = line.rfind(')');
  if (line.empty() || close == std::string::npos) return std::nullopt;
  Stat s{};
  std::istringstream rest(line.substr(close + 2));
  rest >> s.state >> s.ppid >> s.pgid >> s.sid;
  return s;
}

// A process that has exited but waits for its (possibly non-reaping) new parent counts as gone.
bool gone(pid_t pid) {
  auto s = proc_stat(pid);
  return !s || s->state == 'Z' || s->state == 'X';
}

// Reads `n` newline-terminated pids from a blocking fd.
std::vector<pid_t> read_pids(int fd, std::size_t n) {
  std::string buf;
  std::vector<pid_t> pids;
  char c;
  while (pids.size() < n && ::read(fd, &c, 1) == 1) {
    if (c != '\n') {
      buf += c;
      continue;
    }
    pids.push_back(std::stoi(buf));
    buf.clear();
  }
  return pids;
}

// Kills what a failed test may have left behind.
struct Reaper {
  std::vector<pid_t> pids;
  ~Reaper() {
    for (pid_t p : pids)
      if (p > 1 && !gone(p)) (void)tree_kill(p);
  }
};

TEST(Process, EnvironmentAndWorkingDirectoryArrive) {
  TempDir dir;
  env::set("QUILM_PROCESS_TEST_OVERLAY", "from-overlay");

  // Explicit environment: exactly these variables, nothing inherited.
  SpawnOptions o = sh("printf '%s|%s|%s' \"$FOO\" \"$PWD\" \"${QUILM_PROCESS_TEST_OVERLAY-unset}\"");
  o.env = std::map<std::string, std::string>{{"FOO", "bar baz"}, {"PATH", "/usr/bin:/bin"}};
  o.cwd = dir.path();
  auto r = run_captured(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.data, "bar baz|" + fs::canonical(dir.path()).string() + "|unset");
  EXPECT_TRUE(r->status.success());

  // Default environment: the overlay's snapshot.
  r = run_captured(sh("printf '%s' \"$QUILM_PROCESS_TEST_OVERLAY\""));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.data, "from-overlay");
  env::reset_overlay_for_tests();
}

TEST(Process, TheChildsEnvironmentIsTheMapInOrderWithItsTreeMark) {
  // Read back from the kernel: exactly the entries asked for, in the map's order, with the tree
  // mark set in its place (replacing a mark the map brought along) unless the child is independent.
  const std::map<std::string, std::string> vars = {{"A", "1"},
                                                   {"PATH", "/usr/bin:/bin"},
                                                   {"QUILM_NEXT_TREE", "stale"},
                                                   {"QUILM_NEXT_TREEX", "2"},
                                                   {"Z", ""}};
  const std::map<std::string, std::string> no_mark_slot = {{"A", "1"}, {"PATH", "/usr/bin:/bin"}};
  for (const auto& [given, independent] : {std::pair{vars, false},
                                           {vars, true},
                                           {no_mark_slot, false},
                                           {std::map<std::string, std::string>{}, false}}) {
    SpawnOptions o;
    o.argv = {"/bin/sleep", "1000"};
    o.env = given;
    o.independent = independent;
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().text();
    // The parent goes on once the exec has replaced our memory, a moment before the kernel has
    // laid out the new program's environment.
    std::string block;
    EXPECT_TRUE(wait_until([&] {
      block = slurp(fmt::format("/proc/{}/environ", child->pid()));
      return !block.empty();
    }));
    std::vector<std::string> got;
    for (std::size_t at = 0; at < block.size();) {
      const std::size_t end = block.find('\0', at);
      got.push_back(block.substr(at, end - at));
      at = end == std::string::npos ? block.size() : end + 1;
    }
    std::map<std::string, std::string> want_map = given;
    if (!independent) {
      auto [name, value] = next_tree_mark();
      (void)value;
      want_map.erase(name);
      want_map[name] = "";  // its value is checked below
    }
    ASSERT_EQ(got.size(), want_map.size());
    std::size_t i = 0;
    for (const auto& [k, v] : want_map) {
      if (!independent && k == "QUILM_NEXT_TREE") {
        EXPECT_TRUE(got[i].starts_with("QUILM_NEXT_TREE=")) << got[i];
        EXPECT_NE(got[i], "QUILM_NEXT_TREE=stale");
      } else {
        EXPECT_EQ(got[i], k + "=" + v);
      }
      ++i;
    }
    (void)child->kill();
    (void)child->wait();
  }
}

TEST(Process, ProgramIsFoundOnTheChildsPath) {
  TempDir dir;
  fs::path tool = dir.path() / "quilm-tool";
  std::ofstream(tool) << "#!/bin/sh\necho tool ran\n";
  fs::permissions(tool, fs::perms::owner_all);
  SpawnOptions o;
  o.argv = {"quilm-tool"};
  o.env = std::map<std::string, std::string>{{"PATH", "/nonexistent:" + dir.path().string()}};
  auto r = run_captured(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.data, "tool ran\n");
}

TEST(Process, ExitStatusCodeOrSignal) {
  struct Case {
    std::string script;
    ExitStatus status;
    std::string text;
  };
  std::vector<Case> cases = {
      {"exit 0", {.code = 0}, "exit code 0"},
      {"exit 3", {.code = 3}, "exit code 3"},
      {"kill -9 $$", {.signal = SIGKILL}, "signal 9 (SIGKILL)"},
      {"kill -TERM $$", {.signal = SIGTERM}, "signal 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto r = run_captured(sh(c.script));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status) << c.script;
    EXPECT_EQ(r->status.text(), c.text) << c.script;
    EXPECT_EQ(r->status.success(), c.script == "exit 0");
  }
}

TEST(Process, SpawnFailuresCarryTheSystemsText) {
  TempDir dir;
  fs::path plain = dir.path() / "not-executable";
  std::ofstream(plain) << "data";
  fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);

  struct Case {
    std::string name;
    SpawnOptions options;
    std::string text;
  };
  auto with = [](std::vector<std::string> argv, auto tweak) {
    SpawnOptions o;
    o.argv = std::move(argv);
    tweak(o);
    return o;
  };
  auto none = [](SpawnOptions&) {};
  std::vector<Case> cases = {
      {"missing program", with({"/nonexistent/quilm-prog"}, none),
       "failed to spawn /nonexistent/quilm-prog: No such file or directory"},
      {"not on PATH", with({"quilm-no-such-tool-here"}, none),
       "failed to spawn quilm-no-such-tool-here: No such file or directory"},
      {"not executable", with({plain.string()}, none),
       "failed to spawn " + plain.string() + ": Permission denied"},
      {"a folder", with({folder.string()}, none),
       "failed to spawn " + folder.string() + ": Permission denied"},
      {"missing working directory",
       with({"/bin/true"}, [&](SpawnOptions& o) { o.cwd = dir.path() / "gone"; }),
       "failed to spawn /bin/true: working directory " + (dir.path() / "gone").string() +
           ": No such file or directory"},
      {"missing stdin file",
       with({"/bin/true"}, [&](SpawnOptions& o) { o.in = Stdio::file(dir.path() / "no-input"); }),
       "failed to spawn /bin/true: " + (dir.path() / "no-input").string() + ": No such file or directory"},
      {"no program", with({}, none), "failed to spawn : no program given"},
      // A NUL would end the text early in the child without a word.
      {"NUL in an argument", with({"/bin/echo", std::string("a\0b", 3)}, none),
       "failed to spawn /bin/echo: an argument contains a NUL character"},
      {"NUL in an environment value",
       with({"/bin/true"},
            [](SpawnOptions& o) {
              o.env = std::map<std::string, std::string>{{"A", std::string("x\0y", 3)}};
            }),
       "failed to spawn /bin/true: an environment entry contains a NUL character or a bad name"},
      {"= in an environment name",
       with({"/bin/true"},
            [](SpawnOptions& o) {
              o.env = std::map<std::string, std::string>{{"LD_PRELOAD=/x.so", "1"}};
            }),
       "failed to spawn /bin/true: an environment entry contains a NUL character or a bad name"},
  };
  for (const auto& c : cases) {
    auto child = spawn(c.options);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().text(), c.text) << c.name;
  }
  // The error converts to the Result text, so QTRY works on spawn.
  auto through_qtry = [&]() -> Result<int> {
    Child c = QTRY(spawn(cases[0].options));
    return c.pid();
  };
  EXPECT_EQ(through_qtry().error(), cases[0].text);
}

TEST(Process, OnlyTheStandardStreamsAreInherited) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  // (numbered high so that it cannot be confused with the one ls opens itself).
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int leak = ::fcntl(null, F_DUPFD, 100);
  ::close(null);
  ASSERT_GE(leak, 100);
  SpawnOptions o;
  o.argv = {"/bin/ls", "/proc/self/fd"};
  auto r = run_captured(o);
  ::close(leak);
  ASSERT_TRUE(r) << r.error();
  std::set<std::string> fds;
  std::istringstream lines(r->out.data);
  for (std::string l; std::getline(lines, l);) fds.insert(l);
  EXPECT_TRUE(fds.contains("0") && fds.contains("1") && fds.contains("2")) << r->out.data;
  EXPECT_FALSE(fds.contains(std::to_string(leak))) << r->out.data;
  // ls itself opens one descriptor for the folder it lists; nothing else may be there.
  EXPECT_LE(fds.size(), 4u) << r->out.data;
}

TEST(Process, StreamsToFilesNullAndBorrowedDescriptors) {
  TempDir dir;
  fs::path input = dir.path() / "in.txt", output = dir.path() / "out.txt", log = dir.path() / "log.txt";
  std::ofstream(input) << "line one\n";
  std::ofstream(log) << "old\n";
  int borrowed = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(borrowed, 0);

  SpawnOptions o = sh("cat; echo to-stderr >&2");
  o.in = Stdio::file(input);
  o.out = Stdio::file(output);
  o.err = Stdio::borrow(borrowed);
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_FALSE(child->has_stdin() || child->has_stdout() || child->has_stderr());
  auto st = child->wait();
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->success());
  ::close(borrowed);
  EXPECT_EQ(slurp(output), "line one\n");
  EXPECT_EQ(slurp(log), "old\nto-stderr\n");

  // Appending to a file, stderr discarded, stdin from /dev/null (the default).
  o = sh("cat; echo second; echo lost >&2");
  o.out = Stdio::file(output, /*append=*/true);
  o.err = Stdio::null();
  child = spawn(o);
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(slurp(output), "line one\nsecond\n");
}

TEST(Process, ChildLeadsItsOwnSessionAndGroup) {
  auto child = spawn({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(child) << child.error().text();
  auto st = proc_stat(child->pid());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sid, child->pid());
  EXPECT_EQ(st->pgid, child->pid());
  EXPECT_NE(st->sid, ::getsid(0));
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

// The parent-death signal fires when the forking thread ends. A child started from a thread that
// then exits must live on: it answers on its pipes after the thread is gone.
TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  std::optional<Child> child;
  pid_t tid = 0;
  std::thread([&] {
    tid = ::gettid();
    auto c = spawn(
        {.argv = {"/bin/sh", "-c", "read x; echo alive $x"}, .in = Stdio::pipe(), .out = Stdio::pipe()});
    if (c) child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  // The thread's exit (and any signal it would send) is over once its /proc entry is gone.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(fmt::format("/proc/self/task/{}", tid)); }));
  UniqueFd in = child->take_stdin();
  ASSERT_EQ(::write(in.get(), "yes\n", 4), 4);
  in.reset();
  UniqueFd from = child->take_stdout();
  auto out = read_all(from.get(), 1024);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, "alive yes\n");
  EXPECT_TRUE(child->wait()->success());
}

fs::path helper(const std::string& name) {
  if (const char* b = std::getenv("QUILM_BUILD_DIR")) return fs::path(b) / "tests/helpers" / name;
  // Run by hand: the test binary is <build>/src/platform/test_platform.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "tests/helpers" /
         name;
}

// The other half: when the process that started a child dies, the child dies with it.
TEST(Process, ChildDiesWithTheApplication) {
  SpawnOptions o;
  o.argv = {helper("spawn_orphan").string()};
  auto r = run_captured(o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->status.success()) << r->err.data;
  pid_t orphan = std::stoi(r->out.data);
  Reaper reaper{{orphan}};
  EXPECT_TRUE(wait_until([&] { return gone(orphan); })) << "the sleeper outlived its parent";
}

// The guard ends a marked process that nothing else would end once the application is killed,
// whether the mark was taken before the guard started or after (the guard sweeps only when told of
// a mark, so a lost announcement would leave the sleeper running).
TEST(Process, TheGuardEndsMarkedProcessesAfterTheApplicationIsKilled) {
  for (std::string order : {"mark-first", "guard-first"}) {
    SCOPED_TRACE(order);
    SpawnOptions o;
    o.argv = {helper("guarded_app").string(), order};
    o.out = Stdio::pipe();
    auto app = spawn(o);
    ASSERT_TRUE(app) << app.error().text();
    UniqueFd out = app->take_stdout();
    auto pids = read_pids(out.get(), 1);
    ASSERT_EQ(pids.size(), 1u);
    const pid_t sleeper = pids[0];
    Reaper reaper{{sleeper}};
    ASSERT_FALSE(gone(sleeper));
    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    (void)app->wait();
    EXPECT_TRUE(wait_until([&] { return gone(sleeper); })) << "the marked sleeper outlived the application";
  }
}

// A child that starts a grandchild which moves to a session of its own, which in turn starts a
// great-grandchild, plus an ordinary grandchild. Returns the child and the three descendants' pids.
std::pair<Child, std::vector<pid_t>> start_tree() {
  SpawnOptions o =
      sh("setsid /bin/sh -c 'sleep 1000 & echo $!; wait' & echo $!\n"
         "sleep 1000 & echo $!\n"
         "wait\n");
  o.out = Stdio::pipe();
  auto child = spawn(o);
  if (!child) return {};
  UniqueFd out = child->take_stdout();
  std::vector<pid_t> pids = read_pids(out.get(), 3);
  return {std::move(*child), pids};
}

TEST(Process, KillingTheTreeLeavesNoProcessBehind) {
  for (std::string how : {"drop the group", "tree_kill"}) {
    SCOPED_TRACE(how);
    auto [child, descendants] = start_tree();
    ASSERT_TRUE(child.valid());
    ASSERT_EQ(descendants.size(), 3u);
    Reaper reaper{descendants};
    // One of them really left the child's session.
    int escaped = 0;
    for (pid_t p : descendants) {
      auto st = proc_stat(p);
      ASSERT_TRUE(st && !gone(p));
      if (st->sid != child.pid()) ++escaped;
    }
    EXPECT_EQ(escaped, 2) << "the setsid'ed shell and its sleep";

    if (how == "tree_kill") {
      auto k = tree_kill(child.pid());
      EXPECT_TRUE(k) << k.error();
      // tree_kill waits: everything is gone when it returns.
      for (pid_t p : descendants) EXPECT_TRUE(gone(p)) << p;
    } else {
      { ProcessGroup group = child.group(); }
      for (pid_t p : descendants) EXPECT_TRUE(wait_until([&] { return gone(p); })) << p;
    }
    auto st = child.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
  }
}

TEST(Process, DescendantsThatLeftGroupSessionAndParentAreFoundByTheirTreeMark) {
  // The middle shell exits at once, so the sleep is re-parented (to init, or to whatever subreaper
  // is above us) in a session of its own: no parent link, group or session leads to it any more.
  for (std::string how : {"drop the group", "tree_kill"}) {
    SCOPED_TRACE(how);
    SpawnOptions o = sh("(setsid /bin/sh -c 'echo $$; exec sleep 1000' &); exec sleep 1000");
    o.out = Stdio::pipe();
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().text();
    UniqueFd out = child->take_stdout();
    auto pids = read_pids(out.get(), 1);
    ASSERT_EQ(pids.size(), 1u);
    const pid_t escapee = pids[0];
    Reaper reaper{{escapee}};
    ASSERT_TRUE(wait_until([&] {
      auto st = proc_stat(escapee);
      return st && st->ppid != child->pid() && st->sid == escapee;
    })) << "the escapee left its parent and session";

    if (how == "tree_kill") {
      auto k = tree_kill(child->pid());
      EXPECT_TRUE(k) << k.error();
      EXPECT_TRUE(gone(escapee));
    } else {
      { ProcessGroup group = child->group(); }
      EXPECT_TRUE(wait_until([&] { return gone(escapee); }));
    }
    (void)child->wait();
  }
}

TEST(Process, WhatAnEndedLeaderLeftBehindIsSweptAfterTheDrop) {
  // The leader starts one sleep in its group and one in a session of its own, then exits and is
  // reaped before its group is dropped: only the tree mark and the group still lead to them.
  SpawnOptions o = sh("sleep 1000 & echo $!; (setsid /bin/sh -c 'echo $$; exec sleep 1000' &); exit 0");
  o.out = Stdio::pipe();
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error().text();
  ProcessGroup group = child->group();
  UniqueFd out = child->take_stdout();
  auto pids = read_pids(out.get(), 2);
  ASSERT_EQ(pids.size(), 2u);
  Reaper reaper{pids};
  auto st = child->wait();
  ASSERT_TRUE(st && st->success());
  for (pid_t p : pids) ASSERT_FALSE(gone(p)) << p;
  { ProcessGroup dropped = std::move(group); }
  for (pid_t p : pids) EXPECT_TRUE(wait_until([&] { return gone(p); })) << p;
}

// The sweeper reads the /proc files only of processes whose pids were handed out after a young
// leader's: a wrong answer near pid_max would let a leftover of the leader's run on.
TEST(Process, PidsHandedOutAfterALeaderFollowTheCircularOrder) {
  struct Case {
    pid_t pid, first, last;
    bool after;
  };
  const Case cases[] = {
      {101, 100, 200, true},
      {200, 100, 200, true},
      {100, 100, 200, false},
      {201, 100, 200, false},
      {50, 100, 200, false},
      {100, 100, 100, false},
      // gone round at pid_max since the leader: the newest pids are the low ones
      {32767, 32000, 300, true},
      {32001, 32000, 300, true},
      {2, 32000, 300, true},
      {300, 32000, 300, true},
      {301, 32000, 300, false},
      {32000, 32000, 300, false},
      {31999, 32000, 300, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::handed_out_after(c.pid, c.first, c.last), c.after)
        << c.pid << " after " << c.first << " up to " << c.last;
  EXPECT_EQ(detail::pid_wrap_budget_us(32768, 8), (32768 - 600) / 8);
  EXPECT_EQ(detail::pid_wrap_budget_us(4194304, 0), 4194304 - 600);  // processors unknown: one
  EXPECT_EQ(detail::pid_wrap_budget_us(0, 8), 0);                    // pid_max unreadable
  EXPECT_EQ(detail::pid_wrap_budget_us(600, 8), 0);
}

TEST(Process, GroupsDroppedTogetherAreEachSweptAndNothingElse) {
  // Dropped in one go, the groups wait for the sweeper together; whatever each ended leader left
  // behind goes, a leader that left nothing costs nothing else, and a child of ours that is still
  // held (its group not dropped) keeps running.
  std::vector<Child> leaders;
  std::vector<ProcessGroup> groups;
  std::vector<pid_t> leftovers;
  // Per leader: nothing left; a sleep in its group and one in a session of its own; only the one
  // in a session of its own, which nothing but the tree mark leads to.
  const std::string escapee = "(setsid /bin/sh -c 'echo $$; exec sleep 1000' &); ";
  const std::vector<std::pair<std::string, std::size_t>> kinds = {
      {"exit 0", 0}, {"sleep 1000 & echo $!; " + escapee + "exit 0", 2}, {escapee + "exit 0", 1}};
  std::size_t expected = 0;
  for (int i = 0; i < 9; ++i) {
    const auto& [script, left] = kinds[static_cast<std::size_t>(i) % kinds.size()];
    SpawnOptions o = sh(script);
    o.out = Stdio::pipe();
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().text();
    groups.push_back(child->group());
    UniqueFd out = child->take_stdout();
    for (pid_t p : read_pids(out.get(), left)) leftovers.push_back(p);
    expected += left;
    leaders.push_back(std::move(*child));
  }
  Reaper reaper{leftovers};
  ASSERT_EQ(leftovers.size(), expected);
  // Started after the leaders, so its tree mark is among those the sweeps look at.
  auto kept = spawn(sh("exec sleep 1000"));
  ASSERT_TRUE(kept) << kept.error().text();
  Reaper kept_reaper{{kept->pid()}};
  for (Child& c : leaders) ASSERT_TRUE(c.wait());
  for (pid_t p : leftovers) ASSERT_FALSE(gone(p)) << p;
  groups.clear();
  for (pid_t p : leftovers) EXPECT_TRUE(wait_until([&] { return gone(p); })) << p;
  EXPECT_FALSE(gone(kept->pid()));
}

TEST(Process, ChildStartsWithDefaultSignalsAndNothingBlocked) {
  // Handlers, ignored signals and blocked ones of ours must not reach the program (the child is
  // created sharing our memory, with every signal blocked until just before exec).
  struct sigaction handler {};
  handler.sa_handler = [](int) {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {
  }, old_int{};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  auto r = run_captured({.argv = {"/bin/cat", "/proc/self/status"}});
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ASSERT_TRUE(r) << r.error();
  // cat catches nothing itself: all three sets are empty.
  std::string sets;
  std::istringstream lines(r->out.data);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("SigBlk") || l.starts_with("SigIgn") || l.starts_with("SigCgt")) sets += l + "\n";
  EXPECT_EQ(sets, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nSigCgt:\t0000000000000000\n");
}

TEST(Process, SpawnsFromManyThreadsAtOnce) {
  // Every child is created on one thread, on one stack: concurrent spawns must each get their own.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = run_captured(sh(fmt::format("echo {}-{}", t, i)));
        if (r && r->status.success() && r->out.data == fmt::format("{}-{}\n", t, i)) ++ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST(Process, NeverSignalsPidZeroOrBelow) {
  for (pid_t bad : {0, -1, -12345, 1, ::getpid()}) {
    auto k = tree_kill(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error(), fmt::format("refusing to kill the process tree of pid {}", bad));
    ProcessGroup g(bad);
    EXPECT_TRUE(g.empty());
  }  // the groups' drops signalled nothing: we are still here to check
  ProcessGroup empty;
  empty.kill();

  // A pid that no longer exists is not an error.
  auto child = spawn({.argv = {"/bin/true"}});
  ASSERT_TRUE(child);
  pid_t old = child->pid();
  ASSERT_TRUE(child->wait());
  EXPECT_TRUE(tree_kill(old));
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    auto child = spawn({.argv = {"sleep", "1000"}});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Not even a zombie stays: the background reaper collects it.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(fmt::format("/proc/{}", pid)); }));
}

TEST(Process, DetachedChildRunsOnAndIsReaped) {
  pid_t pid;
  UniqueFd in, out;
  {
    auto child =
        spawn({.argv = {"/bin/sh", "-c", "read x; echo got $x"}, .in = Stdio::pipe(), .out = Stdio::pipe()});
    ASSERT_TRUE(child);
    pid = child->pid();
    in = child->take_stdin();
    out = child->take_stdout();
    child->detach();
  }
  Reaper reaper{{pid}};
  ASSERT_EQ(::write(in.get(), "it\n", 3), 3);
  auto got = read_all(out.get(), 100);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "got it\n");
  EXPECT_TRUE(wait_until([&] { return !fs::exists(fmt::format("/proc/{}", pid)); }));
}

TEST(Process, WaitForTimesOutWhileTheChildRuns) {
  auto child = spawn({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(child);
  auto w = child->wait_for(10ms);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  ASSERT_TRUE(child->kill());
  w = child->wait_for(60s);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ((*w)->signal, SIGKILL);
  EXPECT_EQ(child->status(), *w);
  EXPECT_TRUE(child->kill()) << "signalling a reaped child does nothing";
}

TEST(Process, RunCapturedPipesBothWaysWithoutDeadlock) {
  // 20 MiB in and out at the same time: neither side may wait for the other.
  std::string input(20 << 20, 'x');
  auto r = run_captured({.argv = {"/bin/cat"}}, {.input = input, .cap = 64 << 20});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.data.size(), input.size());
  EXPECT_FALSE(r->out.truncated);

  // Both streams at once, and the cap drops the excess without blocking the writer.
  r = run_captured(sh("head -c 10000000 /dev/zero >&2 & head -c 10000000 /dev/zero; wait"), {.cap = 1000});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.data.size(), 1000u);
  EXPECT_EQ(r->err.data.size(), 1000u);
  EXPECT_TRUE(r->out.truncated && r->err.truncated);

  // A child that does not read its input.
  r = run_captured(sh("exit 0"), {.input = std::string(1 << 20, 'y')});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success());
}

TEST(Process, RunCapturedTimeoutAndBackgroundLeftovers) {
  auto r = run_captured(sh("echo started; sleep 1000"), {.timeout = 200ms});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out.data, "started\n");
  EXPECT_EQ(r->status.signal, SIGKILL);

  // The child exits at once but a background sleeper keeps its stdout open: the capture ends anyway.
  r = run_captured(sh("sleep 1000 & echo $!"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->status.success());
  pid_t sleeper = std::stoi(r->out.data);
  EXPECT_TRUE(tree_kill(sleeper));
}

// --- on the runtime ---

class ProcessOnRuntime : public ::testing::Test {
 protected:
  // One runtime thread: anything that blocked it would stall the whole test.
  void SetUp() override {
    runtime::stop();
    ASSERT_TRUE(runtime::start({.runtime_threads = 1, .blocking_threads = 2}));
  }
  void TearDown() override { runtime::stop(); }

  template <class T>
  static T run(runtime::Task<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    runtime::spawn([](runtime::Task<T> t, std::promise<T> p) -> runtime::Task<void> {
      p.set_value(co_await std::move(t));
    }(std::move(task), std::move(p)));
    // A generous bound turns a stall into a failure instead of a hung test.
    if (f.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the runtime stalled";
      std::abort();
    }
    return f.get();
  }
};

using namespace boost::asio::experimental::awaitable_operators;

TEST_F(ProcessOnRuntime, ExitNotificationNeedsNoWaitingThread) {
  auto child = spawn({.argv = {"/bin/sh", "-c", "read x; exit 7"}, .in = Stdio::pipe()});
  ASSERT_TRUE(child);
  UniqueFd in = child->take_stdin();
  // The waiter is suspended on the pidfd; the only runtime thread must still be free to run the
  // writer that lets the child exit.
  auto both = [&]() -> runtime::Task<Result<ExitStatus>> {
    auto ex = co_await boost::asio::this_coro::executor;
    PipeStream pipe = attach(std::move(in), ex);
    auto writer = [&]() -> runtime::Task<Result<void>> {
      co_await runtime::sleep_for(20ms);
      auto w = co_await async_write_all(pipe, "go\n");
      pipe.close();
      co_return w;
    };
    auto [status, written] = co_await (async_wait(*child) && writer());
    if (!written) co_return fail(written.error());
    co_return status;
  };
  auto status = run(both());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(child->status(), *status);
}

TEST_F(ProcessOnRuntime, ExitBeforeTheWaitStartsIsNotMissed) {
  for (int i = 0; i < 20; ++i) {
    auto child = spawn({.argv = {"/bin/true"}});
    ASSERT_TRUE(child);
    siginfo_t info{};
    if (i % 2) ::waitid(P_PID, child->pid(), &info, WEXITED | WNOWAIT);  // surely exited, not reaped
    auto status = run(async_wait(*child));
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->success());
  }
}

TEST_F(ProcessOnRuntime, UntilExitedSurvivesTheChildBeingDropped) {
  auto child = std::make_unique<Child>(*spawn({.argv = {"sleep", "1000"}}));
  auto waiting = until_exited(*child);
  child.reset();  // kills it
  auto r = run(std::move(waiting));
  EXPECT_TRUE(r) << r.error();
}

TEST_F(ProcessOnRuntime, WaitingTaskCanBeAborted) {
  auto child = spawn({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(child);
  std::promise<void> ended;
  struct Signal {
    std::promise<void>* p;
    ~Signal() { p->set_value(); }
  };
  runtime::TaskHandle h = runtime::spawn([](Child* c, std::promise<void>* p) -> runtime::Task<void> {
    Signal s{p};
    co_await async_wait(*c);
  }(&*child, &ended));
  runtime::post([] {});
  h.abort();
  ASSERT_EQ(ended.get_future().wait_for(120s), std::future_status::ready);
  auto now = child->try_wait();
  ASSERT_TRUE(now);
  EXPECT_FALSE(*now) << "aborting the wait does not touch the child";
}

TEST_F(ProcessOnRuntime, CapturesLargeStdoutAndStderrAsynchronously) {
  // 32 MiB on each stream, written concurrently: reading one to its end before the other would
  // deadlock once the other pipe is full.
  auto child = spawn({.argv = {"/bin/sh", "-c",
                               "head -c 33554432 /dev/zero | tr '\\0' o & "
                               "head -c 33554432 /dev/zero | tr '\\0' e >&2; wait"},
                      .out = Stdio::pipe(),
                      .err = Stdio::pipe()});
  ASSERT_TRUE(child);
  auto capture = [&]() -> runtime::Task<std::tuple<Result<Output>, Result<Output>, Result<ExitStatus>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    PipeStream out = attach(child->take_stdout(), ex);
    PipeStream err = attach(child->take_stderr(), ex);
    auto [o, e] = co_await (async_read_all(out, 64 << 20) && async_read_all(err, 64 << 20));
    auto st = co_await async_wait(*child);
    co_return std::tuple{o, e, st};
  };
  auto [out, err, status] = run(capture());
  ASSERT_TRUE(out && err && status);
  EXPECT_EQ(out->data.size(), 33554432u);
  EXPECT_EQ(err->data.size(), 33554432u);
  EXPECT_EQ(out->data.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(err->data.find_first_not_of('e'), std::string::npos);
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace quilm::platform
