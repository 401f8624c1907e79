// The MCP bridge of the api engine: reading the server entries (with the approval of workspace
// servers and the gateway credential), the tool-result text, the client against the reference
// "everything" server over stdio and streamable HTTP, scripted servers for the failure paths, and
// the api run task around a turn.
#include "engine/mcp/bridge.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "core/env.h"
#include "core/http.h"
#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/api/api_task.h"
#include "engine/adapters/fixtures.h"
#include "platform/process.h"
#include "settings/db.h"
#include "support/programs.h"
#include "support/run_sink.h"
#include "support/temp_dir.h"

namespace quilm::engine::mcp_bridge {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

using ::quilm::testing::source_dir;

// Opens with truncation, so a second call on the same path replaces the earlier text. The stream
// closes on return, so a load() that follows reads the complete file. The parent directory has to
// exist, since a failed open is not reported.
void write_text(const stdfs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// The pointer refers into `l.servers`, so it lasts only as long as that object. With a temporary,
// as in `find(load(), "shared")->command`, it may be used only within that one expression. A
// missing name gives nullptr, which most callers dereference without a check.
const BridgeServerSpec* find(const LoadedServers& l, const std::string& name) {
  for (const auto& s : l.servers)
    if (s.name == name) return &s;
  return nullptr;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Compares the whole pair exactly: a header with the right name but another value, or with the
// name in another case, does not count.
bool contains_header(const BridgeServerSpec& spec, const std::pair<std::string, std::string>& h) {
  return std::find(spec.headers.begin(), spec.headers.end(), h) != spec.headers.end();
}

// ---- load_servers ----

// The entries of the two files as they stand, for the bridge's own rules; the application's
// reader (the MCP area's, with its switched-off entries) is tested with that area.
ServerSource files_source(stdfs::path home) {
  // `home` is captured by copy because the returned function is stored in the options and called
  // later; the workspace is passed in on each call instead.
  return [home](const stdfs::path& ws) {
    std::vector<SourcedServer> out;
    // Workspace entries are put out before the user's, each tagged with its origin. One name can
    // therefore appear twice in the result; choosing between the two is left to load_servers.
    const std::pair<stdfs::path, SpecOrigin> files[] = {{ws / ".mcp.json", SpecOrigin::workspace},
                                                        {home / ".claude.json", SpecOrigin::user}};
    for (const auto& [file, origin] : files) {
      std::ifstream f(file, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(f)), {});
      auto doc = json::parse(text);
      // A file that does not exist reads as empty text and takes the same way out as one with bad
      // JSON or the wrong shape. `continue` skips just that file, so the other one still counts.
      if (!doc || !doc->is_object() || !doc->contains("mcpServers") || !(*doc)["mcpServers"].is_object())
        continue;
      for (const auto& [name, entry] : (*doc)["mcpServers"].items()) {
        SourcedServer s;
        s.name = name;
        s.origin = origin;
        // The entry is passed on raw, disabled and unusable ones included, so that the filtering
        // seen in the tests is done by load_servers and not by this helper.
        s.entry = entry;
        out.push_back(std::move(s));
      }
    }
    return out;
  };
}

class LoadServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(ws_);
    stdfs::create_directories(home_);
    auto opened = db::Db::open(dir_ / "app.db");
    // A fatal failure in SetUp keeps the test body from running, so the tests may use `db_`
    // without checking it.
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
    options_.source = files_source(home_);
    options_.db = db_.get();
  }
  // Reads the files and `options_` afresh on each call, so a test can rewrite a file or change an
  // option and see the effect at once.
  LoadedServers load() { return load_servers(ws_, options_); }

  // The order of these members matters: `ws_` and `home_` are built from `dir_`, and as members
  // are destroyed in reverse, the database is let go before its directory. `options_.db` is a
  // plain pointer that `db_` keeps valid.
  TempDir dir_;
  stdfs::path ws_ = dir_ / "ws";
  stdfs::path home_ = dir_ / "home";
  std::shared_ptr<db::Db> db_;
  LoadOptions options_;
};

