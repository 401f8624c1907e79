// The probe against real processes and a real HTTP server on the loopback interface.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "mcp/probe.h"
#include "mcp/support.h"
#include "support/loopback_http.h"
#include "support/wait.h"

namespace quilm::mcp::probe {
namespace {

using quilm::testing::J;
using quilm::testing::LoopbackHttp;
using quilm::testing::SeenRequest;
using testing::Home;

// Runs the probe against a Python fixture started as a child process, against HTTP servers living
// inside the test, and on single JSON values. Stdio tests build a definition with python(), whose
// arguments pick the fixture's behaviour. HTTP tests give HttpServer a callback that answers by
// JSON-RPC method, and some then examine the requests it recorded. Cases meant to connect take
// ProbeLimits{}, and quick() shortens those that should fail or time out. Tests that set
// environment variables end with env::reset_overlay_for_tests(), so that later tests do not see
// them.
std::string fixture() {
  return std::string(std::getenv("QUILM_SOURCE_DIR")) + "/tests/mcp/data/probe_server.py";
}

// The arguments follow the script's path, so python({"ok", "197"}) runs `probe_server.py ok 197`.
McpServerDefinition python(std::vector<std::string> args) {
  McpServerDefinition d;
  d.command = "/usr/bin/python3";  // not a shim on PATH: those can take seconds to start
  d.args = {fixture()};
  d.args.insert(d.args.end(), args.begin(), args.end());
  return d;
}

ProbeLimits quick() {
  ProbeLimits l;
  // This number shows up in the time-out message: the texts below that say 3s hold only under
  // these limits.
  l.handshake = std::chrono::seconds(3);
  l.http_request = std::chrono::seconds(2);
  return l;
}

bool gone(pid_t pid) {
  // Only ESRCH means that there is no such process. Another error, such as EPERM, comes from a
  // process that still exists.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie waiting for its reaper is gone as far as running goes.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The name in parentheses may contain a ')', so the last one counts. The state letter follows
  // after one space: in "7 (python3) Z" the bracket is at index 10 and the Z at 12.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(StdioProbe, ReportsWhatTheServerSaysOrWhyItFailed) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Json expected;  // status, message, toolCount, the tools' count, serverName
  };
  // Stands after the ordinary failure message when an output line went over the 16 MiB limit and
  // was dropped.
  const std::string big_note = "（有 1 行输出超过 16 MiB 上限，已被丢弃）";
  // The pairs mark limits. Argument 197 puts 199 lines before the reply, which is still found,
  // while 198 makes it 200 and the probe gives up. The tool count and the names can differ: the
  // plain fixture counts 3 tools and gives 2 names, and of 60 tools only 40 names are kept.
  const Case cases[] = {
      {"plain", {"ok"}, J(R"(["connected", null, 3, 2, "probe-fixture"])")},
      {"199 lines before the reply", {"ok", "197"}, J(R"(["connected", null, 3, 2, "probe-fixture"])")},
      {"200 lines without it", {"ok", "198"}, J(R"(["failed", "服务没有返回可识别的响应", 0, 0, null])")},
      {"60 tools", {"ok", "0", "59"}, J(R"(["connected", null, 60, 40, "probe-fixture"])")},
      {"exits at once", {"exit"}, J(R"(["failed", "服务在握手完成前结束了", 0, 0, null])")},
      {"a 17 MiB line",
       {"huge"},
       Json::array({"failed", "服务在握手完成前结束了" + big_note, 0, 0, nullptr})},
      {"tool list error", {"toolerr"}, J(R"(["failed", "boom（code -32000）", 0, 0, null])")},
      {"reply without a line feed", {"nonl"}, J(R"(["failed", "连接超时（3s 内没完成握手）", 0, 0, null])")},
  };
  for (const auto& c : cases) {
    // The shipped limits, so that a loaded machine cannot turn a slow start into a time-out; only
    // the case that is meant to run out of time gets the short one.
    const bool times_out =
        c.expected[1].is_string() && c.expected[1].get<std::string>().starts_with("连接超时");
    McpProbeResult r = probe_definition(python(c.args), times_out ? quick() : ProbeLimits{});
    // Absent optionals become null, so one comparison covers all five values and a mismatch prints
    // them together.
    Json got = Json::array({r.status, r.message ? Json(*r.message) : Json(nullptr), r.tool_count,
                            r.tools.size(), r.server_name ? Json(*r.server_name) : Json(nullptr)});
    EXPECT_EQ(got, c.expected) << c.what;
    if (r.status == "connected") {
      EXPECT_EQ(r.protocol_version, "2025-06-18") << c.what;
      EXPECT_EQ(r.tools.front(), "tool0") << c.what;
    } else {
      // A failed probe must not carry over half a result, such as names or a protocol version read
      // before the failure.
      EXPECT_TRUE(r.tools.empty() && !r.protocol_version) << c.what;
    }
  }
}

TEST(StdioProbe, PassesTheEntrysEnvironmentAndStartsNoShell) {
  env::set("PROBE_SUFFIX", "expanded");
  McpServerDefinition d = python({"ok"});
  // PROBE_NAME occurs twice. The second pair replaces "first", and ${PROBE_SUFFIX} in it becomes
  // "expanded", so the fixture calls itself "name-expanded".
  d.env = {{"PROBE_NAME", "first"}, {"PROBE_NAME", "name-${PROBE_SUFFIX}"}};
  McpProbeResult r = probe_definition(d, ProbeLimits{});
  EXPECT_EQ(r.server_name, "name-expanded") << "later pairs win, values are expanded";

  // The command is run as stored: a shell line is a program name that does not exist.
  McpServerDefinition shell;
  // Through a shell this line would start the fixture and connect. Taken as one program name,
  // spaces included, it cannot be found.
  shell.command = "/usr/bin/python3 " + fixture() + " ok";
  r = probe_definition(shell, quick());
  EXPECT_EQ(r.status, "failed");
  EXPECT_TRUE(r.message->starts_with("启动失败：")) << *r.message;

  // The same empty definition gives three messages: without a transport both command and address
  // are missed, with "stdio" only the command, with "http" only the address.
  McpServerDefinition none;
  McpProbeResult nothing = probe_definition(none, quick());
  EXPECT_EQ(nothing.message, "配置里既没有命令也没有地址，无法连接");
  none.transport = "stdio";
  EXPECT_EQ(probe_definition(none, quick()).message, "配置里没有可执行的命令");
  none.transport = "http";
  EXPECT_EQ(probe_definition(none, quick()).message, "配置里没有服务器地址");
  env::reset_overlay_for_tests();
}

TEST(StdioProbe, AServerThatNeverAnswersIsTimedOutAndItsTreeKilled) {
  quilm::testing::TempDir dir;
  const auto pids = dir.path() / "pids";
  // In this mode the fixture gets a file, from which the test then reads the process ids of the
  // server and of the child it started.
  McpProbeResult r = probe_definition(python({"silent", pids.string()}), quick());
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.message, "连接超时（3s 内没完成握手）");
  // Shows that the probe waited and did not fail at once. The bound is well under the 3-second
  // limit, so it does not depend on exact timing.
  EXPECT_GE(r.elapsed_ms, 1000u);
  pid_t server = 0, grandchild = 0;
  std::ifstream(pids) >> server >> grandchild;
  // Guards the wait below: if the file could not be read the ids are not usable, and kill() with
  // pid 0 would address the test's own process group.
  ASSERT_GT(grandchild, 0);
  // Polled, because killed processes may take a moment to disappear. The grandchild is checked as
  // well, since ending only the direct child would leave it running.
  EXPECT_TRUE(quilm::testing::wait_until([&] { return gone(server) && gone(grandchild); }));
}

