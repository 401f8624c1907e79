/*
 * Checks how the Claude and Codex MCP config files of a home directory and a workspace become one
 * ordered list of server entries, each with its on/off state, and how broken files are reported
 * beside it. Each test builds its own Home, writes files into it and calls the functions, which
 * find those files through the home directory, CLAUDE_CONFIG_DIR and the workspace passed in.
 * Tests rewrite a file and call again, so results must follow the disk and not an earlier call.
 */
#include "mcp/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "mcp/support.h"

namespace quilm::mcp::config {
namespace {

using quilm::testing::J;
using quilm::testing::slurp;
using testing::Home;
namespace stdfs = std::filesystem;

// Folds id and state into one string, so a single comparison covers which servers are listed, in
// what order, and which are off.
std::vector<std::string> ids(const McpConfigSection& s) {
  std::vector<std::string> out;
  for (const auto& e : s.entries) out.push_back(e.id + (e.enabled ? "" : " (off)"));
  return out;
}

TEST(ClaudeUserFile, ConfigDirCountsOnlyWhenItsFileExists) {
  Home h;
  const auto dir = h.dir.path() / "cfg";
  // The directory exists before its file does, so the first expectation shows that the directory
  // alone does not redirect the lookup.
  stdfs::create_directories(dir);
  env::set("CLAUDE_CONFIG_DIR", dir.string());
  EXPECT_EQ(claude_user_file(), h.home / ".claude.json");
  h.put(dir / ".claude.json", "{}");
  EXPECT_EQ(claude_user_file(), dir / ".claude.json");
  env::set("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(claude_user_file(), h.home / ".claude.json");
}

// The result is the key as the file spells it, not the workspace, so that a caller can index
// "projects" with it: workspace "/w/app/" gives "/w/app". An exact match is preferred, then one
// that differs in trailing slashes, then the canonical path.
TEST(ProjectKey, ExactThenWithoutTrailingSlashThenCanonicalNoCaseFolding) {
  Home h;
  stdfs::create_directories(h.dir.path() / "real");
  stdfs::create_directory_symlink(h.dir.path() / "real", h.dir.path() / "link");
  // Made canonical because the temporary directory may itself lie behind a symlink; the key must
  // equal what resolving the link gives.
  const std::string real = stdfs::canonical(h.dir.path() / "real").string();
  const std::string link = (h.dir.path() / "link").string();
  struct Case {
    std::string projects;
    std::string workspace;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {R"({"/w/app/": {}, "/w/app": {}})", "/w/app", "/w/app"},     // the exact key wins over an earlier one
      {R"({"/w/app/": {}, "/w/app//": {}})", "/w/app", "/w/app/"},  // the first that matches
      {R"({"/w/app": {}})", "/w/app/", "/w/app"},                   // trailing slash on the workspace
      {R"({"/W/App": {}})", "/w/app", std::nullopt},                // case is meaningful here
      {R"({"/": {}})", "/", "/"},
      {fmt::format(R"({{"{}": {{}}}})", real), link, real},  // through the canonical path
      {R"({"C:\\w": {}})", "c:/w", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(project_key(J(c.projects), c.workspace), c.key) << c.projects << " " << c.workspace;
}

// A user server is switched off in the record of one project, here through disabledMcpServers
// under the workspace's key. Without a workspace there is no record to read or write, so the entry
// shows as enabled and read-only.
TEST(ClaudeCodexSection, WithoutAWorkspaceUserEntriesNeedOne) {
  Home h;
  h.put(h.home / ".claude.json",
        R"({"mcpServers": {"u": {"command": "a"}},
      "projects": {")" +
            h.wss() + R"(": {"mcpServers": {"l": {"command": "b"}}, "disabledMcpServers": ["u"]}}})");
  h.put(h.ws / ".mcp.json", R"({"mcpServers": {"p": {"command": "c"}}})");
  h.put(h.ws / ".codex/config.toml", "[mcp_servers.cp]\ncommand = \"d\"\n");
  h.put(h.home / ".codex/config.toml", "[mcp_servers.cu]\ncommand = \"e\"\n");
  auto none = claude_codex_section(std::nullopt);
  EXPECT_EQ(ids(none), (std::vector<std::string>{"claude_user:u", "codex_user:cu"}));
  EXPECT_FALSE(none.entries[0].writable);
  EXPECT_EQ(none.entries[0].readonly_reason_code, "needs_workspace");
  EXPECT_TRUE(none.entries[0].enabled) << "no workspace: no record switches it off";

  // The order is fixed: Claude user, local, project, then Codex user and project. The indices used
  // below depend on it.
  auto with = claude_codex_section(h.wso());
  EXPECT_EQ(ids(with), (std::vector<std::string>{"claude_user:u (off)", "claude_local:l", "claude_project:p",
                                                 "codex_user:cu", "codex_project:cp"}));
  for (const auto& e : with.entries) {
    EXPECT_TRUE(e.writable) << e.id;
    EXPECT_FALSE(e.readonly_reason_code) << e.id;
  }
  // A local server is kept in the user's .claude.json under the project's key, so it does not
  // count as a workspace file, while .mcp.json does.
  EXPECT_FALSE(with.entries[1].workspace_file);
  EXPECT_TRUE(with.entries[2].workspace_file);
  // Both entries come from .claude.json and the version belongs to the file, so a change to either
  // server changes the version of both.
  EXPECT_EQ(with.entries[0].version, with.entries[1].version);
  EXPECT_EQ(with.entries[2].version, file_version(slurp(h.ws / ".mcp.json")));
  EXPECT_EQ(with.entries[2].scope, "project");
  EXPECT_EQ(with.entries[3].format, "toml");
}

// Being switched off wins. "rec" is off through the user file's record although the settings
// enable it, and "json" is off although all project servers are enabled. The 7 in the list is
// skipped without an error.
TEST(ClaudeCodexSection, ProjectToggleRulesAndPerFileErrors) {
  Home h;
  const std::string record = R"({"projects": {")" + h.wss() + R"(": {"disabledMcpServers": ["rec"]}}})";
  h.put(h.home / ".claude.json", record);
  h.put(h.ws / ".mcp.json", R"({"mcpServers": {"rec": {}, "json": {}, "on": {}}})");
  h.put(
      h.ws / ".claude/settings.local.json",
      R"({"enabledMcpjsonServers": ["rec"], "disabledMcpjsonServers": ["json", 7], "enableAllProjectMcpServers": true})");
  auto s = claude_codex_section(h.wso());
  EXPECT_EQ(ids(s), (std::vector<std::string>{"claude_project:rec (off)", "claude_project:json (off)",
                                              "claude_project:on"}));
  EXPECT_TRUE(s.errors.empty());

  // A settings.local.json that does not parse costs the project file its entries.
  h.put(h.ws / ".claude/settings.local.json", "{");
  s = claude_codex_section(h.wso());
  EXPECT_TRUE(s.entries.empty());
  // The error names .mcp.json, the file whose entries are lost, although the settings file is the
  // one that does not parse.
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].source, "claude_project");
  EXPECT_EQ(s.errors[0].path, (h.ws / ".mcp.json").string());

  // A user file that does not parse: its own error; the project servers are listed, none off.
  stdfs::remove(h.ws / ".claude/settings.local.json");
  h.put(h.home / ".claude.json", "{ not json");
  s = claude_codex_section(h.wso());
  // The record that switched "rec" off sits in the broken user file and the settings file is gone,
  // so nothing marks a server off any more.
  EXPECT_EQ(ids(s),
            (std::vector<std::string>{"claude_project:rec", "claude_project:json", "claude_project:on"}));
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].source, "claude_user");
  // Only the fixed prefix is compared; what follows it may change with the parser.
  EXPECT_NE(s.errors[0].message.find(": invalid JSON: "), std::string::npos);