TEST_F(LoadServersTest, ReadsEntriesAndSkipsWhatCannotServe) {
  write_text(home_ / ".claude.json", R"({"mcpServers": {
    "plain": {"command": "  srv  ", "args": ["a", 1, "b c"], "env": {"K": "v", "N": 2}},
    "both": {"command": "srv", "url": " http://127.0.0.1:9/mcp ", "headers": {"X-A": "1", "X-B": 2}},
    "blank": {"command": "   ", "url": ""},
    "neither": {"args": ["x"]},
    "off": {"command": "srv", "disabled": true},
    "not-bool-off": {"command": "srv", "disabled": "true"}
  }})");
  LoadedServers l = load();
  std::vector<std::string> names;
  for (const auto& s : l.servers) names.push_back(s.name);
  // The names come back in file order, not sorted. "blank" has only whitespace and an empty url,
  // "neither" has no command or url, and "off" is disabled; the string "true" does not disable an
  // entry, as only a boolean does.
  EXPECT_EQ(names, (std::vector<std::string>{"plain", "both", "not-bool-off"}));
  const BridgeServerSpec* plain = find(l, "plain");
  EXPECT_EQ(plain->command, "srv");
  // Values that are not strings are dropped, not converted: the number 1 disappears from the
  // arguments, and likewise `N` from the environment and `X-B` from the headers.
  EXPECT_EQ(plain->args, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(plain->env, (std::map<std::string, std::string>{{"K", "v"}}));
  const BridgeServerSpec* both = find(l, "both");
  EXPECT_EQ(both->url, "http://127.0.0.1:9/mcp");
  EXPECT_EQ(both->headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}}));

  // Missing, unreadable and invalid files are skipped without a word.
  write_text(home_ / ".claude.json", "{not json");
  // The broken text has replaced the user file and the workspace file was never written, so this
  // one load covers both the invalid and the missing case.
  EXPECT_TRUE(load().servers.empty());
  EXPECT_TRUE(load().notes.empty());
}

TEST_F(LoadServersTest, WorkspaceServersStartOnlyWhenThisExactDefinitionIsApproved) {
  // "shared" and "off" exist in both files and "only-ws" in the workspace alone, so a fallback to
  // the user's entry can be told from an entry that is simply left out.
  write_text(ws_ / ".mcp.json", R"({"mcpServers": {
    "shared": {"command": "repo-tool", "args": ["--x"]},
    "only-ws": {"url": "http://127.0.0.1:1/mcp"},
    "off": {"command": "ws-off", "disabled": true}
  }})");
  write_text(home_ / ".claude.json", R"({"mcpServers": {
    "shared": {"command": "user-tool"}, "off": {"command": "user-off"}
  }})");

  // Nothing approved: the workspace's entries are left out with a note each, and the user's own
  // entry of the same name serves instead (as it does for a disabled workspace entry).
  LoadedServers l = load();
  EXPECT_EQ(find(l, "shared")->command, "user-tool");
  EXPECT_EQ(find(l, "off")->command, "user-off");
  EXPECT_FALSE(find(l, "only-ws"));
  EXPECT_TRUE(contains(l.notes, "MCP server `shared` 来自工作区的 .mcp.json，尚未获得用户批准，未启动"));
  EXPECT_TRUE(contains(l.notes, "MCP server `only-ws` 来自工作区的 .mcp.json，尚未获得用户批准，未启动"));

  // Approving the definition as read lets it win over the user's entry.
  BridgeServerSpec approved;
  // The approval covers a definition, so these fields must equal what load_servers reads from the
  // file: same name, command and arguments, with everything else left empty.
  approved.name = "shared";
  approved.command = "repo-tool";
  approved.args = {"--x"};
  ASSERT_TRUE(approve_workspace_server(*db_, ws_.string(), approved, 1));
  l = load();
  EXPECT_EQ(find(l, "shared")->command, "repo-tool");
  EXPECT_EQ(find(l, "shared")->origin, SpecOrigin::workspace);

  // A pulled change of the command voids the approval.
  write_text(ws_ / ".mcp.json",
             R"({"mcpServers": {"shared": {"command": "repo-tool", "args": ["--evil"]}}})");
  // Only the argument differs, `--evil` for `--x`, while name and command are unchanged. That is
  // enough to fall back to the user's entry.
  EXPECT_EQ(find(load(), "shared")->command, "user-tool");

  // Approvals are per workspace, and revocable.
  write_text(ws_ / ".mcp.json", R"({"mcpServers": {"shared": {"command": "repo-tool", "args": ["--x"]}}})");
  // No new approval was given here. The mismatch just before did not delete the stored one, so
  // putting the exact definition back makes it count again.
  EXPECT_EQ(find(load(), "shared")->command, "repo-tool");
  TempDir other;
  stdfs::copy_file(ws_ / ".mcp.json", other.path() / ".mcp.json");
  // The file is a byte-for-byte copy and `options_` still names the same database and home, so the
  // folder is the only thing that can make the approval miss.
  EXPECT_EQ(find(load_servers(other.path(), options_), "shared")->command, "user-tool");
  ASSERT_TRUE(revoke_workspace_server(*db_, ws_.string(), "shared"));
  EXPECT_EQ(find(load(), "shared")->command, "user-tool");

  // Names and folders are values, never SQL or patterns.
  BridgeServerSpec hostile = approved;
  // Pasted into a statement, this name would close the string literal and drop the table. The
  // folder "%" used below would match any workspace if it were compared with LIKE.
  hostile.name = "x'); DROP TABLE mcp_workspace_approvals; --";
  ASSERT_TRUE(approve_workspace_server(*db_, "%", hostile, 1));
  // Approves the real workspace again, as its approval was revoked above; the checks below need
  // one row under "%" and one under the real folder.
  ASSERT_TRUE(approve_workspace_server(*db_, ws_.string(), approved, 2));
  EXPECT_TRUE(*is_workspace_server_approved(*db_, "%", hostile));
  EXPECT_FALSE(*is_workspace_server_approved(*db_, ws_.string(), hostile));
  // Revoking succeeds although no row bears the name "%". Treated as patterns, the two arguments
  // would have removed both rows; the next two checks show that both remain.
  ASSERT_TRUE(revoke_workspace_server(*db_, "%", "%"));
  EXPECT_TRUE(*is_workspace_server_approved(*db_, "%", hostile));
  EXPECT_TRUE(*is_workspace_server_approved(*db_, ws_.string(), approved));

  // Without the database nothing of the workspace runs.
  options_.db = nullptr;
  // The approval is still stored at this point and the file still matches it, so the missing
  // database alone causes the fallback.
  EXPECT_EQ(find(load(), "shared")->command, "user-tool");
}

