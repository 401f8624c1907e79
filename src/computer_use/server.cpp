#include "computer_use/server.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "computer_use/catalogue.h"

namespace quilm::computer_use {
namespace {

constexpr std::array<std::string_view, 5> kKnownRevisions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                             "2025-11-25", "2026-07-28"};
// Revisions from this one on carry their version in every request's metadata.
constexpr std::string_view kMetaRevision = "2026-07-28";

constexpr int kMethodNotFound = -32601;
constexpr int kUnsupportedProtocolVersion = -32022;

constexpr std::string_view kInstructions =
    "These tools see and control the user's real machine. Loop: screenshot → act → read the returned screenshot. "
    "Coordinates are always in the pixels of the latest screenshot of the same display. On macOS, prefer "
    "get_app_state over screenshot for app interactions: the tree is far cheaper to read and its refs are precise. "
    "Use screenshot for whatever the tree does not expose (canvas, custom-drawn UI, web content that hides its "
    "DOM). Speed matters: when the next few steps are obvious from the current screen (e.g. click a field, type, "
    "press enter), plan them as ONE `sequence` call instead of many single-action calls. Never batch a step whose "
    "target depends on the previous step's visual result — stop the batch there and look at the returned "
    "screenshot first. If a tool reports a missing OS permission, stop and tell the user to grant it in Velamor → "
    "Settings → Computer Use. A visible pointer follows every action target on screen: it is drawn by Velamor "
    "itself, is always on while these tools run, and cannot be hidden or disabled through the tool surface. Do not "
    "call attention to it or treat it as page content; never try to click it, move it away, or work around it.";

bool known_revision(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return std::find(kKnownRevisions.begin(), kKnownRevisions.end(), s) != kKnownRevisions.end();
}

Json known_revisions() {
  Json out = Json::array();
  for (std::string_view r : kKnownRevisions) out.push_back(r);
  return out;
}

// The request's "_meta" object, or an empty one.
const Json& meta_of(const Json& params) {
  static const Json none = Json::object();
  auto it = params.find("_meta");
  return it != params.end() && it->is_object() ? *it : none;
}

Json result_answer(Json result) { return {{"result", std::move(result)}}; }

}  // namespace

std::string missing_meta_keys(const Json& params) {
  const Json& meta = meta_of(params);
  std::string missing;
  if (!meta.contains(kMetaProtocolVersion)) missing = kMetaProtocolVersion;
  auto caps = meta.find(kMetaClientCapabilities);
  if (caps == meta.end() || !caps->is_object()) {
    if (!missing.empty()) missing += ", ";
    missing += kMetaClientCapabilities;
  }
  return missing;
}

Json error_answer(int code, std::string message) {
  return {{"error", {{"code", code}, {"message", std::move(message)}}}};
}

Json ComputerUseServer::get_info() {
  return {{"protocolVersion", kPreferredRevision},
          {"capabilities", {{"tools", Json::object()}}},
          {"serverInfo", {{"name", "quilm-computer"}, {"version", "1.3.23"}}},
          {"instructions", kInstructions}};
}

std::string ComputerUseServer::negotiate(const Json& requested) {
  if (known_revision(requested) && requested.get_ref<const std::string&>() != kMetaRevision)
    return requested.get<std::string>();
  return std::string(kPreferredRevision);
}

Json ComputerUseServer::handle(std::string_view method, const Json& params) {
  if (method == "initialize") {
    Json info = get_info();
    info["protocolVersion"] = negotiate(params.value("protocolVersion", Json()));
    return result_answer(std::move(info));
  }

  // Per-request metadata: a declared revision must be known, and the metadata-only revisions
  // (and server/discover) need both keys.
  const Json& meta = meta_of(params);
  auto version = meta.find(kMetaProtocolVersion);
  if (version != meta.end() && !known_revision(*version)) {
    Json err = error_answer(kUnsupportedProtocolVersion, "Unsupported protocol version");
    err["error"]["data"] = {{"requested", *version}, {"supported", known_revisions()}};
    return err;
  }
  bool meta_style = method == "server/discover" ||
                    (version != meta.end() && version->get_ref<const std::string&>() >= kMetaRevision);
  if (meta_style) {
    std::string missing = missing_meta_keys(params);
    if (!missing.empty())
      return error_answer(kInvalidParams, "request _meta is missing or has malformed required fields: " + missing);
    if (method == "ping") return error_answer(kMethodNotFound, "ping");
  }

  if (method == "ping") return result_answer(Json::object());
  if (method == "tools/list") {
    Json tools = Json::array();
    for (const ToolEntry& e : tool_router()) tools.push_back(tool_object(e));
    return result_answer({{"tools", std::move(tools)}});
  }
  if (method == "tools/call") return call_tool(params);
  if (method == "prompts/list") return result_answer({{"prompts", Json::array()}});
  if (method == "resources/list") return result_answer({{"resources", Json::array()}});
  if (method == "resources/templates/list") return result_answer({{"resourceTemplates", Json::array()}});
  if (method == "completion/complete") return result_answer({{"completion", {{"values", Json::array()}}}});
  if (method == "server/discover") {
    Json info = get_info();
    return result_answer({{"supportedVersions", known_revisions()},
                          {"capabilities", info["capabilities"]},
                          {"serverInfo", info["serverInfo"]},
                          {"instructions", info["instructions"]}});
  }
  return error_answer(kMethodNotFound, std::string(method));
}

Json ComputerUseServer::call_tool(const Json& params) {
  const std::string name = params.value("name", std::string());
  std::vector<ToolEntry> tools = tool_router();
  auto it = std::find_if(tools.begin(), tools.end(), [&](const ToolEntry& e) { return e.name == name; });
  if (it == tools.end()) return error_answer(kInvalidParams, "tool not found");
  static const Json no_arguments = Json::object();
  auto args = params.find("arguments");
  ToolResult r = it->handler(desktop_, args != params.end() && !args->is_null() ? *args : no_arguments);
  if (r) return result_answer(std::move(*r));
  // Arguments the record refuses are a failed tool call the agent can correct, not a protocol error.
  if (r.error().code == kInvalidParams && r.error().message.starts_with("failed to deserialize parameters:")) {
    return result_answer(
        {{"content", Json::array({text_content(r.error().message)})}, {"isError", true}});
  }
  return error_answer(r.error().code, r.error().message);
}

}  // namespace quilm::computer_use
