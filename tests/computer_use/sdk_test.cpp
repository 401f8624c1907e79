// The official MCP TypeScript SDK as the client of the real program (tests/peers), under Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support.h"

namespace quilm::computer_use {
namespace {

using namespace testing;

// The parameter is the protocol revision the client asks for: a date, or "latest" for the newest
// one the SDK offers.
class SdkTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Both needs are checked before the body starts a display. A skip in SetUp keeps googletest from
  // running the body, so a machine without node or the SDK reports a skip and not a failure.
  void SetUp() override {
    script_ = peers_dir() + "/cu_sdk_client.mjs";
    if (!std::filesystem::exists(peers_dir() + "/node_modules/@modelcontextprotocol/sdk"))
      GTEST_SKIP() << "the MCP SDK is not installed in tests/peers (scripts/setup installs it)";
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
  }
  std::string script_;
};

// Node runs the client script, which gets the path of the program and the revision, talks to the
// program and prints its findings as a single JSON line. The checks below read that one object.
TEST_P(SdkTest, TalksToTheServer) {
  // The size fixes the numbers below: the long side 1920 shrinks to 1568, and 1080 × 1568 / 1920 =
  // 882.
  Xvfb xvfb(1920, 1080);
  ASSERT_TRUE(xvfb.ok());
  Child node({"/usr/bin/node", script_, program_path(), GetParam()}, base_env({{"DISPLAY", xvfb.display()}}));
  int code = node.finish();
  // Fatal, with node's stderr in the message: without a clean exit there is no report to parse.
  ASSERT_EQ(code, 0) << node.stderr_text();
  auto lines = node.stdout_lines();
  ASSERT_EQ(lines.size(), 1u) << node.stderr_text();
  Json r = Json::parse(lines[0]);

  // The string_view makes this a comparison of text; two char pointers would be compared by
  // address.
  std::string want = std::string_view(GetParam()) == "latest" ? "2025-11-25" : GetParam();
  EXPECT_EQ(r["requested"], want);
  EXPECT_EQ(r["negotiated"], want);
  EXPECT_EQ(r["serverInfo"], Json::parse(R"({"name":"quilm-computer","version":"1.3.23"})"));
  EXPECT_EQ(r["capabilities"], Json::parse(R"({"tools":{}})"));
  // server_test.cpp expects the same 1170 as a count of code points, so a change to the
  // instructions has to update both tests.
  EXPECT_EQ(r["instructionsLength"], 1170);

  // Array equality includes the order, so the names must arrive in this alphabetical sequence.
  EXPECT_EQ(r["toolNames"],
            Json::parse(R"(["double_click","drag","get_app_state","left_click","list_displays",
      "middle_click","mouse_move","press_element","press_key","right_click","screenshot","scroll","sequence",
      "set_element_value","type_text","wait"])"));
  // `r` is not const, so a missing member reads as null too: this holds whether the script reports
  // null or leaves the member out.
  EXPECT_TRUE(r["nextCursor"].is_null());
  EXPECT_EQ(r["toolKeys"], Json::parse(R"(["name","description","inputSchema"])"));
  EXPECT_EQ(r["schemas"]["list_displays"], Json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(r["schemas"]["mouse_move"]["required"], Json::parse(R"(["x","y"])"));
  // One alternative for each step kind that sequence_test.cpp uses: three clicks, mouse_move,
  // drag, scroll, type, key and wait.
  EXPECT_EQ(r["schemas"]["sequence"]["$defs"]["SequenceAction"]["oneOf"].size(), 9u);

  EXPECT_EQ(r["screenshot"]["isError"], false);
  EXPECT_EQ(r["screenshot"]["types"], Json::parse(R"(["image","text"])"));
  EXPECT_EQ(r["screenshot"]["mimeType"], "image/jpeg");
  EXPECT_GT(r["screenshot"]["dataLength"].get<int>(), 1000);
  EXPECT_TRUE(r["screenshot"]["text"].get<std::string>().ends_with(
      "(1568×882 px image; 1920×1080 physical px, scale 1)."));
  // Moving the mouse returns its text alone, with no follow-up screenshot.
  EXPECT_EQ(
      r["mouseMove"],
      Json::parse(R"({"isError":false,"content":[{"type":"text","text":"Mouse moved to (12, 24)."}]})"));
  // Refused arguments come back as a tool result marked as an error, whereas the unknown tool
  // below is a protocol error that the SDK raises.
  EXPECT_EQ(r["refused"], Json::parse(R"({"isError":true,"content":[{"type":"text",
      "text":"failed to deserialize parameters: invalid type: string \"ten\", expected f64"}]})"));

  // The SDK puts "MCP error -32602: " in front of the message; the server itself sends just "tool
  // not found".
  EXPECT_EQ(r["unknownTool"],
            Json::parse(R"({"isMcpError":true,"code":-32602,"message":"MCP error -32602: tool not found"})"));
  EXPECT_EQ(r["toolFailure"]["code"], -32603);
  EXPECT_EQ(r["toolFailure"]["isMcpError"], true);
  EXPECT_EQ(r["unknownMethod"],
            Json::parse(R"({"isMcpError":true,"code":-32601,"message":"MCP error -32601: resources/read"})"));
  EXPECT_EQ(r["ping"], Json::object());

  // Closing the client ends the program's input: a normal end.
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["stderr"], "");
}

INSTANTIATE_TEST_SUITE_P(Revisions, SdkTest, ::testing::Values("latest", "2024-11-05", "2025-03-26"),
                         [](const auto& info) {
                           // googletest allows only letters, digits and underscores in these
                           // names, so "2024-11-05" becomes "2024_11_05".
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace quilm::computer_use