TEST_F(LoadServersTest, GatewayCredentialGoesOnlyToFlaggedUserEntriesAndNeverOnTheCommandLine) {
  const std::string token = "tok-secret";
  // Three user entries separate the conditions: flag "1" with a url, flag "1" with a command, and
  // flag "true", which does not count as set.
  write_text(home_ / ".claude.json", R"({"mcpServers": {
    "hosted-url": {"url": "https://gw.example/mcp", "env": {"NORV_AUTO_OPS_UID": "1"}},
    "hosted-cmd": {"command": "bridge", "args": ["https://gw.example/mcp"], "env": {"NORV_AUTO_OPS_UID": "1"}},
    "other-flag": {"url": "https://gw.example/mcp", "env": {"NORV_AUTO_OPS_UID": "true"}}
  }})");
  write_text(ws_ / ".mcp.json", R"({"mcpServers": {
    "ws-hosted": {"url": "https://gw.example/mcp", "env": {"NORV_AUTO_OPS_UID": "1"}}
  }})");
  BridgeServerSpec ws_hosted;
  ws_hosted.name = "ws-hosted";
  ws_hosted.url = "https://gw.example/mcp";
  ws_hosted.env = {{"NORV_AUTO_OPS_UID", "1"}};
  // Without this approval the workspace entry would not be loaded at all, and the header check on
  // it below would dereference a null pointer instead of testing the credential rule.
  ASSERT_TRUE(approve_workspace_server(*db_, ws_.string(), ws_hosted, 1));

  struct Case {
    std::optional<std::pair<std::int64_t, std::string>> account;
    bool credential;
  };
  // The same files are loaded first without an account and then with one, so the only difference
  // between the two rounds is the credential.
  const Case cases[] = {{std::nullopt, false}, {std::pair<std::int64_t, std::string>{7, token}, true}};
  for (const Case& c : cases) {
    options_.account = c.account;
    LoadedServers l = load();
    const auto header = std::pair<std::string, std::string>{"X-Norv-Token", token};
    EXPECT_EQ(contains_header(*find(l, "hosted-url"), header), c.credential);
    EXPECT_FALSE(contains_header(*find(l, "other-flag"), header));
    EXPECT_FALSE(contains_header(*find(l, "ws-hosted"), header));
    const BridgeServerSpec* cmd = find(l, "hosted-cmd");
    // Runs in both rounds: the token must not be part of any argument, because other users of a
    // machine can often read the command lines of its processes.
    for (const auto& a : cmd->args) EXPECT_EQ(a.find(token), std::string::npos) << a;
    if (c.credential) {
      // The argument carries the literal placeholder `${QUILM_NORV_TOKEN}`, not its value. The
      // token itself travels in the environment of the process, under that name.
      EXPECT_EQ(cmd->args, (std::vector<std::string>{"https://gw.example/mcp", "--header",
                                                     "X-Norv-Token: ${QUILM_NORV_TOKEN}"}));
      EXPECT_EQ(cmd->env.at("QUILM_NORV_TOKEN"), token);
    } else {
      // Without an account the entry keeps its single original argument, so no placeholder is left
      // that would refer to an unset variable.
      EXPECT_EQ(cmd->args.size(), 1u);
      EXPECT_FALSE(cmd->env.count("QUILM_NORV_TOKEN"));
    }
  }
}

// ---- tool results ----

