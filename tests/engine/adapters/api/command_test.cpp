// g++ 12 pairs some coroutine frames with the wrong operator delete when it inlines them and warns
// (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// Checks the shell-command and git tools by calling them as a model's tool call would, through
// run_tool with JSON arguments, and reading the JSON that comes back. Argument and formatting
// rules are tested first on plain values; the later tests start real shells and real git processes
// in temporary folders. Two kinds of failure are kept apart throughout: bad arguments give an
// error Result, while a command that ran and failed gives a value whose "ok" is false. Memory use
// and leftover processes are measured from outside the tool.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/api/tools.h"
#include "engine/adapters/fixtures.h"
#include "platform/process.h"

namespace quilm::engine::api_tools {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;
using quilm::testing::write_file;

// Blocks the calling thread until the tool's coroutine has finished, so a test can look at files
// and processes as soon as this returns.
Result<Json> call(const std::string& name, Json args, const std::string& ws) {
  return runtime::block_on(run_tool(name, std::move(args), ws, nullptr, {}));
}

TEST(ApiCommand, TimeoutArgument) {
  // Whole numbers from zero up are clamped to 1..300, so 0 gives 1 and 301 gives 300. A string, a
  // fraction, a negative number or no value at all gives the default of 120; -5 is therefore not
  // raised to 1.
  const std::pair<Json, std::uint32_t> cases[] = {
      {Json::object({{"timeout_secs", 0}}), 1},      {Json::object({{"timeout_secs", 301}}), 300},
      {Json::object({{"timeout_secs", "30"}}), 120}, {Json::object({{"timeout_secs", -5}}), 120},
      {Json::object({{"timeout_secs", 2.5}}), 120},  {Json::object(), 120},
      {Json::object({{"timeout_secs", 45}}), 45},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(command_timeout(args), want) << args;
}

TEST(ApiCommand, OutputFormatting) {
  struct Case {
    std::string out, err;
    std::string want;
  };
  // The stderr part gets its own heading, set off by a newline when there is stdout before it.
  // Stderr of nothing but white space is dropped together with its heading.
  const Case cases[] = {
      {"", "err\n", "[stderr]\nerr\n"},
      {"out", "e", "out\n[stderr]\ne"},
      {"out\n", " \n\n ", "out\n"},
  };
  for (const auto& c : cases) {
    CommandOutcome o{c.out, c.err, 0, true, false};
    EXPECT_EQ(format_command_output(o)["output"], c.want);
  }
  // The limit is inclusive: exactly 8000 bytes pass uncut.
  CommandOutcome exact{std::string(8000, 'a'), "", 0, true, false};
  EXPECT_EQ(format_command_output(exact)["truncated"], false);
  // 7999 ASCII bytes and a 3-byte character across byte 8000: the character goes whole.
  CommandOutcome over{std::string(7999, 'a') + "中", "", 2, false, false};
  // The cut goes by bytes but the note counts characters: 7999 + 3 = 8002 bytes is over the limit,
  // yet the note reports 7999 + 1 = 8000.
  Json r = format_command_output(over);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["output"], std::string(7999, 'a') + "\n…（输出超长已截断，共 8000 字符）");
  // The first 28 characters end just inside the third key, which pins the key order without
  // repeating the long output.
  EXPECT_EQ(json::dump(r).substr(0, 28), R"({"ok":false,"exit_code":2,"o)");

  // Without an exit code there are two shapes: a command that never started reports "exit_code" as
  // null, and one that timed out has "timed_out" in place of that key.
  CommandOutcome never{"", "无法启动命令: x", std::nullopt, false, false};
  EXPECT_EQ(json::dump(format_command_output(never)),
            R"({"ok":false,"exit_code":null,"output":"[stderr]\n无法启动命令: x","truncated":false})");
  CommandOutcome late{"so far", "", std::nullopt, false, true};
  EXPECT_EQ(json::dump(format_command_output(late)),
            R"({"ok":false,"timed_out":true,"output":"so far","truncated":false})");
}

TEST(ApiCommand, RunsInTheWorkspaceWithExitCodes) {
  TempDir dir;
  const std::string ws = dir.path().string();
  auto r = call("run_command", Json::object({{"command", "  pwd; echo oops >&2; exit 3  "}}), ws);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["exit_code"], 3);
  // One of the two newlines is pwd's own, the other is the separator, which is added even when
  // stdout already ends its line. The expected path is canonical because the temporary folder may
  // be reached through a symbolic link.
  EXPECT_EQ((*r)["output"], stdfs::canonical(dir.path()).string() + "\n\n[stderr]\noops\n");
  EXPECT_EQ(call("run_command", Json::object({{"command", "  "}}), ws).error(), "缺少 command 参数");
  auto ok = call("run_command", Json::object({{"command", "printf hi"}}), ws);
  EXPECT_EQ(json::dump(*ok), R"({"ok":true,"exit_code":0,"output":"hi","truncated":false})");
}

