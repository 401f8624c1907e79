// The ACP request engine (one request, its reply, the prompt's drain and cancel) and the MiniMax
// model probe, driven against the scripted agent built on the protocol's official SDK.

// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/acp/acp_peer.h"
#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/codec.h"
#include "engine/adapters/acp/minimax.h"
#include "engine/adapters/acp/session.h"
#include "engine/adapters/fixtures.h"
#include "support/files.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::J;

class AcpScripted : public ::testing::Test {
 protected:
  quilm::testing::PrivateHome home;
  stdfs::path log = home.root() / "agent.jsonl";
  stdfs::path script_file = home.root() / "script.json";
  stdfs::path node_;

  void SetUp() override {
    auto node = quilm::testing::acp_node_program();
    if (!node || !quilm::testing::acp_peer_installed())
      GTEST_SKIP()
          << "@agentclientprotocol/sdk is not installed in tests/peers (scripts/setup installs it) or node "
             "is missing";
    node_ = *node;
  }

  void script(const Json& s) {
    stdfs::remove(log);
    quilm::testing::write_file(script_file, json::dump(s));
  }
  // A program that runs the scripted agent with the current script, whatever arguments it gets.
  stdfs::path wrapper() {
    const stdfs::path p = home.root() / "bin" / "minimax";
    quilm::testing::write_script(p, "exec '" + node_.string() + "' '" +
                                        quilm::testing::acp_agent_script().string() + "' --script '" +
                                        script_file.string() + "' --log '" + log.string() + "' \"$@\"\n");
    return p;
  }

  std::vector<Json> received() const {
    std::vector<Json> out;
    for (const Json& e : quilm::testing::acp_agent_log(log))
      if (e.contains("in")) out.push_back(e["in"]);
    return out;
  }
  pid_t agent_pid() const { return quilm::testing::acp_agent_pid(log); }
};

// One request of a table case: its method, whether the run is cancelled when it starts, and the
// session id that a cancel names.
struct Call {
  std::string method;
  bool cancelled = false;
  std::optional<std::string> session_id;
};

