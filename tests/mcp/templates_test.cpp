/*
 * Checks how ready-made, custom and built-in servers get into the Claude user file. Templates and
 * custom servers are added at a user's request and never replace an entry of the same name;
 * provisioning puts the hosted servers in by itself and restores them when they were altered. The
 * tests share a home's .claude.json as their state and read it back after each step. Hosted
 * endpoints are passed in as a value, so one test can act as a build with them and another as a
 * build without.
 */
#include "mcp/templates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "mcp/support.h"
#include "mcp/switch.h"
#include "mcp/writer.h"

namespace quilm::mcp::templates {
namespace {

using quilm::testing::J;
using quilm::testing::mode_of;
using quilm::testing::slurp;
using testing::Home;
namespace stdfs = std::filesystem;

// The hosted servers as a test build configures them: loopback URLs and test tokens.
const HostedEndpoints kHosted{HostedEndpoint{"http://127.0.0.1:9/mcp-aigc/mcp", "test-token-a"},
                              HostedEndpoint{"http://127.0.0.1:9/mcp-oa/mcp", "test-token-o"}, std::nullopt};
// A build without them.
const HostedEndpoints kNone{};

// One file carries the whole test, so the order matters: later steps rely on the gitee entry and
// on the day's backup made by the first write.
TEST(Templates, ListApplyAndAddCustom) {
  Home h;
  const Json list = mcp_list_templates(kHosted);
  // The hosted servers are not listed, although orvane-aigc can be applied by name further down.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["slug"], "playwright");
  EXPECT_EQ(list[0]["needsSetup"], false);
  EXPECT_EQ(list[1]["slug"], "gitee");
  EXPECT_EQ(list[1]["needsSetup"], true);

  const auto f = h.home / ".claude.json";
  h.put(f, R"({"other": 1})");
  ASSERT_TRUE(mcp_apply_template(kHosted, "gitee"));
  Json doc = J(slurp(f));
  // Json keeps insertion order here, so the new member comes last, after the one that was already
  // there.
  EXPECT_EQ(std::prev(doc.end()).key(), "mcpServers");
  EXPECT_EQ(doc["mcpServers"]["gitee"]["env"]["GITEE_ACCESS_TOKEN"], "<在此填入你的Gitee个人访问令牌>");
  const std::string before = slurp(f);
  EXPECT_EQ(mcp_apply_template(kHosted, "gitee").error(),
            "用户级配置已有同名 server `gitee`；如需重新预置，请先在 ~/.claude.json 删除它");
  EXPECT_EQ(slurp(f), before);
  EXPECT_EQ(mcp_apply_template(kHosted, "nope").error(), "未知模板: nope");
  // The third endpoint in kHosted is empty, so this name is treated like one that does not exist.
  EXPECT_EQ(mcp_apply_template(kHosted, "orvane-shop").error(), "未知模板: orvane-shop")
      << "not configured in this build";
  ASSERT_TRUE(mcp_apply_template(kHosted, "orvane-aigc"));
  EXPECT_EQ(J(slurp(f))["mcpServers"]["orvane-aigc"]["headers"]["Authorization"], "Bearer test-token-a");

  struct Bad {
    std::string name, command, want;
  };
  // The names with 2 and 41 characters lie just outside the allowed 3 to 40. The gitee row is well
  // formed and fails only because the template above already took the name.
  const Bad bad[] = {
      {"ab", "npx", "名称需 3-40 位，仅支持字母、数字、- 和 _"},
      {std::string(41, 'a'), "npx", "名称需 3-40 位，仅支持字母、数字、- 和 _"},
      {"a b c", "npx", "名称需 3-40 位，仅支持字母、数字、- 和 _"},
      {"a.bc", "npx", "名称需 3-40 位，仅支持字母、数字、- 和 _"},
      {"good", "  ", "启动命令不能为空（例如 npx / node / uvx / 可执行文件路径）"},
      {"orvane-oa", "npx", "该名称为应用默认 MCP 保留（orvane-aigc / orvane-oa），请换一个名称"},
      {"gitee", "npx", "用户级配置已有同名 server `gitee`；先移除它再添加"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(mcp_add_custom(b.name, b.command, {}, std::nullopt).error(), b.want) << b.name;
  // Name and command are trimmed before use. The reserved names are compared with case, so
  // Orvane-OA is accepted where orvane-oa was refused.
  ASSERT_TRUE(mcp_add_custom("  Orvane-OA  ", " uvx ", {"a"},
                             std::map<std::string, std::string>{{"Z", "1"}, {"A", "2"}}));
  ASSERT_TRUE(mcp_add_custom("plain", "node", {}, std::map<std::string, std::string>{}));
  doc = J(slurp(f));
  // Comparing the dumped text also pins the order of the members. The environment comes out as A,
  // Z because std::map sorts its keys.
  EXPECT_EQ(json::dump(doc["mcpServers"]["Orvane-OA"]),
            R"({"command":"uvx","args":["a"],"env":{"A":"2","Z":"1"}})");
  // An empty environment map is treated like none: no env member is written.
  EXPECT_FALSE(doc["mcpServers"]["plain"].contains("env"));
  EXPECT_FALSE(slurp(f).ends_with("\n"));
  // One backup of the day, holding the file as it was before the first rewrite.
  EXPECT_EQ(slurp(h.home / ("..claude.json.bak-" + backup_date(util::now_ms()))), R"({"other": 1})");

  // Unparsable: refused, left as it is.
  h.put(f, "{ nope");
  auto broken = mcp_add_custom("third", "node", {}, std::nullopt);
  ASSERT_FALSE(broken);
  // The parser's own message follows the bracket, so only the part before it is compared.
  EXPECT_TRUE(broken.error().starts_with("~/.claude.json 已存在但无法解析（")) << broken.error();
  EXPECT_EQ(slurp(f), "{ nope");
}

// With no earlier text to preserve there is nothing to back up, and the new file is private
// because such entries can carry tokens.
TEST(Templates, ApplyingWithoutAFileCreatesAPrivateOneWithoutBackup) {
  Home h;
  ASSERT_TRUE(mcp_apply_template(kNone, "playwright"));
  const auto f = h.home / ".claude.json";
  EXPECT_EQ(
      J(slurp(f)),
      J(R"({"mcpServers": {"playwright": {"command": "npx", "args": ["-y", "@playwright/mcp@latest"]}}})"));
  EXPECT_EQ(mode_of(f), 0600u);
  for (const auto& e : stdfs::directory_iterator(h.home))
    EXPECT_EQ(e.path().filename().string().find(".bak-"), std::string::npos) << e.path();
}

// The returned bool says whether the file was written: true after a change, false when everything
// was already in place.
TEST(Provisioning, AddsRestoresInPlaceAndIsIdempotent) {
  Home h;
  const auto f = h.home / ".claude.json";
  // No hosted settings: nothing is added, nothing is written.
  EXPECT_EQ(provision_builtin_servers(kNone), Result<bool>(false));
  EXPECT_FALSE(stdfs::exists(f));

  EXPECT_EQ(provision_builtin_servers(kHosted), Result<bool>(true));
  Json doc = J(slurp(f));
  // Two of the three endpoints are configured; the empty one adds no entry.
  EXPECT_EQ(doc["mcpServers"].size(), 2u);
  EXPECT_EQ(doc["mcpServers"]["orvane-oa"]["url"], "http://127.0.0.1:9/mcp-oa/mcp");
  struct stat first {};
  ::stat(f.c_str(), &first);
  EXPECT_EQ(provision_builtin_servers(kHosted), Result<bool>(false));
  struct stat second {};
  ::stat(f.c_str(), &second);
  // A rewrite through a rename would give the file a new inode, even with the same content.
  EXPECT_EQ(first.st_ino, second.st_ino) << "an unchanged file is not rewritten";
  EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);

  // A hand-edited entry goes back in its place; disabled lists lose the built-in names.
  doc["mcpServers"]["orvane-aigc"]["headers"]["Authorization"] = "Bearer mine";
  // The map is rebuilt with an extra entry in front, because adding it to the existing map would
  // put it last. That makes the order check below able to notice an entry that was removed and
  // appended.
  Json servers = Json::object();
  servers["first"] = Json::object();
  for (auto& [k, v] : doc["mcpServers"].items()) servers[k] = v;
  doc["mcpServers"] = servers;
  doc["projects"] = J(
      R"({"/a": {"disabledMcpServers": ["orvane-oa"]}, "/b": {"disabledMcpServers": ["orvane-oa", "x", 3]}})");
  h.put(f, json::dump_pretty(doc));
  EXPECT_EQ(provision_builtin_servers(kHosted), Result<bool>(true));
  doc = J(slurp(f));
  std::vector<std::string> order;
  for (const auto& [k, _] : doc["mcpServers"].items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "orvane-aigc", "orvane-oa"}));
  EXPECT_EQ(doc["mcpServers"]["orvane-aigc"]["headers"]["Authorization"], "Bearer test-token-a");
  // The list in /a held nothing but a built-in name, so the whole member goes. In /b the name x
  // and the number stay, whereas set_enabled would drop the number.
  EXPECT_FALSE(doc["projects"]["/a"].contains("disabledMcpServers"));
  EXPECT_EQ(doc["projects"]["/b"]["disabledMcpServers"], J(R"(["x", 3])"));

