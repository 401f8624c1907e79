// Ready-made MCP server entries (templates) and custom stdio servers written into the user-level
// Claude file, and the two start-up steps: the stale "qichacha" placeholder purge and the
// provisioning of the built-in hosted servers.
//
// The hosted servers' URLs and tokens are build-time settings handed in by the application
// (HostedEndpoints); a build without them provisions nothing and cannot apply those templates,
// while their names stay reserved.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::mcp::templates {

struct HostedEndpoint {
  std::string url;
  std::string token;
};
struct HostedEndpoints {
  std::optional<HostedEndpoint> aigc, oa, shop;
};

struct McpTemplate {
  std::string slug, key, name, description;
  std::function<Json()> build;
};
// The rows of this build: the hosted ones only when their endpoint is configured.
std::vector<McpTemplate> templates(const HostedEndpoints& hosted);

inline constexpr std::string_view kFillInMarker = "<在此填入";

bool validate_custom_name(std::string_view name);
std::filesystem::path user_config_path();

// Commands; the application hands in the hosted endpoints of its build.
Json mcp_list_templates(const HostedEndpoints& hosted);
Result<void> mcp_apply_template(const HostedEndpoints& hosted, std::string slug);
Result<void> mcp_add_custom(std::string name, std::string command, std::vector<std::string> args,
                            std::optional<std::map<std::string, std::string>> env);

// Adds one member to "mcpServers" of the user-level Claude file; when one of that name is there
// already, the file stays as it is and `taken` is the error.
Result<void> add_to_user_config(const std::string& name, const std::string& taken,
                                const std::function<Json()>& build);

// Start-up steps: whether the file changed, or why not.
Result<bool> remove_stale_placeholder();
Result<bool> provision_builtin_servers(const HostedEndpoints& hosted);

}  // namespace quilm::mcp::templates
