/*
 * Tests how an MCP server is chosen to be started on demand and what is then handed to the engine.
 * Rules first decide whether an entry may use that mode; the chosen mode is stored in the settings
 * under a key built from the entry id; a run then collects the matching servers with their full
 * definitions and writes them to a config file that wraps each command in the lazy proxy. The
 * cases follow that path and share a test home whose files and settings stand for the user's.
 */
#include "mcp/launch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/launch/lazy_mcp.h"
#include "mcp/support.h"
#include "settings/settings.h"

namespace quilm::mcp::launch {
namespace {

using quilm::testing::J;
using quilm::testing::mode_of;
using quilm::testing::slurp;
using testing::Home;

TEST(ExpandEnv, PlaceholdersDefaultsAndUnclosedText) {
  Home h;
  // Three states are needed: set, set but empty, and absent. With a default given, empty is
  // treated like absent; without one, an absent variable becomes nothing.
  env::set("QUILM_T_SET", "v");
  env::set("QUILM_T_EMPTY", "");
  env::set("QUILM_T_UNSET", std::nullopt);
  struct Case {
    const char* in;
    std::string want;
  };
  // In the nested row the default is "${QUILM_T_SET", up to the first closing brace. The second
  // brace is left over as plain text and appended, and the result is not expanded again. In "a:-b"
  // only the first ":-" separates name and default.
  const Case cases[] = {
      {"${HOME}/x", h.home.string() + "/x"},
      {"${QUILM_T_UNSET:-abc}", "abc"},
      {"a${QUILM_T_UNSET}b", "ab"},
      {"${QUILM_T_EMPTY:-d}", "d"},
      {"${QUILM_T_SET:-d}", "v"},
      {"x ${QUILM_T_SET", "x ${QUILM_T_SET"},
      {"${QUILM_T_UNSET:-${QUILM_T_SET}}", "${QUILM_T_SET}"},  // the default ends at the first "}"
      {"${QUILM_T_UNSET:-a:-b}", "a:-b"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe::expand_env(c.in), c.want) << c.in;
  McpServerDefinition raw;
  raw.workspace_file = true;
  EXPECT_EQ(expand_field(raw, "${HOME}"), "${HOME}") << "workspace files stay raw";
  raw.workspace_file = false;
  EXPECT_EQ(expand_field(raw, "${HOME}"), h.home.string());
}

// Builds a stdio entry with a command, so a row of a table only has to state what differs from
// that.
McpConfigEntry entry(std::string engine, std::string source, std::string name,
                     std::optional<std::string> transport = "stdio") {
  McpConfigEntry e;
  e.engine = std::move(engine);
  e.source = std::move(source);
  e.name = std::move(name);
  // Uses the members, since the parameters have already been moved from.
  e.id = e.source + ":" + e.name;
  e.transport = std::move(transport);
  e.command = "x";
  return e;
}

TEST(LaunchRules, ReasonsInOrderScopesAndShadowing) {
  struct Case {
    McpConfigEntry e;
    std::optional<std::string> want;
  };
  auto with_env = entry("omp", "omp_user", "o");
  with_env.env_keys = {"K"};
  auto no_command = entry("claude", "claude_user", "n", std::nullopt);
  no_command.command.reset();
  auto local = entry("claude", "claude_user", "l", "local");
  // Rows that break two rules show which is tested first: the kimi entry also has a refused
  // transport, and codex_project "c.d" also has a refused name, but reports project_trust.
  // Transport "local" is accepted like "stdio".
  const Case cases[] = {
      {entry("kimi", "kimi_user", "k", "sse"), "engine"},  // the engine is tested first
      {entry("claude", "claude_user", "s", "sse"), "transport"},
      {no_command, "transport"},
      {local, std::nullopt},
      {entry("omp", "omp_project", "p"), "workspace_file"},
      {with_env, "workspace_env"},
      {entry("codex", "codex_project", "c.d"), "project_trust"},
      {entry("codex", "codex_user", "c.d"), "name"},
      {entry("codex", "codex_user", "c-d_1"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(on_demand_unsupported_reason(c.e), c.want) << c.e.id;

  // The rank depends on the engine, not on the suffix: a local source is 0 for claude and
  // codebuddy but 2 for kimi and qoder-cn. The lower rank wins when names collide.
  EXPECT_EQ(config::scope_of_source("claude", "claude_local"), 0);
  EXPECT_EQ(config::scope_of_source("codebuddy", "codebuddy_local"), 0);
  EXPECT_EQ(config::scope_of_source("kimi", "kimi_local"), 2);
  EXPECT_EQ(config::scope_of_source("qoder-cn", "qoder_cn_local"), 2);
  EXPECT_EQ(config::scope_of_source("claude", "claude_project"), 1);
  EXPECT_EQ(config::scope_of_source("dsh", "dsh_profile"), 2);

  // Shadowing compares entries of the same engine and name. Of the three claude "x" entries the
  // local one wins and the other two are reported; codex "x" and claude "y" have no rival.
  const std::vector<McpConfigEntry> all{
      entry("claude", "claude_user", "x"), entry("claude", "claude_local", "x"),
      entry("claude", "claude_project", "x"), entry("codex", "codex_user", "x"),
      entry("claude", "claude_user", "y")};
  EXPECT_EQ(shadowed_entries(all), (std::set<std::string>{"claude_user:x", "claude_project:x"}));
  EXPECT_EQ(launch_mode_unsupported(all[0], shadowed_entries(all)), "shadowed");
  EXPECT_EQ(launch_mode_unsupported(all[1], shadowed_entries(all)), std::nullopt);
}

TEST(LaunchModes, StoredPerKeyAndRefusedWithReasons) {
  Home h;
  h.put(h.home / ".claude.json", R"({"mcpServers": {"x": {"command": "npx", "args": ["s"], "env": {"K": "v"}},
      "sse": {"type": "sse", "url": "https://h/"}}})");
  h.put(h.ws / ".mcp.json", R"({"mcpServers": {"p": {"command": "node"}}})");
  h.put(h.home / ".kimi-code/mcp.json", R"({"mcpServers": {"k": {"command": "a"}}})");
  int announced = 0;
  // Counts announcements through the callback, so the test can tell a refused change from an
  // accepted one.
  auto set = [&](const char* id, const char* mode, std::optional<std::string> ws) {
    return mcp_set_launch_mode(*h.db, {id, mode, std::move(ws)}, [&] { ++announced; });
  };
  struct Refusal {
    const char* id;
    const char* mode;
    std::string code, message;
  };
  // Mode names are case-sensitive: "OnDemand" is unknown, while "onDemand" reaches the rules on
  // engine and transport.
  const Refusal refusals[] = {
      {"kimi_user:k", "onDemand", "unsupported", "launch mode unsupported: engine"},
      {"claude_user:sse", "onDemand", "unsupported", "launch mode unsupported: transport"},
      {"claude_user:x", "OnDemand", "invalid_input", "unknown launch mode: OnDemand"},
      {"claude_user:none", "onDemand", "not_found", "MCP entry not found"},
  };
  for (const auto& r : refusals) {
    auto got = set(r.id, r.mode, h.wss());
    ASSERT_FALSE(got) << r.id;
    EXPECT_EQ(to_json(got.error()), (Json{{"code", r.code}, {"message", r.message}})) << r.id;
  }
  EXPECT_EQ(announced, 0) << "a refused change is not announced";
  // Eager is the default, so setting it succeeds and is announced but leaves no entry in the
  // settings.
  auto eager = set("claude_user:x", "eager", std::nullopt);
  ASSERT_TRUE(eager) << eager.error().message;
  EXPECT_EQ(announced, 1);
  EXPECT_TRUE(settings::load_settings()->mcpLaunchModes.empty());

  auto on = set("claude_user:x", "onDemand", std::nullopt);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ((*on)["launchMode"], "onDemand");
  auto project = set("claude_project:p", "onDemand", h.wss());
  ASSERT_TRUE(project) << project.error().message;
  // A user entry is stored under its id alone, a project entry under workspace, "|" and id, so the
  // same project server can have different modes in two workspaces.
  EXPECT_EQ(settings::load_settings()->mcpLaunchModes,
            (std::map<std::string, std::string>{{"claude_user:x", "onDemand"},
                                                {h.wss() + "|claude_project:p", "onDemand"}}));

  // A project entry's mode belongs to its workspace.
  std::vector<McpConfigEntry> listed{entry("claude", "claude_project", "p")};
  // The helper does not fill in the scope, so it is set by hand.
  listed[0].scope = "project";
  apply_launch_modes(listed, h.wso());
  EXPECT_EQ(listed[0].launch_mode, "onDemand");
  // The list still says onDemand from the call before; applying again must reset it to eager, not
  // leave it.
  apply_launch_modes(listed, std::string("/elsewhere"));
  EXPECT_EQ(listed[0].launch_mode, "eager");
  apply_launch_modes(listed, std::nullopt);
  EXPECT_EQ(listed[0].launch_mode, "eager");
  // Without a workspace the project file is not consulted, so the id accepted above is not found.
  EXPECT_EQ(set("claude_project:p", "eager", std::nullopt).error(),
            McpError::not_found("MCP entry not found"));

  // What a Claude run in the workspace mounts: both, with their whole definitions.
  auto mounts = on_demand_servers("claude", h.wss());
  ASSERT_TRUE(mounts) << mounts.error();
  // The sse server is absent because no on-demand mode was stored for it.
  ASSERT_EQ(mounts->size(), 2u);
  EXPECT_EQ((*mounts)[0].first, "x");
  EXPECT_EQ((*mounts)[0].second, J(R"({"command": "npx", "args": ["s"], "env": {"K": "v"}})"));
  EXPECT_EQ((*mounts)[1].first, "p");
  EXPECT_TRUE(on_demand_servers("kimi", h.wss())->empty());
  // A switched-off server is not mounted.
  h.put(h.home / ".claude.json", R"({"mcpServers": {"x": {"command": "npx"}}, "projects": {")" + h.wss() +
                                     R"(": {"disabledMcpServers": ["x"]}}})");
  mounts = on_demand_servers("claude", h.wss());
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0].first, "p");
}

