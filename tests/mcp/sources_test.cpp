#include "mcp/sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "mcp/support.h"

namespace quilm::mcp::sources {
namespace {

using testing::Home;
namespace stdfs = std::filesystem;

std::vector<std::string> kinds(const McpConfigSection& s) {
  std::vector<std::string> out;
  for (const auto& e : s.entries) out.push_back(e.id);
  return out;
}

const McpConfigEntry& by_id(const McpConfigSection& s, std::string_view id) {
  auto it = std::find_if(s.entries.begin(), s.entries.end(), [&](const auto& e) { return e.id == id; });
  if (it == s.entries.end()) throw std::runtime_error("no entry " + std::string(id));
  return *it;
}

TEST(SourceTable, HasTheTwentyOneKindsWithTheirDescriptors) {
  ASSERT_EQ(source_table().size(), 21u);
  EXPECT_EQ(source_table().front().kind, "kimi_user");
  EXPECT_EQ(source_table().back().kind, "codebuddy_project");
  auto d = descriptor_for_kind("qoder_cn_project");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->engine, "qoder-cn");
  EXPECT_EQ(d->scope, "project");
  EXPECT_EQ(d->readonly_reason_code, "shared_project_file");
  EXPECT_FALSE(d->writable);
  d = descriptor_for_kind("claude_local");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->scope, "project");
  EXPECT_TRUE(d->writable);
  EXPECT_FALSE(descriptor_for_kind("nope"));
  EXPECT_FALSE(is_workspace_file_source("claude_local"));
  EXPECT_TRUE(is_workspace_file_source("claude_project"));
  EXPECT_TRUE(is_workspace_file_source("nope"));
  EXPECT_FALSE(is_workspace_file_source("grok_user"));
  EXPECT_EQ(support_level("pi"), "none");
  EXPECT_EQ(support_level("dsh"), "plugin");
  EXPECT_EQ(support_level("kimi"), "native");
}

TEST(SourceLocations, FollowTheirVariablesWhenSetAndNotBlank) {
  Home h;
  struct Case {
    const char* kind;
    const char* variable;
    std::string set_to;
    stdfs::path when_set, when_unset;
  };
  const stdfs::path alt = h.dir.path() / "alt";
  const Case cases[] = {
      {"kimi_user", "KIMI_CODE_HOME", alt.string(), alt / "mcp.json", h.home / ".kimi-code/mcp.json"},
      {"grok_user", "GROK_HOME", alt.string(), alt / "config.toml", h.home / ".grok/config.toml"},
      {"codebuddy_user", "CODEBUDDY_CONFIG_DIR", alt.string(), alt / "mcp.json",
       h.home / ".codebuddy/mcp.json"},
      {"opencode_user", "XDG_CONFIG_HOME", alt.string(), alt / "opencode/opencode.json",
       h.home / ".config/opencode/opencode.json"},
      {"dsh_profile", "DSH_HOME", alt.string(), alt / "profiles/web/cordis.yml",
       h.home / ".dsh/profiles/web/cordis.yml"},
  };
  for (const auto& c : cases) {
    env::set(c.variable, std::nullopt);
    EXPECT_EQ(source_locations(c.kind, std::nullopt).front(), c.when_unset) << c.kind;
    env::set(c.variable, "   ");
    EXPECT_EQ(source_locations(c.kind, std::nullopt).front(), c.when_unset) << c.kind << " blank";
    env::set(c.variable, c.set_to);
    EXPECT_EQ(source_locations(c.kind, std::nullopt).front(), c.when_set) << c.kind << " set";
    env::set(c.variable, std::nullopt);
  }
  // OMP takes its folder variables as they stand: set and not empty.
  env::set("PI_CODING_AGENT_DIR", alt.string());
  EXPECT_EQ(source_locations("omp_user", std::nullopt).front(), alt / "mcp.json");
  env::set("PI_CODING_AGENT_DIR", "");
  EXPECT_EQ(source_locations("omp_user", std::nullopt).front(), h.home / ".omp/agent/mcp.json");
  // OMP's own variable comes before the pi one.
  env::set("OMP_CODING_AGENT_DIR", (alt / "omp").string());
  env::set("PI_CODING_AGENT_DIR", alt.string());
  EXPECT_EQ(source_locations("omp_user", std::nullopt).front(), alt / "omp/mcp.json");
  // Workspace kinds have no candidate without a workspace.
  EXPECT_TRUE(source_locations("kimi_project", std::nullopt).empty());
  EXPECT_EQ(source_locations("opencode_project", h.wso()).size(), 4u);
  EXPECT_EQ(source_locations("agy_user", std::nullopt).size(), 2u);
}

