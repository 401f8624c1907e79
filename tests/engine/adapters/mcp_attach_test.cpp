// How the run's MCP servers reach the agents: Codex configuration overrides (values through the
// agent's own environment, never its command line) and the omp workspace file.
#include <gtest/gtest.h>

#include <functional>

#include "engine/adapters/adapters.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/wiring.h"
#include "engine/run_start.h"

namespace quilm::engine {
namespace {

using Args = std::vector<std::string>;

Json def(const char* text) { return Json::parse(text); }

TEST(CodexMcp, ServersBecomeOverridesAndTheirValuesStayOffTheCommandLine) {
  quilm::testing::EnvGuard env;
  // One inherited variable that a server below agrees with and one that a server wants to change;
  // only the first can be mounted.
  env.set("QUILM_T_INHERITED", "same");
  env.set("QUILM_T_OTHER", "theirs");
  CodexEngine codex("/opt/quilm/quilm-next");
  EngineCommand cmd;
  cmd.program = "codex";
  cmd.args = {"exec"};
  // A variable set on the command itself is protected from a server's value just like an inherited
  // one.
  cmd.set_env("QUILM_T_PRESET", "preset");
  // Only "memory" and "plain" are mounted. The others are left out one by one and do not fail the
  // attachment: two names unfit for an override key, an HTTP server, two that would change a
  // variable codex gets, and one with an invalid variable name.
  std::vector<McpMount> servers = {
      {"memory",
       def(R"({"command":"node","args":["srv.js","--port=0"],"env":{"MEM_TOKEN":"tok-123","QUILM_T_INHERITED":"same"}})")},
      {"plain", def(R"({"command":"/usr/bin/srv"})")},
      {"has blank", def(R"({"command":"x"})")},
      {"web", def(R"({"type":"http","url":"http://127.0.0.1:9/mcp"})")},
      {"clash-own", def(R"({"command":"y","env":{"QUILM_T_OTHER":"ours"}})")},
      {"clash-cmd", def(R"({"command":"z","env":{"QUILM_T_PRESET":"other"}})")},
      {"bad-name", def(R"({"command":"z","env":{"NOT-A-NAME":"v"}})")},
      {"quote\"d", def(R"({"command":"x"})")},
  };
  ASSERT_TRUE(codex.attach_mcp_config(cmd, servers, "/w"));
  // Each server's command becomes the program given to the constructor, and its real command moves
  // behind "--mcp-lazy" and "--". So "node srv.js --port=0" ends up as the last three of the five
  // args. A server without variables gets no env_vars override.
  EXPECT_EQ(cmd.args,
            (Args{"exec", "-c", "mcp_servers.memory.command=\"/opt/quilm/quilm-next\"", "-c",
                  "mcp_servers.memory.args=[\"--mcp-lazy\",\"--\",\"node\",\"srv.js\",\"--port=0\"]", "-c",
                  "mcp_servers.memory.env_vars=[\"MEM_TOKEN\",\"QUILM_T_INHERITED\"]", "-c",
                  "mcp_servers.plain.command=\"/opt/quilm/quilm-next\"", "-c",
                  "mcp_servers.plain.args=[\"--mcp-lazy\",\"--\",\"/usr/bin/srv\"]"}));
  // The values travel here while env_vars above carries only the names. QUILM_T_PRESET keeps its
  // first value, and QUILM_T_OTHER is absent because its server was dropped.
  EXPECT_EQ(cmd.env,
            (std::vector<std::pair<std::string, std::optional<std::string>>>{
                {"QUILM_T_PRESET", "preset"}, {"MEM_TOKEN", "tok-123"}, {"QUILM_T_INHERITED", "same"}}));
  for (const auto& a : cmd.args) EXPECT_EQ(a.find("tok-123"), std::string::npos) << a;
}

TEST(OmpMcp, ServersGoIntoTheWorkspaceFileThroughTheInjector) {
  struct Call {
    std::filesystem::path workspace;
    std::vector<McpServerSpec> specs;
  };
  // Records what the injector was asked to do, so the test needs no real workspace and writes no
  // file.
  std::vector<Call> calls;
  EngineServices services;
  adapters::install(services);
  services.workspace_injector =
      [&](const std::filesystem::path& ws,
          const std::vector<McpServerSpec>& specs) -> Result<std::vector<WorkspaceInjection>> {
    // Pushed before the results are built, so calls.size() is 1 during the first call and its
    // injections carry true.
    calls.push_back({ws, specs});
    std::vector<WorkspaceInjection> out;
    for (const auto& s : specs) out.push_back({(ws / ".omp/mcp.json").string(), s.name, calls.size() == 1});
    return out;
  };
  std::vector<McpMount> servers = {
      {"quilm-computer", def(R"({"command":"/opt/cu","env":{"QUILM_CU_TOKEN":"t"}})")},
      {"memory", def(R"({"command":"/opt/mem","args":["--bot","b1"]})")}};

  auto pi = PiFamilyEngine::new_pi();
  pi->use_services(services);
  EngineCommand pi_cmd;
  // Attaching succeeds without doing anything, so a caller cannot tell from the result that the
  // servers were not mounted.
  ASSERT_TRUE(pi->attach_mcp_config(pi_cmd, servers, "/w"));
  EXPECT_TRUE(calls.empty()) << "pi never touches .omp/mcp.json";
  EXPECT_TRUE(pi_cmd.computer_use_injections.empty());

  auto omp = PiFamilyEngine::new_omp();
  // The engine refers to these services instead of copying them: the injectors replaced further
  // down take effect without another call. The services therefore have to outlive the engine.
  omp->use_services(services);
  EngineCommand cmd;
  // An injection that was there before; the attachment must append to the list and not replace it.
  cmd.computer_use_injections = {{"/earlier/.omp/mcp.json", "x", false}};
  ASSERT_TRUE(omp->attach_mcp_config(cmd, servers, "/w"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].workspace, std::filesystem::path("/w"));
  // Each server is wrapped in our lazy proxy; one with environment values stays eager (its values
  // would be written into the user's project).
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Only "memory" reaches the injector. The server with QUILM_CU_TOKEN is not in the list at all,
  // so its value cannot end up in the workspace file.
  EXPECT_EQ(
      calls[0].specs,
      (std::vector<McpServerSpec>{{"memory", self, {"--mcp-lazy", "--", "/opt/mem", "--bot", "b1"}, {}}}));
  EXPECT_EQ(cmd.computer_use_injections,
            (std::vector<WorkspaceInjection>{{"/earlier/.omp/mcp.json", "x", false},
                                             {"/w/.omp/mcp.json", "memory", true}}));
  EXPECT_TRUE(cmd.args.empty());

  // The injector's error is the attachment's error; nothing is recorded.
  services.workspace_injector = [](const std::filesystem::path&, const std::vector<McpServerSpec>&)
      -> Result<std::vector<WorkspaceInjection>> { return fail("mcp.json is not an object"); };
  EngineCommand failed;
  auto r = omp->attach_mcp_config(failed, servers, "/w");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mcp.json is not an object");
  EXPECT_TRUE(failed.computer_use_injections.empty());

  // An injector that is not set is reported as an error instead of being called.
  services.workspace_injector = nullptr;
  auto missing = omp->attach_mcp_config(failed, servers, "/w");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "workspace MCP injection is not available in this build");
}

TEST(OmpMcp, ServerDefinitions) {
  // A definition with only an address and one with an empty command get the same error, because
  // only servers started by a command can be described here.
  EXPECT_EQ(server_spec_of("a", def(R"({"url":"http://x"})")).error(), "stdio entry without command");
  EXPECT_EQ(server_spec_of("a", def(R"({"command":""})")).error(), "stdio entry without command");
  // Arguments have to be a list and environment values have to be strings; a wrong type is an
  // error and is not converted. An explicit null, as in the last case, counts as left out.
  EXPECT_FALSE(server_spec_of("a", def(R"({"command":"x","args":"notalist"})")));
  EXPECT_FALSE(server_spec_of("a", def(R"({"command":"x","env":{"K":1}})")));
  auto ok = server_spec_of("a", def(R"({"command":"x","args":null,"env":null})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->command, "x");
}

// The app server of a Codex run gets the application's own servers from the services; their
// variables are forwarded by name, so that the overlay's token never reaches the command line. A
// build without a server refuses the run that asks for it.
TEST(CodexMcp, SessionCommandMountsTheServicesOwnServers) {
  // Has no services yet, so the first request below is refused instead of starting without the
  // servers it asked for.
  CodexEngine codex;
  RunSpec spec;
  spec.cwd = "/w";
  spec.computer_use = true;
  spec.memory_bot = "bot-1";
  // The run asks for both servers, and the error names computer use, which is therefore looked up
  // before memory.
  auto refused = codex.build_session_command(spec, "/opt/codex");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the computer-use MCP server is not available in this build");

  EngineServices services;
  adapters::install(services);
  services.computer_use_server = [] {
    return Result<McpServerSpec>(
        McpServerSpec{"quilm-computer", "/opt/cu", {}, {{"QUILM_CU_TOKEN", "tok-secret"}}});
  };
  codex.use_services(services);
  // Now computer use is available and the refusal moves on to the memory server: one server that
  // is present does not make up for the other.
  auto no_memory = codex.build_session_command(spec, "/opt/codex");
  ASSERT_FALSE(no_memory);
  EXPECT_EQ(no_memory.error(), "the memory MCP server is not available in this build");

  services.memory_server = [] {
    return Result<McpServerSpec>(McpServerSpec{"quilm-memory", "/opt/q", {"--memory-mcp"}, {}});
  };
  // The server functions are asked anew for each command, so the memory server set after
  // use_services is found.
  auto cmd = codex.build_session_command(spec, "/opt/codex");
  ASSERT_TRUE(cmd) << cmd.error();
  // The overrides stand before "app-server", and these servers keep their own commands, without
  // the lazy proxy. The memory server's args are its own "--memory-mcp" plus "--bot-id" and the
  // run's memory_bot.
  const Args want = {"/opt/codex",
                     "-c",
                     "mcp_servers.quilm-computer.command=\"/opt/cu\"",
                     "-c",
                     "mcp_servers.quilm-computer.args=[]",
                     "-c",
                     "mcp_servers.quilm-computer.env_vars=[\"QUILM_CU_TOKEN\"]",
                     "-c",
                     "mcp_servers.quilm-memory.command=\"/opt/q\"",
                     "-c",
                     "mcp_servers.quilm-memory.args=[\"--memory-mcp\", \"--bot-id\", \"bot-1\"]",
                     "app-server",
                     "--enable",
                     "default_mode_request_user_input"};
  EXPECT_EQ(cmd->argv(), want);
  // The outer optional tells whether the command changes the variable at all, the inner one holds
  // the new value. Below, an empty outer optional means that QUILM_MEMORY_BOT is not touched.
  EXPECT_EQ(cmd->env_change("QUILM_CU_TOKEN"),
            std::optional<std::optional<std::string>>(std::string("tok-secret")));
  // The memory server is bound on its own command line: nothing for the agent to pass on.
  EXPECT_EQ(cmd->env_change("QUILM_MEMORY_BOT"), std::nullopt);
  for (const auto& a : cmd->argv()) EXPECT_EQ(a.find("tok-secret"), std::string::npos) << a;

  // A server variable that would change what codex itself gets, or a name the overrides cannot
  // carry bare, refuses the run.
  struct Clash {
    const char* what;
    McpServerSpec server;
    std::function<void(EngineCommand&)> before;
    const char* error;
  };
  // Puts the old value back at the end of the test, also when an ASSERT leaves it early.
  quilm::testing::EnvGuard env;
  env.set("QUILM_T_CODEX_INHERITED", "mine");
  const std::vector<Clash> clashes = {
      {"an inherited variable with another value",
       {"quilm-computer", "/opt/cu", {}, {{"QUILM_T_CODEX_INHERITED", "theirs"}}},
       nullptr,
       "MCP server quilm-computer needs QUILM_T_CODEX_INHERITED set to its own value, which would change the "
       "value "
       "codex itself gets"},
      {"a name with a dot",
       {"quilm.computer", "/opt/cu", {}, {}},
       nullptr,
       "invalid MCP server name `quilm.computer` for codex"},
      {"a variable name with a space",
       {"quilm-computer", "/opt/cu", {}, {{"A B", "1"}}},
       nullptr,
       "MCP server quilm-computer: invalid environment variable name `A B`"},
  };
  // Without the memory bot only the computer-use server is mounted, so the error in each case can
  // come from nothing else.
  RunSpec cu_only = spec;
  cu_only.memory_bot.reset();
  for (const auto& c : clashes) {
    // The server is copied into the function, which therefore does not depend on the loop
    // variable.
    services.computer_use_server = [server = c.server] { return Result<McpServerSpec>(server); };
    auto r = codex.build_session_command(cu_only, "/opt/codex");
    ASSERT_FALSE(r) << c.what;
    // Unlike attach_mcp_config, which leaves out a server it cannot mount, this refuses the whole
    // run, since the run asked for the server by name.
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The same value as inherited changes nothing and is mounted.
  services.computer_use_server = [] {
    return Result<McpServerSpec>(
        McpServerSpec{"quilm-computer", "/opt/cu", {}, {{"QUILM_T_CODEX_INHERITED", "mine"}}});
  };
  // Equal values are no clash: codex already has "mine", so passing the variable on changes
  // nothing for it.
  EXPECT_TRUE(codex.build_session_command(cu_only, "/opt/codex"));

  // A description that fails is the run's error.
  services.computer_use_server = [] { return Result<McpServerSpec>(fail("computer use driver not found")); };
  // Asks for memory too, but the failed description ends the build, and its text is passed on
  // unchanged.
  auto broken = codex.build_session_command(spec, "/opt/codex");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "computer use driver not found");
}

}  // namespace
}  // namespace quilm::engine
