// Programs run and spawned for a plugin: grants, output, time-out, and the processes that end with
// their plugin.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/env.h"
#include "engine/support.h"
#include "plugins/plugins.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::plugin_caps {
namespace {

namespace stdfs = std::filesystem;
using engine::testing::process_running;
using quilm::testing::TempDir;
using quilm::testing::wait_until;
using namespace std::chrono_literals;

using quilm::testing::write;

class PluginExec : public quilm::testing::HomeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HomeTest::SetUp());
    const auto pkg = home_ / "pkg";
    write(pkg / "manifest.json",
          R"({"id":"ab","name":"N","version":"1.0.0","tier":"declarative","permissions":["exec:sh"]})");
    auto r = plugins::plugin_install_from_path(pkg.string(), nullptr);
    ASSERT_TRUE(r) << r.error();
  }
  void TearDown() override {
    kill_plugin_processes("ab");
    HomeTest::TearDown();
  }
  Result<PluginExecRunResult> sh(const std::string& script,
                                 std::optional<std::uint64_t> timeout = std::nullopt,
                                 std::optional<std::map<std::string, std::string>> env = std::nullopt) {
    return plugin_exec_run("ab", "sh", {"-c", script}, std::move(env), timeout);
  }
  pid_t spawn_sleeper(const std::string& name) {
    const auto pidfile = home_ / name;
    auto r = plugin_exec_spawn("ab", "sh", {"-c", "echo $$ > " + pidfile.string() + "; exec sleep 300"},
                               std::nullopt, std::string("plugin"));
    EXPECT_TRUE(r) << r.error();
    pid_t pid = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          std::ifstream in(pidfile);
          return bool(in >> pid) && pid > 0;
        },
        60s));
    return pid;
  }
};

TEST_F(PluginExec, RunAnswersCodeAndCappedOutput) {
  auto r = sh("printf hi; printf err >&2; exit 3");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->stdout_text, "hi");
  EXPECT_EQ(r->stderr_text, "err");

  auto big = sh("head -c 100000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->stdout_text, std::string(65536, 'a'));

  // A multi-byte character cut by the cap ends the text with U+FFFD.
  auto cut = sh("head -c 65535 /dev/zero | tr '\\0' a; printf '\\303\\251'");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->stdout_text, std::string(65535, 'a') + "\xEF\xBF\xBD");

  // The plugin's own PATH entry comes first.
  TempDir bin;
  write(bin / "hello-tool", "#!/bin/sh\necho tool\n");
  stdfs::permissions(bin / "hello-tool", stdfs::perms::owner_all);
  auto path =
      sh("hello-tool", std::nullopt, std::map<std::string, std::string>{{"PATH", bin.path().string()}});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->stdout_text, "tool\n");

  auto slow = sh("sleep 30", 20);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "ab: sh timed out after 20ms");
  EXPECT_EQ(clamp_run_timeout(0), 1u);
  EXPECT_EQ(clamp_run_timeout(999999), 300000u);
  EXPECT_EQ(clamp_run_timeout(std::nullopt), 30000u);
}

// A run that outlives its time-out ends with its whole tree: a child in the background and one that
// moved to a session of its own are gone from /proc by the time the error is answered.
TEST_F(PluginExec, ATimedOutRunLeavesNoProcessOfItsTree) {
  const auto pids = home_ / "tree";
  const std::string script = "sleep 300 & echo $! > " + pids.string() + "; setsid sleep 300 & echo $! >> " +
                             pids.string() + "; echo $$ >> " + pids.string() + "; exec sleep 300";
  // The time-out is only the moment the kill starts: the script's three lines are waited for
  // below, so a slow start cannot make the case pass without a tree to kill.
  std::vector<pid_t> tree;
  std::thread reader([&] {
    wait_until(
        [&] {
          std::ifstream in(pids);
          tree.clear();
          for (pid_t p = 0; in >> p;) tree.push_back(p);
          return tree.size() == 3;
        },
        60s);
  });
  auto r = sh(script, 3000);
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ab: sh timed out after 3000ms");
  ASSERT_EQ(tree.size(), 3u) << "the script did not start its children within the time-out";
  for (const pid_t p : tree) EXPECT_FALSE(process_running(p)) << "pid " << p << " outlived the time-out";
}

