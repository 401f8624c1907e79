// The application's own configuration, fixed when it is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quilm::app {

inline constexpr std::string_view kProductName = "Velamor";
inline constexpr std::string_view kVersion = "1.3.23";
inline constexpr std::string_view kIdentifier = "com.norv.velamor";

// What the framework is built with: everything the application's window, pages and plugins are
// allowed and where the front end comes from.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;  // the built front end, relative to the project at build time
  std::string dev_url;
  std::vector<std::string> icons;
  std::string content_security_policy;
  std::vector<std::string> asset_scope_deny;
  std::vector<std::string> capability_permissions;
  std::vector<std::string> capability_remote_urls;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
  std::string analytics_service_origin;
  std::string analytics_webview_origin;
};

// The values a deployment provides: release-manifest URLs and key, the page-view service and the
// web view's origin. Cheap to call (no front end inside), so commands read it directly.
struct Deployment {
  // The hosted MCP servers (URL and access token each; empty when the build names none).
  struct HostedMcp {
    std::string url, token;
  };
  HostedMcp mcp_aigc, mcp_oa, mcp_shop;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
  std::string analytics_service_origin;
  std::string analytics_webview_origin;
};
Deployment deployment();

// Produces the configuration. Called once at start, on a thread with a large stack.
AppConfig generate_app_config();

}  // namespace quilm::app
