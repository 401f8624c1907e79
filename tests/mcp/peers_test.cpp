// What we read and write, checked against the agents' own programs and the reference MCP SDK: the
// pinned Codex and Claude programs list the servers of the files we switched, and the SDK's client
// gets through our lazy proxy what it gets from the server itself.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/fs.h"
#include "mcp/config.h"
#include "mcp/probe.h"
#include "mcp/support.h"
#include "mcp/switch.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/programs.h"
#include "support/wait.h"

namespace quilm::mcp {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::J;
using quilm::testing::slurp;
using testing::Home;

using quilm::testing::source_dir;
// Drives real external programs and compares their output with what the mcp functions read and
// write. Tests built on PeerTest work on the directories and database of one Home, and most go
// through run(), which starts a program and returns its standard output. The config tests
// alternate an edit by one side with a listing by the other, so each step depends on the file the
// step before left behind. The proxy tests start the built quilm-next with --mcp-lazy and put the
// real server's command after a bare --.
stdfs::path peer(std::string_view name) { return source_dir() / "tests/peers/node_modules/.bin" / name; }
stdfs::path everything() {
  return source_dir() / "tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
std::string self() { return quilm::testing::built_program("src/quilm-next"); }

// Runs a program in `cwd` with our environment (the test's HOME) and answers its standard output.
std::string run(std::vector<std::string> argv, const stdfs::path& cwd) {
  platform::SpawnOptions o;
  o.argv = std::move(argv);
  o.cwd = cwd;
  platform::RunOptions r;
  r.timeout = std::chrono::seconds(120);
  auto got = platform::run_captured(o, r);
  EXPECT_TRUE(got) << (got ? "" : got.error());
  // EXPECT_TRUE records the failure but does not stop, so this return keeps `got` from being
  // dereferenced when the program could not be run.
  if (!got) return {};
  // A non-zero exit fails the test with the program's standard error, yet the output is still
  // returned. The name comes from o.argv because `argv` was moved from above.
  EXPECT_TRUE(got->status.success()) << o.argv[0] << ": " << got->err.data;
  return got->out.data;
}

class PeerTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running. Both programs are asked for even by
  // tests that use one or neither of them.
  void SetUp() override {
    for (const char* p : {"codex", "claude"})
      if (!stdfs::exists(peer(p))) GTEST_SKIP() << "the pinned peers are missing (run scripts/setup)";
  }
  Home h;
};

TEST_F(PeerTest, CodexListsTheServersWeSwitched) {
  const auto file = h.home / ".codex" / "config.toml";
  // The two servers start in different shapes: docs has no `enabled` key, so Codex must take it as
  // on, while web says false outright. The leading comment and the env sub-table are there to be
  // preserved by the switch.
  h.put(file,
        "# mine\n[mcp_servers.docs]\ncommand = \"node\"\nargs = [\"s.js\"]\n\n[mcp_servers.docs.env]\nK = "
        "\"v\"\n\n"
        "[mcp_servers.web]\nurl = \"http://127.0.0.1:1/mcp\"\nenabled = false\n");
  // Set before the first listing, so that Codex reads the file just written and not one from the
  // user's own home.
  env::set("CODEX_HOME", (h.home / ".codex").string());
  // Keyed by name in a sorted map, so the order in which Codex lists its servers does not matter.
  auto codex_list = [&] {
    Json list = J(run({peer("codex").string(), "mcp", "list", "--json"}, h.ws));
    std::map<std::string, bool> out;
    for (const Json& s : list) out[s["name"].get<std::string>()] = s["enabled"].get<bool>();
    return out;
  };
  // The section holds entries of several sources. Only codex_user is kept, since the other side of
  // the comparison is Codex's user file.
  auto ours = [&] {
    std::map<std::string, bool> out;
    for (const auto& e : config::claude_codex_section(h.wso()).entries)
      if (e.source == "codex_user") out[e.name] = e.enabled;
    return out;
  };
  using Map = std::map<std::string, bool>;
  EXPECT_EQ(codex_list(), (Map{{"docs", true}, {"web", false}}));
  EXPECT_EQ(ours(), codex_list());
  // The id is the entry's source and name joined by a colon. Both servers change in opposite
  // directions, so a switch that touched the wrong table would show in the next map.
  ASSERT_TRUE(mcp_set_enabled(*h.db, {"codex_user:docs", false, "", h.wso()}));
  ASSERT_TRUE(mcp_set_enabled(*h.db, {"codex_user:web", true, "", h.wso()}));
  EXPECT_EQ(codex_list(), (Map{{"docs", false}, {"web", true}}));
  EXPECT_EQ(ours(), codex_list());
  EXPECT_TRUE(slurp(file).starts_with("# mine\n")) << "the rest of the file is kept";
  // Docs goes back on from the state our own switch wrote, not from the original text.
  ASSERT_TRUE(mcp_set_enabled(*h.db, {"codex_user:docs", true, "", h.wso()}));
  EXPECT_EQ(codex_list(), (Map{{"docs", true}, {"web", true}}));
}

// Golden pairs against Codex's own writer: the file `codex mcp add` writes, our switch and removal
// of its servers byte for byte, and Codex adding to and listing what we wrote.
TEST_F(PeerTest, CodexAndWeEditEachOthersFiles) {
  const auto file = h.home / ".codex" / "config.toml";
  // Only the directory is made here: config.toml itself has to come from Codex, because its layout
  // is what the test takes as given.
  stdfs::create_directories(file.parent_path());
  env::set("CODEX_HOME", (h.home / ".codex").string());
  const std::string codex = peer("codex").string();
  auto codex_list = [&] {
    std::map<std::string, bool> out;
    for (const Json& s : J(run({codex, "mcp", "list", "--json"}, h.ws)))
      out[s["name"].get<std::string>()] = s["enabled"].get<bool>();
    return out;
  };
  using Map = std::map<std::string, bool>;
  run({codex, "mcp", "add", "docs", "--env", "K=V", "--", "node", "s.js"}, h.ws);
  run({codex, "mcp", "add", "web", "--url", "http://127.0.0.1:1/mcp"}, h.ws);
  const std::string theirs =
      "[mcp_servers.docs]\ncommand = \"node\"\nargs = [\"s.js\"]\n\n[mcp_servers.docs.env]\nK = \"V\"\n\n"
      "[mcp_servers.web]\nurl = \"http://127.0.0.1:1/mcp\"\n";
  // An ASSERT, since every byte comparison below builds on this text. If a different Codex lays
  // the file out otherwise, the test stops here and not at a confusing later point.
  ASSERT_EQ(slurp(file), theirs) << "the layout Codex writes";

  // Off: one line inside [mcp_servers.docs], before its env table; everything else as it was.
  ASSERT_TRUE(mcp_set_enabled(*h.db, {"codex_user:docs", false, "", h.wso()}));
  // The position matters in TOML: a key written after the [mcp_servers.docs.env] header would
  // belong to the env table and no longer switch the server.
  EXPECT_EQ(slurp(file),
            "[mcp_servers.docs]\ncommand = \"node\"\nargs = [\"s.js\"]\nenabled = "
            "false\n\n[mcp_servers.docs.env]\nK = \"V\"\n\n"
            "[mcp_servers.web]\nurl = \"http://127.0.0.1:1/mcp\"\n");
  EXPECT_EQ(codex_list(), (Map{{"docs", false}, {"web", true}}));

  // Codex adds to our file, and keeps our switch.
  run({codex, "mcp", "add", "third", "--", "node", "t.js"}, h.ws);
  EXPECT_EQ(codex_list(), (Map{{"docs", false}, {"third", true}, {"web", true}}));

  // The web table now ends with a blank line, because another table follows it. In `theirs` it was
  // the last one and had none.
  const std::string web = "[mcp_servers.web]\nurl = \"http://127.0.0.1:1/mcp\"\n\n";
  const std::string third = "[mcp_servers.third]\ncommand = \"node\"\nargs = [\"t.js\"]\n";
  // Only the tail is compared, which pins the order web, then third, and gives the exact text
  // expected once docs is removed.
  ASSERT_TRUE(slurp(file).ends_with(web + third)) << slurp(file);

  // Removal takes a table with its sub-tables and leaves the rest byte for byte.
  ASSERT_TRUE(mcp_remove(*h.db, {"codex_user", "docs", file.string()}));
  // Docs and its env table stood ahead of web, so with both gone the whole file is the tail
  // checked before.
  EXPECT_EQ(slurp(file), web + third);
  EXPECT_EQ(codex_list(), (Map{{"third", true}, {"web", true}}));
  ASSERT_TRUE(mcp_set_enabled(*h.db, {"codex_user:web", false, "", h.wso()}));
  EXPECT_EQ(codex_list(), (Map{{"third", true}, {"web", false}}));
  // The last edit is Codex's again: it must parse the file after our removal and switch, and leave
  // web off.
  run({codex, "mcp", "remove", "third"}, h.ws);
  EXPECT_EQ(codex_list(), (Map{{"web", false}}));
}

TEST_F(PeerTest, ClaudeSeesAServerSwitchedOffForOneWorkspaceOnly) {
  const auto file = h.home / ".claude.json";
  // Claude keeps a record per folder it was used in; we switch servers off in that record only.
  h.put(file, std::string(R"({"mcpServers": {"x": {"command": "/nonexistent/x"}}, "projects": {)") +
                  Json(h.wss()).dump() + R"(: {"allowedTools": []}}})");
  ::chmod(file.c_str(), 0600);
  // This folder has no record under `projects`, so it shows what Claude does with the same
  // user-level server elsewhere.
  const stdfs::path other = h.dir.path() / "work" / "other";
  stdfs::create_directories(other);
  auto off = mcp_set_enabled(*h.db, {"claude_user:x", false, "", h.wso()});
  ASSERT_TRUE(off) << off.error().message;
  // Switching rewrites a file that was set to 0600 above, and the result must not become readable
  // to others.
  EXPECT_EQ(quilm::testing::mode_of(file), 0600u) << "the file holds tokens";
  const std::string here = run({peer("claude").string(), "mcp", "list"}, h.ws);
  // The command does not exist, so the server can never connect, but it is still listed by name
  // and command. That is enough to read its state.
  EXPECT_NE(here.find("x: /nonexistent/x"), std::string::npos) << here;
  EXPECT_NE(here.find("Disabled for this project"), std::string::npos) << here;
  const std::string there = run({peer("claude").string(), "mcp", "list"}, stdfs::canonical(other));
  // Checked before the absence below: an empty listing would also lack the words "Disabled for
  // this project".
  EXPECT_NE(there.find("x: /nonexistent/x"), std::string::npos) << there;
  EXPECT_EQ(there.find("Disabled for this project"), std::string::npos) << there;
  // Our own reading agrees.
  for (const auto& e : config::claude_codex_section(h.wso()).entries)
    if (e.id == "claude_user:x") {
      EXPECT_FALSE(e.enabled);
    }
}

// Claude health-checks every server it lists: through the proxy, only the first check (an empty
// cache) starts the real server.
TEST_F(PeerTest, ClaudeConnectsThroughTheProxyWithoutStartingTheServerAgain) {
  const auto mark = h.dir.path() / "starts";
  env::set("MARK_FILE", mark.string());
  const std::string server = (source_dir() / "tests/mcp/data/marked_server.py").string();
  // Doubled braces are fmt's escape for single ones. Both paths go in through Json::dump, which
  // quotes and escapes them. The command is our own program, with the Python server as its
  // arguments.
  h.put(
      h.home / ".claude.json",
      fmt::format(
          R"({{"mcpServers": {{"lazy": {{"command": {}, "args": ["--mcp-lazy", "--", "/usr/bin/python3", {}]}}}}}})",
          Json(self()).dump(), Json(server).dump()));
  // Counts line feeds in the file named by MARK_FILE, one for each start of the server. A missing
  // file counts as zero starts.
  auto starts = [&] {
    std::string t = stdfs::exists(mark) ? slurp(mark) : "";
    return std::count(t.begin(), t.end(), '\n');
  };
  // Both rounds share one home directory, so the second finds what the first cached. "Connected"
  // is demanded each time, as a cached answer must satisfy the health check too.
  for (int i = 0; i < 2; ++i) {
    const std::string listed = run({peer("claude").string(), "mcp", "list"}, h.ws);
    EXPECT_NE(listed.find("lazy: " + self() + " --mcp-lazy --"), std::string::npos) << listed;
    EXPECT_NE(listed.find("Connected"), std::string::npos) << listed;
  }
  EXPECT_EQ(starts(), 1) << "the second check was answered from the cache";
}

// The reference server, probed as a user would probe it.
TEST_F(PeerTest, ProbesTheReferenceServerOverStdioAndHttp) {
  McpServerDefinition stdio;
  stdio.command = "node";
  stdio.args = {everything().string(), "stdio"};
  McpProbeResult r = probe::probe_definition(stdio, {});
  EXPECT_EQ(r.status, "connected") << r.message.value_or("");
  EXPECT_EQ(r.server_name, "mcp-servers/everything");
  EXPECT_EQ(r.protocol_version, "2025-06-18");
  // The count for a client that declares no capabilities. The SDK test below gets 16 from the same
  // server once sampling is declared.
  EXPECT_EQ(r.tool_count, 13u);

  // The --import module is loaded before the server's script. The port is read from standard
  // error, on a line that begins with QUILM_PORT.
  platform::SpawnOptions so;
  so.argv = {"node", "--import", "file://" + (source_dir() / "tests/peers/loopback_listen.mjs").string(),
             everything().string(), "streamableHttp"};
  // Nobody reads standard output here, and an unread pipe could fill up and block the server.
  so.out = platform::Stdio::null();
  so.err = platform::Stdio::pipe();
  auto server = platform::spawn(so);
  ASSERT_TRUE(server) << server.error().text();
  // Keeps the descriptor open while the server runs, as the LineReader is handed only the bare
  // number.
  UniqueFd err = server->take_stderr();
  std::string seen;
  std::optional<int> port;
  probe::LineReader lines(err.get(), 1 << 20, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  while (!port) {
    auto l = lines.next();
    // End of output or the 60-second deadline leaves `port` empty, which the ASSERT below reports.
    if (l.kind != probe::LineReader::Kind::line) break;
    // The prefix with its space is 11 characters long, so "QUILM_PORT 4123" gives 4123.
    if (l.text.starts_with("QUILM_PORT ")) port = std::stoi(l.text.substr(11));
  }
  ASSERT_TRUE(port) << "the server did not say where it listens";
  McpServerDefinition http;
  http.url = fmt::format("http://127.0.0.1:{}/mcp", *port);
  r = probe::probe_definition(http, {});
  EXPECT_EQ(r.status, "connected") << r.message.value_or("");
  EXPECT_EQ(r.server_name, "mcp-servers/everything");
  EXPECT_EQ(r.tool_count, 13u);
  (void)server->kill();
  (void)server->wait();
}

// A plain TEST with its own skip, because it needs the memory server but neither Codex nor Claude.
TEST(MemoryServerPeer, IsProbedWithItsNineTools) {
  const stdfs::path script =
      source_dir() / "tests/peers/node_modules/@modelcontextprotocol/server-memory/dist/index.js";
  if (!stdfs::exists(script))
    GTEST_SKIP() << "the pinned @modelcontextprotocol/server-memory is missing (run scripts/setup)";
  Home h;
  McpServerDefinition d;
  d.command = "node";
  d.args = {script.string()};
  // Keeps the server's store inside the test's directory, so a run neither reads nor leaves data
  // elsewhere.
  d.env = {{"MEMORY_FILE_PATH", (h.dir.path() / "memory.jsonl").string()}};
  McpProbeResult r = probe::probe_definition(d, {});
  EXPECT_EQ(r.status, "connected") << r.message.value_or("");
  EXPECT_EQ(r.tool_count, 9u);
}

// Through the SDK's client: a cold and a warm proxy give each client what the server gives it
// directly, whatever capabilities the client declares.
TEST_F(PeerTest, TheSdkClientGetsTheServersOwnAnswersThroughTheProxy) {
  const std::string client = (source_dir() / "tests/mcp/data/sdk_client.mjs").string();
  for (const bool sampling : {false, true}) {
    std::vector<std::string> base{"node", client};
    if (sampling) base.push_back("--sampling");
    // Builds `node client [--sampling] [--call echo] -- server...`. The bare -- parts the client's
    // options from the server's command, which has a -- of its own when proxied.
    auto ask = [&](std::vector<std::string> server, bool call) {
      std::vector<std::string> argv = base;
      if (call) argv.insert(argv.end(), {"--call", "echo"});
      argv.push_back("--");
      argv.insert(argv.end(), server.begin(), server.end());
      return J(run(argv, h.ws));
    };
    const std::vector<std::string> direct_cmd{"node", everything().string(), "stdio"};
    std::vector<std::string> proxied_cmd{self(), "--mcp-lazy", "--"};
    proxied_cmd.insert(proxied_cmd.end(), direct_cmd.begin(), direct_cmd.end());
    const Json direct = ask(direct_cmd, false);
    // In the second round the same proxied command has already served a client without sampling.
    // Its 13 tools must not be handed to this client, which is due 16.
    const Json cold = ask(proxied_cmd, false);
    const Json warm = ask(proxied_cmd, true);
    EXPECT_EQ(direct["tools"].size(), sampling ? 16u : 13u);
    for (const Json* got : {&cold, &warm}) {
      // Compared with the direct answer and not with stored JSON, so names, schemas and order all
      // have to come through unchanged.
      EXPECT_EQ((*got)["tools"], direct["tools"]) << sampling;
      EXPECT_EQ((*got)["server"], direct["server"]);
      EXPECT_EQ((*got)["capabilities"]["tools"], direct["capabilities"]["tools"]);
    }
    EXPECT_EQ(warm["call"]["content"][0]["text"], "Echo: hi") << "a call starts the server and is answered";
  }
}

// Signal 0 sends nothing and only tests whether the process can be signalled. A zombie still
// passes that test, so its state is read from /proc and counted as not alive.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may itself hold spaces or a ')', so the last one is
  // sought. In "12 (node) Z" it is at index 8 and the state letter at 10.
  auto close = text.rfind(')');
  return !(close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

// The processes whose command line holds `marker`.
std::vector<pid_t> marked(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Skips entries such as /proc/self, and makes the stoi below work on digits only.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read is left out (its read fails with ESRCH).
    auto cmd = quilm::fs::read_file(e.path() / "cmdline");
    // Arguments in cmdline are separated by null bytes, which std::string::find passes over, so a
    // marker that is one whole argument is found.
    if (cmd && cmd->find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(PeerTest, AnAgentThatKillsTheProxyLeavesNoServerBehind) {
  // An extra argument whose only use is to make the server's command line recognisable in /proc.
  const std::string marker = (h.dir.path() / "marker-of-this-test").string();
  quilm::testing::PipedChild proxy(
      {self(), "--mcp-lazy", "--", "node", everything().string(), "stdio", marker}, env::snapshot());
  // The answer to `id`, past whatever the server sends of its own.
  auto answer_to = [&](int id) {
    // Notifications carry no id and are skipped. Fifty lines without the answer, or no line in
    // time, give null, which the callers' is_object() checks turn into a failure.
    for (int i = 0; i < 50; ++i) {
      auto line = proxy.read_line(std::chrono::seconds(120));
      if (!line) break;
      Json j = J(*line);
      if (j.contains("id") && j["id"] == id) return j;
    }
    return Json(nullptr);
  };
  proxy.send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  ASSERT_TRUE(answer_to(0).is_object());
  proxy.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // A tool call cannot be met from cached lists, so it makes sure that the real server is running.
  proxy.send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"message":"x"}}})");
  Json answer = answer_to(1);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["result"]["content"][0]["text"], "Echo: x") << answer.dump();
  std::vector<pid_t> servers = marked(marker);
  // The proxy's own command line holds the marker too. The list has to be taken before the kill,
  // while the server can still be found.
  std::erase(servers, proxy.pid());
  // With an empty list the final wait would succeed without having checked a process.
  ASSERT_FALSE(servers.empty()) << "the call started the server";
  // SIGKILL cannot be caught, so the proxy gets no chance to stop the server itself.
  ASSERT_EQ(::kill(proxy.pid(), SIGKILL), 0);
  EXPECT_TRUE(quilm::testing::wait_until([&] {
    for (pid_t p : servers)
      if (alive(p)) return false;
    return true;
  })) << "the server outlived the proxy";
}

}  // namespace
}  // namespace quilm::mcp
