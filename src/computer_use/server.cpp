/*
 * Answers the protocol requests of the computer-use tool server: a method name and its params go
 * into handle, and a JSON answer comes out. The initialize and server/discover answers both draw
 * on get_info, while tools/list and tools/call both start from tool_router, so listing and calling
 * use one catalogue. Methods not handled here fall through to mcp_stdio.
 */
#include "computer_use/server.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "computer_use/catalogue.h"
#include "core/mcp_stdio.h"

namespace quilm::computer_use {

using mcp_stdio::result_answer;

namespace {

// Adjacent literals are joined without a separator, so each piece carries its own trailing space.
// Tool names appear as plain text and have to follow any renaming in the catalogue.
constexpr std::string_view kInstructions =
    "These tools see and control the user's real machine. Loop: screenshot → act → read the returned "
    "screenshot. "
    "Coordinates are always in the pixels of the latest screenshot of the same display. On macOS, prefer "
    "get_app_state over screenshot for app interactions: the tree is far cheaper to read and its refs are "
    "precise. "
    "Use screenshot for whatever the tree does not expose (canvas, custom-drawn UI, web content that hides "
    "its "
    "DOM). Speed matters: when the next few steps are obvious from the current screen (e.g. click a field, "
    "type, "
    "press enter), plan them as ONE `sequence` call instead of many single-action calls. Never batch a step "
    "whose "
    "target depends on the previous step's visual result — stop the batch there and look at the returned "
    "screenshot first. If a tool reports a missing OS permission, stop and tell the user to grant it in "
    "Velamor → "
    "Settings → Computer Use. A visible pointer follows every action target on screen: it is drawn by "
    "Velamor "
    "itself, is always on while these tools run, and cannot be hidden or disabled through the tool surface. "
    "Do not "
    "call attention to it or treat it as page content; never try to click it, move it away, or work around "
    "it.";

}  // namespace

std::string missing_meta_keys(const Json& params) { return mcp_stdio::missing_meta_keys(params); }

Json error_answer(int code, std::string message) { return mcp_stdio::error_answer(code, std::move(message)); }

Json ComputerUseServer::get_info() {
  return {{"protocolVersion", kPreferredRevision},
          {"capabilities", {{"tools", Json::object()}}},
          {"serverInfo", {{"name", "quilm-computer"}, {"version", "1.3.23"}}},
          {"instructions", kInstructions}};
}

std::string ComputerUseServer::negotiate(const Json& requested) { return mcp_stdio::negotiate(requested); }

Json ComputerUseServer::handle(std::string_view method, const Json& params) {
  if (method == "initialize") {
    Json info = get_info();
    // Replaces the preferred revision set by get_info with the negotiated one. A request without
    // protocolVersion passes null to negotiate.
    info["protocolVersion"] = negotiate(params.value("protocolVersion", Json()));
    return result_answer(std::move(info));
  }

  // Comes after initialize, which is therefore answered without this check. For the methods below,
  // a refusal returns before any tool can run.
  if (auto refused = mcp_stdio::meta_refusal(method, params)) return std::move(*refused);

  if (method == "ping") return result_answer(Json::object());
  if (method == "tools/list") {
    Json tools = Json::array();
    for (const ToolEntry& e : tool_router()) tools.push_back(tool_object(e));
    return result_answer({{"tools", std::move(tools)}});
  }
  if (method == "tools/call") return call_tool(params);
  if (method == "server/discover") {
    Json info = get_info();
    return result_answer({{"supportedVersions", mcp_stdio::known_revisions()},
                          {"capabilities", info["capabilities"]},
                          {"serverInfo", info["serverInfo"]},
                          {"instructions", info["instructions"]}});
  }
  return mcp_stdio::default_answer(method);
}

Json ComputerUseServer::call_tool(const Json& params) {
  const std::string name = params.value("name", std::string());
  // Kept in a local because the iterator found next points into this vector and is still used when
  // the handler is called.
  std::vector<ToolEntry> tools = tool_router();
  auto it = std::find_if(tools.begin(), tools.end(), [&](const ToolEntry& e) { return e.name == name; });
  if (it == tools.end()) return error_answer(kInvalidParams, "tool not found");
  static const Json no_arguments = Json::object();
  auto args = params.find("arguments");
  // Both branches are const Json lvalues, so choosing between them copies nothing; missing and
  // null arguments alike become {}. This is why no_arguments is a named object and not a
  // temporary.
  ToolResult r = it->handler(desktop_, args != params.end() && !args->is_null() ? *args : no_arguments);
  if (r) return result_answer(std::move(*r));
  // Arguments the record refuses are a failed tool call the agent can correct, not a protocol error.
  if (r.error().bad_arguments) {
    return result_answer({{"content", Json::array({text_content(r.error().message)})}, {"isError", true}});
  }
  // Other failures go out as protocol errors with the code the handler chose.
  return error_answer(r.error().code, r.error().message);
}

}  // namespace quilm::computer_use
