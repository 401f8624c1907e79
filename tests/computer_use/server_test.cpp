// The MCP handler: identity and negotiation, the tool listing, tool calls and their error
// mapping, the per-request metadata rules and the fixed answers of the other methods.
#include "computer_use/server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "computer_use/catalogue.h"
#include "support.h"
#include "support/golden.h"

namespace quilm::computer_use {
namespace {

using testing::FakeDesktop;

// Calls a tool directly through the handler. A null `arguments` leaves the member out of the
// request, which differs from sending an empty object. The answer holds just "result" or "error";
// the id and version belong to the session's lines.
Json call(ComputerUseServer& s, const char* name, const char* arguments = nullptr) {
  Json params = {{"name", name}};
  if (arguments) params["arguments"] = Json::parse(arguments);
  return s.handle("tools/call", params);
}

// Without QUILM_TEST_DATA the path is relative, so the test must then be started from the
// directory that contains tests/data.
std::string golden_path(const char* name) {
  const char* d = std::getenv("QUILM_TEST_DATA");
  return std::string(d ? d : "tests/data") + "/computer_use/" + name;
}

// The four older revisions are answered as asked, and the other requests get 2025-11-25. That
// includes 2026-07-28: the server knows it, but through per-request metadata and not through this
// handshake.
TEST(ServerTest, InitializeNegotiatesTheRevision) {
  FakeDesktop d;
  ComputerUseServer s(d);
  struct {
    const char* requested;
    const char* answered;
  } cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
               {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2099-01-01", "2025-11-25"}};
  for (auto c : cases) {
    Json r = s.handle("initialize", {{"protocolVersion", c.requested}, {"capabilities", Json::object()}});
    EXPECT_EQ(r["result"]["protocolVersion"], c.answered) << c.requested;
  }
  // The handler accepts an initialize request with nothing but the revision; classify() is what
  // refuses such a message in a real session.
  Json info = s.handle("initialize", {{"protocolVersion", "2025-06-18"}})["result"];
  EXPECT_EQ(info["capabilities"], Json::parse(R"({"tools":{}})"));
  // The SDK test expects the same name and version, so a release has to change both.
  EXPECT_EQ(info["serverInfo"], Json::parse(R"({"name":"quilm-computer","version":"1.3.23"})"));
  std::string instructions = info["instructions"];
  EXPECT_TRUE(instructions.starts_with(
      "These tools see and control the user's real machine. Loop: screenshot → act"));
  EXPECT_TRUE(instructions.ends_with("never try to click it, move it away, or work around it."));
  size_t chars = 0;
  // Counts characters, not bytes, by leaving out UTF-8 continuation bytes (10xxxxxx). The arrow
  // "→" is E2 86 92: E2 is counted, 86 and 92 are not, which makes one.
  for (unsigned char c : instructions) chars += (c & 0xc0) != 0x80;
  EXPECT_EQ(chars, 1170u);
}

TEST(ServerTest, ListsTheSixteenToolsAsRecorded) {
  FakeDesktop d;
  ComputerUseServer s(d);
  // The cursor is ignored: the listing comes whole, in one page.
  Json listing = s.handle("tools/list", {{"cursor", "abc"}})["result"];
  ASSERT_FALSE(listing.contains("nextCursor"));
  const Json& tools = listing["tools"];
  ASSERT_EQ(tools.size(), 16u);
  std::vector<std::string> names;
  for (const Json& t : tools) {
    names.push_back(t["name"]);
    std::vector<std::string> members;
    for (auto& [k, v] : t.items()) members.push_back(k);
    // The members are compared in iteration order. "name" before "description" is not
    // alphabetical, so the listing has to keep the order in which members were added.
    EXPECT_EQ(members, (std::vector<std::string>{"name", "description", "inputSchema"}));
    EXPECT_FALSE(t["inputSchema"].contains("title"));
    EXPECT_EQ(t["inputSchema"]["type"], "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"double_click", "drag", "get_app_state", "left_click",
                                             "list_displays", "middle_click", "mouse_move", "press_element",
                                             "press_key", "right_click", "screenshot", "scroll", "sequence",
                                             "set_element_value", "type_text", "wait"}));
  // The return type is spelled out so that a reference comes back and not a copy. On a miss the
  // reference needs something that outlives the call, hence the static.
  auto by_name = [&](std::string_view n) -> const Json& {
    for (const Json& t : tools) {
      if (t["name"] == n) return t;
    }
    static Json none;
    return none;
  };
  EXPECT_EQ(by_name("list_displays")["inputSchema"], Json::parse(R"({"type":"object","properties":{}})"));
  // The tool with parameters carries "$schema", while list_displays above has a bare schema. All
  // parameters of screenshot are optional, so "required" is absent and not an empty list.
  EXPECT_TRUE(by_name("screenshot")["inputSchema"].contains("$schema"));
  EXPECT_FALSE(by_name("screenshot")["inputSchema"].contains("required"));
  for (const char* click : {"right_click", "double_click", "middle_click"})
    EXPECT_EQ(by_name(click)["inputSchema"], by_name("left_click")["inputSchema"]) << click;
  std::string app_state = by_name("get_app_state")["description"];
  // This is a length in bytes, in which each em dash takes three.
  EXPECT_EQ(app_state.size(), 365u);
  EXPECT_EQ(std::count(app_state.begin(), app_state.end(), '\xe2'), 2);  // two em dashes

  // The whole listing against the recorded one (QUILM_REGENERATE=1 rewrites it).
  std::string path = golden_path("tools_list.json");
  // The comparison is on text, so indentation, member order and the final newline are all part of
  // the recorded file.
  std::string got = listing.dump(2) + "\n";
  // The temporary stream closes at the end of this statement, so the read below sees the complete
  // file. A regenerating run therefore compares the listing with itself.
  if (quilm::testing::regenerate_golden()) std::ofstream(path) << got;
  // If the file cannot be opened, `want` stays empty and the comparison fails with the path in its
  // message.
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "differs from " << path;
}

// Failures take three shapes. An unknown tool is error -32602, refused arguments are a result with
// isError true, and a tool that fails while running is error -32603.
TEST(ServerTest, ToolCallOutcomes) {
  FakeDesktop d = FakeDesktop::single(1920, 1080);
  ComputerUseServer s(d);
  // Names must match exactly: neither another case nor a hyphen for the underscore is accepted.
  EXPECT_EQ(call(s, "Screenshot"), Json::parse(R"({"error":{"code":-32602,"message":"tool not found"}})"));
  EXPECT_EQ(call(s, "left-click")["error"]["message"], "tool not found");

  // Arguments the record refuses: a failed tool call, and nothing happened.
  EXPECT_EQ(call(s, "left_click", R"({"x": "10", "y": 20})"),
            Json::parse(R"({"result":{"content":[{"type":"text",
              "text":"failed to deserialize parameters: invalid type: string \"10\", expected f64"}],"isError":true}})"));
  // The arguments are decoded before the tool runs, so the missing field is reported here and not
  // the macOS message that a complete call gets below.
  EXPECT_EQ(call(s, "press_element", R"({"state": "s3"})")["result"]["content"][0]["text"],
            "failed to deserialize parameters: missing field `ref`");
  // Neither refused call reached the desktop.
  EXPECT_TRUE(d.events.empty());

  // A tool's own failure is a JSON-RPC error.
  const char* macos =
      "accessibility-tree state is macOS-only; use screenshot + pixel actions on this platform";
  // Even an array is accepted as arguments here, because this tool answers the same whatever it is
  // given.
  EXPECT_EQ(call(s, "get_app_state", "[1, 2]"), (Json{{"error", {{"code", -32603}, {"message", macos}}}}));
  EXPECT_EQ(call(s, "press_element", R"({"state": "s3", "ref": 4})")["error"]["message"], macos);
  EXPECT_EQ(call(s, "set_element_value", R"({"state": "s3", "ref": 4, "value": "v"})")["error"]["message"],
            macos);
  // Here the capture is the tool's whole job, so an unknown display is an error, unlike the
  // follow-up screenshot of type_text below.
  EXPECT_EQ(call(s, "screenshot", R"({"display_id": 3})")["error"]["message"], "no display with id 3");

  // Successful calls carry their content and isError false.
  Json moved = call(s, "mouse_move", R"({"x": 784, "y": 441})");
  EXPECT_EQ(
      moved,
      Json::parse(
          R"({"result":{"content":[{"type":"text","text":"Mouse moved to (960, 540)."}],"isError":false}})"));
  // Without coordinates the click is still valid. Its three parts are the text, the image and the
  // caption.
  Json clicked = call(s, "left_click");
  ASSERT_EQ(clicked["result"]["content"].size(), 3u);
  EXPECT_EQ(clicked["result"]["content"][0]["text"], "Left click ×1 done.");
  EXPECT_EQ(clicked["result"]["content"][2]["text"], "Screen after the action (1568×882 px).");
  Json waited = call(s, "wait", R"({"ms": 0})");
  EXPECT_EQ(waited["result"]["content"][0]["text"], "Waited 0 ms.");
  // The text is typed before the display is looked up, so the bad id only costs the screenshot.
  Json typed = call(s, "type_text", R"({"text": "hi", "display_id": 9})");
  EXPECT_EQ(typed["result"]["content"][1]["text"], "(follow-up screenshot failed: no display with id 9)");
  Json listed = call(s, "list_displays", R"({"ignored": true})");
  EXPECT_EQ(listed["result"]["content"].size(), 1u);
}

