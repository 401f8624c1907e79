// The api engine's bridge reads its servers through this area: the same files, the same
// switched-off entries as the MCP commands show.
#include "mcp/bridge_source.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/mcp/bridge.h"
#include "mcp/support.h"

namespace quilm::mcp {
namespace {

using engine::mcp_bridge::SpecOrigin;
using testing::Home;

std::vector<std::string> names(const std::vector<engine::mcp_bridge::SourcedServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.name + (s.origin == SpecOrigin::workspace ? "@ws" : "@user"));
  return out;
}

TEST(BridgeSource, ListsWhatTheMcpCommandsListAsEnabled) {
  Home h;
  h.put(
      h.ws / ".mcp.json",
      R"({"mcpServers": {"repo": {"command": "r"}, "muted": {"command": "m"}, "shared": {"command": "ws"}}})");
  h.put(h.ws / ".claude" / "settings.local.json", R"({"disabledMcpjsonServers": ["muted"]})");
  h.put(
      h.home / ".claude.json",
      std::string(
          R"({"mcpServers": {"mine": {"command": "u"}, "off-here": {"command": "o"}, "shared": {"command": "user"}},
           "projects": {)") +
          Json(h.wss()).dump() + R"(: {"disabledMcpServers": ["off-here"]}}})");
  EXPECT_EQ(names(bridge_servers(h.ws)),
            (std::vector<std::string>{"repo@ws", "shared@ws", "mine@user", "shared@user"}));

  // Where Claude keeps its user file is this area's rule: CLAUDE_CONFIG_DIR when its file exists.
  const auto elsewhere = h.dir.path() / "claude-config";
  h.put(elsewhere / ".claude.json", R"({"mcpServers": {"moved": {"command": "x"}}})");
  env::set("CLAUDE_CONFIG_DIR", elsewhere.string());
  EXPECT_EQ(names(bridge_servers(h.ws)), (std::vector<std::string>{"repo@ws", "shared@ws", "moved@user"}));
  env::set("CLAUDE_CONFIG_DIR", (h.dir.path() / "empty").string());
  EXPECT_EQ(names(bridge_servers(h.ws)),
            (std::vector<std::string>{"repo@ws", "shared@ws", "mine@user", "shared@user"}))
      << "without a file there, ~/.claude.json";

  // The bridge keeps its approval rule over what it is given: an unapproved workspace entry gives
  // way to the user's entry of that name.
  engine::mcp_bridge::LoadOptions options;
  options.source = bridge_servers;
  options.db = h.db.get();
  auto loaded = engine::mcp_bridge::load_servers(h.ws, options);
  std::vector<std::string> got;
  for (const auto& s : loaded.servers) got.push_back(s.name + "=" + s.command.value_or(""));
  EXPECT_EQ(got, (std::vector<std::string>{"mine=u", "shared=user"}));
  EXPECT_EQ(loaded.notes.size(), 2u);
}

}  // namespace
}  // namespace quilm::mcp
