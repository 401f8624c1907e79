// The CLI lifecycle: version parsing, install kinds, plans and the npm update run, against fake
// programs and against real npm with a one-package registry on the loopback interface.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "app/app_state.h"
#include "app/dispatch/cli_version.h"
#include "app/event_sink.h"
#include "core/env.h"
#include "core/record.h"
#include "core/text.h"
#include "core/time.h"
#include "engine/resolve.h"
#include "platform/host/timers.h"
#include "platform/process.h"
#include "settings/paths.h"
#include "support/temp_dir.h"

namespace quilm::app::dispatch::cli {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

// The temporary stream is destroyed at the end of its statement, which closes the file before
// chmod and before anyone runs it. Linux refuses to execute a file that is still open for writing.
// An existing script at the path is overwritten.
void program(const stdfs::path& path, const std::string& script) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << script;
  ::chmod(path.c_str(), 0755);
}

// Each emitted text is a JSON array holding one batch of records, and emit flattens the batches
// into `items` in order of arrival. How records were grouped is therefore not visible to the
// tests.
struct Records final : event_sink::Emitter {
  std::mutex mu;
  std::vector<Json> items;
  // ASSERT_EQ can be used here because the method returns void. On a wrong channel name it records
  // the failure and leaves the batch out.
  void emit(std::string_view name, std::string_view text) override {
    ASSERT_EQ(name, "cli://update-progress");
    std::lock_guard lock(mu);
    for (auto& r : Json::parse(text)) items.push_back(r);
  }
};

// The order of the members matters: the timer queue refers to the clock, and the emitter is built
// from both `rec` and the address of `timers`. Because of that address the object must stay where
// it was created. Nothing here moves the clock on, and the tests read the records as soon as a run
// returns, so they count on the run to hand over its last batch itself.
struct UpdateRecords {
  ManualClock clock;
  host::TimerQueue timers{clock};
  std::shared_ptr<Records> rec = std::make_shared<Records>();
  ProgressEmitter emitter{
      event_sink::alloc_sink(rec, "cli://update-progress", std::chrono::milliseconds(32), &timers), "run-7",
      "codex"};
  // A record with a text line becomes "phase:line", for example "stdout:one", and one without
  // becomes the bare phase, such as "started". `items` is read without the lock, so call this once
  // the run has returned.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& r : rec->items) {
      std::string p = r["phase"];
      if (r["line"].is_string()) p += ":" + r["line"].get<std::string>();
      out.push_back(p);
    }
    return out;
  }
};