TEST(StdioProbe, TheRealLimitIsTwentyFiveSeconds) {
  // Nothing about this test is timed: it shows the message a user sees with the shipped limit.
  quilm::testing::TempDir dir;
  // The silent server uses up the whole handshake limit, so this test takes about 25 seconds.
  McpProbeResult r = probe_definition(python({"silent", (dir.path() / "pids").string()}), ProbeLimits{});
  EXPECT_EQ(r.message, "连接超时（25s 内没完成握手）");
}

// A streamable-HTTP server that answers by the method of each request.
struct HttpServer {
  // Has to be set before the first request, as calling an empty std::function throws. It is
  // declared ahead of `http`, so it is built first and destroyed last, and the handler has it for
  // as long as the server exists.
  std::function<void(const std::string& method, const SeenRequest&, LoopbackHttp::Reply&)> answer;
  // The handler captures `this`, so an HttpServer has to stay where it was created.
  LoopbackHttp http{[this](const SeenRequest& req, LoopbackHttp::Reply& reply) {
    auto body = json::parse(req.body);
    // A body that is not JSON, or has no method, reaches the callback as an empty method name.
    answer(body && body->contains("method") ? (*body)["method"].get<std::string>() : std::string(), req,
           reply);
  }};
  std::string url() const { return http.base() + "/mcp"; }
};