TEST_F(PluginExec, OnlyGrantedBareNamesRun) {
  struct Case {
    std::string bin;
    std::string error;
  };
  const Case cases[] = {
      {"/bin/sh", R"(ab: invalid binary name "/bin/sh")"},
      {"../sh", R"(ab: invalid binary name "../sh")"},
      {"sh x", R"(ab: invalid binary name "sh x")"},
      {"..", R"(ab: invalid binary name "..")"},
      {"SH", "ab: missing exec grant exec:SH"},
      {"git", "ab: missing exec grant exec:git"},
  };
  for (const auto& c : cases) {
    auto r = plugin_exec_run("ab", c.bin, {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << c.bin;
    EXPECT_EQ(r.error(), c.error) << c.bin;
    auto s = plugin_exec_spawn("ab", c.bin, {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(s) << c.bin;
    EXPECT_EQ(s.error(), c.error) << c.bin;
  }
  auto life = plugin_exec_spawn("ab", "sh", {"-c", "true"}, std::nullopt, std::string("Plugin"));
  ASSERT_FALSE(life);
  EXPECT_EQ(life.error(), R"(ab: invalid lifecycle "Plugin" (expected "detached" or "plugin"))");
  ASSERT_TRUE(plugins::plugin_set_enabled("ab", false));
  EXPECT_EQ(plugin_exec_run("ab", "sh", {}, std::nullopt, std::nullopt).error(), "ab: plugin is disabled");
}

TEST_F(PluginExec, AQuarantinedPluginStartsNothingButEndsWhatRuns) {
  const pid_t before = spawn_sleeper("before");
  ASSERT_TRUE(plugins::plugin_quarantine("ab", "misbehaved"));
  auto spawned = plugin_exec_spawn("ab", "sh", {"-c", "true"}, std::nullopt, std::string("plugin"));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "ab: plugin is quarantined");
  auto ran = sh("true");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "ab: plugin is quarantined");
  auto killed = plugin_exec_kill("ab");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_TRUE(wait_until([&] { return !process_running(before); }, 60s));

  // A reinstall lifts the mark.
  auto again = plugins::plugin_install_from_path((home_ / "pkg").string(), nullptr);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(sh("true"));
}

TEST_F(PluginExec, PluginProcessesEndWithKillAndWithDisabling) {
  const pid_t a = spawn_sleeper("a");
  const pid_t b = spawn_sleeper("b");
  auto killed = plugin_exec_kill("ab");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->killed, 2u);
  EXPECT_TRUE(wait_until([&] { return !process_running(a) && !process_running(b); }, 60s));
  EXPECT_EQ(plugin_exec_kill("ab")->killed, 0u);

  const pid_t c = spawn_sleeper("c");
  ASSERT_TRUE(plugins::plugin_set_enabled("ab", false));
  EXPECT_TRUE(wait_until([&] { return !process_running(c); }, 60s));
}

// A "plugin" child that ends on its own is reaped at once (no zombie waits for a kill), yet stays
// filed: the next kill still counts it, the one after that does not.
TEST_F(PluginExec, AChildThatEndsOnItsOwnIsReapedAndStillCounted) {
  const auto pidfile = home_ / "quick";
  auto r = plugin_exec_spawn("ab", "sh", {"-c", "echo $$ > " + pidfile.string()}, std::nullopt,
                             std::string("plugin"));
  ASSERT_TRUE(r) << r.error();
  pid_t pid = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        std::ifstream in(pidfile);
        return bool(in >> pid) && pid > 0;
      },
      60s));
  // A zombie keeps its /proc entry; a reaped child has none.
  EXPECT_TRUE(wait_until([&] { return !stdfs::exists("/proc/" + std::to_string(pid)); }, 60s))
      << "the exited child was left a zombie";
  auto killed = plugin_exec_kill("ab");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->killed, 1u);
  EXPECT_EQ(plugin_exec_kill("ab")->killed, 0u);
}

}  // namespace
}  // namespace quilm::plugin_caps