TEST(CliVersion, ParsingAndTheNewerRule) {
  // Parsing starts at the first digit and fills missing parts with zero, so "release 1.7" gives
  // 1.7.0. In "v3.x.9rc1" the middle part has no number and becomes 0, while the last yields its
  // leading 9. A first part of 2^64-1 still fits, and a larger one makes the whole text unparsable
  // instead of wrapping round.
  struct Case {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"2.0.14 (Claude Code)", Version{2, 0, 14}},
      {"release 1.7", Version{1, 7, 0}},
      {"codex-cli 0.46.0", Version{0, 46, 0}},
      {"  v3.x.9rc1 ", Version{3, 0, 9}},
      {"no digits", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.1", std::nullopt},
      {"18446744073709551615.2.3", Version{18446744073709551615ull, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
  EXPECT_EQ(leading_number("12ab"), 12u);
  EXPECT_EQ(leading_number("ab"), std::nullopt);

  // Parts are compared as numbers and not as text, so 1.10.0 is newer than 1.9.9. "0.9" against
  // "1" is 0.9.0 against 1.0.0. When either side is missing or holds no version, the answer is
  // false, so no update is announced on a guess.
  struct Newer {
    std::optional<std::string> local, latest;
    bool want;
  } newer[] = {
      {"2.0.14 (Claude Code)", "2.0.15", true},
      {"2.0.14", "2.0.14", false},
      {"1.10.0", "1.9.9", false},
      {"1.9.9", "1.10.0", true},
      {"0.9", "1", true},
      {"nothing", "1.0.0", false},
      {"1.0.0", std::nullopt, false},
      {std::nullopt, "1.0.0", false},
  };
  for (const auto& n : newer)
    EXPECT_EQ(is_newer(n.local, n.latest), n.want) << n.local.value_or("-") << " " << n.latest.value_or("-");
}

TEST(CliVersion, EngineCheckKindsAndPackages) {
  // An accepted id comes back trimmed, but the refusal quotes the input as it was given: " foo"
  // keeps its leading space in the message.
  EXPECT_EQ(check_engine(" api "), "api");
  EXPECT_EQ(check_engine("hermes"), "hermes");
  EXPECT_EQ(check_engine("claude").error(), "未知引擎：claude");
  EXPECT_EQ(check_engine(" foo").error(), "未知引擎： foo");
  EXPECT_EQ(npm_package_for_engine("codex"), "@openai/codex");
  EXPECT_EQ(npm_package_for_engine("opencode"), "opencode-ai");
  // An engine without an npm package gives an empty optional and not an error, so the caller has
  // to test for it.
  EXPECT_EQ(npm_package_for_engine("api"), std::nullopt);
  EXPECT_EQ(parse_install_kind("npm"), InstallKind::npm);
  EXPECT_EQ(parse_install_kind("native"), InstallKind::native);
  EXPECT_EQ(parse_install_kind("none"), InstallKind::other);

  TempDir dir;
  // A launcher beside node_modules holding the package: npm.
  program(dir / "a/claude", "#!/bin/sh\n");
  // Only the package folder is made, with nothing in it, so its presence beside the launcher is
  // enough for the "npm" answer.
  stdfs::create_directories(dir / "a/node_modules/@anthropic-ai/claude-code");
  // A link whose target lies inside node_modules: npm by its canonical path.
  program(dir / "b/lib/node_modules/@openai/codex/bin/codex.js", "#!/bin/sh\n");
  stdfs::create_directories(dir / "b/bin");
  stdfs::create_symlink(dir / "b/lib/node_modules/@openai/codex/bin/codex.js", dir / "b/bin/codex");
  program(dir / "c/claude", "#!/bin/sh\n");
  // With only a bare name there is no path to examine and the engine decides: "codex" falls back
  // to "native" and "opencode" to "npm". "hermes" is given the npm layout of a/claude on purpose
  // and still gets no kind, so the engine is judged before the path.
  struct Case {
    const char* engine;
    std::string exe;
    std::optional<std::string> want;
  } cases[] = {
      {"claude", (dir / "a/claude").string(), "npm"},
      {"codex", (dir / "b/bin/codex").string(), "npm"},
      {"claude", (dir / "c/claude").string(), "native"},
      {"codex", "codex", "native"},  // not installed: the bare name
      {"opencode", "opencode", "npm"},
      {"api", "api", std::nullopt},
      {"hermes", (dir / "a/claude").string(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_install_kind(c.engine, c.exe), c.want) << c.engine << " " << c.exe;
}

TEST(CliVersion, ShellFamiliesAndInstallLines) {
  // The family follows from the last part of the path, with either kind of slash, in any letter
  // case and with or without ".exe". Names outside the known families, and an empty path, give
  // `other`.
  struct Family {
    const char* path;
    ShellKind want;
  } families[] = {
      {"/bin/bash", ShellKind::posix},
      {"/usr/bin/zsh", ShellKind::posix},
      {"C:\\Git\\bin\\BASH.EXE", ShellKind::posix},
      {"dash", ShellKind::posix},
      {"/usr/bin/fish", ShellKind::fish},
      {"/opt/pwsh", ShellKind::powershell},
      {"powershell.exe", ShellKind::powershell},
      {"cmd.exe", ShellKind::cmd},
      {"/usr/bin/nu", ShellKind::other},
      {"", ShellKind::other},
  };
  for (const auto& f : families) EXPECT_EQ(shell_kind(f.path), f.want) << f.path;

  EXPECT_EQ(native_installer_url("codex").first.size(), 36u);
  EXPECT_EQ(native_installer_url("codex").second.size(), 37u);
  EXPECT_EQ(native_installer_url("claude").first.size(), 28u);
  EXPECT_EQ(native_installer_url("claude").second.size(), 29u);
  const std::string sh = native_installer_url("claude").first;
  const std::string curl = "curl --proto =https --tlsv1.2 -fsSL " + sh + " | bash";
  EXPECT_EQ(manual_install_command("claude"), curl);
  // With pipefail a failed download makes the whole line fail. Without it the status would be that
  // of the last bash, which succeeds when it is given no input. Wrapping the line in `bash -c`
  // makes this work the same from shells with another syntax, such as fish.
  const std::string bashc = "bash -c 'set -o pipefail; " + curl + "'";
  // The ending prints the sentinel and the exit status in the outer shell's own syntax: $? for
  // POSIX and $status for fish. In PowerShell $? is a truth value, so it is turned into 0 or 1,
  // and the exact status is lost there.
  EXPECT_EQ(terminal_install_command("claude", ShellKind::posix), bashc + "; echo \"__QUILM_CLI_DONE__$?\"");
  EXPECT_EQ(terminal_install_command("claude", ShellKind::fish),
            bashc + "; echo \"__QUILM_CLI_DONE__$status\"");
  EXPECT_EQ(terminal_install_command("claude", ShellKind::powershell),
            bashc + "; \"__QUILM_CLI_DONE__$(if ($?) { 0 } else { 1 })\"");
  // For cmd and unknown shells the plain command is used with no sentinel, so a caller cannot
  // learn from the output there that the command has ended.
  EXPECT_EQ(terminal_install_command("claude", ShellKind::cmd), curl);
  EXPECT_EQ(terminal_install_command("claude", ShellKind::other), curl);
  for (ShellKind k :
       {ShellKind::posix, ShellKind::fish, ShellKind::powershell, ShellKind::cmd, ShellKind::other}) {
    // The line as echoed never holds the sentinel followed by a digit.
    const std::string line = terminal_install_command("codex", k);
    // After the sentinel the command text holds a "$", and a digit takes its place only once the
    // shell has expanded it. An echoed command can thus be told from its result, such as the
    // sentinel followed by 3. Indexing at size() is allowed for std::string and yields a NUL, so a
    // sentinel at the very end would do no harm.
    for (size_t at = line.find(kSentinel); at != std::string::npos; at = line.find(kSentinel, at + 1))
      EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(line[at + kSentinel.size()])));
  }

  // The POSIX line really runs: a stand-in curl serves a script that exits 3, and the sentinel
  // carries that status.
  TempDir dir;
  program(dir / "bin/curl", "#!/bin/sh\necho 'echo installing; exit 3'\n");
  const std::string path = (dir / "bin").string() + ":/usr/bin:/bin";
  auto run = platform::run_captured(
      platform::SpawnOptions{
          .argv = {"/bin/sh", "-c",
                   "PATH=" + path + "; " + terminal_install_command("claude", ShellKind::posix)}},
      {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out.data, "installing\n__QUILM_CLI_DONE__3\n");
}

TEST(CliVersion, PlansAndRefusalsOfTheOfferedEngines) {
  for (const char* id : {"api", " hermes "}) {
    auto plan = cli_update_plan(id);
    ASSERT_TRUE(plan) << plan.error();
    const std::string trimmed(text::trim(id));
    // The full JSON text is compared, so field names, their order and the null terminalCommand are
    // all fixed here. The id is trimmed in "engine" and in the blocker, as " hermes " shows.
    EXPECT_EQ(json::dump(json::to_value(*plan)),
              R"({"engine":")" + trimmed +
                  R"(","action":"install","kind":"none","command":[],"manualCommand":"",)"
                  R"("terminalCommand":null,"canRun":false,"blockers":[")" +
                  trimmed + R"( 不支持一键安装/更新。"],"platform":"linux"})");
    AppState state;
    // The update refuses with the same sentence that the plan gives as its blocker, and it too
    // quotes the trimmed id.
    EXPECT_EQ(cli_update(id, "r", state).error(), trimmed + " 不支持一键安装/更新。");
  }
  // npm_package_for_engine knows a package for "codex", yet the plan refuses the id. Knowing the
  // package does not make an engine one that can be updated here.
  EXPECT_EQ(cli_update_plan("codex").error(), "未知引擎：codex");
}

