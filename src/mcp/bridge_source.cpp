#include "mcp/bridge_source.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "mcp/config.h"
#include "mcp/records.h"

namespace quilm::mcp {

namespace {

using engine::mcp_bridge::SourcedServer;
using engine::mcp_bridge::SpecOrigin;

// The file's "mcpServers" entries in file order, each unless the inventory has it switched off.
void append_enabled(std::vector<SourcedServer>& out, const std::filesystem::path& file, std::string_view kind,
                    SpecOrigin origin, const std::vector<McpConfigEntry>& entries) {
  auto text = config::read_text_file(file);
  if (!text) return;
  auto root = parse_json_text(*text, file);
  if (!root || !root->is_object()) return;
  auto servers = root->find("mcpServers");
  if (servers == root->end() || !servers->is_object()) return;
  for (const auto& [key, value] : servers->items()) {
    const std::string name(text::trim(key));
    if (name.empty() || !value.is_object()) continue;
    const bool off = std::any_of(entries.begin(), entries.end(), [&](const McpConfigEntry& e) {
      return e.source == kind && e.name == name && !e.enabled;
    });
    if (off) continue;
    SourcedServer s;
    s.name = name;
    s.origin = origin;
    s.entry = value;
    out.push_back(std::move(s));
  }
}

}  // namespace

std::vector<SourcedServer> bridge_servers(const std::filesystem::path& workspace) {
  const std::string ws = workspace.string();
  const McpConfigSection section = config::claude_codex_section(ws);
  std::vector<SourcedServer> out;
  append_enabled(out, config::claude_project_file(workspace), "claude_project", SpecOrigin::workspace,
                 section.entries);
  append_enabled(out, config::claude_user_file(), "claude_user", SpecOrigin::user, section.entries);
  return out;
}

}  // namespace quilm::mcp