TEST(OnDemandFile, WrapsEveryServerIntoAPrivateFile) {
  Home h;
  using engine::launch::McpLaunchServer;
  // The second server has no env and no cwd; the expected text shows both keys left out rather
  // than written empty.
  const std::vector<McpLaunchServer> servers{{"a", "node", {"s.js", "--x"}, {{"K", "v"}}, "/w"},
                                             {"b", "uvx", {}, {}, {}}};
  auto file = engine::launch::on_demand_config_json(servers, "claude-staging", "/opt/q/quilm-next");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->parent_path(), h.home / ".quilm-next/claude-staging");
  EXPECT_TRUE(file->filename().string().starts_with("mcp-on-demand-"));
  // The file carries env values in plain text, so only its owner may read it.
  EXPECT_EQ(mode_of(*file), 0600u);
  // The wrapped command follows "--", which separates the proxy's own flag from the server's
  // arguments. The comparison is on text, so the order of keys counts too.
  EXPECT_EQ(
      slurp(*file),
      R"({"mcpServers":{"a":{"type":"stdio","command":"/opt/q/quilm-next","args":["--mcp-lazy","--","node","s.js","--x"],)"
      R"("env":{"K":"v"},"cwd":"/w"},"b":{"type":"stdio","command":"/opt/q/quilm-next","args":["--mcp-lazy","--","uvx"]}}})");
  // One server without a command fails the whole call, even though the first one is valid.
  const std::vector<McpLaunchServer> bad{{"a", "node", {}, {}, {}}, {"b", std::nullopt, {}, {}, {}}};
  EXPECT_EQ(engine::launch::on_demand_config_json(bad, "claude-staging").error(),
            "stdio entry without command");
  // With no program path given, the wrapper names the running executable, which here is the test
  // binary.
  auto own = engine::launch::lazy_wrapper_entry(servers[1]);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->command, std::filesystem::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace quilm::mcp::launch