TEST(CliVersion, OutputTail) {
  EXPECT_EQ(output_tail("\n  only stderr \n", 2048), "only stderr");
  // "界" is three bytes: the limit either takes it whole or, starting inside it, leaves it out whole.
  EXPECT_EQ(output_tail(std::string(3000, 'a') + "界" + std::string(2045, 'b'), 2048),
            "界" + std::string(2045, 'b'));
  // The last 2048 bytes are the 2046 letters and the final two bytes of the character, so the cut
  // moves forward past those two and 2046 bytes remain.
  EXPECT_EQ(output_tail(std::string(10, 'x') + "界" + std::string(2046, 'b'), 2048), std::string(2046, 'b'));
  // Here only the character's third byte falls inside the limit, and dropping it leaves 2047.
  EXPECT_EQ(output_tail(std::string(10, 'x') + "界" + std::string(2047, 'b'), 2048), std::string(2047, 'b'));
}

class CliUpdateRun : public ::testing::Test {
 protected:
  TempDir dir;
  UpdateRecords run;
  // Each call writes the same file, so a new fake npm replaces the one before it. Run one before
  // asking for the next.
  std::string fake(const std::string& body) {
    program(dir / "npm", "#!/bin/sh\n" + body);
    return (dir / "npm").string();
  }
};

