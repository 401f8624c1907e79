/*
 * Tests the listing of MCP servers per engine, and the lookups that start from it, against config
 * files written into a test home and workspace. Each case that reads config puts its files on disk
 * first and then calls the code under test, so parsing, sorting and error reporting are exercised
 * together. Entries are identified by source, colon and name, such as "claude_user:beta"; the
 * listing hands that id out, and the switch, the probe plan and the definition lookup take it
 * back. The runtime section is fed separately, through session state shared by the process, which
 * its test resets before and after use.
 */
#include "mcp/inventory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "engine/stream/mcp_runtime.h"
#include "mcp/probe.h"
#include "mcp/runtime.h"
#include "mcp/support.h"
#include "mcp/switch.h"
#include "mcp/templates.h"
#include "settings/config.h"

namespace quilm::mcp {
namespace {

using quilm::testing::J;
using testing::Home;
namespace stdfs = std::filesystem;

// Copies the configured engine list, so the test that asks for these ids can compare the number of
// engines it gets with the size of the same constant.
std::vector<std::string> all_engine_ids() {
  std::vector<std::string> ids(quilm::config::kEngineIds.begin(), quilm::config::kEngineIds.end());
  return ids;
}

// Returns a reference into the inventory, so the inventory must outlive it; passing a temporary
// would leave it dangling. A missing id throws, which fails the test at that point instead of
// letting it read a wrong engine.
const McpEngineInventory& engine_of(const McpInventory& inv, std::string_view id) {
  for (const auto& e : inv.engines)
    if (e.id == id) return e;
  throw std::runtime_error("no engine " + std::string(id));
}

TEST(Inventory, SplitsEntriesAndErrorsPerEngineSorted) {
  Home h;
  // The file names "beta" before "Alpha", so the expected order further down can only come from
  // sorting, not from the order of the keys.
  h.put(h.home / ".claude.json", R"({"mcpServers": {"beta": {"command": "b"}, "Alpha": {"command": "a"}}})");
  h.put(h.ws / ".mcp.json", R"({"mcpServers": {"p": {"command": "c"}}})");
  // Text that does not parse has to end up as one error of this engine while the other engines are
  // still listed.
  h.put(h.home / ".kimi-code/mcp.json", "{ broken");
  // Detection mentions just two engines, one of them as unavailable, so the test covers present,
  // refused and absent.
  const Json detection = J(R"([{"id": "claude", "available": true}, {"id": "kimi", "available": false}])");
  auto inv = build_inventory(all_engine_ids(), detection, h.wso());
  ASSERT_EQ(inv.engines.size(), quilm::config::kEngineIds.size());
  EXPECT_GT(inv.collected_at, 0u);

  const auto& claude = engine_of(inv, "claude");
  EXPECT_TRUE(claude.available);
  std::vector<std::string> ids;
  for (const auto& e : claude.config.entries) ids.push_back(e.id);
  // The sort runs over the whole id, source first: "claude_project:p" comes before both user
  // entries although it is in another file.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude_project:p", "claude_user:Alpha", "claude_user:beta"}));
  std::vector<std::string> sources;
  for (const auto& s : claude.sources) sources.push_back(s.source);
  // Sources keep an order of their own, not the alphabetical one of the entries, and claude_local
  // is listed although no server is defined in it.
  EXPECT_EQ(sources, (std::vector<std::string>{"claude_user", "claude_local", "claude_project"}));
  EXPECT_EQ(claude.runtime.status, "no_session");
  EXPECT_EQ(claude.runtime.workspace, h.wss());

  const auto& kimi = engine_of(inv, "kimi");
  EXPECT_FALSE(kimi.available);
  // This has to be an ASSERT because the next line indexes the vector.
  ASSERT_EQ(kimi.config.errors.size(), 1u);
  EXPECT_EQ(kimi.config.errors[0].source, "kimi_user");
  EXPECT_EQ(kimi.runtime.status, "unsupported");
  // The shared .mcp.json is Kimi's project file too.
  ASSERT_EQ(kimi.config.entries.size(), 1u);
  EXPECT_EQ(kimi.config.entries[0].id, "kimi_project:p");
  // A source is listed whether or not it gave entries: Kimi's user file is broken and its own
  // workspace file was not written, yet three sources are expected.
  EXPECT_EQ(kimi.sources.size(), 3u);

  // Kimi is left out because it carries the one expected error; an error under another engine
  // would mean the broken file was charged to the wrong one.
  for (const auto& e : inv.engines)
    if (e.id != "kimi") {
      EXPECT_TRUE(e.config.errors.empty()) << e.id;
    }
  // An engine without MCP support still appears in the inventory, with no sources at all rather
  // than with sources that hold no entries.
  EXPECT_EQ(engine_of(inv, "pi").support, "none");
  EXPECT_TRUE(engine_of(inv, "pi").sources.empty());
  EXPECT_FALSE(engine_of(inv, "codex").available) << "absent from detection";
}

// The command over a home where every source kind holds one server: each entry is listed under the
// engine whose file it is in (the shared .mcp.json under each engine that reads it), the engines in
// the adapter factory's order, and detection says which agent program is installed.
TEST(Inventory, TheCommandListsEveryAgentsFilesUnderItsEngine) {
  Home h;
  const std::string ws = h.wss();
  // One config file to write: where it goes and its exact text.
  struct Source {
    stdfs::path file;
    std::string text;
  };
  // Server names differ from file to file, so an entry filed under the wrong engine or source
  // shows up in the comparison. Only "shared" is expected more than once, under the five engines
  // that read .mcp.json. The first text is a format string, hence the doubled braces; it places
  // the workspace path as a key under "projects", which is what yields claude_local:cl.
  const Source sources[] = {
      {h.home / ".claude.json", fmt::format(R"({{"mcpServers": {{"cu": {{"command": "a"}}}},
                      "projects": {{"{}": {{"mcpServers": {{"cl": {{"command": "a"}}}}}}}}}})",
                                            ws)},
      {h.ws / ".mcp.json", R"({"mcpServers": {"shared": {"command": "a"}}})"},
      {h.home / ".codex/config.toml", "[mcp_servers.xu]\ncommand = \"a\"\n"},
      {h.ws / ".codex/config.toml", "[mcp_servers.xp]\ncommand = \"a\"\n"},
      {h.home / ".kimi-code/mcp.json", R"({"mcpServers": {"ku": {"command": "a"}}})"},
      {h.ws / ".kimi-code/mcp.json", R"({"mcpServers": {"kl": {"command": "a"}}})"},
      {h.home / ".grok/config.toml", "[mcp_servers.gu]\ncommand = \"a\"\n"},
      {h.ws / ".grok/config.toml", "[mcp_servers.gp]\ncommand = \"a\"\n"},
      {h.home / ".omp/agent/mcp.json", R"({"mcpServers": {"ou": {"command": "a"}}})"},
      {h.ws / ".omp/mcp.json", R"({"mcpServers": {"op": {"command": "a"}}})"},
      {h.home / ".config/opencode/opencode.json", R"({"mcp": {"ocu": {"type": "local", "command": ["a"]}}})"},
      {h.ws / "opencode.json", R"({"mcp": {"ocp": {"type": "local", "command": ["a"]}}})"},
      {h.home / ".gemini/config/mcp_config.json", R"({"mcpServers": {"au": {"command": "a"}}})"},
      {h.ws / ".agents/mcp_config.json", R"({"mcpServers": {"ap": {"command": "a"}}})"},
      {h.home / ".qoder/settings.json", R"({"mcpServers": {"qu": {"command": "a"}}})"},
      {h.ws / ".qoder/settings.local.json", R"({"mcpServers": {"ql": {"command": "a"}}})"},
      {h.home / ".qoder-cn/settings.json", R"({"mcpServers": {"qcu": {"command": "a"}}})"},
      {h.ws / ".qoder-cn/settings.local.json", R"({"mcpServers": {"qcl": {"command": "a"}}})"},
      {h.home / ".dsh/profiles/web/cordis.yml",
       "- name: \"@deepseek-ai/dsh-mcp-client\"\n  config: {serverName: dp, command: a}\n"},
      {h.home / ".codebuddy/mcp.json", R"({"mcpServers": {"bu": {"command": "a"}}})"},
      {h.ws / ".codebuddy/mcp.json", R"({"mcpServers": {"bl": {"command": "a"}}})"},
  };
  for (const Source& s : sources) h.put(s.file, s.text);
  // An installed claude: its program override names an executable of the home.
  const stdfs::path claude = h.home / "bin/claude";
  h.put(claude, "#!/bin/sh\n");
  // The file must exist before its permissions can be changed; owner_all adds the execute bit that
  // makes it count as a program.
  stdfs::permissions(claude, stdfs::perms::owner_all);
  h.put(h.home / ".quilm-next/settings.json", fmt::format(R"({{"claudeBin": "{}"}})", claude.string()));

  auto r = mcp_inventory(*h.db, ws);
  ASSERT_TRUE(r) << r.error().message;
  // Engines with an empty list are still expected in the answer. The map sorts its keys, so it
  // says nothing about the order of engines; that is collected and compared separately.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"api", {}},
      {"hermes", {}},
      {"claude", {"claude_local:cl", "claude_project:shared", "claude_user:cu"}},
      {"kimi", {"kimi_local:kl", "kimi_project:shared", "kimi_user:ku"}},
      {"minimax", {}},
      {"codebuddy", {"codebuddy_local:bl", "codebuddy_project:shared", "codebuddy_user:bu"}},
      {"grok", {"grok_project:gp", "grok_user:gu"}},
      {"codex", {"codex_project:xp", "codex_user:xu"}},
      {"pi", {}},
      {"omp", {"omp_project:op", "omp_user:ou"}},
      {"dsh", {"dsh_profile:dp"}},
      {"agy", {"agy_project:ap", "agy_user:au"}},
      {"opencode", {"opencode_project:ocp", "opencode_user:ocu"}},
      {"qoder", {"qoder_local:ql", "qoder_project:shared", "qoder_user:qu"}},
      {"qoder-cn", {"qoder_cn_local:qcl", "qoder_cn_project:shared", "qoder_cn_user:qcu"}},
  };
  std::vector<std::string> order;
  for (const Json& e : (*r)["engines"]) {
    const std::string id = e["id"].get<std::string>();
    order.push_back(id);
    std::vector<std::string> entries;
    for (const Json& entry : e["config"]["entries"]) entries.push_back(entry["id"].get<std::string>());
    // Checked first because at() throws on an unknown key, which would hide the name of the
    // unexpected engine.
    ASSERT_TRUE(expected.contains(id)) << id;
    EXPECT_EQ(entries, expected.at(id)) << id;
    EXPECT_TRUE(e["config"]["errors"].empty()) << id << ": " << json::dump(e["config"]["errors"]);
  }
  // The loop only checks engines that turn up, so this comparison is also what catches one that is
  // missing or listed twice.
  EXPECT_EQ(order,
            (std::vector<std::string>{"api", "hermes", "claude", "kimi", "minimax", "codebuddy", "grok",
                                      "codex", "pi", "omp", "dsh", "agy", "opencode", "qoder", "qoder-cn"}));
  // Index 2 is claude by the order compared just above; if that order changes, these two lines
  // must change with it.
  EXPECT_EQ((*r)["engines"][2]["available"], true) << "claude's program is installed";
  EXPECT_EQ((*r)["engines"][2]["runtime"]["status"], "no_session");

  // The home directory exists and holds config files, so this refusal cannot come from a missing
  // path.
  auto refused = mcp_inventory(*h.db, h.home.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_input");
}