// The id has to match the request being answered: initialize_request() uses 1 and
// tools_list_request() uses 2, as in kTools.
std::string init_reply(int id = 1) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"result":{{"protocolVersion":"2025-06-18","capabilities":{{}},"serverInfo":{{"name":"http-fixture","version":"1"}}}}}})",
      id);
}
const char* kTools = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"a"},{"name":"b"}]}})";

// Leaves `transport` unset: the address alone makes the probe use HTTP.
McpServerDefinition at(const std::string& url) {
  McpServerDefinition d;
  d.url = url;
  return d;
}

TEST(HttpProbe, SpeaksStreamableHttpWithTheEntrysHeadersAndSession) {
  env::set("PROBE_TOKEN", "s3cret");
  // A proxy variable pointing at a closed port: a loopback server is reached without it.
  env::set("http_proxy", "http://127.0.0.1:9");
  HttpServer s;
  // The two replies differ in form on purpose: plain JSON with a session id for initialize, then
  // an event stream for the tool list. The stream's first data line, [DONE], is not JSON and has
  // to be passed over to reach the real reply.
  s.answer = [](const std::string& method, const SeenRequest&, LoopbackHttp::Reply& reply) {
    if (method == "initialize")
      reply.respond(200, init_reply(), {{"Content-Type", "application/json"}, {"mcp-session-id", "sess-1"}});
    else if (method == "tools/list")
      reply.respond(200, std::string("event: message\ndata:[DONE]\ndata: ") + kTools + "\n\n",
                    {{"Content-Type", "text/event-stream"}});
    else
      reply.respond(202);
  };
  McpServerDefinition d = at(s.url());
  d.headers = {{"Authorization", "Bearer ${PROBE_TOKEN}"}};
  McpProbeResult r = probe_definition(d, ProbeLimits{});
  Json j = to_json(r);
  // The elapsed time differs from run to run; the rest can be compared exactly.
  j.erase("elapsedMs");
  EXPECT_EQ(
      j,
      J(R"({"status":"connected","message":null,"tools":["a","b"],"toolCount":2,"serverName":"http-fixture","protocolVersion":"2025-06-18"})"));
  auto seen = s.http.requests();
  // One probe makes three requests, in this order: initialize, the initialized notification, then
  // tools/list.
  ASSERT_EQ(seen.size(), 3u);
  // The session id is assigned in the reply to this request, so it cannot be sent yet. The two
  // later requests must carry it.
  EXPECT_EQ(seen[0].header("mcp-session-id"), "");
  EXPECT_EQ(J(seen[0].body), initialize_request());
  EXPECT_EQ(J(seen[1].body), J(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  for (const auto& req : seen) {
    EXPECT_EQ(req.header("Authorization"), "Bearer s3cret");
    EXPECT_EQ(req.header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(req.method, "POST");
  }
  EXPECT_EQ(seen[1].header("mcp-session-id"), "sess-1");
  EXPECT_EQ(seen[2].header("mcp-session-id"), "sess-1");

  // From a workspace file the header goes as stored: a cloned repository reads nothing of ours.
  d.workspace_file = true;
  (void)probe_definition(d, ProbeLimits{});
  // The server keeps recording across probes, so the last request belongs to the second one. The
  // placeholder arrives unexpanded although PROBE_TOKEN is still set.
  EXPECT_EQ(s.http.requests().back().header("Authorization"), "Bearer ${PROBE_TOKEN}");
  env::reset_overlay_for_tests();
}

TEST(HttpProbe, FailureShapes) {
  struct Case {
    const char* what;
    std::function<void(const std::string&, LoopbackHttp::Reply&)> answer;
    const char* status;
    std::string message;  // "" for none
    std::size_t tools = 0;
  };
  auto ok_init = [](LoopbackHttp::Reply& r) {
    r.respond(200, init_reply(), {{"Content-Type", "application/json"}});
  };
  // 401 and 403 mean needs_auth at whichever step they come, and other error statuses mean failed.
  // For the tool list the layer decides: an HTTP 500 fails the probe, but a JSON-RPC error leaves
  // it connected with no tools. A reply with id 7 is no answer to request 1.
  const Case cases[] = {
      {"401 to initialize", [](auto&, auto& r) { r.respond(401); }, "needs_auth", "服务要求认证（HTTP 401）"},
      {"500 to initialize", [](auto&, auto& r) { r.respond(500, "oops"); }, "failed", "HTTP 500"},
      {"a redirect is not followed",
       [](auto&, auto& r) {
         r.respond(302, "", {{"Location", "/elsewhere"}});
       },
       "failed", "HTTP 302"},
      {"no reply in the body", [](auto&, auto& r) { r.respond(200, "data: {\"id\":7}\n"); }, "failed",
       "服务没有返回可识别的 initialize 响应"},
      {"initialize answered with an error",
       [](auto&, auto& r) {
         r.respond(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"bad"}})");
       },
       "failed", "bad（code -1）"},
      {"an initialize result holding an error",
       [&](const std::string& m, auto& r) {
         // The tool list is answered properly here, so the failure can only come from the error
         // object inside the initialize result.
         if (m == "initialize")
           r.respond(200, R"({"jsonrpc":"2.0","id":1,"result":{"error":{"message":"inner"}}})");
         else
           r.respond(200, kTools);
       },
       "failed", "inner"},
      {"403 to the tool list",
       [&](const std::string& m, auto& r) { m == "initialize" ? ok_init(r) : r.respond(403); }, "needs_auth",
       "服务要求认证（HTTP 403）"},
      {"500 to the tool list",
       [&](const std::string& m, auto& r) { m == "tools/list" ? r.respond(500) : ok_init(r); }, "failed",
       "tools/list 返回 HTTP 500"},
      {"a tool-list error is no tools",
       [&](const std::string& m, auto& r) {
         if (m == "tools/list")
           r.respond(200, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"no"}})");
         else
           ok_init(r);
       },
       "connected", ""},
      {"a bare JSON tool list",
       [&](const std::string& m, auto& r) { m == "tools/list" ? r.respond(200, kTools) : ok_init(r); },
       "connected", "", 2},
  };
  for (const auto& c : cases) {
    HttpServer s;
    s.answer = [&](const std::string& m, const SeenRequest&, LoopbackHttp::Reply& r) { c.answer(m, r); };
    McpProbeResult r = probe_definition(at(s.url()), ProbeLimits{});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.message.value_or(""), c.message) << c.what;
    EXPECT_EQ(r.tools.size(), c.tools) << c.what;
    if (r.status != "connected") {
      // Holds also where initialize succeeded and named the server, as in the 403 and 500 answers
      // to the tool list.
      EXPECT_FALSE(r.server_name) << c.what;
    }
    if (std::string(c.what) == "a redirect is not followed") {
      // A single request shows that neither /elsewhere nor the next protocol step was tried.
      EXPECT_EQ(s.http.requests().size(), 1u);
    }
  }
}