// The lists that are empty by design answer with a result, so a client that asks for them sees no
// failure. MCP methods the server does not offer get the same -32601 as an invented name, with the
// method itself as the message.
TEST(ServerTest, OtherMethodsHaveFixedAnswers) {
  FakeDesktop d;
  ComputerUseServer s(d);
  struct {
    const char* method;
    const char* answer;
  } cases[] = {
      {"ping", R"({"result":{}})"},
      {"prompts/list", R"({"result":{"prompts":[]}})"},
      {"resources/list", R"({"result":{"resources":[]}})"},
      {"resources/templates/list", R"({"result":{"resourceTemplates":[]}})"},
      {"completion/complete", R"({"result":{"completion":{"values":[]}}})"},
      {"resources/read", R"({"error":{"code":-32601,"message":"resources/read"}})"},
      {"prompts/get", R"({"error":{"code":-32601,"message":"prompts/get"}})"},
      {"logging/setLevel", R"({"error":{"code":-32601,"message":"logging/setLevel"}})"},
      {"tasks/cancel", R"({"error":{"code":-32601,"message":"tasks/cancel"}})"},
      {"no/such/method", R"({"error":{"code":-32601,"message":"no/such/method"}})"},
  };
  // Empty parameters declare no revision in `_meta`, which is what gives ping its plain answer;
  // see the metadata test below.
  for (auto c : cases) EXPECT_EQ(s.handle(c.method, Json::object()), Json::parse(c.answer)) << c.method;
}