// A server added from the templates shows in the next listing, and the id and version it shows are
// the ones the switch and the probe plan take.
TEST(Inventory, AnAddedServerIsListedAndItsIdIsTakenByTheSwitchAndTheProbe) {
  Home h;
  // Claude has been run in the workspace: its record is where a user server is switched off.
  h.put(h.home / ".claude.json", fmt::format(R"({{"projects": {{"{}": {{}}}}}})", h.wss()));
  ASSERT_TRUE(templates::mcp_add_custom("my-tools", "node", {"server.js"}, std::nullopt));
  // Runs the listing afresh on each call, so a later call sees what was written to disk in
  // between. An empty result stands both for a failed listing and for an absent entry; the callers
  // assert on it before reading fields.
  const auto listed = [&]() -> std::optional<Json> {
    auto r = mcp_inventory(*h.db, h.wss());
    if (!r) return std::nullopt;
    for (const Json& e : (*r)["engines"])
      for (const Json& entry : e["config"]["entries"])
        if (entry["id"] == "claude_user:my-tools") return entry;
    return std::nullopt;
  };
  auto entry = listed();
  ASSERT_TRUE(entry) << "the added server is listed";
  EXPECT_EQ((*entry)["engine"], "claude");
  EXPECT_EQ((*entry)["enabled"], true);

  // Id and version are passed on exactly as listed. The entry is then fetched again rather than
  // reused, since the first copy still says it is enabled.
  auto off = mcp_set_enabled(
      *h.db, {(*entry)["id"].get<std::string>(), false, (*entry)["version"].get<std::string>(), h.wso()});
  ASSERT_TRUE(off) << off.error().message;
  auto again = listed();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["enabled"], false);

  // The entry is switched off by now, and a plan is still expected: probing does not depend on the
  // enabled state.
  auto plan = mcp_probe_plan(*h.db, {(*again)["id"].get<std::string>(), h.wss(), std::nullopt});
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ((*plan)["command"], "node");
}

