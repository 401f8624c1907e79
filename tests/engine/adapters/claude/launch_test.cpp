// The command lines of the Claude and CodeBuddy engines: arguments, environment changes and the
// private files a launch stages, against settings with (or without) a signed-in gateway account.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "engine/adapters/claude/claude.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/wiring.h"
#include "engine/launch/staging.h"
#include "engine/run_start.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::engine::claude_launch {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::slurp;
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// save() stores this under gatewayBaseUrl, and the Claude cases expect it back unchanged in
// ANTHROPIC_BASE_URL.
constexpr const char* kGateway = "http://127.0.0.1:9/v1";
// The single key of the saved account. The Claude cases expect it in ANTHROPIC_AUTH_TOKEN and
// search the arguments for it, so it must not be part of any legitimate argument.
constexpr const char* kKey = "orv-0123456789abcdefgh";
// Reaches the computer-use server through its environment in the staged file. The JSON text
// expected in ClaudeCommandLines spells this value out, so the two have to change together.
constexpr const char* kToken = "cu-token-3f9a";
constexpr const char* kProgram = "/opt/agents/claude";

// The arguments expected at the front of each Claude command line. Whole vectors are compared, so
// the order here counts as much as the content.
const std::vector<std::string> kFixed = {"-p",
                                         "--input-format",
                                         "stream-json",
                                         "--output-format",
                                         "stream-json",
                                         "--verbose",
                                         "--include-partial-messages",
                                         "--permission-prompt-tool",
                                         "stdio"};
// The Claude list without the "--permission-prompt-tool stdio" pair. The CodeBuddy cases also
// expect stdin not to be kept open.
const std::vector<std::string> kCodebuddyFixed = {"-p",
                                                  "--input-format",
                                                  "stream-json",
                                                  "--output-format",
                                                  "stream-json",
                                                  "--verbose",
                                                  "--include-partial-messages"};