TEST_F(CliUpdateRun, RecordsInOrderAndTheProbedVersion) {
  program(dir / "cli", "#!/bin/sh\necho 'codex-cli 9.9.9'\n");
  const std::string npm = fake("echo one; echo two; echo err >&2; echo three\n");
  auto r = run_npm_update(npm, {"install"}, (dir / "cli").string(), run.emitter);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "codex-cli 9.9.9");
  auto phases = run.phases();
  // Six records are the start, the three lines of standard output, the one of standard error and
  // the finish.
  ASSERT_EQ(phases.size(), 6u);
  EXPECT_EQ(phases.front(), "started");
  EXPECT_EQ(phases.back(), "finished");
  // The two output streams come through separate channels, so where "err" lands among the others
  // is not fixed. Order is therefore checked for standard output alone, and the error line is only
  // looked for.
  std::vector<std::string> out;
  for (const auto& p : phases)
    if (p.starts_with("stdout:")) out.push_back(p);
  EXPECT_EQ(out, (std::vector<std::string>{"stdout:one", "stdout:two", "stdout:three"}));
  EXPECT_NE(std::find(phases.begin(), phases.end(), "stderr:err"), phases.end());
  for (const auto& rec : run.rec->items) {
    EXPECT_EQ(rec["runId"], "run-7");
    EXPECT_EQ(rec["engine"], "codex");
  }
  EXPECT_EQ(run.rec->items.back()["exitOk"], true);
}

TEST_F(CliUpdateRun, Failures) {
  // Only standard error: the tail is that text, trimmed.
  auto r = run_npm_update(fake("echo 'ERR! 404 Not Found' >&2; exit 1\n"), {}, "/nonexistent", run.emitter);
  EXPECT_EQ(r.error(), "npm 安装失败。输出末尾：ERR! 404 Not Found");
  // The same emitter serves several runs in this test, so the last record has to be read before
  // the next run adds its own.
  EXPECT_EQ(run.rec->items.back()["exitOk"], false);
  EXPECT_EQ(run_npm_update(fake("exit 1\n"), {}, "/x", run.emitter).error(), "npm 安装失败。无输出。");
  // Only the start of the message is compared, because what follows the bracket depends on why the
  // program could not be started. A result of 0 from rfind with position 0 means "begins with".
  EXPECT_EQ(run_npm_update((dir / "missing-npm").string(), {}, "/x", run.emitter)
                .error()
                .rfind("无法运行 npm（", 0),
            0u);

  // A 1500-character line: pushed cut to 1000, kept whole for the message.
  UpdateRecords cut;
  const std::string long_line(1500, 'z');
  auto failed = run_npm_update(fake("printf '%s\\n' " + long_line + "; exit 2\n"), {}, "/x", cut.emitter);
  EXPECT_EQ(failed.error(), "npm 安装失败。输出末尾：" + long_line);
  // Without this flag the loop would pass unnoticed if no stdout record had arrived at all.
  bool saw = false;
  for (const auto& rec : cut.rec->items)
    if (rec["phase"] == "stdout") {
      EXPECT_EQ(rec["line"].get<std::string>(), std::string(1000, 'z'));
      saw = true;
    }
  EXPECT_TRUE(saw);

  // More than 2048 bytes: only the end is quoted, from a character boundary.
  auto tail = run_npm_update(fake("for i in $(seq 1 300); do echo \"行$i-abcdef\"; done; exit 1\n"), {}, "/x",
                             run.emitter);
  // The 300 lines come to 4092 bytes with their newlines: 9 of 12 bytes, 90 of 13 and 201 of 14,
  // with "行" taking three bytes in each. That is well over the limit of 2048.
  const std::string prefix = "npm 安装失败。输出末尾：";
  ASSERT_EQ(tail.error().rfind(prefix, 0), 0u);
  const std::string quoted = tail.error().substr(prefix.size());
  // The quoted part may be shorter than the limit, since a character cut by it is left out and the
  // text is trimmed.
  EXPECT_LE(quoted.size(), 2048u);
  EXPECT_TRUE(text::is_valid_utf8(quoted));
  EXPECT_TRUE(quoted.ends_with("行300-abcdef"));
}