// Takes the workspace "/w" through its three states, no_session, ready and session_ended, by
// changing the shared runtime state between calls.
TEST(RuntimeSection, ReportsPerWorkspaceAndEndedSessions) {
  // The state outlives a single test, so a session left by an earlier one would break the first
  // expectations.
  engine::mcp_runtime::reset_for_tests();
  EXPECT_EQ(runtime_section(std::nullopt).status, "no_session");
  EXPECT_FALSE(runtime_section(std::nullopt).workspace);
  // A given workspace is echoed back even when nothing is known about it; without one the field
  // stays unset.
  auto empty = runtime_section("/w");
  EXPECT_EQ(empty.status, "no_session");
  EXPECT_EQ(empty.workspace, "/w");
  EXPECT_TRUE(empty.entries.empty());

  engine::mcp_runtime::register_session("run", "/w");
  engine::mcp_runtime::RuntimeEntry rec;
  // Combines the reported servers with a flat list of tool names. A name such as "mcp__docs__b" is
  // assigned to server "docs" as tool "b"; "plain" lacks that form and belongs to neither server.
  // The repeated "b" collapses and the result is sorted, giving "a", "b" for docs.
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
  // Entries keep the order of the report, so index 0 is quilm-computer, the built-in one, and
  // index 1 is docs.
  ASSERT_EQ(ready.entries.size(), 2u);
  EXPECT_TRUE(ready.entries[0].builtin);
  EXPECT_EQ(ready.entries[1].name, "docs");
  EXPECT_EQ(ready.entries[1].status, "failed");
  EXPECT_FALSE(ready.entries[1].builtin);
  EXPECT_EQ(ready.entries[1].tool_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ready.entries[1].resources_count, 0u);

  // Marking the run registered for "/w" as seen turns its section into session_ended, yet the two
  // servers stay readable. A workspace that never had a session is unaffected.
  engine::mcp_runtime::mark_session_seen("run");
  auto ended = runtime_section("/w");
  EXPECT_EQ(ended.status, "session_ended");
  EXPECT_EQ(ended.entries.size(), 2u);
  EXPECT_EQ(runtime_section("/other").status, "no_session");
  // Leaves no session behind for tests that run later in the same process.
  engine::mcp_runtime::reset_for_tests();
}