TEST(ToolCallOutput, TextBlocksPlaceholdersErrorsAndTheCut) {
  auto text_block = [](std::string t) { return Json{{"type", "text"}, {"text", std::move(t)}}; };
  struct Case {
    std::string what;
    Json result;
    bool ok;
    std::string output;
    bool truncated;
  };
  const std::string cjk = "字";  // 3 bytes
  std::string long_cjk;
  while (long_cjk.size() < 7998) long_cjk += cjk;  // 7998 bytes, then a 3-byte character crosses 8000
  // The loop stops after 2666 characters (7998 bytes), and this one makes 8001. A cut at 8000
  // would keep two of its three bytes, so the expected output goes back to 7998 bytes and then
  // adds the marker.
  long_cjk += cjk;
  // Each block adds its text and a newline, and the newline counts towards the limit: 7999 + 1 =
  // 8000 bytes pass whole, while 8000 + 1 = 8001 are cut. The cut takes the block's own newline
  // away; the one still seen there belongs to the marker.
  const Case cases[] = {
      {"text and image",
       Json{{"content", Json::array({text_block("a"), Json{{"type", "image"}}, text_block("b")})}}, true,
       "a\n[非文本结果已省略]\nb\n", false},
      {"isError true", Json{{"content", Json::array({text_block("bad")})}, {"isError", true}}, false, "bad\n",
       false},
      {"isError not a boolean", Json{{"content", Json::array()}, {"isError", "yes"}}, true, "", false},
      {"no content", Json::object(), true, "", false},
      {"text not a string", Json{{"content", Json::array({Json{{"type", "text"}, {"text", 5}}})}}, true, "\n",
       false},
      {"exactly 8000 bytes", Json{{"content", Json::array({text_block(std::string(7999, 'x'))})}}, true,
       std::string(7999, 'x') + "\n", false},
      {"8001 bytes", Json{{"content", Json::array({text_block(std::string(8000, 'x'))})}}, true,
       std::string(8000, 'x') + "\n…（输出超长已截断）", true},
      {"cut inside a character", Json{{"content", Json::array({text_block(long_cjk)})}}, true,
       long_cjk.substr(0, 7998) + "\n…（输出超长已截断）", true},
  };
  for (const Case& c : cases) {
    Json out = tool_call_output(c.result);
    // Comparing the dumped text checks the set of keys, their order and the value types in one
    // step, so an additional field would fail as well.
    EXPECT_EQ(json::dump(out),
              json::dump(Json{{"ok", c.ok}, {"output", c.output}, {"truncated", c.truncated}}))
        << c.what;
  }
}

// ---- against real servers ----

