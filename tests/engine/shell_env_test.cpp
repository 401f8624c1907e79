/*
 * Checks how environment variables are captured from a user's shell: which shell is picked, which
 * names are accepted, whether a key is already decided, and what a probe returns. The plain tests
 * call the functions directly. The fixture's tests write start-up files into a private home and
 * run real shells through probe(), which blocks until the asynchronous capture ends. A probe has
 * two kinds of answer: no value when it failed or was refused, and a map, perhaps empty, of the
 * variables that had a non-blank value.
 */
#include "engine/shell_env.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/runtime_asio.h"
#include "engine/adapters/fixtures.h"
#include "engine/engine_command.h"

namespace quilm::engine::shell_env {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::write_file;
using Values = std::map<std::string, std::string>;

// An unset or blank variable is just left out of the map, so callers must test the optional first
// and the names second.
std::optional<Values> probe(const ShellEnvProbe& req, std::vector<std::string> names,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return runtime::block_on(capture_login_env(req, std::move(names), timeout));
}

TEST(ShellEnv, LoginShellChoice) {
  PrivateHome h;
  struct Case {
    std::optional<const char*> shell;
    std::optional<const char*> expect;
  };
  const std::vector<Case> cases = {
      {"/bin/bash", "/bin/bash"},      {"/usr/bin/zsh", "/usr/bin/zsh"},
      {"/usr/bin/fish", std::nullopt}, {"bash", std::nullopt},       // a bare name is not trusted
      {"/bin/sh", std::nullopt},       {std::nullopt, "/bin/bash"},  // no SHELL: /bin/bash, which exists here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell.value_or("(unset)"));
    h.env().set("SHELL", c.shell ? std::optional<std::string>(*c.shell) : std::nullopt);
    auto req = login_shell();
    // This has to be an ASSERT: the body below dereferences c.expect, which holds a value only
    // when both sides agree.
    ASSERT_EQ(req.has_value(), c.expect.has_value());
    if (req) {
      EXPECT_EQ(req->shell, *c.expect);
      EXPECT_TRUE(req->login);
      EXPECT_TRUE(req->env.empty());
    }
  }
}

TEST(ShellEnv, VariableNames) {
  for (const char* ok : {"A", "_", "_X1", "OPENAI_API_KEY", "a9"}) EXPECT_TRUE(is_env_var_name(ok)) << ok;
  for (const char* bad : {"", "1A", "A-B", "A B", "Ä", "A=B", "$A"})
    EXPECT_FALSE(is_env_var_name(bad)) << bad;
}

TEST(ShellEnv, KeyPresent) {
  PrivateHome h;
  h.env().set("QUILM_T_OWN", "value");
  h.env().set("QUILM_T_EMPTY", "");
  h.env().set("QUILM_T_NONE", std::nullopt);
  EngineCommand cmd;
  cmd.set_env("QUILM_T_SET", "x");
  cmd.remove_env("QUILM_T_REMOVED");
  EXPECT_TRUE(key_present(cmd, "QUILM_T_SET"));
  EXPECT_TRUE(key_present(cmd, "QUILM_T_REMOVED"));  // the command decides it: not probed
  EXPECT_TRUE(key_present(cmd, "QUILM_T_OWN"));
  // An empty value in the app's own environment counts as absent, the same as an unset one.
  EXPECT_FALSE(key_present(cmd, "QUILM_T_EMPTY"));
  EXPECT_FALSE(key_present(cmd, "QUILM_T_NONE"));
  EXPECT_FALSE(key_present(cmd, "quilm_t_set"));  // names are case-sensitive here
}

TEST(ShellEnv, ParsesMarkersAmidNoise) {
  // A is a prefix of AB, so a marker must match as a whole line or A would pick up AB's block.
  // Values are trimmed at the ends only: "  one  " becomes "one" while "x\ny" keeps its inner
  // newline. BLANK trims to nothing and OPEN has no end marker, so neither is reported.
  std::string out =
      "welcome!\n__QUILM_ENV_START__A\n  one  \n__QUILM_ENV_END__A\n"
      "__QUILM_ENV_START__AB\nx\ny\n__QUILM_ENV_END__AB\n"
      "__QUILM_ENV_START__BLANK\n   \n__QUILM_ENV_END__BLANK\n"
      "__QUILM_ENV_START__OPEN\nvalue without end\n";
  Values got = parse_probe_output(out, {"A", "AB", "BLANK", "OPEN", "MISSING"});
  EXPECT_EQ(got, (Values{{"A", "one"}, {"AB", "x\ny"}}));
}

// Runs the real shells against start-up files in a private home.
class ShellEnvProbeTest : public ::testing::Test {
 protected:
  PrivateHome h;
};

TEST_F(ShellEnvProbeTest, BashLoginFiles) {
  write_file(h.home() / ".bash_profile",
             "echo 'Welcome to the machine'\n"
             "printf '__QUILM_ENV_START__FAKE\\n'\n"  // a stray marker line before the real ones
             "export QUILM_API_KEY=sk-from-profile\n"
             "export QUILM_MULTI='line one\nline two\n'\n"
             "export QUILM_BLANK='   '\n"
             "export QUILM_PADDED='  spaced  '\n"
             ". \"$HOME/.bashrc\"\n");
  // A login bash reads .bash_profile and not .bashrc, so QUILM_FROM_RC arrives only because the
  // profile sources this file.
  write_file(h.home() / ".bashrc", "export QUILM_FROM_RC=rc\necho 'rc noise' >&2\n");
  auto got = probe({"/bin/bash", {{"QUILM_EXTRA", "given"}}, true},
                   {"QUILM_API_KEY", "QUILM_MULTI", "QUILM_BLANK", "QUILM_PADDED", "QUILM_FROM_RC",
                    "QUILM_EXTRA", "QUILM_NEVER_SET"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Values{{"QUILM_API_KEY", "sk-from-profile"},
                          {"QUILM_MULTI", "line one\nline two"},
                          {"QUILM_PADDED", "spaced"},
                          {"QUILM_FROM_RC", "rc"},
                          {"QUILM_EXTRA", "given"}}));
}

TEST_F(ShellEnvProbeTest, ZshLoginFiles) {
  if (!stdfs::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed (scripts/setup installs it)";
  // With ZDOTDIR set, zsh would look for its start-up files there and not in the private home.
  h.env().set("ZDOTDIR", std::nullopt);
  write_file(h.home() / ".zprofile", "print 'zsh says hi'\nexport QUILM_Z=from-zprofile\n");
  // zsh reads .zshrc only when interactive, so finding QUILM_ZRC shows that the probe's shell is
  // interactive as well as a login shell.
  write_file(h.home() / ".zshrc", "export QUILM_ZRC=from-zshrc\n");
  auto got = probe({"/usr/bin/zsh", {}, true}, {"QUILM_Z", "QUILM_ZRC"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Values{{"QUILM_Z", "from-zprofile"}, {"QUILM_ZRC", "from-zshrc"}}));
}

TEST_F(ShellEnvProbeTest, NonLoginShellSkipsProfile) {
  write_file(h.home() / ".bash_profile", "export QUILM_LOGIN_ONLY=yes\n");
  h.env().set("QUILM_OWN", "from-app");
  auto got = probe({"/bin/bash", {}, false}, {"QUILM_LOGIN_ONLY", "QUILM_OWN"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Values{{"QUILM_OWN", "from-app"}}));
}

TEST_F(ShellEnvProbeTest, NothingStartsForBadOrNoNames) {
  stdfs::path marker = h.root() / "started";
  // The profile leaves a file behind when it runs, so the file's absence at the end proves that no
  // shell was started.
  write_file(h.home() / ".bash_profile", "touch '" + marker.string() + "'\n");
  // One bad name refuses the whole request, even though GOOD is valid.
  EXPECT_FALSE(probe({"/bin/bash", {}, true}, {"GOOD", "9BAD"}).has_value());
  EXPECT_FALSE(probe({"/bin/bash", {}, true}, {"HAS-HYPHEN"}).has_value());
  // Asking for no names is not a failure: the answer is an empty map, still without a shell.
  auto empty = probe({"/bin/bash", {}, true}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(stdfs::exists(marker));
}

TEST_F(ShellEnvProbeTest, FailuresGiveNone) {
  EXPECT_FALSE(probe({(h.root() / "no-such-shell").string(), {}, true}, {"A"}).has_value());
  // The export is lost because the profile ends the shell before the probe can report anything.
  write_file(h.home() / ".bash_profile", "export A=1\nexit 3\n");
  EXPECT_FALSE(probe({"/bin/bash", {}, true}, {"A"}).has_value());
}

TEST_F(ShellEnvProbeTest, HangingStartupFilesAreAbandoned) {
  stdfs::path pids = h.root() / "pids";
  // The file gets the shell's own pid and that of a background sleep, so the test can see that
  // giving up ends the shell's children too, not just the shell.
  write_file(h.home() / ".bash_profile", "echo $$ > '" + pids.string() + "'\n/bin/sleep 60 &\necho $! >> '" +
                                             pids.string() + "'\n/bin/sleep 60\n");
  EXPECT_FALSE(probe({"/bin/bash", {}, true}, {"A"}, std::chrono::milliseconds(500)).has_value());
  std::ifstream in(pids);
  pid_t pid = 0;
  int seen = 0;
  while (in >> pid) {
    ++seen;
    EXPECT_TRUE(quilm::testing::wait_gone(pid)) << pid;
  }
  // Without this count an empty pid file would let the loop above pass without checking a process.
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace quilm::engine::shell_env