TEST(EngineSection, WithoutAWorkspaceOnlyUserKindsAreRead) {
  Home h;
  const char* server = R"({"mcpServers": {"s": {"command": "x"}}})";
  h.put(h.home / ".kimi-code/mcp.json", server);
  h.put(h.ws / ".mcp.json", server);
  h.put(h.ws / ".kimi-code/mcp.json", server);
  McpConfigSection none;
  engine_section(none, std::nullopt);
  EXPECT_EQ(kinds(none), std::vector<std::string>{"kimi_user:s"});
  McpConfigSection with;
  engine_section(with, h.wso());
  // One workspace .mcp.json is every engine's shared project file.
  EXPECT_EQ(kinds(with),
            (std::vector<std::string>{"kimi_user:s", "kimi_local:s", "kimi_project:s", "qoder_project:s",
                                      "qoder_cn_project:s", "codebuddy_project:s"}));
  EXPECT_EQ(by_id(with, "qoder_project:s").readonly_reason_code, "shared_project_file");
  EXPECT_FALSE(by_id(with, "qoder_project:s").writable);
  EXPECT_TRUE(with.errors.empty());
}

TEST(JsonSources, ReadEachRowsKeyNamesAndSwitches) {
  Home h;
  h.put(h.home / ".kimi-code/mcp.json", R"({"mcpServers": {
      "  docs  ": {"command": " node ", "type": "stdio", "args": "x", "env": [],
                   "headers": {"b": 1, "A": 2}},
      "   ": {"command": "skipped"},
      "text": "not an object",
      "off1": {"enabled": " FALSE "}, "off2": {"enabled": "0"}, "on": {"enabled": "yes"},
      "t": {"transport": "sse", "type": "http", "url": "https://h/?token=1"}}})");
  h.put(h.home / ".gemini/config/mcp_config.json",
        R"({"mcpServers": {"a": {"serverUrl": "https://one/", "url": "https://two/", "disabled": true}}})");
  h.put(h.home / ".config/opencode/opencode.json",
        R"({"mcp": {"oc": {"command": ["npx", "-y", "pkg"], "environment": {"K": "v"}}}})");
  McpConfigSection s;
  engine_section(s, std::nullopt);
  ASSERT_TRUE(s.errors.empty());
  const auto& docs = by_id(s, "kimi_user:docs");
  EXPECT_EQ(docs.name, "docs");
  EXPECT_EQ(docs.command, "node");
  EXPECT_EQ(docs.transport, "stdio");  // "transport" absent: the alternate key
  EXPECT_EQ(docs.args_count, 0u);
  EXPECT_TRUE(docs.env_keys.empty());
  EXPECT_EQ(docs.header_keys, (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(docs.readonly_reason_code, "unverified_write");
  EXPECT_FALSE(by_id(s, "kimi_user:off1").enabled);
  EXPECT_FALSE(by_id(s, "kimi_user:off2").enabled);
  EXPECT_TRUE(by_id(s, "kimi_user:on").enabled);
  EXPECT_EQ(by_id(s, "kimi_user:t").transport, "sse");
  EXPECT_EQ(by_id(s, "kimi_user:t").url, "https://h/?token=***");
  const auto& agy = by_id(s, "agy_user:a");
  EXPECT_EQ(agy.url, "https://one/");
  EXPECT_FALSE(agy.enabled);
  const auto& oc = by_id(s, "opencode_user:oc");
  EXPECT_EQ(oc.command, "npx");
  EXPECT_EQ(oc.args_count, 2u);
  EXPECT_EQ(oc.env_keys, std::vector<std::string>{"K"});
  EXPECT_TRUE(oc.writable);
  EXPECT_EQ(s.entries.size(), 7u);
}

TEST(JsonSources, JsoncIsReadOnlyAndTheJsonFileWins) {
  Home h;
  const auto dir = h.home / ".config/opencode";
  h.put(dir / "opencode.jsonc", R"({
    // a comment with "quotes"
    "mcp": {"c": {"command": "a//b", /* block */ "args": ["1", "2",],},},
  })");
  McpConfigSection s;
  engine_section(s, std::nullopt);
  ASSERT_TRUE(s.errors.empty()) << s.errors[0].message;
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].command, "a//b");
  EXPECT_EQ(s.entries[0].args_count, 2u);
  EXPECT_FALSE(s.entries[0].writable);
  EXPECT_EQ(s.entries[0].readonly_reason_code, "jsonc_readonly");
  h.put(dir / "opencode.json", R"({"mcp": {"j": {"command": "x"}}})");
  McpConfigSection both;
  engine_section(both, std::nullopt);
  EXPECT_EQ(kinds(both), std::vector<std::string>{"opencode_user:j"});
}