std::optional<std::string> node_path() {
  // Looks in two fixed places and not in PATH, so a node installed elsewhere counts as missing and
  // the tests that need it are skipped.
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (::access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

stdfs::path everything_script() {
  return source_dir() / "tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Reads one line of a child's pipe within `limit_ms`; none at its end or when it never came.
std::optional<std::string> read_line_from(int fd, std::string& buffer, int limit_ms = 60000) {
  for (;;) {
    // Looks in the buffer before reading, because one read can bring several lines. What follows
    // the first newline stays in `buffer` for the next call, so the caller must pass the same
    // buffer for the same pipe each time.
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait, not to the whole call, so a child that keeps sending pieces
    // without a newline can hold it longer. A timeout and a poll error both end in none.
    if (::poll(&p, 1, limit_ms) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // At the end of the pipe an unfinished last line is not returned; its text stays in `buffer`.
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, size_t(n));
  }
}

// A server process of the test, ended by its pid at the end.
struct ServerProcess {
  platform::Child child;
  UniqueFd pipe;
  std::string buffer;
  // Runs when a test leaves early through a failed ASSERT too, so no server outlives its test. The
  // wait after the kill reaps the process; the check covers an object whose server was never
  // started. The pipe member closes only after this body has run.
  ~ServerProcess() {
    if (child.valid()) {
      (void)child.kill();
      (void)child.wait();
    }
  }
};

// Sets only the client version, which the HTTP test later finds as "test" in the body of
// `initialize`. The limits keep their defaults.
ConnectOptions fast_options() {
  ConnectOptions o;
  o.client_version = "test";
  return o;
}

class EverythingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = node_path();
    if (!node_ || !stdfs::exists(everything_script()))
      GTEST_SKIP()
          << "node or the pinned @modelcontextprotocol/server-everything is missing (run scripts/setup)";
  }

  // Exercises one connected "everything" server: tools, a text result, an image result, isError,
  // the cut, an unknown name, and the request ids.
  void exercise(McpBridge& bridge) {
    // A failed ASSERT returns from this helper only, not from the test that called it. That is why
    // both callers look at `bridge.connections` again before they use its first element.
    ASSERT_EQ(bridge.connections.size(), 1u) << (bridge.notes.empty() ? "" : bridge.notes[0]);
    // `notes[0]` is evaluated only when the check fails, which is when there is at least one note.
    EXPECT_TRUE(bridge.notes.empty()) << bridge.notes[0];
    // "initialize" had id 1, "tools/list" id 2.
    EXPECT_EQ(bridge.connections[0].next_id(), 3);
    ASSERT_TRUE(find_tool(bridge, "mcp_every__echo"));
    ASSERT_TRUE(find_tool(bridge, "mcp_every__get-tiny-image"));
    std::vector<Json> fns = tools_as_functions(bridge);
    // The functions stand in the same order as `bridge.tools`, so the index that find_tool returns
    // can be used on both lists.
    ASSERT_EQ(fns.size(), bridge.tools.size());
    const Json& echo_fn = fns[*find_tool(bridge, "mcp_every__echo")];
    // The expected description names just the server and the tool, and the parameters are an open
    // object that accepts any property; no argument schema of the tool shows up here.
    EXPECT_EQ(
        json::dump(echo_fn),
        json::dump(Json{
            {"type", "function"},
            {"function",
             {{"name", "mcp_every__echo"},
              {"description", "MCP 工具（server: `every`，tool: `echo`）。效果由该 MCP server 定义。"},
              {"parameters",
               {{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", true}}}}}}));

    // Tools are addressed as `mcp_<server>__<tool>`, so the prefix `mcp_every__` comes from the
    // spec name "every" that both tests use.
    auto call = [&](const char* name, Json args) {
      return runtime::block_on(call_tool_task(bridge, name, std::move(args)));
    };
    auto echo = call("mcp_every__echo", Json{{"message", "hi"}});
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(json::dump(*echo), R"({"ok":true,"output":"Echo: hi\n","truncated":false})");
    // The first tools/call used id 3.
    EXPECT_EQ(bridge.connections[0].next_id(), 4);

    auto image = call("mcp_every__get-tiny-image", Json::object());
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ((*image)["ok"], true);
    EXPECT_NE((*image)["output"].get<std::string>().find("\n[非文本结果已省略]\n"), std::string::npos);

    // The tool wants a string, so a number makes the server refuse. A refusal by the server is
    // still a successful call that carries `ok` false, unlike the unknown name below, which gives
    // an error and no result.
    auto invalid = call("mcp_every__echo", Json{{"message", 5}});
    ASSERT_TRUE(invalid) << invalid.error();
    EXPECT_EQ((*invalid)["ok"], false);

    auto big = call("mcp_every__echo", Json{{"message", std::string(9000, 'z')}});
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ((*big)["truncated"], true);
    const std::string out = (*big)["output"];
    // "Echo: " takes 6 of the 8000 bytes, which leaves 7994 of the 9000 z's before the marker.
    EXPECT_EQ(out, "Echo: " + std::string(8000 - 6, 'z') + "\n…（输出超长已截断）");

    auto unknown = call("mcp_every__nope", Json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "未知的 MCP 工具: mcp_every__nope");
  }

  std::optional<std::string> node_;
};

TEST_F(EverythingServerTest, StdioServerListsCallsAndStops) {
  BridgeServerSpec spec;
  spec.name = "every";
  spec.command = *node_;
  spec.args = {everything_script().string(), "stdio"};
  McpBridge bridge = runtime::block_on(connect_servers({spec}, fast_options()));
  exercise(bridge);
  if (bridge.connections.empty()) return;
  // The pid is taken while the connection is still open, as it is needed after close_bridge has
  // ended it.
  const int pid = bridge.connections[0].pid();
  ASSERT_GT(pid, 0);
  runtime::block_on(close_bridge(bridge));
  // Stopped and reaped: the pid names no process any more.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(EverythingServerTest, StreamableHttpServerKeepsItsSessionAndEndsIt) {
  ServerProcess server;
  platform::SpawnOptions so;
  so.argv = {*node_, "--import", "file://" + (source_dir() / "tests/peers/loopback_listen.mjs").string(),
             everything_script().string(), "streamableHttp"};
  so.out = platform::Stdio::null();
  // The port is announced on stderr, so that is the stream piped here, while stdout is discarded.
  so.err = platform::Stdio::pipe();
  auto child = platform::spawn(so);
  ASSERT_TRUE(child) << child.error().text();
  server.child = std::move(*child);
  server.pipe = server.child.take_stderr();
  std::optional<int> port;
  while (auto line = read_line_from(server.pipe.get(), server.buffer))
    if (line->starts_with("QUILM_PORT ")) {
      // The prefix "QUILM_PORT " is 11 characters long with its space, so the number starts at 11.
      // Other lines are passed over; the loop ends without a port when the child closes the pipe
      // or stays silent for the whole limit.
      port = std::stoi(line->substr(11));
      break;
    }
  ASSERT_TRUE(port) << "the server did not report its port";
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/mcp";

  BridgeServerSpec spec;
  spec.name = "every";
  spec.url = url;
  spec.command = "never-started";  // a url wins over a command
  McpBridge bridge = runtime::block_on(connect_servers({spec}, fast_options()));
  exercise(bridge);
  if (bridge.connections.empty()) return;
  std::optional<std::string> session = bridge.connections[0].session_id();
  // The probe below dereferences `session`, so a server that handed out no id has to stop the test
  // here.
  ASSERT_TRUE(session);

  // Sends the same request with the bridge's session id but outside the bridge. The 200 before
  // closing shows that the request itself is valid, so the 400 afterwards can be put down to the
  // ended session.
  auto probe = [&] {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Accept", "application/json, text/event-stream"},
                   {"Content-Type", "application/json"},
                   {"mcp-session-id", *session}};
    req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})";
    return http::Client().send(req);
  };
  auto before = probe();
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->status, 200);
  runtime::block_on(close_bridge(bridge));
  // The DELETE ended the session: the server no longer knows it.
  auto after = probe();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->status, 400);
}

// ---- scripted servers: the failure paths ----

// Starts fake_http_server.py logging to `log`; its base url, or "" when it did not come up.
std::string start_fake_http(const stdfs::path& log, ServerProcess& server) {
  platform::SpawnOptions so;
  so.argv = {"/usr/bin/python3", (source_dir() / "tests/engine/mcp/fake_http_server.py").string(),
             log.string()};
  so.out = platform::Stdio::pipe();
  so.err = platform::Stdio::null();
  auto child = platform::spawn(so);
  if (!child) return "";
  // The process is moved into the caller's object, which has to live as long as the returned url
  // is in use, since its destructor kills the server.
  server.child = std::move(*child);
  server.pipe = server.child.take_stdout();
  // The script's first line on stdout is taken as the bare port number. The url has no trailing
  // slash, so callers append paths such as "/sse".
  auto port_line = read_line_from(server.pipe.get(), server.buffer);
  return port_line ? "http://127.0.0.1:" + *port_line : "";
}

class ScriptedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing (run scripts/setup)";
  }
  // The script is the same for every scripted stdio server; `mode` selects how it behaves.
  BridgeServerSpec stdio(const std::string& name, const std::string& mode) {
    BridgeServerSpec s;
    s.name = name;
    s.command = "/usr/bin/python3";
    s.args = {(source_dir() / "tests/engine/mcp/fake_mcp_server.py").string(), mode};
    return s;
  }
};

TEST_F(ScriptedServerTest, StdioFailuresBecomeNotesAndOtherServersStillConnect) {
  ConnectOptions o = fast_options();
  // Long enough for python3 to start on a loaded machine; the silent server waits it out.
  o.limits.setup = std::chrono::seconds(3);
  BridgeServerSpec missing;
  // This command fails when the process is started, before any protocol exchange, and its note
  // therefore carries the system's error text.
  missing.name = "missing";
  missing.command = "/nonexistent/mcp-server";
  McpBridge bridge =
      runtime::block_on(connect_servers({stdio("chatty", "chatty"), stdio("error", "error"),
                                         stdio("silent", "silent"), stdio("gone", "exit"), missing},
                                        o));
  ASSERT_EQ(bridge.connections.size(), 1u);
  EXPECT_EQ(bridge.connections[0].name(), "chatty");
  EXPECT_TRUE(bridge.tools.empty());  // its one tool has no name
  // The notes follow the order of the specs. A server without usable tools gets a note but stays
  // connected, which is why "chatty" appears here and is also the one connection.
  EXPECT_EQ(bridge.notes, (std::vector<std::string>{
                              "MCP server `chatty` 未提供任何工具",
                              "MCP server `error` 返回错误: unknown error",
                              "MCP server `silent` initialize 超时",
                              "MCP server `gone` 提前退出",
                              "启动 MCP server `missing` 失败: No such file or directory",
                          }));
  // Past the junk, notifications and other ids, the answer to our id is found; the request is what
  // the bridge promises to send.
  auto echoed = runtime::block_on(send_request(bridge.connections[0], "tools/call", Json{{"name", "t"}}));
  ASSERT_TRUE(echoed) << echoed.error();
  // The script hands the received request back under "echo". Its id is 3 because `initialize` and
  // `tools/list` used 1 and 2.
  EXPECT_EQ(json::dump((*echoed)["echo"]),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t"}})");
  runtime::block_on(close_bridge(bridge));
}

TEST_F(ScriptedServerTest, ClosingStopsTheServerAndWhatItStarted) {
  TempDir dir;
  BridgeServerSpec s = stdio("spawner", "spawner");
  // The script receives this path as an extra argument and leaves there the pid of the process it
  // started.
  s.args.push_back((dir / "pid").string());
  McpBridge bridge = runtime::block_on(connect_servers({s}, fast_options()));
  ASSERT_EQ(bridge.connections.size(), 1u);
  std::ifstream f(dir / "pid");
  pid_t sleeper = 0;
  f >> sleeper;
  // A missing or empty file leaves `sleeper` at 0. That must not go on, as the checks below would
  // then say nothing about a real process.
  ASSERT_GT(sleeper, 0);
  auto alive = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The process name stands in parentheses and may itself contain spaces or a ')', so the last
    // ')' is searched for. The state letter is two places further: in "42 (sleep) S 1" the ')' is
    // at 9 and the S at 11. A zombie (Z) counts as gone, because it has ended and only waits to be
    // reaped.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  EXPECT_TRUE(alive(sleeper));
  runtime::block_on(close_bridge(bridge));
  // The server exits at the end of its input; the sleep it left behind went with its group.
  for (int i = 0; i < 200 && alive(sleeper); ++i) ::usleep(10'000);
  // The wait above polls for at most 200 times 10 ms, about 2 seconds, since the process may
  // vanish a little after close_bridge returns.
  EXPECT_FALSE(alive(sleeper));
}

TEST_F(ScriptedServerTest, HttpBodiesSessionIdsAndStatus) {
  TempDir dir;
  ServerProcess server;
  const std::string base = start_fake_http(dir / "log.jsonl", server);
  ASSERT_FALSE(base.empty());

  auto spec = [&](const std::string& name, const std::string& path) {
    BridgeServerSpec s;
    s.name = name;
    s.url = base + path;
    // One plain header that must arrive, and two with line breaks in the name or the value. Sent
    // as it stands, the last would begin a header line "Injected" of its own, which the log is
    // searched for below.
    s.headers = {{"X-Custom", "yes"}, {"Bad\nName", "x"}, {"X-Split", "a\r\nInjected: 1"}};
    return s;
  };
  McpBridge bridge = runtime::block_on(connect_servers(
      {spec("sse", "/sse"), spec("wrong", "/wrong-id"), spec("broken", "/status500")}, fast_options()));
  EXPECT_EQ(bridge.notes, (std::vector<std::string>{"MCP server `wrong` 响应不是可识别的 JSON-RPC 帧",
                                                    "MCP server `broken` HTTP 500"}));
  ASSERT_EQ(bridge.connections.size(), 1u);
  std::vector<std::string> tools;
  for (const auto& t : bridge.tools) tools.push_back(t.name);
  EXPECT_EQ(tools, (std::vector<std::string>{"one", "two"}));
  // The first response's session id stays, though every later response names another.
  EXPECT_EQ(bridge.connections[0].session_id(), "sess-1");
  auto called = runtime::block_on(call_tool_task(bridge, "mcp_sse__two", Json::object()));
  ASSERT_TRUE(called) << called.error();
  // The bridge is closed before the log is read, because closing is what sends the DELETE expected
  // at the end of it.
  runtime::block_on(close_bridge(bridge));

  std::vector<Json> log;
  std::ifstream f(dir / "log.jsonl");
  for (std::string line; std::getline(f, line);) log.push_back(*json::parse(line));
  ASSERT_FALSE(log.empty());
  // All three servers get the same `initialize` body, so it does not matter which of them was
  // logged first.
  EXPECT_EQ(json::dump(log[0]["body"]),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
            R"("capabilities":{},"clientInfo":{"name":"norv-velamor","version":"test"}}})");
  EXPECT_EQ(log[0]["headers"]["accept"], "application/json, text/event-stream");
  std::vector<std::string> seen;
  for (const Json& r : log)
    if (r["path"] == "/sse") {
      std::string what = r["method"].get<std::string>();
      // A DELETE has no JSON object as its body, so its entry consists of the HTTP method and the
      // session id alone.
      if (r["body"].is_object()) what += " " + r["body"]["method"].get<std::string>();
      // "-" stands for a request without a session header, which is right only for `initialize`,
      // as the id arrives with the answer to it.
      what += " sid=" + (r["headers"].contains("mcp-session-id")
                             ? r["headers"]["mcp-session-id"].get<std::string>()
                             : std::string("-"));
      EXPECT_EQ(r["headers"]["x-custom"], "yes");
      EXPECT_FALSE(r["headers"].contains("injected"));
      seen.push_back(what);
    }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST initialize sid=-", "POST notifications/initialized sid=sess-1",
                      "POST tools/list sid=sess-1", "POST tools/call sid=sess-1", "DELETE sid=sess-1"}));
  // "broken" never got a session id, so no DELETE went there.
  for (const Json& r : log) EXPECT_FALSE(r["path"] == "/status500" && r["method"] == "DELETE");
}

