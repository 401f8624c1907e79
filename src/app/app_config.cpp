/*
 * Assembles the application's configuration from constants, literals and the values of one
 * deployment. deployment() takes the hosted MCP servers from build macros, and
 * generate_app_config() calls it for the updater and analytics fields. Both build a new value on
 * each call and share no state.
 */
#include "app/app_config.h"

namespace quilm::app {

Deployment deployment() {
  // This build names no release manifest, no update key and no page-view service: the update check
  // answers that it is not configured and the page view sends nothing.
  Deployment d;
  // The braces fill HostedMcp in declaration order, URL before token; both are strings, so a
  // swapped pair would still compile.
  d.mcp_aigc = {QUILM_MCP_AIGC_URL, QUILM_MCP_AIGC_TOKEN};
  d.mcp_oa = {QUILM_MCP_OA_URL, QUILM_MCP_OA_TOKEN};
  d.mcp_shop = {QUILM_MCP_SHOP_URL, QUILM_MCP_SHOP_TOKEN};
  return d;
}

AppConfig generate_app_config() {
  AppConfig c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:1420";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
             "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
  // The compiler joins these pieces into one string, so the blank at the end of a piece is what
  // separates it from the next: without it "style-src" and "'self'" would run together.
  c.content_security_policy =
      "default-src 'self'; script-src 'self' blob: pluginasset: http://pluginasset.localhost; style-src "
      "'self' "
      "'unsafe-inline'; img-src 'self' data: blob: asset: http://asset.localhost pluginasset: "
      "http://pluginasset.localhost https:; connect-src 'self' ipc: http://ipc.localhost pluginasset: "
      "http://pluginasset.localhost; frame-src 'self' quilm-preview: http://quilm-preview.localhost; "
      "media-src "
      "'self' blob: pluginasset: http://pluginasset.localhost; font-src 'self' data:";
  c.asset_scope_deny = {"$HOME/**", "$HOME/.ssh/**", "$HOME/.aws/**", "$HOME/.gnupg/**",
                        "$HOME/.quilm-next/**"};
  c.capability_permissions = {"core:path:default",      "core:event:default",   "core:window:default",
                              "core:webview:default",   "core:app:default",     "core:image:default",
                              "core:resources:default", "core:menu:default",    "core:tray:default",
                              "dialog:default",         "notification:default", "opener:default",
                              "process:default",        "updater:default",      "global-shortcut:default"};
  c.capability_remote_urls = {"http://127.0.0.1:*", "http://localhost:*"};
  // A local copy, so its fields can be moved out. AppConfig has no place for the MCP servers; code
  // that needs them has to call deployment() itself.
  Deployment d = deployment();
  c.updater_endpoints = std::move(d.updater_endpoints);
  c.updater_pubkey = std::move(d.updater_pubkey);
  c.analytics_service_origin = std::move(d.analytics_service_origin);
  c.analytics_webview_origin = std::move(d.analytics_webview_origin);
  return c;
}

}  // namespace quilm::app