TEST(Jsonc, CommentsAndTrailingCommasOutsideStringsOnly) {
  const stdfs::path p = "/x/f.jsonc";
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a": "//not a comment", "b": 1})", R"({"a":"//not a comment","b":1})"},
      {R"({"a": ",}", "b": [1, 2 , ] })", R"({"a":",}","b":[1,2]})"},
      {"{\"a\": 1 // end\n}", R"({"a":1})"},
      {R"({"a": "q\"/*x*/"})", R"({"a":"q\"/*x*/"})"},
      {"{\"a\": 1} /* open", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    auto r = read::parse_jsonc(c.in, p);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message;
    EXPECT_EQ(json::dump(*r), c.want) << c.in;
  }
  auto open = read::parse_jsonc(R"({"a": "open)", p);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), McpError::format("/x/f.jsonc: unterminated string in JSONC"));
  EXPECT_TRUE(read::is_jsonc_path("a/B.JSONC"));
}

TEST(TomlSources, GrokSwitchesAndTheUserFilesDisabledList) {
  Home h;
  h.put(h.home / ".grok/config.toml", R"(disabled_mcp_servers = ["p1"]
[mcp_servers.u]
command = "a"
enabled = false
[mcp_servers.u2]
command = "b"
enabled = "false"
headers = { Z = "1", A = "2" }
)");
  h.put(h.ws / ".grok/config.toml", R"(mcp_servers.p1 = { command = "x", args = ["1"] }
[mcp_servers.p2]
url = "https://h/?sig=s"
)");
  McpConfigSection s;
  engine_section(s, h.wso());
  ASSERT_TRUE(s.errors.empty()) << s.errors[0].message;
  EXPECT_EQ(kinds(s),
            (std::vector<std::string>{"grok_user:u", "grok_user:u2", "grok_project:p1", "grok_project:p2"}));
  EXPECT_FALSE(by_id(s, "grok_user:u").enabled);
  EXPECT_TRUE(by_id(s, "grok_user:u2").enabled) << "a text is not the boolean false";
  EXPECT_EQ(by_id(s, "grok_user:u2").header_keys, (std::vector<std::string>{"A", "Z"}));
  EXPECT_FALSE(by_id(s, "grok_project:p1").enabled) << "named in the user file's list";
  EXPECT_EQ(by_id(s, "grok_project:p1").args_count, 1u);
  EXPECT_EQ(by_id(s, "grok_project:p2").url, "https://h/?sig=***");
  EXPECT_EQ(by_id(s, "grok_project:p2").readonly_reason_code, "grok_project_toggle");

  h.put(h.home / ".grok/config.toml", "disabled_mcp_servers = \"p1\"\n[mcp_servers.u]\ncommand = \"a\"\n");
  McpConfigSection bad;
  engine_section(bad, h.wso());
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_EQ(bad.errors[0].source, "grok_user");
  EXPECT_EQ(bad.errors[0].message, "disabled_mcp_servers 不是数组，未解析该字段");
  EXPECT_EQ(kinds(bad), (std::vector<std::string>{"grok_project:p1", "grok_project:p2"}));
}

