/*
 * Checks the plan that describes an MCP server definition before it is probed. One fixed
 * definition is altered field by field to see when its fingerprint moves, and that fingerprint
 * then serves as the confirmation a workspace definition needs. The last test goes through config
 * files in a temporary home, so lookup by id, masking and fingerprint are seen together in the
 * JSON plan.
 */
#include "mcp/probe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/support.h"

namespace quilm::mcp::probe {
namespace {

using quilm::testing::J;
using testing::Home;

// Fills the stdio fields and the url and headers together, so a change to any of them can be
// tested from one base. Two env pairs are the least that lets their order be swapped.
McpServerDefinition stdio_def() {
  McpServerDefinition d;
  d.command = "npx";
  d.args = {"-y", "pkg"};
  d.env = {{"A", "1"}, {"B", "2"}};
  d.headers = {{"H", "v"}};
  d.url = "https://u:p@h/?token=t";
  return d;
}

TEST(ProbePlan, FingerprintFollowsEveryValueAndOrder) {
  const std::string base = plan_fingerprint(stdio_def());
  EXPECT_EQ(base.size(), 64u);
  struct Change {
    const char* what;
    std::function<void(McpServerDefinition&)> apply;
  };
  // Each change is applied to a fresh definition, so a differing fingerprint can come only from
  // that one change. Swapping A=1 and B=2 keeps the same pairs, which shows that order counts too.
  const Change changes[] = {
      {"env pairs swapped", [](auto& d) { std::swap(d.env[0], d.env[1]); }},
      {"an env value", [](auto& d) { d.env[0].second = "x"; }},
      {"a header value", [](auto& d) { d.headers[0].second = "w"; }},
      {"the command", [](auto& d) { d.command = "node"; }},
      {"the url", [](auto& d) { d.url = "https://h/"; }},
      {"the declared transport", [](auto& d) { d.transport = "stdio"; }},
  };
  for (const auto& c : changes) {
    McpServerDefinition d = stdio_def();
    c.apply(d);
    EXPECT_NE(plan_fingerprint(d), base) << c.what;
  }
  McpServerDefinition elsewhere = stdio_def();
  elsewhere.workspace_file = true;
  EXPECT_EQ(plan_fingerprint(elsewhere), base) << "where the definition lives is not part of it";
}

TEST(ProbePlan, ConfirmationOfWorkspaceFiles) {
  McpServerDefinition user = stdio_def();
  EXPECT_TRUE(check_confirmation(user, std::nullopt));
  McpServerDefinition ws = stdio_def();
  ws.workspace_file = true;
  const McpError changed =
      McpError::conflict("workspace MCP config changed since it was confirmed; confirm it again");
  // A missing confirmation gives the same conflict as an outdated one, while the user definition
  // above passes without any.
  EXPECT_EQ(check_confirmation(ws, std::nullopt).error(), changed);
  McpServerDefinition old = ws;
  old.args.push_back("--extra");
  // The fingerprint here was taken with the extra argument "--extra", so it no longer matches the
  // definition being checked.
  EXPECT_EQ(check_confirmation(ws, plan_fingerprint(old)).error(), changed);
  EXPECT_TRUE(check_confirmation(ws, plan_fingerprint(ws)));
}

TEST(ProbePlan, ShowsNoValueAndTheCommandAsStored) {
  Home h;
  h.put(h.ws / ".mcp.json",
        R"({"mcpServers": {"p": {"command": "${HOME}/bin/s", "args": ["--key", "${SECRET}"],
      "env": {"TOKEN": "t0ps3cret", "TOKEN2": "x"}, "headers": {"Authorization": "Bearer zz"}, "url": "https://h/?token=abc"}}})");
  auto plan = mcp_probe_plan(*h.db, {"claude_project:p", h.wss(), std::nullopt});
  ASSERT_TRUE(plan) << plan.error().message;
  const std::string text = json::dump(*plan);
  for (const char* secret : {"t0ps3cret", "Bearer zz", "abc"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // The entry has both a command and a url; the command decides the kind.
  EXPECT_EQ((*plan)["kind"], "stdio");
  EXPECT_EQ((*plan)["command"], "${HOME}/bin/s");
  EXPECT_EQ((*plan)["args"], J(R"(["--key", "${SECRET}"])"));
  EXPECT_EQ((*plan)["envKeys"], J(R"(["TOKEN", "TOKEN2"])"));
  EXPECT_EQ((*plan)["headerKeys"], J(R"(["Authorization"])"));
  // The query keeps its parameter name and loses only the value: token=abc becomes token=***.
  EXPECT_EQ((*plan)["url"], "https://h/?token=***");
  // The same definition in another file has the same fingerprint.
  h.put(h.home / ".claude.json", std::string(R"({"mcpServers": )") +
                                     json::dump(J(quilm::testing::slurp(h.ws / ".mcp.json"))["mcpServers"]) +
                                     "}");
  auto user = mcp_probe_plan(*h.db, {"claude_user:p", std::nullopt, std::nullopt});
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ((*user)["fingerprint"], (*plan)["fingerprint"]);
  EXPECT_EQ(mcp_probe_plan(*h.db, {"claude_user:none", std::nullopt, std::nullopt}).error().code,
            "not_found");
}

}  // namespace
}  // namespace quilm::mcp::probe