TEST(HttpProbe, AStreamLeftOpenAfterTheReplyIsNotWaitedFor) {
  HttpServer s;
  // Captured by reference, so that changing it between the two probes changes how the same server
  // answers.
  bool close_without_reply = false;
  s.answer = [&](const std::string& m, const SeenRequest&, LoopbackHttp::Reply& r) {
    if (m == "notifications/initialized") return r.respond(202);
    // No Content-Length is given, so a client cannot tell from the headers where the body ends. It
    // has to act on the event itself.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";
    if (close_without_reply && m == "initialize") {
      // In an event stream a line that begins with a colon is a comment: bytes arrive, but no
      // reply.
      r.send(head + ": keep-alive comment\n\n");
      return r.stall();
    }
    r.send(head + "event: message\ndata: " + (m == "initialize" ? init_reply() : std::string(kTools)) +
           "\n\n");
    r.stall();
  };
  // With the shipped limits: the reply is used as soon as it is there.
  McpProbeResult r = probe_definition(at(s.url()), ProbeLimits{});
  EXPECT_EQ(r.status, "connected") << r.message.value_or("");
  EXPECT_EQ(r.tool_count, 2u);
  // A stream that stays open without the reply runs into the request's limit.
  close_without_reply = true;
  // quick() keeps this short, because the probe waits until the 2-second request limit ends it.
  r = probe_definition(at(s.url()), quick());
  EXPECT_EQ(r.status, "failed");
  // Only the prefix is fixed; the text after it describes the transport's error.
  EXPECT_TRUE(r.message->starts_with("读取响应失败：")) << *r.message;
}

