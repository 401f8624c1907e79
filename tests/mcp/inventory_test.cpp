#include "mcp/inventory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/stream/mcp_runtime.h"
#include "mcp/runtime.h"
#include "mcp/support.h"
#include "settings/config.h"

namespace quilm::mcp {
namespace {

using quilm::testing::J;
using testing::Home;

std::vector<std::string> all_engine_ids() {
  std::vector<std::string> ids(quilm::config::kEngineIds.begin(), quilm::config::kEngineIds.end());
  return ids;
}

const McpEngineInventory& engine_of(const McpInventory& inv, std::string_view id) {
  for (const auto& e : inv.engines)
    if (e.id == id) return e;
  throw std::runtime_error("no engine " + std::string(id));
}

TEST(Inventory, SplitsEntriesAndErrorsPerEngineSorted) {
  Home h;
  h.put(h.home / ".claude.json", R"({"mcpServers": {"beta": {"command": "b"}, "Alpha": {"command": "a"}}})");
  h.put(h.ws / ".mcp.json", R"({"mcpServers": {"p": {"command": "c"}}})");
  h.put(h.home / ".kimi-code/mcp.json", "{ broken");
  const Json detection = J(R"([{"id": "claude", "available": true}, {"id": "kimi", "available": false}])");
  auto inv = build_inventory(all_engine_ids(), detection, h.wso());
  ASSERT_EQ(inv.engines.size(), quilm::config::kEngineIds.size());
  EXPECT_GT(inv.collected_at, 0u);

  const auto& claude = engine_of(inv, "claude");
  EXPECT_TRUE(claude.available);
  std::vector<std::string> ids;
  for (const auto& e : claude.config.entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude_project:p", "claude_user:Alpha", "claude_user:beta"}));
  std::vector<std::string> sources;
  for (const auto& s : claude.sources) sources.push_back(s.source);
  EXPECT_EQ(sources, (std::vector<std::string>{"claude_user", "claude_local", "claude_project"}));
  EXPECT_EQ(claude.runtime.status, "no_session");
  EXPECT_EQ(claude.runtime.workspace, h.wss());

  const auto& kimi = engine_of(inv, "kimi");
  EXPECT_FALSE(kimi.available);
  ASSERT_EQ(kimi.config.errors.size(), 1u);
  EXPECT_EQ(kimi.config.errors[0].source, "kimi_user");
  EXPECT_EQ(kimi.runtime.status, "unsupported");
  // The shared .mcp.json is Kimi's project file too.
  ASSERT_EQ(kimi.config.entries.size(), 1u);
  EXPECT_EQ(kimi.config.entries[0].id, "kimi_project:p");
  EXPECT_EQ(kimi.sources.size(), 3u);

  for (const auto& e : inv.engines)
    if (e.id != "kimi") {
      EXPECT_TRUE(e.config.errors.empty()) << e.id;
    }
  EXPECT_EQ(engine_of(inv, "pi").support, "none");
  EXPECT_TRUE(engine_of(inv, "pi").sources.empty());
  EXPECT_FALSE(engine_of(inv, "codex").available) << "absent from detection";
}

TEST(Inventory, TheSystemEngineListHoldsNoEngineWithSources) {
  Home h;
  h.put(h.home / ".claude.json", R"({"mcpServers": {"x": {"command": "b"}}})");
  auto r = mcp_inventory(*h.db, h.wss());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ((*r)["engines"].size(), 2u);
  for (const auto& [i, id] : {std::pair{0, "api"}, std::pair{1, "hermes"}}) {
    const Json& e = (*r)["engines"][i];
    EXPECT_EQ(e["id"], id);
    EXPECT_EQ(e["support"], "native");
    EXPECT_TRUE(e["sources"].empty());
    EXPECT_TRUE(e["config"]["entries"].empty());
    EXPECT_EQ(e["runtime"],
              J(R"({"status": "unsupported", "reason": null, "workspace": null, "sessionId": null,
                                  "collectedAt": null, "entries": []})"));
  }
  auto refused = mcp_inventory(*h.db, h.home.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_input");
}

TEST(RuntimeSection, ReportsPerWorkspaceAndEndedSessions) {
  engine::mcp_runtime::reset_for_tests();
  EXPECT_EQ(runtime_section(std::nullopt).status, "no_session");
  EXPECT_FALSE(runtime_section(std::nullopt).workspace);
  auto empty = runtime_section("/w");
  EXPECT_EQ(empty.status, "no_session");
  EXPECT_EQ(empty.workspace, "/w");
  EXPECT_TRUE(empty.entries.empty());

  engine::mcp_runtime::register_session("run", "/w");
  engine::mcp_runtime::RuntimeEntry rec;
  rec.servers = engine::mcp_runtime::servers_from_report(
      {J(R"({"name": "quilm-computer", "status": "connected"})"),
       J(R"({"name": "docs", "status": "failed"})")},
      {"mcp__docs__b", "mcp__docs__a", "mcp__docs__b", "plain", "mcp__quilm-computer__x"});
  rec.session_id = "s1";
  rec.updated_at = 42;
  engine::mcp_runtime::store_entry("/w", rec);
  auto ready = runtime_section("/w");
  EXPECT_EQ(ready.status, "ready");
  EXPECT_EQ(ready.session_id, "s1");
  EXPECT_EQ(ready.collected_at, 42u);
  ASSERT_EQ(ready.entries.size(), 2u);
  EXPECT_TRUE(ready.entries[0].builtin);
  EXPECT_EQ(ready.entries[1].name, "docs");
  EXPECT_EQ(ready.entries[1].status, "failed");
  EXPECT_FALSE(ready.entries[1].builtin);
  EXPECT_EQ(ready.entries[1].tool_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ready.entries[1].resources_count, 0u);

  engine::mcp_runtime::mark_session_seen("run");
  auto ended = runtime_section("/w");
  EXPECT_EQ(ended.status, "session_ended");
  EXPECT_EQ(ended.entries.size(), 2u);
  EXPECT_EQ(runtime_section("/other").status, "no_session");
  engine::mcp_runtime::reset_for_tests();
}

TEST(FindConfigEntry, ReadsTheWholeDefinitionOrSaysWhyNot) {
  Home h;
  h.put(h.home / ".claude.json", R"({"mcpServers": {"u": {"command": " npx ", "args": ["-y", 3, "pkg"],
      "env": {"B": "2", "A": "1", "N": 5}, "url": "https://u:p@h/?token=t", "headers": {"H": "v"}, "type": "stdio"}},
      "projects": {")" + h.wss() + R"(": {"mcpServers": {"l": {"command": "loc"}}}}})");
  h.put(h.home / ".codex/config.toml",
        "[mcp_servers.c]\ncommand = \"x\"\nargs = [\"1\"]\n[mcp_servers.c.env]\nZ = \"z\"\nA = \"a\"\n");
  h.put(h.home / ".config/opencode/opencode.json",
        R"({"mcp": {"o": {"command": ["bun", "run", "s"], "args": ["x"]}}})");
  h.put(h.home / ".kimi-code/mcp.json", R"({"mcpServers": {"a:b": {"command": "k"}}})");