TEST(FindConfigEntry, ReadsTheWholeDefinitionOrSaysWhyNot) {
  Home h;
  // Values of the wrong type are mixed in on purpose: the number 3 in args and the number 5 in env
  // must be skipped without failing the entry. The raw string is closed and reopened so that the
  // workspace path can become a key under "projects".
  h.put(h.home / ".claude.json", R"({"mcpServers": {"u": {"command": " npx ", "args": ["-y", 3, "pkg"],
      "env": {"B": "2", "A": "1", "N": 5}, "url": "https://u:p@h/?token=t", "headers": {"H": "v"}, "type": "stdio"}},
      "projects": {")" + h.wss() + R"(": {"mcpServers": {"l": {"command": "loc"}}}}})");
  h.put(h.home / ".codex/config.toml",
        "[mcp_servers.c]\ncommand = \"x\"\nargs = [\"1\"]\n[mcp_servers.c.env]\nZ = \"z\"\nA = \"a\"\n");
  // Here the command is an array: its first element becomes the program and the rest go before the
  // separate args, giving "bun" with "run", "s", "x".
  h.put(h.home / ".config/opencode/opencode.json",
        R"({"mcp": {"o": {"command": ["bun", "run", "s"], "args": ["x"]}}})");
  // The server name itself contains a colon, so an id has to be split at the first one:
  // "kimi_user:a:b" means source kimi_user and name "a:b".
  h.put(h.home / ".kimi-code/mcp.json", R"({"mcpServers": {"a:b": {"command": "k"}}})");

  auto u = find_config_entry("claude_user:u", std::nullopt);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->command, "npx");
  EXPECT_EQ(u->args, (std::vector<std::string>{"-y", "pkg"}));
  // Pairs keep the order of the file, B before A; sorting them would fail here and in the TOML
  // case below.
  EXPECT_EQ(u->env, (Pairs{{"B", "2"}, {"A", "1"}}));
  EXPECT_EQ(u->url, "https://u:p@h/?token=t") << "the definition is not masked";
  EXPECT_EQ(u->headers, (Pairs{{"H", "v"}}));
  EXPECT_EQ(u->transport, "stdio");
  EXPECT_FALSE(u->workspace_file);

  // The workspace selects the record under "projects", so a local entry can only be found when one
  // is given.
  EXPECT_EQ(find_config_entry("claude_local:l", h.wso())->command, "loc");
  auto c = find_config_entry("codex_user:c", std::nullopt);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->env, (Pairs{{"Z", "z"}, {"A", "a"}}));
  auto o = find_config_entry("opencode_user:o", std::nullopt);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->command, "bun");
  EXPECT_EQ(o->args, (std::vector<std::string>{"run", "s", "x"}));
  EXPECT_EQ(find_config_entry("kimi_user:a:b", std::nullopt)->command, "k");

  // An id that must be refused, whether a workspace is passed with it, and the complete error
  // expected.
  struct Bad {
    const char* id;
    bool workspace;
    McpError want;
  };
  // The rows also fix the order of the checks. claude_local:l is defined in the file, yet it is
  // refused because no workspace is given. A name of only spaces counts as empty. A config file
  // that does not exist, as for grok, gives another message than a file that lacks the server.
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
  // With a workspace given, the lookup gets past the check above and fails because no .mcp.json
  // was written; only the code is compared, not the message.
  auto missing = find_config_entry("claude_project:p", h.wso());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
}

}  // namespace
}  // namespace quilm::mcp