TEST_F(AcpScripted, RequestEngineRepliesErrorsDrainAndCancel) {
  const std::string big(17 * 1024 * 1024, 'x');
  const Json update = J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"late"}})");
  auto raw = [](const std::string& line) { return Json{{"raw", line}}; };
  auto upd = [&](const std::string& text) {
    Json u = update;
    u["content"]["text"] = text;
    return Json{{"update", u}};
  };
  struct Case {
    const char* name;
    Json script;
    std::vector<Call> calls;                // after "initialize"; the last one is checked
    std::string outcome;                    // "=<result JSON>" or the failure text
    std::vector<std::string> updates = {};  // the texts of the session/update chunks the handler saw
    int cancels = 0;
  };
  const Call prompt{"session/prompt", false, "s-1"};
  std::vector<Case> cases = {
      {"an error reply",
       J(R"({"fail":{"session/set_mode":{"code":-32601,"message":"no modes here"}}})"),
       {{"session/set_mode"}},
       "rpc:-32601:session/set_mode: no modes here"},
      {"an unknown method",
       Json::object(),
       {{"x/unknown"}},
       "rpc:-32601:x/unknown: \"Method not found\": x/unknown"},
      // Request 2 fails, so session/new is request 3; the replies to "03" and 99 are not its own.
      {"a string id",
       Json{{"newSessionSteps",
             Json::array({raw(R"({"jsonrpc":"2.0","id":"03","result":{"sessionId":"no"}})"),
                          raw(R"({"jsonrpc":"2.0","id":99,"result":{"sessionId":"no"}})"),
                          raw(R"({"jsonrpc":"2.0","id":"3","result":{"sessionId":"str"}})")})}},
       {{"x/unknown"}, {"session/new"}},
       R"(={"sessionId":"str"})"},
      {"a reply without a result",
       Json{{"newSessionSteps", Json::array({raw(R"({"jsonrpc":"2.0","id":2})")})}},
       {{"session/new"}},
       "=null"},
      // Updates after the prompt's reply still reach the handler. The SDK's own reply to the same
      // id comes last and, stored again, is the result.
      {"late updates drained",
       Json{{"prompt",
             Json::array({raw(R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn","early":true}})"),
                          upd("a"), J(R"({"sleep":100})"), upd("b"), J(R"({"sleep":100})"), upd("c")})}},
       {{"session/new"}, prompt},
       R"(={"stopReason":"end_turn"})",
       {"a", "b", "c"}},
      // An agent that keeps writing after the reply cannot keep the drain going.
      {"a flood after the reply",
       Json{{"prompt", Json::array({raw(R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})"),
                                    Json{{"flood", Json{{"update", update}, {"intervalMs", 50}}}}})}},
       {{"session/new"}, prompt},
       R"(={"stopReason":"end_turn"})"},
      {"cancel without a session id",
       Json::object(),
       {{"session/new", true, std::nullopt}, {"session/new"}},
       R"(={"sessionId":"s-1"})"},
      {"cancel with a session id",
       J(R"({"prompt":[{"waitCancel":true}]})"),
       {{"session/new"}, {"session/prompt", true, "s-1"}},
       R"(={"stopReason":"cancelled"})",
       {},
       1},
      {"a long line before the reply",
       Json{{"newSessionSteps", Json::array({raw(big)})}},
       {{"session/new"}},
       "session/new emitted a line over 16 MiB without a newline; run terminated"},
      {"output ends before the reply",
       J(R"({"prompt":[{"exit":0}]})"),
       {{"session/new"}, prompt},
       "session/prompt ended: ACP stdout closed"},
      {"output ends during setup",
       J(R"({"newSessionSteps":[{"exit":0}]})"),
       {{"session/new"}},
       "session/new ended: ACP stdout closed"},
      {"output ends after the reply",
       Json{{"prompt",
             Json::array({raw(R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn","early":true}})"),
                          upd("d"), J(R"({"exit":0})")})}},
       {{"session/new"}, prompt},
       R"(={"stopReason":"end_turn","early":true})",
       {"d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    EngineCommand command;
    command.program = node_.string();
    command.args = {quilm::testing::acp_agent_script().string(), "--script", script_file.string(), "--log",
                    log.string()};
    auto spawned = acp::spawn_acp_agent(command, "kimi", home.root().string());
    ASSERT_TRUE(spawned) << spawned.error();
    acp::AcpSession session;
    session.process = std::move(*spawned);
    std::vector<std::string> seen;
    const acp::AgentMessageHandler handler = [&](const acp::AcpIncoming& m) -> std::optional<Json> {
      if (const auto* n = std::get_if<acp::incoming::Notification>(&m))
        if (n->method == "session/update") seen.push_back(n->params["update"]["content"].value("text", ""));
      return std::nullopt;
    };
    const std::atomic<bool> never{false};
    auto init =
        runtime::block_on(acp::request_and_wait(session, "initialize", acp::initialize_params(),
                                                std::chrono::seconds(30), never, handler, std::nullopt));
    ASSERT_TRUE(init) << acp::rpc_failure_text(init.error());
    acp::RpcResult<Json> last = fail("not run");
    for (const Call& call : c.calls) {
      const std::atomic<bool> cancelled{call.cancelled};
      Json params = Json::object();
      if (call.method == "session/new")
        params = Json{{"cwd", home.root().string()}, {"mcpServers", Json::array()}};
      if (call.method == "session/set_mode") params = Json{{"sessionId", "s-1"}, {"modeId", "yolo"}};
      if (call.method == "session/prompt")
        params = Json{{"sessionId", "s-1"}, {"prompt", J(R"([{"type":"text","text":"hi"}])")}};
      last = runtime::block_on(acp::request_and_wait(session, call.method, std::move(params),
                                                     std::chrono::seconds(30), cancelled, handler,
                                                     call.session_id));
    }
    if (c.outcome.starts_with("="))
      EXPECT_EQ(last ? json::dump(*last) : "error: " + acp::rpc_failure_text(last.error()),
                c.outcome.substr(1));
    else
      EXPECT_EQ(last ? "result: " + json::dump(*last) : acp::rpc_failure_text(last.error()), c.outcome);
    std::vector<std::string> texts;
    for (const std::string& s : seen)
      if (s != "late") texts.push_back(s);
    EXPECT_EQ(texts, c.updates);
    const pid_t pid = session.process.pid;
    runtime::block_on(acp::terminate_child(session.process));
    EXPECT_TRUE(quilm::testing::wait_gone(pid));

    // The ids, in order from 1, and the one cancel the table asks for.
    std::vector<Json> in = received();
    std::uint64_t expected_id = 1;
    int cancels = 0;
    for (const Json& m : in) {
      if (m.value("method", "") == "session/cancel") {
        ++cancels;
        EXPECT_EQ(m["params"], J(R"({"sessionId":"s-1"})"));
        EXPECT_FALSE(m.contains("id"));
        continue;
      }
      EXPECT_EQ(m["id"], expected_id++) << json::dump(m);
    }
    EXPECT_EQ(expected_id, c.calls.size() + 2);
    EXPECT_EQ(cancels, c.cancels);
  }
}

