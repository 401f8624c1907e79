// The memory server against the official MCP SDK as the agent's client: the handshake for each
// revision, the listing, tool calls, and many server processes writing one scope at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "child.h"
#include "memory/store.h"
#include "support.h"

namespace quilm::memory {
namespace {

using testing::base_env;
using testing::Child;
using testing::Home;
using testing::peers_dir;
using testing::program_path;

bool sdk_missing() {
  return !std::filesystem::exists(peers_dir() + "/node_modules/@modelcontextprotocol/sdk") ||
         ::access("/usr/bin/node", X_OK) != 0;
}

Json run_client(const Home& h, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/node", peers_dir() + "/memory_sdk_client.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child node(argv, base_env(h.dir.path()));
  int code = node.finish();
  EXPECT_EQ(code, 0) << node.stderr_text();
  auto lines = node.stdout_lines();
  if (lines.size() != 1) {
    ADD_FAILURE() << node.stderr_text();
    return Json();
  }
  return Json::parse(lines[0]);
}

class MemorySdk : public ::testing::TestWithParam<std::string> {};

TEST_P(MemorySdk, Session) {
  if (sdk_missing())
    GTEST_SKIP() << "node or the MCP SDK peer is not installed (scripts/setup installs both)";
  Home h;
  Json r = run_client(h, {"session", program_path(), "b1", GetParam()});
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["negotiated"], GetParam() == "2024-11-05" ? "2024-11-05" : r["requested"].get<std::string>());
  EXPECT_EQ(r["serverInfo"]["name"], "quilm-memory");
  EXPECT_TRUE(r["instructions"].get<std::string>().starts_with("Persistent memory for this bot."));
  ASSERT_EQ(r["tools"].size(), 1u);
  EXPECT_EQ(r["tools"][0]["inputSchema"]["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(r["add"],
            Json::parse(R"j({"text":"{\"success\":true,\"usage\":\"13/2200\"}","isError":false})j"));
  EXPECT_EQ(r["replace"]["text"], R"j({"success":true,"usage":"24/2200"})j");
  EXPECT_EQ(r["remove"]["text"], R"j({"success":true,"usage":"0/2200"})j");
  EXPECT_EQ(r["missingAction"]["isMcpError"], true);
  EXPECT_EQ(r["missingAction"]["code"], -32602);
  EXPECT_NE(r["missingAction"]["message"].get<std::string>().find("failed to deserialize parameters: "),
            std::string::npos);
  EXPECT_EQ(r["exitCode"], 0);
}

INSTANTIATE_TEST_SUITE_P(Revisions, MemorySdk, ::testing::Values("latest", "2024-11-05"),
                         [](const auto& info) {
                           return info.param == "latest" ? std::string("latest") : std::string("r20241105");
                         });

// Eight agents' servers add fifty notes each to one small scope: the budget holds, no note is
// stored twice, and the database stays sound.
TEST(MemorySdkAcrossProcesses, ManyServersShareOneBudget) {
  if (sdk_missing())
    GTEST_SKIP() << "node or the MCP SDK peer is not installed (scripts/setup installs both)";
  if (::access("/usr/bin/sqlite3", X_OK) != 0)
    GTEST_SKIP() << "sqlite3 is not installed (scripts/setup installs it)";
  Home h;
  h.bot("shared", 400);
  constexpr int kServers = 8, kNotes = 50;
  std::vector<std::unique_ptr<Child>> clients;
  for (int i = 0; i < kServers; ++i) {
    clients.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/node", peers_dir() + "/memory_sdk_client.mjs", "notes",
                                 program_path(), "shared", fmt::format("w{}", i), std::to_string(kNotes)},
        base_env(h.dir.path())));
  }
  int applied = 0, refused = 0;
  for (auto& c : clients) {
    ASSERT_EQ(c->finish(), 0) << c->stderr_text();
    auto lines = c->stdout_lines();
    ASSERT_EQ(lines.size(), 1u) << c->stderr_text();
    Json r = Json::parse(lines[0]);
    applied += r["applied"].get<int>();
    refused += r["refused"].get<int>();
  }
  EXPECT_EQ(applied + refused, kServers * kNotes);
  auto entries = store::list_entries(*h.db, MemoryTarget::Memory, "shared").value();
  EXPECT_EQ(entries.size(), static_cast<size_t>(applied));
  EXPECT_LE(store::used_chars(entries), 400u);
  EXPECT_GT(applied, 0);
  std::set<std::string> seen;
  for (const auto& e : entries) EXPECT_TRUE(seen.insert(e.content).second) << e.content;
  h.db.reset();
  Child check({"/usr/bin/sqlite3", (h.app_home() / "app.db").string(), "PRAGMA integrity_check;"},
              base_env(h.dir.path()));
  EXPECT_EQ(check.finish(), 0);
  EXPECT_EQ(check.stdout_lines(), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace quilm::memory