TEST(ServerTest, PerRequestMetadataRules) {
  FakeDesktop d = FakeDesktop::single(100, 100);
  ComputerUseServer s(d);
  // Takes the parameters by value and adds `_meta` to that copy.
  auto with_meta = [](const char* meta, Json params = Json::object()) {
    params["_meta"] = Json::parse(meta);
    return params;
  };
  // An unknown declared revision refuses the request before the tool runs.
  Json bad = s.handle("tools/call", with_meta(R"({"io.modelcontextprotocol/protocolVersion": "2024-01-01"})",
                                              {{"name", "left_click"}}));
  EXPECT_EQ(bad, Json::parse(R"({"error":{"code":-32022,"message":"Unsupported protocol version","data":{
      "requested":"2024-01-01",
      "supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}}})"));
  EXPECT_TRUE(d.events.empty());

  const char* missing_both =
      R"({"error":{"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"}})";
  // server/discover needs the metadata even though none was declared, and the error names both
  // absent fields.
  EXPECT_EQ(s.handle("server/discover", Json::object()), Json::parse(missing_both));
  // Declaring 2026-07-28 makes the client capabilities required as well. Just the missing field is
  // named.
  EXPECT_EQ(
      s.handle("tools/list", with_meta(R"({"io.modelcontextprotocol/protocolVersion": "2026-07-28"})")),
      Json::parse(
          R"({"error":{"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities"}})"));

  const char* full =
      R"({"io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {}})";
  // The declared revision changes which methods exist: ping is unknown under 2026-07-28, but still
  // answered for a request that declares 2025-06-18.
  EXPECT_EQ(s.handle("ping", with_meta(full)), Json::parse(R"({"error":{"code":-32601,"message":"ping"}})"));
  EXPECT_EQ(s.handle("tools/list", with_meta(full))["result"]["tools"].size(), 16u);
  Json discover = s.handle("server/discover", with_meta(full))["result"];
  // Five revisions, one more than the handshake answers, because 2026-07-28 is counted here.
  EXPECT_EQ(discover["supportedVersions"].size(), 5u);
  EXPECT_EQ(discover["serverInfo"]["name"], "quilm-computer");
  EXPECT_EQ(discover["capabilities"], Json::parse(R"({"tools":{}})"));

  // Older declared revisions keep the plain answers.
  EXPECT_EQ(s.handle("ping", with_meta(R"({"io.modelcontextprotocol/protocolVersion": "2025-06-18"})")),
            Json::parse(R"({"result":{}})"));
}

}  // namespace
}  // namespace quilm::computer_use