  // A Codex file that does not parse.
  h.put(h.home / ".codex/config.toml", "[mcp_servers\n");
  s = claude_codex_section(std::nullopt);
  // The broken .claude.json is still in place and reported first, so the Codex error is the
  // second.
  ASSERT_EQ(s.errors.size(), 2u);
  EXPECT_EQ(s.errors[1].source, "codex_user");
  EXPECT_NE(s.errors[1].message.find(": invalid TOML: "), std::string::npos);
}

// Names and string fields are trimmed. A blank name, or a server that is not an object, is left
// out without an error.
TEST(ClaudeCodexSection, ServerFieldsAndOddShapes) {
  Home h;
  h.put(h.home / ".claude.json", R"({"mcpServers": {
      "  docs  ": {"type": " http ", "url": "https://u:p@h/m?api_key=k&q=1", "headers": {"b": "1", "A": "2"},
                   "args": "x", "env": []},
      "   ": {"command": "a"}, "str": "x", "arr": [1],
      "full": {"command": " node ", "args": ["a", 1], "env": {"Z": "1", "A": {}}}}})");
  h.put(h.home / ".codex/config.toml", R"(# kept
[mcp_servers.text]
command = "a"
enabled = "false"
[mcp_servers.off]
command = "b"
enabled = false
[mcp_servers.off.env]
B = "1"
A = "2"
mcp_servers_note = 1
)");
  auto s = claude_codex_section(h.wso());
  // The message is evaluated only when the assertion fails, so errors[0] is not touched while the
  // list is empty.
  ASSERT_TRUE(s.errors.empty()) << s.errors[0].message;
  // Only the boolean false switches a Codex server off; the string "false" leaves "text" on.
  EXPECT_EQ(ids(s), (std::vector<std::string>{"claude_user:docs", "claude_user:full", "codex_user:text",
                                              "codex_user:off (off)"}));
  const auto& d = s.entries[0];
  EXPECT_EQ(d.name, "docs");
  EXPECT_EQ(d.transport, "http");
  // The user info and the api_key value are masked, and the harmless q=1 stays readable.
  EXPECT_EQ(d.url, "https://***:***@h/m?api_key=***&q=1");
  EXPECT_EQ(d.header_keys, (std::vector<std::string>{"A", "b"}));
  // The args here are a string and count as none, while the array ["a", 1] below counts 2,
  // whatever its element types.
  EXPECT_EQ(d.args_count, 0u);
  EXPECT_TRUE(d.env_keys.empty());
  EXPECT_FALSE(d.command);
  const auto& f = s.entries[1];
  EXPECT_EQ(f.command, "node");
  EXPECT_EQ(f.args_count, 2u);
  EXPECT_EQ(f.env_keys, (std::vector<std::string>{"A", "Z"}));
  // In TOML a key belongs to the last table header above it, so mcp_servers_note lands in the env
  // table despite its name. Keys come out sorted, without their values.
  EXPECT_EQ(s.entries[3].env_keys, (std::vector<std::string>{"A", "B", "mcp_servers_note"}));
}

// Files are listed whether or not they exist, with "exists" telling them apart. Without a
// workspace Codex has only its user file, and an engine this area does not handle gives an empty
// list.
TEST(ClaudeCodexSources, ListTheFilesOfEachEngine) {
  Home h;
  h.put(h.home / ".claude.json", "{}");
  auto c = claude_codex_sources("claude", h.wso());
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].source, "claude_user");
  EXPECT_TRUE(c[0].exists);
  EXPECT_EQ(c[1].source, "claude_local");
  EXPECT_EQ(c[2].path, (h.ws / ".mcp.json").string());
  EXPECT_FALSE(c[2].exists);
  EXPECT_EQ(claude_codex_sources("codex", std::nullopt).size(), 1u);
  EXPECT_TRUE(claude_codex_sources("kimi", h.wso()).empty());
  EXPECT_EQ(require_workspace(std::optional<std::string>("")).error().message,
            "a workspace is required for project-scoped MCP config");
}

}  // namespace
}  // namespace quilm::mcp::config