TEST_F(CliUpdateRun, AHangingNpmIsStoppedWithItsTree) {
  // The background sleep inherits the output pipes of the fake npm. If only the shell were
  // stopped, the sleep would hold them open for up to 300 seconds, so the whole tree has to go.
  const stdfs::path pidfile = dir / "child.pid";
  auto r = run_npm_update(fake("sleep 300 & echo $! > " + pidfile.string() + "; echo waiting; wait\n"), {},
                          "/x", run.emitter, std::chrono::milliseconds(500));
  // The message names 420 seconds although this run was given 500 milliseconds: the text is fixed
  // and does not follow the argument.
  EXPECT_EQ(r.error(), "npm 安装超时（420 秒），请检查网络后重试。");
  EXPECT_EQ(run.rec->items.back()["phase"], "finished");
  // A run stopped by the time limit has neither succeeded nor failed by its own exit, so exitOk is
  // null here, where other runs give true or false.
  EXPECT_TRUE(run.rec->items.back()["exitOk"].is_null());
  std::ifstream in(pidfile);
  // Starting from 0 makes a missing or empty pid file fail the next assertion, instead of leading
  // to a look at some unrelated process.
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  // Gone, or a zombie left for a reaper: either way no longer running.
  std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
  std::string pid_text, comm, state;
  // The stat line begins with the pid, the name in brackets and the state letter. Splitting at
  // spaces works because "(sleep)" holds none. If the process is gone the file does not open, the
  // stream is in a failed state and `!stat` is true.
  stat >> pid_text >> comm >> state;
  EXPECT_TRUE(!stat || state == "Z" || state == "X") << "the grandchild outlived the run: " << state;
}

// The pinned Codex peer: its launcher's canonical path lies in node_modules, and its version line
// reads as a triple.
TEST(CliVersion, TheCodexPeerIsAnNpmInstall) {
  // Without the variable the path is taken from the current folder, so the test then finds the
  // peer only when started from the source root.
  const char* src = std::getenv("QUILM_SOURCE_DIR");
  const stdfs::path codex = stdfs::path(src ? src : ".") / "tests/peers/node_modules/.bin/codex";
  if (!stdfs::exists(codex) || ::access("/usr/bin/node", X_OK) != 0)
    GTEST_SKIP() << "the codex peer is missing (run scripts/setup)";
  EXPECT_EQ(detect_install_kind("codex", codex.string()), "npm");
  const ProbeResult probe = probe_cli_version(codex.string(), std::chrono::seconds(60));
  ASSERT_TRUE(probe.ran);
  ASSERT_TRUE(probe.version);
  EXPECT_TRUE(probe.version->starts_with("codex-cli ")) << *probe.version;
  // The version is written out in full, so raising the pinned peer means changing this line with
  // it.
  EXPECT_EQ(parse_version(*probe.version), (Version{0, 169, 0})) << *probe.version;
}

// ---- real npm against a scripted registry ---------------------------------------------------