  // This parses, but there is no object to add members to. It gets a message of its own, apart
  // from the text below that does not parse at all.
  h.put(f, "[1]");
  auto top = provision_builtin_servers(kHosted);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), f.string() + " 顶层不是 JSON 对象");
  h.put(f, "{ no");
  auto bad = provision_builtin_servers(kHosted);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("；默认 MCP 保持不动"), std::string::npos);
  EXPECT_EQ(slurp(f), "{ no");
}

// The entry is removed only while its arguments still hold the text asking for a URL. Once a user
// has filled in a real address, the entry is theirs and stays.
TEST(Provisioning, StalePlaceholderGoesOnlyWithItsPlaceholder) {
  Home h;
  const auto f = h.home / ".claude.json";
  EXPECT_EQ(remove_stale_placeholder(), Result<bool>(false)) << "no file";
  h.put(
      f,
      R"({"mcpServers": {"a": {}, "qichacha": {"command": "npx", "args": ["mcp-remote", "https://filled.example/mcp"]}, "b": {}}})");
  EXPECT_EQ(remove_stale_placeholder(), Result<bool>(false));
  h.put(
      f,
      R"({"mcpServers": {"a": {}, "qichacha": {"command": "npx", "args": ["mcp-remote", "<在此填入企查查MCP接入URL>"]}, "b": {}}})");
  EXPECT_EQ(remove_stale_placeholder(), Result<bool>(true));
  // The neighbours on both sides survive.
  EXPECT_EQ(J(slurp(f)), J(R"({"mcpServers": {"a": {}, "b": {}}})"));
}

}  // namespace
}  // namespace quilm::mcp::templates