TEST_F(AcpScripted, MinimaxProbeAnswersTheOfferedModelsAndEndsTheAgent) {
  script(J(R"({"newSession":{"configOptions":[
      {"id":"mode","type":"select","currentValue":"default","options":[{"value":"default","name":"Default"}]},
      {"id":"model","category":"model","type":"select","currentValue":"m:mm:b",
       "options":[{"value":"m:mm:a","name":"A"},{"value":"m:mm:a:v:thinking","name":"A thinking"},
                  {"value":"m:mm:b","name":"B"},{"value":"m:mm:c:v:thinking"}]}]}})"));
  const stdfs::path folder = home.root() / "probe-folder";
  stdfs::create_directories(folder);
  auto models = runtime::block_on(minimax_acp::list_models(wrapper().string(), folder.string()));
  ASSERT_TRUE(models) << models.error();
  std::vector<std::string> ids;
  for (const auto& m : *models) ids.push_back(m.id + (m.current ? "*" : ""));
  ASSERT_EQ(ids, (std::vector<std::string>{"mm/b*", "mm/a", "mm/c"}));
  EXPECT_EQ((*models)[1].name, "A");
  EXPECT_FALSE((*models)[2].name);
  EXPECT_TRUE(quilm::testing::wait_gone(agent_pid()));

  // The session is made in the system's temporary folder, the agent runs in the given one.
  std::vector<Json> in = received();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0]["method"], "initialize");
  EXPECT_EQ(in[1]["method"], "session/new");
  EXPECT_EQ(json::dump(in[1]["params"]),
            R"({"cwd":")" + stdfs::temp_directory_path().string() + R"(","mcpServers":[]})");
}

TEST_F(AcpScripted, MinimaxProbeEndsTheAgentOnEveryRoadOut) {
  const stdfs::path folder = home.root();
  // A refused session.
  script(J(R"({"fail":{"session/new":{"code":-32000,"message":"Authentication required"}}})"));
  auto refused = runtime::block_on(minimax_acp::list_models(wrapper().string(), folder.string()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "rpc:-32000:session/new: Authentication required");
  EXPECT_TRUE(quilm::testing::wait_gone(agent_pid()));

  // A program that is not there.
  auto missing = runtime::block_on(
      minimax_acp::list_models((home.root() / "no-such-minimax").string(), folder.string()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to spawn minimax: ")) << missing.error();

  // The caller gives up first (here: once the agent is inside session/new): the abandoned probe
  // still ends its agent.
  script(J(R"({"newSessionSteps":[{"sleep":600000}]})"));
  const stdfs::path program = wrapper();
  auto in_session_new = [this]() -> runtime::Task<void> {
    for (;;) {
      for (const Json& m : received())
        if (m.value("method", "") == "session/new") co_return;
      // The scripted agent only writes what it received to its file, which announces nothing; the
      // sleep paces this poll. The agent stays in session/new for ten minutes, so the gate wins the
      // race however long a poll waits.
      co_await runtime::sleep_for(std::chrono::milliseconds(20));
    }
  };
  auto raced = runtime::block_on([](std::string p, std::string f, auto gate) -> runtime::Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await (minimax_acp::list_models(std::move(p), std::move(f)) || gate());
    co_return r.index() == 1;
  }(program.string(), folder.string(), in_session_new));
  EXPECT_TRUE(raced);
  ASSERT_GT(agent_pid(), 0);
  EXPECT_TRUE(quilm::testing::wait_gone(agent_pid()));
}

}  // namespace
}  // namespace quilm::engine