// Works on a copy of the first list, so the shared fixed lists stay as they are from case to case.
std::vector<std::string> concat(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The second list goes behind the first because environment changes are compared in order: the
// gateway pair comes first, then the effort variables.
EnvChanges concat_env(const EnvChanges& a, const EnvChanges& b) {
  EnvChanges out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The fields are the server name, the command, its arguments (none here) and its environment,
// which is where the token travels.
McpServerSpec computer_spec() {
  return {"quilm-computer", "/opt/quilm/quilm-computer-use", {}, {{"QUILM_CU_TOKEN", kToken}}};
}

// The two server callbacks are assigned after install, so these fixed descriptions hold whatever
// install put there. The memory description has no bot id: the adapter appends "--bot-id" and the
// id from the run, as the expected file in ClaudeCommandLines shows.
EngineServices test_services() {
  EngineServices s;
  adapters::install(s);
  s.computer_use_server = [] { return Result<McpServerSpec>(computer_spec()); };
  s.memory_server = [] {
    return Result<McpServerSpec>(
        McpServerSpec{"quilm-memory", "/opt/quilm/quilm-next", {"--memory-mcp"}, {}});
  };
  return s;
}

// An adapter of the engine that sees these services.
std::unique_ptr<EngineAdapter> engine_with(const std::string& id, const EngineServices& services) {
  // Any id other than "claude" gives the CodeBuddy adapter, so a misspelt id in a case table would
  // test the wrong engine without an error here.
  std::unique_ptr<EngineAdapter> e;
  if (id == "claude")
    e = std::make_unique<ClaudeEngine>();
  else
    e = std::make_unique<CodebuddyEngine>();
  // Callers keep the services in a named variable that outlives the adapter, which works whether
  // the adapter copies them or refers to them.
  e->use_services(services);
  return e;
}

// The files in a staging folder (none when the folder is missing).
std::vector<stdfs::path> files_in(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  // With the error code the constructor does not throw on a missing folder but gives the end
  // iterator. A check for "no files" therefore also passes when the folder was never created.
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// lstat looks at the entry itself, so a symbolic link would show its own mode and not that of its
// target. The mask removes the file type and keeps the permission, set-id and sticky bits. A
// missing file gives 0, which fails the checks for 0600 and 0700.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The arguments with the file that follows each "--mcp-config" replaced by "MCP".
std::vector<std::string> masked(std::vector<std::string> args) {
  // The staged names differ from launch to launch, so a fixed expectation needs a placeholder. The
  // bound i + 1 < size keeps the write inside the vector and also copes with an empty list; a flag
  // at the very end, with no value behind it, stays as it is and shows up as a mismatch.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--mcp-config") args[i + 1] = "MCP";
  return args;
}

// The usual starting point of these tests is a private home with a signed-in account and a gateway
// address. gtest builds a new fixture object for each test, so settings written by one are not the
// starting point of the next.
class ClaudeLaunch : public ::testing::Test {
 protected:
  PrivateHome home;

  void SetUp() override {
    // Done here before the first save and again in TearDown, so credential state held by the
    // process does not pass from one test to another.
    settings::reset_credentials_for_tests(true);
    // A fatal failure in SetUp keeps the test body from running, so the cases do not run against a
    // home that could not be prepared.
    ASSERT_TRUE(paths::ensure_app_home());
    // A value in the shell that runs the tests would be inherited by the launch, and the expected
    // ANTHROPIC_BASE_URL change would then be absent.
    home.env().set("ANTHROPIC_BASE_URL", std::nullopt);
    save(true, true);
  }
  void TearDown() override { settings::reset_credentials_for_tests(true); }

  // Starts from the default record and not from what is stored, so a call replaces the earlier
  // state: save(false, true) also removes the account that SetUp wrote. It returns void because
  // ASSERT_TRUE can be used only in such functions.
  static void save(bool signed_in, bool gateway) {
    // Held until the function returns, so the write below happens under the lock.
    auto lock = settings::lock_settings();
    settings::AppSettings s = settings::AppSettings::default_record();
    if (signed_in) {
      settings::NorvAccount a;
      a.token = "tok";
      a.userId = 7;
      // The last field is the first eight characters of kKey; keep it in step when the key
      // changes.
      a.keys = {{"k", kKey, "orv-0123"}};
      a.loginAt = "2026-01-01 00:00";
      s.norvAccount = a;
    }
    // Without this entry a Claude launch is refused, even with an account; the "no gateway
    // address" case relies on that.
    if (gateway) s.extra["gatewayBaseUrl"] = kGateway;
    ASSERT_TRUE(settings::save_settings(s));
  }

  // Leaves permission, tool constraints, effort, servers and the rest unset, so a case's edit
  // shows everything that sets it apart from a plain launch.
  RunSpec base_spec() const {
    RunSpec spec;
    // The same path as ws in the command line tests, which is why ws among the extra folders is
    // expected to be skipped as the workspace.
    spec.cwd = home.root() / "ws";
    spec.prompt = "hello";
    return spec;
  }
};

// Each case edits a fresh spec, builds the command and compares the complete argument and
// environment lists, so an extra, missing or moved entry fails. The checks after that cover the
// prompt on stdin, the secrets and the staged file.
TEST_F(ClaudeLaunch, ClaudeCommandLines) {
  const std::string ws = (home.root() / "ws").string();
  const EnvChanges gateway_env = {{"ANTHROPIC_AUTH_TOKEN", kKey}, {"ANTHROPIC_BASE_URL", kGateway}};
  // The program is left out of args because the command holds it in a field of its own. Expected
  // arguments carry "MCP" in place of the staged file's path.
  struct Case {
    const char* what;
    std::function<void(RunSpec&)> edit;
    std::vector<std::string> args;  // after the program
    EnvChanges env;
  };
  const std::vector<Case> cases = {
      {"auto by default, with the web tools", [](RunSpec&) {},
       concat(kFixed, {"--permission-mode", "acceptEdits", "--allowedTools", "WebSearch", "WebFetch"}),
       gateway_env},
      {"an unknown permission is auto", [](RunSpec& s) { s.permission = "yolo"; },
       concat(kFixed, {"--permission-mode", "acceptEdits", "--allowedTools", "WebSearch", "WebFetch"}),
       gateway_env},
      {"bypass has no permission mode", [](RunSpec& s) { s.permission = "bypass"; },
       concat(kFixed, {"--dangerously-skip-permissions"}), gateway_env},
      {"manual", [](RunSpec& s) { s.permission = "manual"; },
       concat(kFixed, {"--permission-mode", "default"}), gateway_env},
      {"plan", [](RunSpec& s) { s.permission = "plan"; }, concat(kFixed, {"--permission-mode", "plan"}),
       gateway_env},
      {"empty constraints forbid every guarded tool",
       [](RunSpec& s) {
         // A list that is set but empty is not the same as no list. It turns the requested bypass
         // into plan mode, leaves "--allowedTools" without a name and puts the five guarded tools
         // behind "--disallowedTools".
         s.tool_constraints = std::vector<std::string>{};
         s.permission = "bypass";
       },
       concat(kFixed, {"--permission-mode", "plan", "--allowedTools", "--disallowedTools", "Bash", "Edit",
                       "Write", "NotebookEdit", "Task"}),
       gateway_env},
      {"constraints Bash and Read",
       [](RunSpec& s) {
         // Bash is named, so it leaves the five guarded tools and four remain forbidden; Read is
         // not one of them and only joins the allowed list. The constraints also replace the
         // default acceptEdits with plan and keep the web tools out.
         s.tool_constraints = std::vector<std::string>{"Bash", "Read"};
       },
       concat(kFixed, {"--permission-mode", "plan", "--allowedTools", "Bash", "Read", "--disallowedTools",
                       "Edit", "Write", "NotebookEdit", "Task"}),
       gateway_env},
      {"effort low has no thinking budget",
       [](RunSpec& s) {
         // Plan mode adds no web tools, so what differs from the plain plan case comes from the
         // effort alone: the flag and the level variable, without MAX_THINKING_TOKENS.
         s.permission = "plan";
         s.effort = "low";
       },
       concat(kFixed, {"--permission-mode", "plan", "--effort", "low"}),
       concat_env(gateway_env, {{"CLAUDE_CODE_EFFORT_LEVEL", "low"}})},
      {"effort high",
       [](RunSpec& s) {
         s.permission = "plan";
         // From here the thinking budget joins the level variable: 65536 for high, and four times
         // that, 262144, for max and ultra.
         s.effort = "high";
       },
       concat(kFixed, {"--permission-mode", "plan", "--effort", "high"}),
       concat_env(gateway_env, {{"CLAUDE_CODE_EFFORT_LEVEL", "high"}, {"MAX_THINKING_TOKENS", "65536"}})},
      {"effort max",
       [](RunSpec& s) {
         s.permission = "plan";
         s.effort = "max";
       },
       concat(kFixed, {"--permission-mode", "plan", "--effort", "max"}),
       concat_env(gateway_env, {{"CLAUDE_CODE_EFFORT_LEVEL", "max"}, {"MAX_THINKING_TOKENS", "262144"}})},
      {"effort ultra passes as given",
       [](RunSpec& s) {
         s.permission = "plan";
         // The word reaches both the flag and the variable unchanged and shares the budget of max.
         // CodeBuddy differs: there "ultra" becomes "max".
         s.effort = "ultra";
       },
       concat(kFixed, {"--permission-mode", "plan", "--effort", "ultra"}),
       concat_env(gateway_env, {{"CLAUDE_CODE_EFFORT_LEVEL", "ultra"}, {"MAX_THINKING_TOKENS", "262144"}})},
      {"model, extra dirs (workspace, blank and repeated ones skipped) and resume",
       [ws](RunSpec& s) {
         s.permission = "plan";
         s.model = "claude-test-1";
         // Five entries become two: ws is the working folder, the second is blank, " /data/b " is
         // trimmed, and the last repeats the third. The others keep the order in which they first
         // appear.
         s.extra_dirs = {ws, "  ", "/data/a", " /data/b ", "/data/a"};
         s.session_id = "sess-1";
       },
       concat(kFixed, {"--permission-mode", "plan", "--model", "claude-test-1", "--add-dir", "/data/a",
                       "--add-dir", "/data/b", "--resume", "sess-1"}),
       gateway_env},
      {"computer use and a memory bot in one file, the web tools first",
       [](RunSpec& s) {
         // The permission stays unset, so the default web tools are in the list and the two server
         // names follow them. Both servers share one "--mcp-config".
         s.computer_use = true;
         s.memory_bot = "bot-1";
       },
       concat(kFixed, {"--permission-mode", "acceptEdits", "--mcp-config", "MCP", "--allowedTools",
                       "WebSearch", "WebFetch", "mcp__quilm-computer", "mcp__quilm-memory"}),
       gateway_env},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunSpec spec = base_spec();
    c.edit(spec);
    const EngineServices services = test_services();
    auto built = engine_with("claude", services)->build_cli_command(spec, kProgram);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->program, kProgram);
    EXPECT_EQ(masked(built->args), c.args);
    EXPECT_EQ(built->env, c.env);
    // The Claude arguments include the permission prompt tool on stdio; the CodeBuddy cases, which
    // lack it, expect false here.
    EXPECT_TRUE(built->keep_stdin_open);
    // The prompt goes in as one JSON message on stdin and does not appear among the arguments.
    EXPECT_EQ(built->stdin_text,
              R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hello"}]}})");
    // A command line can be read by other users through the process list, so the key may travel
    // only in the environment.
    for (const auto& a : built->args)
      EXPECT_EQ(a.find(kKey), std::string::npos) << "the key is on the command line";
    const bool with_servers = spec.computer_use || spec.memory_bot;
    // Fatal because the path is read by index below. A launch without servers must stage nothing.
    ASSERT_EQ(built->staging_paths.size(), with_servers ? 1u : 0u);
    if (with_servers) {
      const stdfs::path file = built->staging_paths[0];
      EXPECT_EQ(file.parent_path(), launch::claude_staging_dir());
      // The file holds the server's token in clear text, so both it and its folder are restricted
      // to their owner.
      EXPECT_EQ(mode_of(file), 0600u);
      EXPECT_EQ(mode_of(file.parent_path()), 0700u);
      // The text is compared byte for byte, so server order and key order count. An empty argument
      // list is written as [], while the memory server, which has no environment, gets no "env"
      // key at all. Its "--bot-id" and "bot-1" come from memory_bot.
      EXPECT_EQ(
          slurp(file),
          R"({"mcpServers":{"quilm-computer":{"command":"/opt/quilm/quilm-computer-use","args":[],"env":{"QUILM_CU_TOKEN":"cu-token-3f9a"}},)"
          R"("quilm-memory":{"command":"/opt/quilm/quilm-next","args":["--memory-mcp","--bot-id","bot-1"]}}})");
      for (const auto& a : built->args)
        EXPECT_EQ(a.find(kToken), std::string::npos) << "the token is on the command line";
      // The staged file is still on disk after the build, so the case removes it itself.
      stdfs::remove(file);
    }
  }
}

// Covers who decides the base address, then the launches that must be refused before anything is
// staged.
TEST_F(ClaudeLaunch, ClaudeGatewayEnvironmentAndRefusals) {
  RunSpec spec = base_spec();
  {
    SCOPED_TRACE("a base address of the user's own is inherited, not replaced");
    // The command's env lists changes, not the full environment. Leaving ANTHROPIC_BASE_URL out of
    // it lets the user's value through, while the key is still added.
    home.env().set("ANTHROPIC_BASE_URL", "http://proxy.local:8080");
    auto built = ClaudeEngine().build_cli_command(spec, kProgram);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->env, (EnvChanges{{"ANTHROPIC_AUTH_TOKEN", kKey}}));
    home.env().set("ANTHROPIC_BASE_URL", "  ");
    built = ClaudeEngine().build_cli_command(spec, kProgram);
    ASSERT_TRUE(built) << built.error();
    // The outer optional tells whether the command changes the variable, the inner one holds the
    // new value; both must be present here.
    EXPECT_EQ(built->env_change("ANTHROPIC_BASE_URL"), std::optional<std::optional<std::string>>(kGateway))
        << "a blank one counts as none, so the key never goes to the program's default host";
    // Back to the state SetUp gave, so the refusal cases do not depend on the block above.
    home.env().set("ANTHROPIC_BASE_URL", std::nullopt);
  }
  const std::string not_signed_in =
      "尚未登录Orvane账号：请到「设置 → Orvane账号」登录后使用（CLI "
      "将自动使用您的账号密钥调用Orvane聚合网关）";
  struct Case {
    const char* what;
    bool signed_in, gateway;
    std::optional<std::string> permission;
    std::string error;
  };
  const Case cases[] = {
      {"no account", false, true, std::nullopt, not_signed_in},
      {"no account, also in bypass", false, true, "bypass", not_signed_in},
      {"no gateway address", true, false, std::nullopt,
       "Orvane聚合网关地址未配置：请在设置中填写 gatewayBaseUrl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the record that SetUp saved, including the part this case wants absent.
    save(c.signed_in, c.gateway);
    RunSpec s = spec;
    s.permission = c.permission;
    // Asks for a server so that the launch has something to stage. Without it the empty folder
    // checked below would prove nothing.
    s.computer_use = true;
    const EngineServices services = test_services();
    auto built = engine_with("claude", services)->build_cli_command(s, kProgram);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.error);
    EXPECT_TRUE(files_in(launch::claude_staging_dir()).empty());
  }
}

// A launch that fails after (or while) it needs its MCP file leaves nothing staged.
TEST_F(ClaudeLaunch, FailedLaunchesLeaveNothingStaged) {
  // The computer-use description still works here and the memory one fails, so the launch breaks
  // with one of its two servers already described.
  EngineServices failing = test_services();
  failing.memory_server = [] { return Result<McpServerSpec>(fail("the memory store cannot be opened")); };
  // An empty error means that the launch has to fail but its text is not compared.
  struct Case {
    const char* what;
    std::string engine;
    const EngineServices* services;
    bool image, memory;
    std::string error;
  };
  // "none" is default-constructed and gets neither install nor a server callback, which leads to
  // the "not available in this build" text. The cases point to these objects, so they have to be
  // declared before the table and outlive it. With both servers missing, the computer-use error is
  // the one reported.
  const EngineServices working = test_services(), none;
  const std::vector<Case> cases = {
      {"claude: an image that cannot be loaded", "claude", &working, true, false, ""},
      {"codebuddy: an image that cannot be loaded", "codebuddy", &working, true, false, ""},
      {"claude: no computer-use server in this build", "claude", &none, false, false,
       "the computer-use MCP server is not available in this build"},
      {"codebuddy: no servers in this build", "codebuddy", &none, false, true,
       "the computer-use MCP server is not available in this build"},
      {"claude: the memory server description fails", "claude", &failing, false, true,
       "the memory store cannot be opened"},
      {"codebuddy: the memory server description fails", "codebuddy", &failing, false, true,
       "the memory store cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunSpec spec = base_spec();
    // On in each case, so every launch here wants an MCP file and could leave one behind.
    spec.computer_use = true;
    if (c.memory) spec.memory_bot = "bot-1";
    if (c.image) spec.image_paths = {(home.root() / "ws" / "missing.png").string()};
    auto engine = engine_with(c.engine, *c.services);
    auto built = engine->build_cli_command(spec, kProgram);
    ASSERT_FALSE(built);
    if (!c.error.empty()) {
      EXPECT_EQ(built.error(), c.error);
    }
    // Both folders are checked whichever engine ran, so a file staged in the other engine's folder
    // is caught too.
    EXPECT_TRUE(files_in(launch::claude_staging_dir()).empty());
    EXPECT_TRUE(files_in(launch::codebuddy_staging_dir()).empty());
  }
}

TEST_F(ClaudeLaunch, AttachedServersGoIntoASecondFile) {
  // The loop variable is a std::string on purpose: with auto it would be a const char*, and the
  // comparison with "claude" below would compare pointers.
  for (std::string engine_id : {"claude", "codebuddy"}) {
    SCOPED_TRACE(engine_id);
    const EngineServices services = test_services();
    auto engine = engine_with(engine_id, services);
    RunSpec spec = base_spec();
    // Gives the launch a staged file of its own, so the attached server has to land at index 1.
    spec.computer_use = true;
    auto built = engine->build_cli_command(spec, kProgram);
    ASSERT_TRUE(built) << built.error();
    EngineCommand cmd = std::move(*built);
    Json def = Json::parse(R"({"command":"/usr/bin/probe","args":["-x"],"env":{"SECRET":"s3"}})");
    // Changes cmd in place: it adds a staging path and puts the flag and the file at the end of
    // the arguments.
    ASSERT_TRUE(engine->attach_mcp_config(cmd, {{"probe", def}}, spec.cwd));
    ASSERT_EQ(cmd.staging_paths.size(), 2u);
    const stdfs::path second = cmd.staging_paths[1];
    EXPECT_EQ(second.parent_path(),
              engine_id == "claude" ? launch::claude_staging_dir() : launch::codebuddy_staging_dir());
    EXPECT_EQ(mode_of(second), 0600u);
    // The server starts through our lazy proxy; its variables stay in the private file.
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();
    // The expected command is the running test binary, since the proxy is started from the current
    // executable. The original command and its arguments move behind "--", so "/usr/bin/probe"
    // with "-x" becomes the last two arguments. Doubled braces are fmt's escape for one brace, and
    // dumping the path as Json quotes and escapes it.
    EXPECT_EQ(slurp(second),
              fmt::format(R"({{"mcpServers":{{"probe":{{"type":"stdio","command":{},)"
                          R"("args":["--mcp-lazy","--","/usr/bin/probe","-x"],"env":{{"SECRET":"s3"}}}}}}}})",
                          Json(self).dump()));
    ASSERT_GE(cmd.args.size(), 2u);
    EXPECT_EQ(cmd.args[cmd.args.size() - 2], "--mcp-config");
    EXPECT_EQ(cmd.args.back(), second.string());
    // The first file keeps its flag; the second is added beside it and not merged into it.
    EXPECT_EQ(std::count(cmd.args.begin(), cmd.args.end(), "--mcp-config"), 2);
    for (const auto& p : cmd.staging_paths) stdfs::remove(p);
  }
}

TEST_F(ClaudeLaunch, CodebuddyCommandLines) {
  const std::string ws = (home.root() / "ws").string();
  // CodeBuddy guards nine tools, against five for Claude. These are the eight left when Edit is
  // allowed.
  const std::vector<std::string> forbidden_but_edit = {"Bash", "PowerShell", "Write",    "NotebookEdit",
                                                       "Task", "Agent",      "Workflow", "TeamCreate"};
  // Has no env field because CodeBuddy launches are expected to change no variables, which the
  // loop checks for each case.
  struct Case {
    const char* what;
    std::function<void(RunSpec&)> edit;
    std::vector<std::string> args;  // after the program
  };
  const std::vector<Case> cases = {
      {"bypass: -y and no allowed tools", [](RunSpec& s) { s.permission = "bypass"; },
       concat(kCodebuddyFixed, {"-y"})},
      {"auto with the web tools", [](RunSpec& s) { s.permission = "auto"; },
       concat(kCodebuddyFixed, {"--permission-mode", "auto", "--allowedTools", "WebSearch", "WebFetch"})},
      {"manual is not a CodeBuddy mode: auto", [](RunSpec& s) { s.permission = "manual"; },
       concat(kCodebuddyFixed, {"--permission-mode", "auto", "--allowedTools", "WebSearch", "WebFetch"})},
      {"computer use with plan",
       [](RunSpec& s) {
         // The server's name is the whole allowed list, as plan mode adds no web tools. Unlike the
         // Claude order, "--mcp-config" comes before "--permission-mode".
         s.permission = "plan";
         s.computer_use = true;
       },
       concat(kCodebuddyFixed,
              {"--mcp-config", "MCP", "--permission-mode", "plan", "--allowedTools", "mcp__quilm-computer"})},
      {"a reading tool and Edit (blank names dropped)",
       [](RunSpec& s) {
         s.permission = "bypass";
         // " Read " is trimmed and the empty name dropped, which leaves two. They appear twice:
         // joined by a comma after "--tools" and as separate arguments after "--allowedTools". As
         // with Claude, constraints turn bypass into plan.
         s.tool_constraints = std::vector<std::string>{" Read ", "", "Edit"};
       },
       concat(concat(kCodebuddyFixed, {"--permission-mode", "plan", "--tools", "Read,Edit", "--allowedTools",
                                       "Read", "Edit", "--disallowedTools"}),
              forbidden_but_edit)},
      {"constraints with the memory server",
       [](RunSpec& s) {
         s.tool_constraints = std::vector<std::string>{"Read"};
         // The server joins the named tools in both lists. Read is not a guarded tool, so all nine
         // guarded ones stay forbidden.
         s.memory_bot = "bot-2";
       },
       concat(kCodebuddyFixed,
              {"--mcp-config", "MCP", "--permission-mode", "plan", "--tools", "Read,mcp__quilm-memory",
               "--allowedTools", "Read", "mcp__quilm-memory", "--disallowedTools", "Bash", "PowerShell",
               "Edit", "Write", "NotebookEdit", "Task", "Agent", "Workflow", "TeamCreate"})},
      {"ultra passes as max; model trimmed; folders; resume",
       [ws](RunSpec& s) {
         s.permission = "plan";
         s.effort = "ultra";
         s.model = " glm-5 ";
         // One folder of four remains: the workspace, the repeated entry and the blank one are
         // skipped. Resuming uses "-r" here, where Claude gets "--resume".
         s.extra_dirs = {ws, "/data/a", "/data/a", " "};
         s.session_id = "s-9";
       },
       concat(kCodebuddyFixed, {"--permission-mode", "plan", "--model", "glm-5", "--effort", "max",
                                "--add-dir", "/data/a", "-r", "s-9"})},
      {"high passes unchanged",
       [](RunSpec& s) {
         s.permission = "plan";
         s.effort = "high";
       },
       concat(kCodebuddyFixed, {"--permission-mode", "plan", "--effort", "high"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunSpec spec = base_spec();
    c.edit(spec);
    const EngineServices services = test_services();
    auto built = engine_with("codebuddy", services)->build_cli_command(spec, kProgram);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(masked(built->args), c.args);
    EXPECT_TRUE(built->env.empty()) << "CodeBuddy uses its own account";
    EXPECT_FALSE(built->keep_stdin_open);
    ASSERT_TRUE(built->stdin_text);
    const bool with_servers = spec.computer_use || spec.memory_bot;
    ASSERT_EQ(built->staging_paths.size(), with_servers ? 1u : 0u);
    if (with_servers) {
      const stdfs::path file = built->staging_paths[0];
      EXPECT_EQ(file.parent_path(), launch::codebuddy_staging_dir());
      EXPECT_TRUE(file.filename().string().starts_with("mcp-"));
      EXPECT_EQ(mode_of(file), 0600u);
      auto doc = Json::parse(slurp(file));
      // No case in this table asks for both servers, so one entry is expected, and the next check
      // tells which of the two it is.
      EXPECT_EQ(doc["mcpServers"].size(), 1u);
      EXPECT_EQ(doc["mcpServers"].contains("quilm-computer"), spec.computer_use);
      for (const auto& a : built->args) EXPECT_EQ(a.find(kToken), std::string::npos);
      stdfs::remove(file);
    }
  }

  // The list has entries, but none is left after trimming. The launch is refused instead of
  // running without limits.
  RunSpec blank = base_spec();
  blank.tool_constraints = std::vector<std::string>{" ", ""};
  const EngineServices services = test_services();
  auto refused = engine_with("codebuddy", services)->build_cli_command(blank, kProgram);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tool constraints must not be empty");
}

// Two launches in a row never share a settings file: each name carries a fresh UUID and the file
// is created only when new.
TEST_F(ClaudeLaunch, CodebuddySettingsFilesAreNeverShared) {
  const stdfs::path folder = launch::codebuddy_staging_dir();
  const Json value = Json::parse(R"({"mcpServers":{}})");
  auto a = codebuddy::prepare_private_settings(folder, "mcp", value);
  auto b = codebuddy::prepare_private_settings(folder, "mcp", value);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Folder, prefix and content are the same in both calls, so only the generated name can tell the
  // files apart.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(mode_of(*a), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(slurp(*a), R"({"mcpServers":{}})");

  // A folder that cannot be created gives the CodeBuddy text.
  quilm::testing::write_file(home.root() / "plain-file", "x");
  // "plain-file" is a regular file, so no folder can be created below it, whatever rights the test
  // runs with.
  auto refused = codebuddy::prepare_private_settings(home.root() / "plain-file" / "sub", "channel", value);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("create CodeBuddy staging directory: ")) << refused.error();
}

}  // namespace
}  // namespace quilm::engine::claude_launch