class RealNpm : public ::testing::Test {
 protected:
  // The overlay is cleared first so that settings of an earlier test do not leak in. npm reads
  // npm_config_* variables as its configuration, so a global install goes to the temporary prefix
  // and cache and leaves the machine's own untouched.
  void SetUp() override {
    if (::access("/usr/bin/npm", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
      GTEST_SKIP() << "npm or python3 is missing (run scripts/setup)";
    env::reset_overlay_for_tests();
    env::set("HOME", (dir / "home").string());
    env::set("npm_config_prefix", (dir / "prefix").string());
    env::set("npm_config_cache", (dir / "cache").string());
    env::set("npm_config_update_notifier", "false");
    // A refused download is retried; short back-offs keep the test quick.
    env::set("npm_config_fetch_retry_mintimeout", "50");
    env::set("npm_config_fetch_retry_maxtimeout", "200");
    // With a proxy set, requests for the loopback registry could be sent to the proxy and never
    // reach it.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env::set(v, std::nullopt);
    stdfs::create_directories(dir / "home");
  }
  // This also runs after a skipped SetUp or a failed start_registry, when no registry process may
  // exist, hence the valid() test in stop_registry.
  void TearDown() override {
    stop_registry();
    env::reset_overlay_for_tests();
  }
  void start_registry(bool tamper) {
    platform::SpawnOptions so;
    const char* src = std::getenv("QUILM_SOURCE_DIR");
    so.argv = {"/usr/bin/python3", std::string(src ? src : ".") + "/tests/app/npm_registry.py",
               "quilm-test-cli", "1.0.1"};
    if (tamper) so.argv.push_back("--tamper");
    so.out = platform::Stdio::pipe();
    auto child = platform::spawn(so);
    ASSERT_TRUE(child);
    // The child is stored in the member before anything else can fail, so TearDown stops it even
    // when the port never arrives.
    registry = std::move(*child);
    UniqueFd out = registry.take_stdout();
    std::string port;
    char c;
    // The poll limits the wait for each byte to 30 seconds, so a registry that starts but prints
    // nothing leads to the assertion below instead of a hang.
    pollfd p{out.get(), POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0 && ::read(out.get(), &c, 1) == 1 && c != '\n') port += c;
    ASSERT_FALSE(port.empty());
    // npm gets the address through the environment, so every npm call of a test has to come after
    // start_registry.
    env::set("npm_config_registry", "http://127.0.0.1:" + port + "/");
  }
  void stop_registry() {
    if (registry.valid()) {
      (void)registry.kill();
      (void)registry.wait();
    }
  }
  TempDir dir;
  platform::Child registry;
  UpdateRecords run;
};

TEST_F(RealNpm, ViewsInstallsAndProbesTheNewVersion) {
  start_registry(false);
  EXPECT_EQ(npm_latest_version(std::string("quilm-test-cli"), std::chrono::seconds(120)), "1.0.1");
  EXPECT_EQ(npm_latest_version(std::nullopt), std::nullopt);
  const std::string exe = (dir / "prefix/bin/quilm-test-cli").string();
  // The probe before the install finds nothing to run, which shows that the version read
  // afterwards comes from this install and not from an older copy.
  EXPECT_FALSE(probe_cli_version(exe).ran);
  auto [npm, args] = build_update_command("quilm-test-cli");
  // The package is asked for as "@latest", so the registry decides which version is installed;
  // here that is 1.0.1.
  EXPECT_EQ(args, (std::vector<std::string>{"install", "-g", "--maxsockets=1", "--fetch-retries=5",
                                            "--no-audit", "--no-fund", "quilm-test-cli@latest"}));
  auto r = run_npm_update(npm, args, exe, run.emitter, std::chrono::seconds(240));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "quilm-test-cli 1.0.1");
  auto phases = run.phases();
  // npm may print lines of its own, so only the first and last records are fixed and the number
  // between them is left open.
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases.front(), "started");
  EXPECT_EQ(phases.back(), "finished");
  EXPECT_EQ(run.rec->items.back()["exitOk"], true);
}

TEST_F(RealNpm, ATamperedTarballIsRefused) {
  start_registry(true);
  auto [npm, args] = build_update_command("quilm-test-cli");
  auto r = run_npm_update(npm, args, (dir / "prefix/bin/quilm-test-cli").string(), run.emitter,
                          std::chrono::seconds(240));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("npm 安装失败。输出末尾：", 0), 0u) << r.error();
  // EINTEGRITY is npm's code for a download whose checksum differs from the one in the package's
  // metadata. Looking for it makes sure the install failed for that reason and not because, say,
  // the registry could not be reached.
  EXPECT_NE(r.error().find("EINTEGRITY"), std::string::npos) << r.error();
  // The refusal has to come before the launcher is put in place, so the prefix holds no program
  // that a later probe could run.
  EXPECT_FALSE(stdfs::exists(dir / "prefix/bin/quilm-test-cli"));
}

}  // namespace
}  // namespace quilm::app::dispatch::cli