TEST(HttpProbe, ConnectionFailuresAndTheProxyRule) {
  // A port nobody listens on (bound, then closed).
  int port = 0;
  {
    // The server picks a port and closes it at the end of this block, so the probe below is
    // refused at once and does not wait for a time-out.
    HttpServer s;
    port = s.http.port();
  }
  McpProbeResult r = probe_definition(at(fmt::format("http://127.0.0.1:{}/mcp", port)), quick());
  EXPECT_EQ(r.message, "无法连接：无法建立连接（服务未启动或地址不可达）");

  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {{"http://localhost:1/", true}, {"http://a.localhost/", true},
                        {"http://127.0.0.1/", true},   {"http://127.9.8.7:5/x", true},
                        {"http://[::1]:8/", true},     {"https://example.com/", false},
                        {"http://10.0.0.1/", false},   {"http://localhost.example/", false},
                        {"not a url", false},          {"file:///tmp/x", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;

  // Any other host goes through the configured proxy: here a loopback server playing one.
  HttpServer proxy;
  proxy.answer = [](const std::string& m, const SeenRequest&, LoopbackHttp::Reply& reply) {
    // Whatever is not tools/list gets the initialize reply, the notification included.
    reply.respond(200, m == "tools/list" ? std::string(kTools) : init_reply());
  };
  env::set("http_proxy", proxy.http.base());
  // Names under .invalid are reserved and do not resolve, so connecting is possible only through
  // the proxy.
  r = probe_definition(at("http://probe.invalid/mcp"), ProbeLimits{});
  EXPECT_EQ(r.status, "connected") << r.message.value_or("");
  ASSERT_FALSE(proxy.http.requests().empty());
  // A client talking to an HTTP proxy puts the whole URL in the request line, where a direct
  // request would have only /mcp.
  EXPECT_EQ(proxy.http.requests().front().target, "http://probe.invalid/mcp");
  env::reset_overlay_for_tests();
}

TEST(ProbeHelpers, MessagesAndResults) {
  struct Case {
    const char* error;
    const char* text;
  };
  // The code is added only when it is a number, so "5" in quotes is left out. Without a message a
  // general text takes its place, with the code if there is one.
  const Case errors[] = {{R"({"message":"m","code":5})", "m（code 5）"},
                         {R"({"message":"m","code":"5"})", "m"},
                         {R"({"code":-32601})", "服务返回了错误（code -32601）"},
                         {R"("just text")", "服务返回了错误"}};
  for (const auto& c : errors) EXPECT_EQ(error_message(J(c.error)), c.text) << c.error;
  using Kind = http::Error::Kind;
  // Time-outs and refused connections get a text of their own. Other kinds pass the library's
  // wording through unchanged.
  const struct {
    http::Error error;
    const char* text;
  } http_errors[] = {
      {{Kind::timed_out, 0, "Operation timed out after 12001 milliseconds with 0 bytes received"},
       "连接超时"},
      {{Kind::connect, 0, "Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused"},
       "无法建立连接（服务未启动或地址不可达）"},
      {{Kind::resolve, 0, "Could not resolve host: x"}, "Could not resolve host: x"},
      {{Kind::transport, 0, "Recv failure: Connection reset by peer"},
       "Recv failure: Connection reset by peer"}};
  for (const auto& c : http_errors) EXPECT_EQ(describe_http_error(c.error), c.text) << c.error.text;
  // A reply with neither result nor error counts as a null result, not as a failure.
  EXPECT_EQ(response_result(J(R"({"id":1})")).value(), Json(nullptr));
  // When a reply holds both, the error wins.
  EXPECT_EQ(response_result(J(R"({"id":1,"result":{"a":1},"error":{"message":"e"}})")).error(), "e");
  // Compared as text, which also fixes the order of the keys and the version sent.
  EXPECT_EQ(
      json::dump(initialize_request()),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"quilm","version":"1.3.23"}}})");
  EXPECT_EQ(json::dump(tools_list_request()),
            R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  // Both inputs have a wrong type: a number as the protocol version and an object where the tool
  // array belongs. Each is treated as absent, and the result stays connected with the server's
  // name.
  McpProbeResult odd =
      read_initialize_result(J(R"({"protocolVersion":7,"serverInfo":{"name":"n"}})"), J(R"({"tools":{}})"));
  EXPECT_EQ(odd.status, "connected");
  EXPECT_FALSE(odd.protocol_version);
  EXPECT_EQ(odd.server_name, "n");
  EXPECT_EQ(odd.tool_count, 0u);
}