  auto u = find_config_entry("claude_user:u", std::nullopt);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->command, "npx");
  EXPECT_EQ(u->args, (std::vector<std::string>{"-y", "pkg"}));
  EXPECT_EQ(u->env, (Pairs{{"B", "2"}, {"A", "1"}}));
  EXPECT_EQ(u->url, "https://u:p@h/?token=t") << "the definition is not masked";
  EXPECT_EQ(u->headers, (Pairs{{"H", "v"}}));
  EXPECT_EQ(u->transport, "stdio");
  EXPECT_FALSE(u->workspace_file);

  EXPECT_EQ(find_config_entry("claude_local:l", h.wso())->command, "loc");
  auto c = find_config_entry("codex_user:c", std::nullopt);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->env, (Pairs{{"Z", "z"}, {"A", "a"}}));
  auto o = find_config_entry("opencode_user:o", std::nullopt);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->command, "bun");
  EXPECT_EQ(o->args, (std::vector<std::string>{"run", "s", "x"}));
  EXPECT_EQ(find_config_entry("kimi_user:a:b", std::nullopt)->command, "k");

  struct Bad {
    const char* id;
    bool workspace;
    McpError want;
  };
  const Bad bad[] = {
      {"nocolon", false, McpError::invalid_input("invalid MCP entry id")},
      {"claude_user:  ", false, McpError::invalid_input("MCP server name must not be empty")},
      {"claude_local:l", false,
       McpError::invalid_input("a workspace is required for project-scoped MCP config")},
      {"claude_project:p", false,
       McpError::invalid_input("a workspace is required for project-scoped MCP config")},
      {"codex_project:p", false,
       McpError::invalid_input("a workspace is required for project-scoped MCP config")},
      {"what_user:x", false, McpError::invalid_input("unknown MCP source")},
      {"grok_user:x", false, McpError::not_found("配置文件不存在，无法连接")},
      {"claude_user:nope", false, McpError::not_found("配置文件中不存在 MCP 服务「nope」")},
      {"codex_user:nope", false, McpError::not_found("配置文件中不存在 MCP 服务「nope」")},
      {"kimi_user:nope", false, McpError::not_found("配置文件中不存在 MCP 服务「nope」")},
  };
  for (const auto& b : bad) {
    auto r = find_config_entry(b.id, b.workspace ? h.wso() : std::nullopt);
    ASSERT_FALSE(r) << b.id;
    EXPECT_EQ(r.error(), b.want) << b.id;
  }
  auto missing = find_config_entry("claude_project:p", h.wso());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
}

}  // namespace
}  // namespace quilm::mcp