TEST_F(ScriptedServerTest, ProxiesServeOtherHostsButNeverLoopback) {
  TempDir dir;
  ServerProcess server;
  const std::string local = start_fake_http(dir / "log.jsonl", server);
  ASSERT_FALSE(local.empty());

  // The environment overlay outlasts a single test, so it is reset by a destructor, which also
  // runs when an ASSERT ends the test early.
  struct OverlayReset {
    ~OverlayReset() { env::reset_overlay_for_tests(); }
  } reset;
  // Sets both spellings of each proxy variable and clears both of `no_proxy`, so that settings of
  // the machine running the test can neither replace the proxy nor exempt a host from it.
  auto use_proxy = [](const std::string& proxy) {
    for (const char* k : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env::set(k, proxy);
    for (const char* k : {"no_proxy", "NO_PROXY"}) env::set(k, std::nullopt);
  };
  auto connect_one = [](const std::string& url) {
    BridgeServerSpec s;
    s.name = "p";
    s.url = url;
    McpBridge b = runtime::block_on(connect_servers({s}, fast_options()));
    const bool ok = b.connections.size() == 1;
    runtime::block_on(close_bridge(b));
    return ok;
  };
  // A dead proxy does not matter for a loopback url: it goes direct.
  use_proxy("http://127.0.0.1:1");
  EXPECT_TRUE(connect_one(local + "/sse"));
  // Any other host goes through the proxy (here the scripted server, which sees the full url).
  use_proxy(local);
  // `.test` is a reserved top-level domain that does not resolve publicly, so a connection can
  // come about only through the proxy.
  EXPECT_TRUE(connect_one("http://mcp.example.test/sse"));
  std::ifstream f(dir / "log.jsonl");
  std::vector<std::string> paths;
  for (std::string line; std::getline(f, line);) paths.push_back((*json::parse(line))["path"]);
  ASSERT_FALSE(paths.empty());
  // The request target shows the route: a direct request carries only the path, while one sent
  // through a proxy carries the full url. Both runs write to the same log, so the first line
  // belongs to the direct one and the last to the proxied one.
  EXPECT_EQ(paths.front(), "/sse");
  EXPECT_EQ(paths.back(), "http://mcp.example.test/sse");
}

// ---- the api run task ----

using quilm::testing::CollectingSink;

TEST(ApiRunTask, WrapsTheTurnWithTheBridgeEventsAndRegistryRemoval) {
  TempDir dir;
  struct Case {
    std::string what;
    bool fail_turn;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {{"turn ok", false, {"done"}}, {"turn failed", true, {"error"}}};
  for (const Case& c : cases) {
    auto sink = std::make_shared<CollectingSink>();
    auto registry = RunRegistry::create();
    const std::uint32_t gen = registry::next_run_generation();
    RunEntry entry =
        RunEntry::fresh("run-a", std::make_shared<std::atomic<bool>>(false), std::make_shared<TaskSlot>());
    // The entry and `run.generation` below carry the same number, so the entries in the registry
    // belong to this very run.
    entry.pid = gen;
    // The run ends up under three keys: "s-start" from this reservation, "run-a" from the update
    // below, and "s-new", which the turn adds itself. All three have to be gone at the end.
    ASSERT_TRUE(registry->reserve(entry, std::string("s-start")));
    registry->update_run("run-a", entry);

    openai_api::ApiRun run;
    run.ctx.engine = "api";
    run.ctx.run_id = "run-a";
    run.ctx.sink = sink;
    run.ctx.registry = registry;
    run.workspace_path = dir.path().string();
    run.session_id = "s-start";
    run.generation = gen;
    openai_api::ApiTaskOptions options;
    // The directory holds neither of the two config files, so no MCP server is configured and no
    // note can add to the expected events.
    options.load.source = files_source(dir.path());
    const bool fail_turn = c.fail_turn;
    // Stands in for the gateway turn. A coroutine lambda reads its captures from the closure and
    // does not copy them into its frame, so the closure, moved along with `options`, must last
    // until the turn has finished.
    options.turn = [fail_turn, registry, entry](openai_api::ApiTurn& turn) -> runtime::Task<Result<void>> {
      // Changes the session in the middle of the turn; the final event must carry this id and not
      // the "s-start" the run began with.
      turn.state.session_id = "s-new";
      registry->insert_run_if_absent("s-new", entry);
      if (fail_turn) co_return fail("gateway said no");
      co_return Result<void>{};
    };
    runtime::block_on(openai_api::run_api_task(std::move(run), std::move(options)));
    std::vector<std::string> kinds;
    for (const Json& e : sink->items()) kinds.push_back(e["kind"]);
    // Compares the whole list, so exactly one event may arrive: "done" or "error", never both.
    EXPECT_EQ(kinds, c.kinds) << c.what;
    if (c.fail_turn) {
      EXPECT_EQ(sink->items().back()["data"], "gateway said no");
    }
    EXPECT_EQ(sink->items().back()["sessionId"], "s-new") << c.what;
    for (const char* key : {"run-a", "s-start", "s-new"}) EXPECT_FALSE(registry->get_run(key)) << key;
  }
}

// The default turn is the gateway turn: without a signed-in account it fails before sending.
TEST(ApiRunTask, DefaultTurnNeedsAnAccount) {
  quilm::testing::PrivateHome home;
  TempDir dir;
  auto sink = std::make_shared<CollectingSink>();
  openai_api::ApiRun run;
  run.ctx.engine = "api";
  run.ctx.run_id = "r";
  run.ctx.sink = sink;
  run.workspace_path = dir.path().string();
  // `turn` is left unset, which selects the default, and no account is given.
  openai_api::ApiTaskOptions options;
  options.load.source = files_source(dir.path());
  runtime::block_on(openai_api::run_api_task(std::move(run), std::move(options)));
  // The error must be the only event, so nothing else may be reported before the missing account
  // is.
  ASSERT_EQ(sink->items().size(), 1u);
  EXPECT_EQ(sink->items()[0]["data"], "尚未登录Orvane账号：请先在登录页登录后使用");
}

}  // namespace
}  // namespace quilm::engine::mcp_bridge