// The command: workspace, lookup and confirmation first, and nothing started on a refusal.
TEST(ProbeCommand, AWorkspaceEntryStartsOnlyWithItsConfirmedPlan) {
  Home h;
  const auto pids = h.dir.path() / "pids";
  // Entry p answers normally. Entry s would write its process id to `pids`, so that file is the
  // proof of whether it was started.
  const std::string entry =
      fmt::format(R"({{"mcpServers": {{"p": {{"command": "/usr/bin/python3", "args": [{}, "ok"]}},
      "s": {{"command": "/usr/bin/python3", "args": [{}, "silent", {}]}}}}}})",
                  Json(fixture()).dump(), Json(fixture()).dump(), Json(pids.string()).dump());
  h.put(h.ws / ".mcp.json", entry);
  // Without a fingerprint the entry is refused as a conflict, before the probe runs.
  auto refused = mcp_probe_with(*h.db, {"claude_project:s", h.wss(), std::nullopt}, quick());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "conflict");
  // Asking for the plan is allowed without confirmation, and must not start the server either.
  auto old = mcp_probe_plan(*h.db, {"claude_project:s", h.wss(), std::nullopt});
  ASSERT_TRUE(old);
  // A value of 64 characters that is not the plan's fingerprint: a fingerprint must match, not
  // merely be present.
  EXPECT_FALSE(mcp_probe_with(*h.db, {"claude_project:s", h.wss(), "0" + std::string(63, 'a')}, quick()));
  EXPECT_FALSE(std::filesystem::exists(pids)) << "nothing was started";

  auto plan = mcp_probe_plan(*h.db, {"claude_project:p", h.wss(), std::nullopt});
  ASSERT_TRUE(plan);
  // The confirmed path: the fingerprint from the plan just made is handed back with the same entry
  // and workspace.
  auto probed = mcp_probe_with(
      *h.db, {"claude_project:p", h.wss(), (*plan)["fingerprint"].get<std::string>()}, ProbeLimits{});
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_EQ((*probed)["status"], "connected");
  EXPECT_EQ((*probed)["toolCount"], 3);
  std::vector<std::string> keys;
  for (const auto& [k, _] : probed->items()) keys.push_back(k);
  // This order is not alphabetical, so the comparison checks the order of the keys as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "tools", "toolCount", "serverName",
                                            "protocolVersion", "elapsedMs"}));

  // A user entry needs no fingerprint, and a wrong one is ignored.
  h.put(h.home / ".claude.json",
        std::string(R"({"mcpServers": )") + json::dump(J(entry)["mcpServers"]) + "}");
  auto user = mcp_probe_with(*h.db, {"claude_user:p", std::nullopt, "wrong"}, ProbeLimits{});
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ((*user)["status"], "connected");
  // An id that matches no entry is reported as such, with no probe result.
  EXPECT_EQ(mcp_probe_with(*h.db, {"claude_user:none", std::nullopt, std::nullopt}, quick()).error().code,
            "not_found");
}

}  // namespace
}  // namespace quilm::mcp::probe
