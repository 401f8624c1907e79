/*
 * Checks how the program behind an agent is found: in package and version manager folders, in
 * PATH, in the prefix npm reports, or through a configured override. Each test works in a
 * PrivateHome with its own home, PATH folder and environment, so the object must exist before
 * files are written or a search is made. The large table describes file trees in a short notation
 * that is turned into real files and then compared with the path the search returns. Later tests
 * follow the same search through its timed folder cache and the npm question behind it, then on to
 * the PATH given to child processes and the final choice of binary per engine.
 */
#include "engine/resolve.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/text.h"
#include "core/time.h"
#include "engine/adapters/fixtures.h"
#include "platform/process.h"

namespace quilm::engine::resolve {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::write_file;
using quilm::testing::write_script;

// What a tree entry is.
enum class Kind { exec, plain, broken_link, dir, link_to_exec };

struct Entry {
  const char* path;  // under the home ("~/...") or the PATH folder ("$PATH/...")
  Kind kind;
};

struct Case {
  const char* name;
  std::vector<Entry> tree;
  std::vector<std::pair<const char*, const char*>> env;  // values may start with "~/"
  const char* program;
  std::optional<const char*> expect;  // same notation as the tree; none: not found
};

// Cutting the prefix together with its slash matters: joining a std::filesystem path with an
// absolute one discards the left side, so a leftover "/" would lead out of the private home.
// "~/.local/bin/codex" loses two characters and "$PATH/codex" six. Other text is taken as a path
// unchanged.
stdfs::path place(const PrivateHome& h, std::string_view p) {
  if (p.starts_with("~/")) return h.home() / p.substr(2);
  if (p.starts_with("$PATH/")) return h.sys_bin() / p.substr(6);
  return stdfs::path(p);
}

void build(const PrivateHome& h, const std::vector<Entry>& tree) {
  for (const auto& e : tree) {
    stdfs::path p = place(h, e.path);
    switch (e.kind) {
      case Kind::exec:
        write_script(p, "echo ran\n");
        break;
      case Kind::plain:
        // Mode 0644 has no execute bit, which is all that sets this file apart from a program.
        write_file(p, "not a program\n", 0644);
        break;
      case Kind::broken_link:
        // create_symlink does not make missing parent folders, so they have to exist first.
        stdfs::create_directories(p.parent_path());
        // Nothing creates "nowhere", so the link exists while its target does not.
        stdfs::create_symlink(h.root() / "nowhere", p);
        break;
      case Kind::dir:
        stdfs::create_directories(p);
        break;
      case Kind::link_to_exec: {
        // The target lies in a folder that is not searched, so the program can be found through
        // the link alone.
        stdfs::path target = h.root() / "lib" / p.filename();
        write_script(target, "echo linked\n");
        stdfs::create_directories(p.parent_path());
        stdfs::create_symlink(target, p);
        break;
      }
    }
  }
}

TEST(Resolve, ProgramSearchOverPackageManagerFolders) {
  // Where a row places the same program twice, the expected path tells which folder won. The order
  // inside a row's tree carries no meaning: the grok row lists .cargo first, yet .local/bin is
  // expected. Rows without a result mostly contain a tempting file, such as ~/.local/bin/codex for
  // the name "bin/codex", to show that it is refused and not merely missing.
  const std::vector<Case> cases = {
      {"local bin", {{"~/.local/bin/codex", Kind::exec}}, {}, "codex", "~/.local/bin/codex"},
      {"package folders come before PATH",
       {{"$PATH/codex", Kind::exec}, {"~/.bun/bin/codex", Kind::exec}},
       {},
       "codex",
       "~/.bun/bin/codex"},
      {"PATH when no package folder has it", {{"$PATH/codex", Kind::exec}}, {}, "codex", "$PATH/codex"},
      {"earlier package folder wins",
       {{"~/.cargo/bin/grok", Kind::exec}, {"~/.local/bin/grok", Kind::exec}},
       {},
       "grok",
       "~/.local/bin/grok"},
      {"broken link passed over",
       {{"~/.local/bin/kimi", Kind::broken_link}, {"~/.cargo/bin/kimi", Kind::exec}},
       {},
       "kimi",
       "~/.cargo/bin/kimi"},
      {"file without execute bit passed over",
       {{"~/.local/bin/kimi", Kind::plain}, {"$PATH/kimi", Kind::exec}},
       {},
       "kimi",
       "$PATH/kimi"},
      {"folder of the same name passed over",
       {{"~/.local/bin/agy", Kind::dir}, {"~/.volta/bin/agy", Kind::exec}},
       {},
       "agy",
       "~/.volta/bin/agy"},
      {"npm shim link to a script", {{"~/.local/bin/pi", Kind::link_to_exec}}, {}, "pi", "~/.local/bin/pi"},
      {"nvm version folder",
       {{"~/.nvm/versions/node/v20.11.0/bin/omp", Kind::exec}},
       {},
       "omp",
       "~/.nvm/versions/node/v20.11.0/bin/omp"},
      {"nvm folder moved by NVM_DIR",
       {{"~/elsewhere/versions/node/v18.0.0/bin/omp", Kind::exec},
        {"~/.nvm/versions/node/v20.0.0/bin/omp", Kind::exec}},
       {{"NVM_DIR", "~/elsewhere"}},
       "omp",
       "~/elsewhere/versions/node/v18.0.0/bin/omp"},
      {"nvm entries not named v... are not versions",
       {{"~/.nvm/versions/node/system/bin/omp", Kind::exec}},
       {},
       "omp",
       std::nullopt},
      {"fnm installation",
       {{"~/.local/share/fnm/node-versions/v22.1.0/installation/bin/dsh", Kind::exec}},
       {},
       "dsh",
       "~/.local/share/fnm/node-versions/v22.1.0/installation/bin/dsh"},
      {"mise shims",
       {{"~/.local/share/mise/shims/opencode", Kind::exec}},
       {},
       "opencode",
       "~/.local/share/mise/shims/opencode"},
      {"pnpm home from PNPM_HOME",
       {{"~/pnpm-home/mcode", Kind::exec}},
       {{"PNPM_HOME", "~/pnpm-home"}},
       "mcode",
       "~/pnpm-home/mcode"},
      {"pnpm default folder",
       {{"~/.local/share/pnpm/mcode", Kind::exec}},
       {},
       "mcode",
       "~/.local/share/pnpm/mcode"},
      {"CODEX_HOME bin",
       {{"~/cx/bin/codex", Kind::exec}},
       {{"CODEX_HOME", "~/cx"}},
       "codex",
       "~/cx/bin/codex"},
      {"npm prefix variable",
       {{"~/npm-global/bin/claude", Kind::exec}},
       {{"NPM_CONFIG_PREFIX", "~/npm-global"}},
       "claude",
       "~/npm-global/bin/claude"},
      {"npm prefix variable \"undefined\" adds nothing",
       {{"~/undefined/bin/claude", Kind::exec}},
       {{"NPM_CONFIG_PREFIX", "undefined"}},
       "claude",
       std::nullopt},
      {"not installed", {}, {}, "qodercli", std::nullopt},
      {"a path is not a program name", {{"~/.local/bin/codex", Kind::exec}}, {}, "bin/codex", std::nullopt},
      {"dot names are not program names", {}, {}, "..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateHome h;
    build(h, c.tree);
    for (const auto& [k, v] : c.env) {
      // Variables need real paths, so "~/elsewhere" is expanded here as in the tree. A value such
      // as "undefined" passes through literally, as that row requires.
      std::string value = v;
      if (value.starts_with("~/")) value = place(h, value).string();
      h.env().set(k, value);
    }
    auto got = resolve_program(c.program, std::nullopt);
    if (c.expect) {
      ASSERT_TRUE(got.has_value());
      // The path is expected as it was found, with links unresolved: the pi row wants the link in
      // ~/.local/bin, not the script it leads to.
      EXPECT_EQ(*got, place(h, *c.expect));
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

TEST(Resolve, CurrentDirectoryIsNeverSearched) {
  PrivateHome h;
  // A program in the working directory, reachable through an empty, a "." and a relative PATH
  // entry: none of them counts.
  stdfs::path cwd = stdfs::current_path();
  // This test writes to the real working directory, which other test processes may share, so the
  // process id keeps the program name apart.
  std::string name = "quilm-cwd-probe-" + std::to_string(::getpid());
  write_script(cwd / name, "echo hijacked\n");
  write_script(cwd / "relbin" / name, "echo hijacked\n");
  // The four entries are an empty one, ".", a relative folder and the private PATH folder. Only
  // the last is absolute, and only it survives in the list checked below.
  h.env().set("PATH", ":.:relbin:" + h.sys_bin().string());
  EXPECT_FALSE(resolve_program(name, std::nullopt).has_value());
  EXPECT_EQ(resolve_command_name(name), name);
  auto dirs = search_path_dirs(std::nullopt, {});
  EXPECT_EQ(dirs, std::vector<stdfs::path>{h.sys_bin()});
  // PrivateHome does not cover the working directory, so the probe files have to be removed by
  // hand.
  stdfs::remove(cwd / name);
  stdfs::remove_all(cwd / "relbin");
}

TEST(Resolve, OverrideAndCommandNames) {
  PrivateHome h;
  write_script(h.home() / ".local/bin/codex", "echo found\n");
  // This copy lies outside the searched folders, so a result that points to it proves the override
  // was used.
  write_script(h.root() / "custom/codex", "echo custom\n");
  // An existing override wins; a missing one falls back to the search.
  EXPECT_EQ(resolve_program("codex", (h.root() / "custom/codex").string()), h.root() / "custom/codex");
  // Blanks around an override are trimmed before it is checked.
  EXPECT_EQ(resolve_program("codex", "  " + (h.root() / "custom/codex").string() + " "),
            h.root() / "custom/codex");
  EXPECT_EQ(resolve_program("codex", (h.root() / "missing/codex").string()), h.home() / ".local/bin/codex");
  // An override made of blanks counts as none.
  EXPECT_EQ(resolve_program("codex", "   "), h.home() / ".local/bin/codex");

  EXPECT_EQ(resolve_command_name("  codex "), (h.home() / ".local/bin/codex").string());
  EXPECT_EQ(resolve_command_name(""), "");
  EXPECT_EQ(resolve_command_name("   "), "");
  // Unlike resolve_program, this function has no empty result: a name that is not found comes back
  // as given.
  EXPECT_EQ(resolve_command_name("not-installed"), "not-installed");
  EXPECT_EQ(resolve_command_name(" /opt/x/codex "), "/opt/x/codex");  // paths are kept as they are
}

TEST(Resolve, ShebangScriptRunsDirectly) {
  PrivateHome h;
  // The script sits where no search looks and is reached through the link made below, the way npm
  // installs its commands.
  stdfs::path target = h.root() / "node_modules/agent/bin/agent.sh";
  write_file(target, "#!/bin/sh\necho \"agent says $1\"\n", 0755);
  stdfs::create_directories(h.home() / ".local/bin");
  stdfs::create_symlink(target, h.home() / ".local/bin/agent");
  auto found = resolve_program("agent", std::nullopt);
  ASSERT_TRUE(found);
  Command cmd = command_for_program(found->string());
  // The command is the link itself with no interpreter and no arguments in front, because the
  // system reads the "#!" line when it starts the file.
  EXPECT_EQ(cmd.program, found->string());
  EXPECT_TRUE(cmd.args.empty());
  platform::SpawnOptions opts;
  // Leaving out cmd.args loses nothing, since it was just shown to be empty. "hello" arrives as
  // the script's $1.
  opts.argv = {cmd.program, "hello"};
  auto run = platform::run_captured(opts);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out.data, "agent says hello\n");
}

TEST(Resolve, ChildPathPutsProgramFolderThenPathThenExistingCandidates) {
  PrivateHome h;
  // The folders are created in the opposite order from the one expected, so the result must follow
  // the candidate list and not creation order. Candidates that do not exist are left out.
  stdfs::create_directories(h.home() / ".cargo/bin");
  stdfs::create_directories(h.home() / ".local/bin");
  std::string expected_tail = h.home().string() + "/.local/bin:" + h.home().string() + "/.cargo/bin";
  EXPECT_EQ(default_child_path(), h.sys_bin().string() + ":" + expected_tail);
  // Nothing here creates /opt/agent/bin, yet it is listed: the existence check applies to the
  // candidates, not to the program's folder.
  EXPECT_EQ(child_path_value("/opt/agent/bin/agent"),
            "/opt/agent/bin:" + h.sys_bin().string() + ":" + expected_tail);
  // A program folder that is also a PATH entry is listed once, first.
  EXPECT_EQ(child_path_value((h.sys_bin() / "agent").string()), h.sys_bin().string() + ":" + expected_tail);
  // The relative and the empty entry are dropped, the others keep their order, and the PATH folder
  // is not added a second time.
  EXPECT_EQ(merge_search_path("/plugin/bin:relative::" + h.sys_bin().string()),
            "/plugin/bin:" + h.sys_bin().string() + ":" + expected_tail);
  EXPECT_EQ(merge_search_path(std::nullopt), default_child_path());
}

TEST(Resolve, CandidateListIsCachedForThirtySeconds) {
  PrivateHome h;
  ManualClock clock;
  auto first = search_dirs_cached(clock);
  // The folder appears after the first listing, so whether it shows up tells a cached list from a
  // new one.
  stdfs::path later = h.home() / ".nvm/versions/node/v22.0.0/bin";
  stdfs::create_directories(later);
  // The limit is inclusive: at exactly 30 seconds the old list is still served, and one second
  // more forces a new listing.
  clock.advance(std::chrono::seconds(30));
  auto cached = search_dirs_cached(clock);
  EXPECT_EQ(cached, first);
  EXPECT_EQ(std::count(cached.begin(), cached.end(), later), 0);
  clock.advance(std::chrono::seconds(1));
  auto fresh = search_dirs_cached(clock);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), later), 1);
}

TEST(Resolve, NpmPrefixValues) {
  EXPECT_EQ(npm_prefix_value("  /usr/local \n"), "/usr/local");
  // The words are matched after trimming and without regard to case, so " Null " means no prefix
  // just as "null" does.
  for (const char* none : {"", "   ", "undefined", "UNDEFINED", " Null ", "null"}) {
    EXPECT_FALSE(npm_prefix_value(none).has_value()) << none;
  }
}

TEST(Resolve, NpmPrefixProbeAddsTheReportedPrefix) {
  PrivateHome h;
  stdfs::path prefix = h.root() / "npm-prefix";
  // The probe passes the search path to npm as its PATH.
  write_script(h.home() / ".local/bin/npm",
               "[ \"$1 $2 $3\" = \"config get prefix\" ] || exit 9\n"
               "case \":$PATH:\" in *\":" +
                   h.sys_bin().string() +
                   ":\"*) ;; *) exit 8 ;; esac\n"
                   "echo '" +
                   prefix.string() + "'\n");
  write_script(prefix / "bin/codebuddy", "echo cb\n");
  auto dirs = candidate_dirs();
  // The prefix folder comes last, so the known package folders win over it.
  EXPECT_EQ(dirs.back(), prefix / "bin");
  EXPECT_EQ(resolve_program("codebuddy", std::nullopt), prefix / "bin/codebuddy");
}

// npm is asked once per process: a later search reuses its answer, also after the folder cache
// has expired and when two searches run at once; an answer without a prefix is kept too.
TEST(Resolve, NpmIsAskedOncePerProcess) {
  // One row is one kind of answer, and each kind must be remembered, including those that add no
  // folder.
  struct OnceCase {
    const char* name;
    const char* answer;  // what the stand-in npm does after counting its run
    bool adds_prefix;
  };
  const std::vector<OnceCase> cases = {
      {"a prefix", "echo \"$PREFIX\"\n", true},
      {"a failure", "exit 1\n", false},
      {"undefined", "echo undefined\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row expects its own npm to be asked, so a new PrivateHome has to start without the
    // answer remembered from the row before.
    PrivateHome h;
    ManualClock clock;
    const stdfs::path prefix = h.root() / "npm-prefix";
    const stdfs::path runs = h.root() / "npm-runs";
    // PREFIX is a shell variable set inside the script, which the first row's answer prints. The
    // run is logged before the answer, so a failing npm is counted too.
    write_script(h.home() / ".local/bin/npm",
                 "PREFIX='" + prefix.string() + "'\necho run >> '" + runs.string() + "'\n" + c.answer);
    write_script(prefix / "bin/codebuddy", "echo cb\n");
    // Asking for exactly one match also catches a prefix that was added twice.
    const auto has_prefix = [&](const std::vector<stdfs::path>& dirs) {
      return std::count(dirs.begin(), dirs.end(), prefix / "bin") == 1;
    };
    EXPECT_EQ(has_prefix(search_dirs_cached(clock)), c.adds_prefix);
    clock.advance(std::chrono::seconds(31));  // the folder list is listed again
    EXPECT_EQ(has_prefix(search_dirs_cached(clock)), c.adds_prefix);
    std::vector<stdfs::path> beside;
    // One search runs on this thread while another runs beside it, so both may want npm's answer
    // at once. The join must come before "beside" is read, because the other thread writes it.
    std::thread other([&] { beside = candidate_dirs(); });
    EXPECT_EQ(has_prefix(candidate_dirs()), c.adds_prefix);
    other.join();
    EXPECT_EQ(has_prefix(beside), c.adds_prefix);
    EXPECT_EQ(resolve_program("codebuddy", std::nullopt).has_value(), c.adds_prefix);
    // The script appends a line per run, so a single line after all the searches above means a
    // single run.
    EXPECT_EQ(quilm::testing::slurp(runs), "run\n");
  }
}

// A search that found no npm to ask asks again once npm is there.
TEST(Resolve, ASearchWithoutNpmAsksAgainLater) {
  PrivateHome h;
  ManualClock clock;
  const stdfs::path prefix = h.root() / "npm-prefix";
  const stdfs::path runs = h.root() / "npm-runs";
  // There is no npm in the private home yet, and this finding must not be kept the way a failed
  // answer is.
  const auto first = search_dirs_cached(clock);
  EXPECT_EQ(std::count(first.begin(), first.end(), prefix / "bin"), 0);
  write_script(h.home() / ".local/bin/npm",
               "echo run >> '" + runs.string() + "'\necho '" + prefix.string() + "'\n");
  // The cached folder list has to expire first, or the search would return the old list without
  // looking for npm.
  clock.advance(std::chrono::seconds(31));
  const auto later = search_dirs_cached(clock);
  EXPECT_EQ(later.back(), prefix / "bin");
  EXPECT_EQ(quilm::testing::slurp(runs), "run\n");
}

// The real npm answers and leaves no debug log in the user's home.
TEST(Resolve, RealNpmProbeLeavesNoLogInTheHome) {
  PrivateHome h;
  std::optional<stdfs::path> npm;
  for (const char* dir : {"/usr/local/bin", "/usr/bin"})
    if (stdfs::exists(stdfs::path(dir) / "npm")) {
      npm = stdfs::path(dir) / "npm";
      break;
    }
  if (!npm) GTEST_SKIP() << "no npm on this machine";
  // npm is itself a Node script, so the path handed over must lead to node as well as to npm. The
  // long limit allows for a slow start.
  const auto prefix =
      probe_npm_prefix(npm->parent_path().string() + ":/usr/bin:/bin", std::chrono::seconds(60));
  ASSERT_TRUE(prefix.has_value());
  EXPECT_TRUE(stdfs::path(*prefix).is_absolute()) << *prefix;
  // By default npm writes its debug logs to ~/.npm/_logs, so that folder would appear if the probe
  // let it.
  EXPECT_FALSE(stdfs::exists(h.home() / ".npm/_logs")) << "npm wrote its debug log into the home";
}

TEST(Resolve, NpmPrefixProbeFailures) {
  struct ProbeCase {
    const char* name;
    std::string body;
  };
  // The first row prints a usable path and still fails, so the exit status outweighs the output.
  // The last one prints 2000 lines of 11 bytes, 22,000 bytes in all, which is more than the probe
  // accepts.
  const std::vector<ProbeCase> cases = {
      {"non-zero exit", "echo /somewhere; exit 1\n"},
      {"prints undefined", "echo undefined\n"},
      {"too much output", "i=0; while [ $i -lt 2000 ]; do echo 0123456789; i=$((i+1)); done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateHome h;
    write_script(h.sys_bin() / "npm", c.body);
    EXPECT_FALSE(probe_npm_prefix(h.sys_bin().string()).has_value());
  }
}

TEST(Resolve, HangingNpmIsAbandonedAndKilled) {
  PrivateHome h;
  // The script writes the sleeping child's id first, replacing the file, and then appends its own;
  // the other order would lose one of them. Its final wait keeps npm itself hanging.
  stdfs::path pids = h.root() / "pids";
  // npm and a grandchild of it both hang.
  write_script(h.sys_bin() / "npm",
               "sleep 60 & echo $! > '" + pids.string() + "'\necho $$ >> '" + pids.string() + "'\nwait\n");
  // The limit of 300 milliseconds is far below the 60-second sleep, so the probe has to give up by
  // itself.
  EXPECT_FALSE(probe_npm_prefix(h.sys_bin().string(), std::chrono::milliseconds(300)).has_value());
  std::ifstream in(pids);
  pid_t pid = 0;
  int seen = 0;
  while (in >> pid) {
    ++seen;
    // Killing just the direct child would leave the sleep running, so both ids must disappear.
    EXPECT_TRUE(quilm::testing::wait_gone(pid)) << pid;
  }
  // Without this count the test would pass on an empty file, having checked no process at all.
  EXPECT_EQ(seen, 2);
}

TEST(Resolve, EngineBinary) {
  PrivateHome h;
  // Stands in for the settings' check: absolute paths of existing files only.
  int checks = 0;
  // The lambda counts its calls in "checks", so a row can tell an override that was refused from
  // one that was not looked at. The existence check comes before canonical(), which throws for a
  // missing path.
  BinaryValidator validate = [&](std::string_view t) -> Result<stdfs::path> {
    ++checks;
    stdfs::path p(text::trim(t));
    if (!p.is_absolute()) return fail(fmt::format("{}: not an absolute path", text::trim(t)));
    if (!stdfs::exists(p)) return fail(fmt::format("{}: cannot resolve (missing)", text::trim(t)));
    return stdfs::canonical(p);
  };
  write_script(h.home() / ".local/bin/hermes", "echo h\n");
  write_script(h.root() / "opt/hermes", "echo o\n");
  write_script(h.home() / "cx/bin/codex", "echo c\n");
  write_script(h.home() / ".local/bin/codex", "echo c2\n");
  // Two copies of claude exist, so the claude row shows that the one in .quilm-next/bin is
  // preferred.
  write_script(h.home() / ".quilm-next/bin/claude", "echo bundled\n");
  write_script(h.home() / ".local/bin/claude", "echo c3\n");
  write_script(h.home() / ".local/bin/qoderclicn", "echo q\n");

  // "checks" is the number of times the validator should be asked, which is once for an override
  // with text in it and otherwise not at all.
  struct EngineCase {
    const char* engine;
    BinarySettings settings;
    std::string expect;
    int checks;
  };
  // A blank override skips the validator, while a relative or missing one is checked once and then
  // gives way to the search. A codex home is tried with "~/" expanded and ignored when blank or
  // without a program. Nothing is installed for minimax, so its bare program name comes back.
  const std::vector<EngineCase> cases = {
      {"hermes", {(h.root() / "opt/hermes").string(), {}}, (h.root() / "opt/hermes").string(), 1},
      {"hermes", {"  ", {}}, (h.home() / ".local/bin/hermes").string(), 0},
      {"hermes", {"relative/hermes", {}}, (h.home() / ".local/bin/hermes").string(), 1},
      {"hermes", {(h.root() / "opt/missing").string(), {}}, (h.home() / ".local/bin/hermes").string(), 1},
      {"codex", {{}, "~/cx"}, (h.home() / "cx/bin/codex").string(), 0},
      {"codex", {{}, (h.home() / "cx").string()}, (h.home() / "cx/bin/codex").string(), 0},
      {"codex", {{}, "~/nothing-here"}, (h.home() / ".local/bin/codex").string(), 0},
      {"codex", {{}, " "}, (h.home() / ".local/bin/codex").string(), 0},
      {"claude", {}, (h.home() / ".quilm-next/bin/claude").string(), 0},
      {"qoder-cn", {}, (h.home() / ".local/bin/qoderclicn").string(), 0},
      {"minimax", {}, "mcode", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " " + c.settings.override_text.value_or("-") + " " +
                 c.settings.codex_home.value_or("-"));
    // The counter is shared by all rows through the lambda's capture, so it starts again for each.
    checks = 0;
    EXPECT_EQ(resolve_engine_binary(c.engine, c.settings, validate), c.expect);
    EXPECT_EQ(checks, c.checks);
  }
}

TEST(Resolve, ProgramNamesAndHomes) {
  EXPECT_EQ(cli_program_name("qoder"), "qodercli");
  EXPECT_EQ(cli_program_name("qoder-cn"), "qoderclicn");
  EXPECT_EQ(cli_program_name("minimax"), "mcode");
  // An engine without a special name uses its own id as the program name.
  EXPECT_EQ(cli_program_name("codex"), "codex");

  PrivateHome h;
  h.env().set("QUILM_T_HOME", std::nullopt);
  EXPECT_EQ(home_from_env("QUILM_T_HOME", ".codex"), h.home() / ".codex");
  // Without a variable name the default folder under the home is used, the same as for a variable
  // that is unset or blank.
  EXPECT_EQ(home_from_env(std::nullopt, ".agents"), h.home() / ".agents");
  h.env().set("QUILM_T_HOME", "   ");
  EXPECT_EQ(home_from_env("QUILM_T_HOME", ".codex"), h.home() / ".codex");
  h.env().set("QUILM_T_HOME", "/srv/codex");
  EXPECT_EQ(home_from_env("QUILM_T_HOME", ".codex"), stdfs::path("/srv/codex"));
  h.env().set("QUILM_T_HOME", "~/tools/codex");
  EXPECT_EQ(home_from_env("QUILM_T_HOME", ".codex"), h.home() / "tools/codex");
  // A lone "~" is the home itself, and the default folder name is not added to it.
  h.env().set("QUILM_T_HOME", "~");
  EXPECT_EQ(home_from_env("QUILM_T_HOME", ".codex"), h.home());
  // Only "~" and a leading "~/" are expanded; the home of another user is not looked up, so the
  // text stays as it is.
  h.env().set("QUILM_T_HOME", "~other/codex");
  EXPECT_EQ(home_from_env("QUILM_T_HOME", ".codex"), stdfs::path("~other/codex"));
}

}  // namespace
}  // namespace quilm::engine::resolve