// Bytes the allocator has handed out and not taken back (the sanitizer's count when it runs, so
// that its quarantine of freed blocks does not count).
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The most the allocator held above `base` while `work` ran, sampled from a second thread.
template <class F>
std::size_t peak_growth(F&& work) {
  // Taken before the sampler thread starts, so that whatever the thread itself allocates counts as
  // growth too.
  const std::size_t base = allocated_bytes();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (!done) {
      const std::size_t now = allocated_bytes();
      // The first test keeps the unsigned subtraction from wrapping when memory falls below the
      // base. Only this thread writes peak, so a separate compare and store lose no update.
      if (now > base && now - base > peak) peak = now - base;
      // The sampling period of the memory reading, not a wait for anything: a shorter one only
      // samples more often.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  done = true;
  // The sampler holds references to the locals here, so it must have ended before they go away;
  // joining also makes its last sample visible to the return.
  sampler.join();
  return peak;
}

TEST(ApiCommand, LongOutputIsCountedNotKept) {
  TempDir dir;
  const std::string ws = dir.path().string();
  // 20 MB of mostly three-byte characters: the note's count is that of wc -m in a UTF-8 locale.
  const std::string make = "yes 'abc中文字符' | head -n 1250000";
  auto counted = call("run_command", Json::object({{"command", make + " | LC_ALL=C.UTF-8 wc -m"}}), ws);
  ASSERT_TRUE(counted) << counted.error();
  const std::string wc(text::trim(counted->at("output").get<std::string>()));
  // Each line is 3 letters, 4 Chinese characters and a newline: 8 characters in 3 + 12 + 1 = 16
  // bytes. 1250000 lines make 20 million bytes and 10 million characters.
  ASSERT_EQ(wc, std::to_string(1250000 * 8));
  Result<Json> r = fail("");
  const std::size_t grown = peak_growth([&] {
    r = call("run_command", Json::object({{"command", make}}), ws);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["truncated"], true);
  const std::string out = (*r)["output"];
  EXPECT_TRUE(out.ends_with("\n…（输出超长已截断，共 " + wc + " 字符）")) << out.substr(out.size() - 80);
  // Holding the whole 20 MB would pass this 4 MiB bound almost five times over, so the characters
  // past the limit have to be counted as they stream by.
  EXPECT_LT(grown, std::size_t(4) << 20);

  // A command that prints without end until its time runs out: memory stays flat all along.
  Result<Json> yes = fail("");
  const std::size_t yes_grown = peak_growth([&] {
    yes = call("run_command", Json::object({{"command", "yes"}, {"timeout_secs", 2}}), ws);
  });
  ASSERT_TRUE(yes);
  EXPECT_EQ((*yes)["timed_out"], true);
  EXPECT_EQ((*yes)["truncated"], true);
  EXPECT_LT(yes_grown, std::size_t(4) << 20);
}

TEST(ApiCommand, CutAtTheLimitWithACharacterAcrossIt) {
  TempDir dir;
  const std::string ws = dir.path().string();
  // In the last case the note counts the joined text: 7999 + 1 characters of stdout, 10 for the
  // newline, "[stderr]" and newline, and 5 for "oops" with its newline, 8015 in all. The short
  // stderr is lost since it lies behind the cut.
  struct Case {
    std::string command;
    bool truncated;
    std::string output_start;
    std::string note;
  } cases[] = {
      {"head -c 8000 /dev/zero | tr '\\0' a", false, std::string(8000, 'a'), ""},
      {"head -c 8001 /dev/zero | tr '\\0' a", true, std::string(8000, 'a'),
       "\n…（输出超长已截断，共 8001 字符）"},
      // 7999 ASCII bytes and a three-byte character across byte 8000, then more on stderr.
      {"head -c 7999 /dev/zero | tr '\\0' a; printf '中'; echo oops >&2", true, std::string(7999, 'a'),
       "\n…（输出超长已截断，共 " + std::to_string(8000 + 10 + 5) + " 字符）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call("run_command", Json::object({{"command", c.command}}), ws);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["truncated"], c.truncated);
    EXPECT_EQ((*r)["output"], c.output_start + c.note);
  }
}

TEST(ApiCommand, TimeoutLeavesNoProcessOfTheGroup) {
  TempDir dir;
  const stdfs::path pidfile = dir / "grandchild";
  // The background subshell starts a sleep and records its pid, which makes that sleep a
  // grandchild of the shell. Killing the shell alone would leave it running for a minute.
  auto r = call("run_command",
                Json::object({{"command", "(sleep 60 & echo $! > " + pidfile.string() + "; wait) & sleep 60"},
                              {"timeout_secs", 1}}),
                dir.path().string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["timed_out"], true);
  const pid_t grandchild = std::stoi(quilm::testing::slurp(pidfile));
  EXPECT_TRUE(quilm::testing::wait_gone(grandchild));
}

TEST(ApiCommand, TimeoutKillsTheCommandAndKeepsItsOutput) {
  TempDir dir;
  const stdfs::path pidfile = dir / "pid";
  auto r = call("run_command",
                Json::object({{"command", "echo $$ > " + pidfile.string() + "; echo before; sleep 30 & wait"},
                              {"timeout_secs", 1}}),
                dir.path().string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["timed_out"], true);
  EXPECT_EQ((*r)["output"], "before\n");
  const pid_t pid = std::stoi(quilm::testing::slurp(pidfile));
  EXPECT_TRUE(quilm::testing::wait_gone(pid));
}

TEST(ApiGitToolFolder, AFolderNameWithShellSyntaxRunsNothing) {
  TempDir dir;
  quilm::testing::EnvGuard env;
  // A HOME without a .gitconfig and no system configuration keep the machine's git settings from
  // changing the result.
  env.set("HOME", dir.path().string());
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  // Pasted into a shell line, this path would run touch through either form of command
  // substitution, even inside double quotes.
  const stdfs::path ws = dir / "ws$(touch made_by_dollar)`touch made_by_backquote`";
  stdfs::create_directories(ws);
  auto init = runtime::block_on(run_argv({"git", "init", "-q", ws.string()}, dir.path(), 30));
  ASSERT_TRUE(init.ok) << init.stderr_text;
  auto r = call("git", Json::object({{"operation", "status"}}), ws.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true) << (*r)["output"];
  // Whole file names are compared because the workspace's own name contains both markers.
  for (const auto& e : stdfs::recursive_directory_iterator(dir.path())) {
    EXPECT_NE(e.path().filename(), "made_by_dollar") << e.path();
    EXPECT_NE(e.path().filename(), "made_by_backquote") << e.path();
  }
  // Relative paths look in the test's working folder, where a stray shell could also have left the
  // files.
  EXPECT_FALSE(stdfs::exists("made_by_dollar"));
  EXPECT_FALSE(stdfs::exists("made_by_backquote"));
}

// The git tool against a real repository.
class ApiGitTool : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialized from dir, which therefore has to be declared before it.
  std::string ws = dir.path().string();
  quilm::testing::EnvGuard env;

  void SetUp() override {
    env.set("HOME", dir.path().string());
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    ASSERT_EQ(git({"init", "-q", "-b", "main"})["ok"], true);
    // A commit needs an identity, and the emptied HOME supplies none.
    ASSERT_EQ(git({"config", "user.email", "t@example.invalid"})["ok"], true);
    ASSERT_EQ(git({"config", "user.name", "T"})["ok"], true);
  }
  // Runs git directly from an argument list, not through the tool under test, so the repository's
  // state is checked independently.
  Json git(std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-C", ws};
    argv.insert(argv.end(), args.begin(), args.end());
    return format_command_output(runtime::block_on(run_argv(std::move(argv), dir.path(), 30)));
  }
  Json tool(Json args) {
    auto r = call("git", std::move(args), ws);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  std::string staged() { return git({"diff", "--cached", "--name-only"})["output"]; }
};

TEST_F(ApiGitTool, AddStagesExactlyTheNamedFiles) {
  write_file(dir / "a.txt", "a");
  write_file(dir / "b c.txt", "b");
  write_file(dir / "x&touch pwned", "x");
  write_file(dir / "-n", "n");
  write_file(dir / "other.txt", "o");
  // The number in the list is skipped and does not fail the call.
  EXPECT_EQ(tool(Json::object({{"operation", "add"}, {"files", Json::array({5, "a.txt"})}}))["ok"], true);
  EXPECT_EQ(staged(), "a.txt\n");
  // Taken as an option, "-n" would turn git add into a dry run that stages nothing; in a shell,
  // the & would start touch.
  EXPECT_EQ(tool(Json::object(
                {{"operation", "add"}, {"files", Json::array({"b c.txt", "x&touch pwned", "-n"})}}))["ok"],
            true);
  EXPECT_EQ(staged(), "-n\na.txt\nb c.txt\nx&touch pwned\n");
  EXPECT_FALSE(stdfs::exists(dir / "pwned"));
  // An empty list stages everything, which is why other.txt now shows up.
  EXPECT_EQ(tool(Json::object({{"operation", "add"}, {"files", Json::array()}}))["ok"], true);
  EXPECT_EQ(staged(), "-n\na.txt\nb c.txt\nother.txt\nx&touch pwned\n");
}

TEST_F(ApiGitTool, CommitLogAndErrors) {
  write_file(dir / "f.txt", "1");
  tool(Json::object({{"operation", "add"}}));
  EXPECT_EQ(call("git", Json::object({{"operation", "commit"}, {"message", "   "}}), ws).error(),
            "commit 缺少 message 参数");
  // The message is trimmed and its double quotes become single ones; the substitutions must arrive
  // as plain text.
  Json c = tool(Json::object({{"operation", "commit"}, {"message", R"( say "hi" $(touch pwned) `x` )"}}));
  EXPECT_EQ(c["ok"], true) << c;
  EXPECT_EQ(git({"log", "-1", "--format=%s"})["output"], "say 'hi' $(touch pwned) `x`\n");
  EXPECT_FALSE(stdfs::exists(dir / "pwned"));
  for (int i = 2; i <= 3; ++i) {
    write_file(dir / "f.txt", std::to_string(i));
    tool(Json::object({{"operation", "add"}}));
    tool(Json::object({{"operation", "commit"}, {"message", "c" + std::to_string(i)}}));
  }
  auto lines = [](const Json& r) {
    const std::string out = r["output"];
    return std::count(out.begin(), out.end(), '\n');
  };
  // Each commit takes one line, so lines count commits: 0 is raised to 1, and 500 yields the three
  // that exist.
  EXPECT_EQ(lines(tool(Json::object({{"operation", "log"}, {"max_count", 0}}))), 1);
  EXPECT_EQ(lines(tool(Json::object({{"operation", "log"}, {"max_count", 500}}))), 3);
  EXPECT_EQ(lines(tool(Json::object({{"operation", "log"}}))), 3);

  write_file(dir / "f.txt", "changed");
  Json diff = tool(Json::object({{"operation", "diff"}}));
  EXPECT_NE(diff["output"].get<std::string>().find("1 file changed"), std::string::npos) << diff;
  EXPECT_NE(diff["output"].get<std::string>().find("+changed"), std::string::npos) << diff;
  EXPECT_EQ(tool(Json::object({{"operation", "status"}}))["ok"], true);
  EXPECT_EQ(tool(Json::object({{"operation", "branch"}}))["ok"], true);

  // Operation names are case-sensitive, and one that is not a string counts as missing.
  EXPECT_EQ(call("git", Json::object({{"operation", "Status"}}), ws).error(), "未知 git 操作: Status");
  EXPECT_EQ(call("git", Json::object({{"operation", 1}}), ws).error(), "缺少 operation 参数");
  Json push = tool(Json::object({{"operation", "push"}}));  // no remote: git's own failure
  EXPECT_EQ(push["ok"], false);
  EXPECT_NE(push["exit_code"], 0);
}

TEST(ApiGitToolOutsideARepository, ReportsGitsFailure) {
  TempDir dir;
  quilm::testing::EnvGuard env;
  // Stops git's upward search for a repository below the temporary folder's parent, in case some
  // folder above is one.
  env.set("GIT_CEILING_DIRECTORIES", dir.path().parent_path().string());
  auto r = call("git", Json::object({{"operation", "status"}}), dir.path().string());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_NE((*r)["output"].get<std::string>().find("[stderr]"), std::string::npos);
}

}  // namespace
}  // namespace quilm::engine::api_tools