TEST(OmpLists, OverrideTheSwitchesOfTheServersTheyName) {
  Home h;
  h.put(h.home / ".omp/agent/mcp.json",
        R"({"disabledServers": ["both", "off"], "enabledServers": ["both", "on"],
      "mcpServers": {"both": {"command": "a"}, "off": {"command": "a"}, "on": {"command": "a", "enabled": false},
                     "free": {"command": "a", "enabled": false}}})");
  McpConfigSection s;
  engine_section(s, std::nullopt);
  EXPECT_FALSE(by_id(s, "omp_user:both").enabled);
  EXPECT_FALSE(by_id(s, "omp_user:off").enabled);
  EXPECT_TRUE(by_id(s, "omp_user:on").enabled);
  for (const char* id : {"omp_user:both", "omp_user:off", "omp_user:on"}) {
    EXPECT_FALSE(by_id(s, id).writable) << id;
    EXPECT_EQ(by_id(s, id).readonly_reason_code, "omp_server_list") << id;
  }
  EXPECT_FALSE(by_id(s, "omp_user:free").enabled);
  EXPECT_TRUE(by_id(s, "omp_user:free").writable);
  EXPECT_FALSE(by_id(s, "omp_user:free").readonly_reason_code);
}

TEST(DshProfile, WalksFourLevelsOncePerNameSorted) {
  Home h;
  h.put(h.home / ".dsh/profiles/web/cordis.yml", R"(
- name: "@deepseek-ai/dsh-mcp-client"
  id: zeta
  disabled: true
  config: {command: " run ", args: [a, b], env: {B: "1", A: "2"}, url: "https://u:p@h/"}
- name: "@deepseek-ai/dsh-mcp-client"
  config: {serverName: alpha, transport: stdio}
- name: "@deepseek-ai/dsh-mcp-client"
  config: {serverName: alpha, command: second}
- name: other
  insert:
    - name: "@deepseek-ai/dsh-mcp-client"
      id: nested
- a:
  before:
    - - - - - name: "@deepseek-ai/dsh-mcp-client"
              id: too-deep
- name: "@deepseek-ai/dsh-mcp-client"
)");
  McpConfigSection s;
  engine_section(s, std::nullopt);
  ASSERT_TRUE(s.errors.empty()) << s.errors[0].message;
  EXPECT_EQ(kinds(s),
            (std::vector<std::string>{"dsh_profile:alpha", "dsh_profile:nested", "dsh_profile:zeta"}));
  const auto& z = by_id(s, "dsh_profile:zeta");
  EXPECT_FALSE(z.enabled);
  EXPECT_EQ(z.command, "run");
  EXPECT_EQ(z.args_count, 2u);
  EXPECT_EQ(z.env_keys, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(z.url, "https://***:***@h/");
  EXPECT_EQ(z.readonly_reason_code, "dsh_plugin");
  EXPECT_EQ(z.format, "yaml");
  // The walk takes the last pushed node first, so of two plugins with one name the later one in a
  // sequence is the one kept.
  EXPECT_EQ(by_id(s, "dsh_profile:alpha").command, "second");

  h.put(h.home / ".dsh/profiles/web/cordis.yml", "a: [unclosed\n");
  McpConfigSection bad;
  engine_section(bad, std::nullopt);
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_NE(bad.errors[0].message.find(": invalid YAML: "), std::string::npos);
}

TEST(SourceInfos, NameTheFirstExistingCandidateOrTheFirstOne) {
  Home h;
  auto infos = engine_source_infos("agy", h.wso());
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].path, (h.home / ".gemini/config/mcp_config.json").string());
  EXPECT_FALSE(infos[0].exists);
  const auto second = h.home / ".gemini/antigravity-cli/config/mcp_config.json";
  h.put(second, "{}");
  stdfs::create_directories(h.home / ".gemini/config/mcp_config.json");  // a folder does not count
  infos = engine_source_infos("agy", h.wso());
  EXPECT_EQ(infos[0].path, second.string());
  EXPECT_TRUE(infos[0].exists);
  EXPECT_TRUE(engine_source_infos("claude", h.wso()).empty());
}

}  // namespace
}  // namespace quilm::mcp::sources
