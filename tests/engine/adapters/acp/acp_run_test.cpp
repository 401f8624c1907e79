// ACP runs end to end: send_message on a kimi, grok, qoder or minimax run drives a scripted agent
// built on the protocol's official SDK (tests/peers/acp_agent), through the engine's own launch
// path, and the run's events are checked as the front end would see them.

// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/acp/acp_peer.h"
#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/drivers.h"
#include "engine/adapters/acp/session.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/wiring.h"
#include "engine/launch/session_driver.h"
#include "engine/support.h"
#include "engine/tasks.h"
#include "settings/config.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "support/files.h"
#include "support/golden.h"
#include "support/wait.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::wait_until;
using testing::CollectingSink;

using quilm::testing::J;

// Fixture that runs an engine against the scripted agent. A test calls agent() to install the
// agent and the settings that point to it, then send() to start a run, and then waits on the sink,
// because send() can return before the run has ended. events() and kinds() tell what the user
// would see, received() and agent_log() what passed on the agent's side. One log file serves the
// whole test, so a test with several runs removes it in between.
class AcpRunTest : public ::testing::Test {
 protected:
  // Has to stay the first member: ws and log are initialised from it, and members are initialised
  // in the order of declaration. It is also destroyed after the services and the sink.
  quilm::testing::PrivateHome home;
  stdfs::path ws = home.root() / "ws";
  stdfs::path log = home.root() / "agent.jsonl";
  EngineServices services = adapters::services_with_adapters();
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  stdfs::path agent_js = quilm::testing::acp_agent_script();

  void SetUp() override {
    auto node = quilm::testing::acp_node_program();
    if (!node || !quilm::testing::acp_peer_installed())
      GTEST_SKIP()
          << "@agentclientprotocol/sdk is not installed in tests/peers (scripts/setup installs it) or node "
             "is missing";
    node_ = *node;
    stdfs::create_directories(ws);
    services.engine_events = sink;
    // Writing provider files is no part of these tests, so the hook reports success without
    // touching anything.
    services.hooks.sync_provider_files = [](std::string_view, const config::ProviderSection&) {
      return Result<void>{};
    };
    // Replaces the session drivers with a new set filled by the ACP drivers alone. They are handed
    // services.answer_builders, so the drivers and the answers of the same services belong
    // together.
    auto drivers = std::make_shared<launch::SessionDrivers>();
    acp::add_acp_session_drivers(*drivers, services.answer_builders);
    services.session_drivers = drivers;
  }
  // Ends runs that a failed assertion left open, such as one still waiting for an answer.
  // GoogleTest calls this after a skip in SetUp as well, so it must not rely on anything SetUp
  // creates.
  void TearDown() override { services.runs->kill_all_runs(); }

  // The agent program of `engine` becomes the scripted agent with this script.
  void agent(const std::string& engine, const Json& script) {
    // Calling agent() again overwrites the script and the settings, so one script is in force at a
    // time, and a run must have ended before the next is set up.
    const stdfs::path script_file = home.root() / "script.json";
    quilm::testing::write_file(script_file, json::dump(script));
    // Named like the real program: a Qoder program called "qoder" is the IDE launcher and refused.
    const stdfs::path wrapper = home.root() / "bin" / (engine == "qoder" ? "qodercli" : engine);
    // exec replaces the shell with node, so the agent keeps the pid of the process the engine
    // started and no shell is left between them. "$@" passes on the arguments the engine adds to
    // its command line.
    quilm::testing::write_script(wrapper, "exec '" + node_.string() + "' '" + agent_js.string() +
                                              "' --script '" + script_file.string() + "' --log '" +
                                              log.string() + "' \"$@\"\n");
    ASSERT_TRUE(paths::ensure_app_home());
    Json settings = Json::object();
    // The override key is the engine id followed by Bin, as in kimiBin; only the hyphenated id
    // needs its own spelling.
    settings[engine == "qoder-cn" ? "qoderCnBin" : engine + "Bin"] = wrapper.string();
    quilm::testing::write_file(paths::settings_json_path(), json::dump(settings));
  }

  // Sets engine, workspace and run id over whatever args holds, but keeps a prompt that is given.
  // Success means that the run was accepted, not that it went well: even a missing program
  // succeeds here and is reported later as an error event.
  Result<SendResult> send(const std::string& engine, const std::string& run_id, SendMessageArgs args = {}) {
    args.engine = engine;
    args.workspace_path = ws.string();
    if (args.prompt.empty()) args.prompt = "hello";
    args.run_id = run_id;
    return runtime::block_on(send_message_task(services, args));
  }

  // The run's events as (kind, data).
  std::vector<std::pair<std::string, Json>> events(const std::string& run_id) const {
    return quilm::testing::acp_run_events(*sink, run_id);
  }
  std::vector<std::string> kinds(const std::string& run_id) const {
    std::vector<std::string> out;
    for (auto& [k, d] : events(run_id)) out.push_back(k);
    return out;
  }

  // What the agent received (and its pid line), in order.
  std::vector<Json> agent_log() const { return quilm::testing::acp_agent_log(log); }
  // The log also holds the pid line and the agent's replies, which have no "in" and are skipped. A
  // received message without a method, such as a response to the agent, counts as an empty method
  // and does not match.
  std::vector<Json> received(const std::string& method) const {
    std::vector<Json> out;
    for (const Json& e : agent_log())
      if (e.contains("in") && e["in"].value("method", "") == method) out.push_back(e["in"]);
    return out;
  }
  // Gives the first pid in the log, so a test that starts several agents has to remove the log
  // before each one. 0 means that no agent has written its pid yet.
  pid_t agent_pid() const { return quilm::testing::acp_agent_pid(log); }

  stdfs::path node_;
};

TEST_F(AcpRunTest, KimiPromptStreamsIntoTimelineEvents) {
  // "prompt" lists the steps the agent plays during the turn, and "promptResult" is its final
  // reply. The last step writes a line that is not JSON; the run has to pass over it and still end
  // with "done".
  agent("kimi", J(R"({"sessionId":"kimi-s1",
    "newSession":{"configOptions":[{"id":"thinking","name":"Thinking","type":"select","currentValue":"off",
                                    "options":[{"value":"off","name":"Off"},{"value":"on","name":"On"}]}]},
    "prompt":[
      {"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"pondering"}}},
      {"update":{"sessionUpdate":"agent_message_chunk","content":[{"type":"text","text":"Hel"},{"type":"text","text":"lo"}]}},
      {"update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read a.txt","kind":"read","status":"pending",
                 "rawInput":{"path":"a.txt"}}},
      {"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":{"text":"data"}}},
      {"update":{"sessionUpdate":"usage_update","used":1200,"size":128000}},
      {"raw":"this line is not JSON"}],
    "promptResult":{"stopReason":"end_turn","_meta":{"inputTokens":10,"outputTokens":5}}})"));
  SendMessageArgs args;
  // The agent offers only off and on for thinking, so "high" is turned into "on". The same value
  // must appear in the effort event and in the option request checked below.
  args.effort = "high";
  ASSERT_TRUE(send("kimi", "run-k", args));
  ASSERT_TRUE(sink->wait_terminal("run-k"));

  auto ev = events("run-k");
  std::vector<std::string> k = kinds("run-k");
  // The order is part of the check. The two text parts of one chunk arrive as a single delta, the
  // tool call gives one message at its start and one at its end, and the two usage events come
  // from the usage update and from the result of the prompt.
  EXPECT_EQ(k, (std::vector<std::string>{"effort", "session", "thinking", "delta", "message", "message",
                                         "usage", "usage", "done"}))
      << ::testing::PrintToString(k);
  // Returns the data of the nth event of a kind, counted from 0. nth goes down only on a match,
  // because && does not evaluate its right side otherwise. A null value means that there was no
  // such event.
  auto find = [&](const std::string& kind, int nth = 0) -> Json {
    for (auto& [kk, d] : ev)
      if (kk == kind && nth-- == 0) return d;
    return Json();
  };
  EXPECT_EQ(find("delta"), "Hello");
  EXPECT_EQ(find("effort"), "on");
  EXPECT_EQ(find("message", 0)["role"], "tool");
  EXPECT_EQ(find("message", 0)["text"], "Read a.txt");
  EXPECT_EQ(find("message", 0)["args"], J(R"({"path":"a.txt"})"));
  EXPECT_EQ(find("message", 1)["text"], "Read a.txt");  // the name recorded when the call started
  EXPECT_EQ(find("message", 1)["result"], J(R"({"text":"data"})"));

  // What the agent was told, in order and shape.
  auto init = received("initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["id"], 1);
  EXPECT_EQ(init[0]["params"]["clientCapabilities"]["elicitation"], J(R"({"form":{}})"));
  auto news = received("session/new");
  ASSERT_EQ(news.size(), 1u);
  // Ids count up from 1, so 2 shows that no other request was sent between initialize and
  // session/new.
  EXPECT_EQ(news[0]["id"], 2);
  // Comparing the dumped text fixes the key order too, and shows that the empty lists are sent
  // rather than left out.
  EXPECT_EQ(json::dump(news[0]["params"]),
            R"({"cwd":")" + ws.string() + R"(","mcpServers":[],"additionalDirectories":[]})");
  auto options = received("session/set_config_option");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(json::dump(options[0]["params"]),
            R"({"sessionId":"kimi-s1","configId":"thinking","value":"on"})");
  auto modes = received("session/set_mode");
  ASSERT_EQ(modes.size(), 1u);
  // The run named no permission mode; for Kimi the default reaches the agent as "yolo".
  EXPECT_EQ(modes[0]["params"]["modeId"], "yolo");
  auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["params"]["prompt"][0]["type"], "text");
  // Taken from _meta of the prompt's result. The agent gives 10 and 5 but no total, so the 15 is
  // added up on this side.
  EXPECT_EQ(find("usage", 1), J(R"({"totalTokens":15,"inputTokens":10,"outputTokens":5})"));

  // The terminal event does not prove that the process has ended, so its exit is waited for
  // separately.
  EXPECT_TRUE(quilm::testing::wait_gone(agent_pid()));
  // Looks the run up under its own id and under the session id the agent gave; no entry may remain
  // under either once the run is over.
  EXPECT_TRUE(
      wait_until([&] { return !services.runs->get_run("run-k") && !services.runs->get_run("kimi-s1"); }));
}

TEST_F(AcpRunTest, InterruptCancelsTheTurnAndEndsTheAgent) {
  agent(
      "kimi",
      J(R"({"prompt":[{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"working"}}},
                                {"waitCancel":true}]})"));
  ASSERT_TRUE(send("kimi", "run-c"));
  // Waits for the first text, so that the interrupt meets a turn in progress. The "waitCancel"
  // step then holds the turn open until the cancel arrives.
  ASSERT_TRUE(wait_until([&] {
    auto k = kinds("run-c");
    return std::find(k.begin(), k.end(), "delta") != k.end();
  }));
  const pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(quilm::testing::process_alive(pid));
  ASSERT_TRUE(runtime::block_on(interrupt_session_task(services, "run-c")));
  ASSERT_TRUE(sink->wait_terminal("run-c"));
  // An interrupt is a normal end for the user: the last event is "done" and there is no error,
  // although the turn was cut short.
  auto k = kinds("run-c");
  EXPECT_EQ(k.back(), "done");
  EXPECT_EQ(std::count(k.begin(), k.end(), "error"), 0);
  auto cancels = received("session/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  // The scripted agent calls its session s-1 when the script gives no sessionId.
  EXPECT_EQ(cancels[0]["params"]["sessionId"], "s-1");
  EXPECT_TRUE(quilm::testing::wait_gone(pid));
  EXPECT_TRUE(wait_until([&] { return !services.runs->get_run("run-c"); }));
}

TEST_F(AcpRunTest, KimiFormQuestionRoundTrip) {
  agent("kimi", J(R"({"prompt":[
      {"request":{"method":"elicitation/create","params":{"sessionId":"s-1","mode":"form","message":"Which colour?",
        "requestedSchema":{"type":"object","required":["colour"],
          "properties":{"colour":{"type":"string","title":"Colour","oneOf":[{"const":"red"},{"const":"blue"}]}}}}}},
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"thanks"}}}]})"));
  ASSERT_TRUE(send("kimi", "run-q"));
  Json question;
  ASSERT_TRUE(wait_until([&] {
    for (auto& [k, d] : events("run-q"))
      if (k == "question") question = d;
    return !question.is_null();
  }));
  const std::string request_id = question["requestId"].get<std::string>();
  // This is the id the agent chose for its own request, a string unlike the run's numeric ids. The
  // user's answer has to go back under it unchanged.
  EXPECT_EQ(request_id, "agent-1");
  EXPECT_EQ(question["input"]["questions"][0]["question"], "Which colour?");
  EXPECT_EQ(question["input"]["kimiAcp"]["rpcId"], "agent-1");

  // A wrong answer goes back to the caller and the question stays pending.
  auto wrong =
      runtime::block_on(answer_question_task(services, "run-q", request_id, J(R"({"colour":"red"})")));
  // Answers are keyed by the text of the question. "colour" is the name of the form field, so this
  // leaves "Which colour?" unanswered, even though red is one of the choices.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Answer every Kimi question before submitting");
  auto right = runtime::block_on(
      answer_question_task(services, "run-q", request_id, J(R"({"Which colour?":"blue"})")));
  ASSERT_TRUE(right) << right.error();
  ASSERT_TRUE(sink->wait_terminal("run-q"));
  auto k = kinds("run-q");
  EXPECT_EQ(k.back(), "done");
  Json reply;
  // The answer keyed by question text is translated back into the form's own field, so the agent
  // gets {"colour":"blue"}.
  for (const Json& e : agent_log())
    if (e.contains("reply")) reply = e["reply"];
  EXPECT_EQ(json::dump(reply),
            R"({"jsonrpc":"2.0","id":"agent-1","result":{"action":"accept","content":{"colour":"blue"}}})");
}

TEST_F(AcpRunTest, GrokQuestionLeftOpenIsSettledAtTheEnd) {
  // The agent asks during the turn and the user answers. Grok's reply has its own form: an outcome
  // plus the answers keyed by question text, where Kimi gets an action and the form's fields.
  agent("grok", J(R"({"prompt":[
      {"request":{"method":"_x.ai/ask_user_question","params":{"questions":[{"question":"Go?","options":[{"label":"yes"}]}]}}}]})"));
  ASSERT_TRUE(send("grok", "run-g"));
  std::string request_id;
  ASSERT_TRUE(wait_until([&] {
    for (auto& [k, d] : events("run-g"))
      if (k == "question") request_id = d["requestId"].get<std::string>();
    return !request_id.empty();
  }));
  auto answered =
      runtime::block_on(answer_question_task(services, "run-g", request_id, J(R"({"Go?":"yes"})")));
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(sink->wait_terminal("run-g"));
  Json reply;
  for (const Json& e : agent_log())
    if (e.contains("reply")) reply = e["reply"];
  EXPECT_EQ(reply["result"], J(R"({"outcome":"accepted","answers":{"Go?":"yes"}})"));
  // Grok's session command line.
  EXPECT_EQ(received("session/set_mode").size(), 0u);
}

// The ask request is recognised by its form, a vendor method ending in "/ask_user_question", so a
// vendor that renames its namespace still reaches the user; the bare name is no vendor method.
TEST_F(AcpRunTest, GrokAskRequestsAreMatchedByTheirForm) {
  // The first request has no vendor prefix and must be turned down without bothering the user; the
  // other two differ in their prefix and must both be shown.
  agent("grok", J(R"({"prompt":[
      {"request":{"method":"ask_user_question","params":{"questions":[{"question":"Bare?"}]}}},
      {"request":{"method":"_x.ai/ask_user_question","params":{"questions":[{"question":"One?"}]}}},
      {"request":{"method":"_grok.v2/ask_user_question","params":{"questions":[{"question":"Two?"}]}}}]})"));
  ASSERT_TRUE(send("grok", "run-ask"));
  for (const char* q : {"One?", "Two?"}) {
    std::string request_id;
    // The sink still holds the earlier question on the second round, so the match is made on the
    // question's text and not just on the event kind.
    ASSERT_TRUE(wait_until([&] {
      for (auto& [k, d] : events("run-ask"))
        if (k == "question" && d["input"]["questions"][0]["question"] == q)
          request_id = d["requestId"].get<std::string>();
      return !request_id.empty();
    })) << q;
    Json answers = Json::object();
    answers[q] = "ok";
    auto answered = runtime::block_on(answer_question_task(services, "run-ask", request_id, answers));
    ASSERT_TRUE(answered) << answered.error();
  }
  ASSERT_TRUE(sink->wait_terminal("run-ask"));
  EXPECT_EQ(kinds("run-ask").back(), "done");
  std::vector<Json> replies;
  for (const Json& e : agent_log())
    if (e.contains("reply")) replies.push_back(e["reply"]);
  ASSERT_EQ(replies.size(), 3u);
  // -32601 is JSON-RPC's "method not found". It comes first because replies are logged in the
  // order of the script.
  EXPECT_EQ(replies[0]["error"]["code"], -32601) << json::dump(replies[0]);
  EXPECT_EQ(replies[1]["result"], J(R"({"outcome":"accepted","answers":{"One?":"ok"}})"));
  EXPECT_EQ(replies[2]["result"], J(R"({"outcome":"accepted","answers":{"Two?":"ok"}})"));
  int questions = 0;
  // Adds 1 or 0 per event. Two questions for three requests confirms that the bare one was not
  // shown.
  for (auto& [k, d] : events("run-ask")) questions += k == "question";
  EXPECT_EQ(questions, 2);
}

TEST_F(AcpRunTest, FailuresShowTheirTexts) {
  struct Case {
    const char* name;
    const char* engine;
    const char* script;
    std::string error;
  };
  // The text shown depends on how the turn fails: the agent's message behind the method name, the
  // standard error of an agent that exited, a fixed text if it printed nothing, and for Qoder the
  // "[Error]" chunk, with its leading spaces, in place of the plain "failed" in the reply.
  const Case cases[] = {
      {"an error reply", "kimi", R"({"fail":{"session/prompt":{"code":-32000,"message":"quota exhausted"}}})",
       "session/prompt: quota exhausted"},
      {"an agent that exits early", "kimi",
       R"({"prompt":[{"stderr":"agent crashed: no credits"},{"exit":3}]})", "agent crashed: no credits"},
      {"an agent that exits silently", "grok", R"({"prompt":[{"exit":0}]})",
       "session/prompt ended: ACP stdout closed"},
      {"a setup refusal", "kimi",
       R"({"fail":{"session/set_mode":{"code":-32601,"message":"Method not found"}}})",
       "session/set_mode: Method not found"},
      {"a qoder error chunk", "qoder",
       R"({"prompt":[{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"  [Error] model offline"}}}],
           "fail":{"session/prompt":{"code":-32000,"message":"failed"}}})",
       "  [Error] model offline"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Without this, agent_pid() would find the agent of the case before, which is long gone, and
    // the check for a leftover process would prove nothing.
    stdfs::remove(log);
    agent(c.engine, J(c.script));
    // The sink collects the events of all cases, so each needs a run id of its own to be told
    // apart.
    const std::string run_id = "run-f" + std::to_string(n++);
    ASSERT_TRUE(send(c.engine, run_id)) << c.name;
    ASSERT_TRUE(sink->wait_terminal(run_id)) << c.name;
    auto ev = events(run_id);
    ASSERT_FALSE(ev.empty()) << c.name;
    EXPECT_EQ(ev.back().first, "error") << c.name;
    EXPECT_EQ(ev.back().second, c.error) << c.name << ": " << json::dump(ev.back().second);
    EXPECT_TRUE(quilm::testing::wait_gone(agent_pid())) << c.name;
  }
}

TEST_F(AcpRunTest, FileRequestsStayInsideTheWorkspace) {
  const stdfs::path outside = home.root() / "outside";
  stdfs::create_directories(outside);
  quilm::testing::write_file(ws / "inner.txt", "before");
  // The target does not exist yet, so a check that looks only at existing files would miss it, and
  // writing through the link would create a file outside the workspace.
  stdfs::create_symlink(outside / "created.txt", ws / "out.txt");
  stdfs::create_symlink("inner.txt", ws / "link_in");
  // Opening a FIFO for reading normally blocks until someone writes, and nobody does here. A read
  // that did not look at the file type first would hang the run.
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  agent("kimi", J(R"({"prompt":[
      {"request":{"method":"fs/write_text_file","params":{"sessionId":"s-1","path":"out.txt","content":"leak"}}},
      {"request":{"method":"fs/write_text_file","params":{"sessionId":"s-1","path":"link_in","content":"through"}}},
      {"request":{"method":"fs/write_text_file","params":{"sessionId":"s-1","path":"a/b/new.txt","content":"nested"}}},
      {"request":{"method":"fs/read_text_file","params":{"sessionId":"s-1","path":"pipe"}}},
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"finished"}}}]})"));
  ASSERT_TRUE(send("kimi", "run-fs"));
  ASSERT_TRUE(sink->wait_terminal("run-fs"));
  EXPECT_EQ(kinds("run-fs").back(), "done");

  std::vector<Json> replies;
  for (const Json& e : agent_log())
    if (e.contains("reply")) replies.push_back(e["reply"]);
  // Refusals are answers to the agent and not failures of the run: all four requests get a reply,
  // and the run has ended with "done" above.
  ASSERT_EQ(replies.size(), 4u);
  // The message names the canonical path, which differs from ws when the home lies behind a
  // symbolic link.
  const std::string canon = stdfs::canonical(ws).string();
  EXPECT_EQ(replies[0]["error"]["message"], "path 'out.txt' escapes workspace root '" + canon + "'");
  EXPECT_FALSE(stdfs::exists(outside / "created.txt"));
  EXPECT_EQ(replies[1]["result"], Json::object());
  // The write has to go through the link. Replacing the link with a new file would also report
  // success, but inner.txt would still say "before".
  EXPECT_TRUE(stdfs::is_symlink(ws / "link_in"));
  EXPECT_EQ(quilm::testing::slurp(ws / "inner.txt"), "through");
  EXPECT_EQ(replies[2]["result"], Json::object());
  EXPECT_EQ(quilm::testing::slurp(ws / "a" / "b" / "new.txt"), "nested");
  // -32602 is JSON-RPC's "invalid params".
  EXPECT_EQ(replies[3]["error"]["code"], -32602);
  EXPECT_EQ(replies[3]["error"]["message"], "not a regular file");
}

TEST_F(AcpRunTest, RequestTimeLimitHoldsUnderAFloodingAgent) {
  // 0 sends messages without a pause, 100 leaves gaps between them. Both must run into the 500 ms
  // limit below: if every message restarted the wait, one arriving each 100 ms would keep it going
  // for good.
  for (int interval_ms : {0, 100}) {
    SCOPED_TRACE(interval_ms);
    Json script = J(R"({"newSessionSteps":[{"flood":{"update":{"sessionUpdate":"agent_message_chunk",
                         "content":{"type":"text","text":"noise"}},"intervalMs":0}}]})");
    script["newSessionSteps"][0]["flood"]["intervalMs"] = interval_ms;
    const stdfs::path script_file = home.root() / "flood.json";
    quilm::testing::write_file(script_file, json::dump(script));
    // Starts the agent directly instead of through send(), because the time limit under test is an
    // argument of request_and_wait.
    EngineCommand command;
    command.program = node_.string();
    command.args = {agent_js.string(), "--script", script_file.string(), "--log", log.string()};
    auto spawned = acp::spawn_acp_agent(command, "kimi", ws.string());
    ASSERT_TRUE(spawned) << spawned.error();
    acp::AcpSession session;
    // The process now belongs to the session, so ending it further down goes through
    // session.process.
    session.process = std::move(*spawned);

    // Only a backstop, so that a wait that never ends fails the test instead of hanging it.
    std::atomic<bool> cancelled{false};
    // Waits 30 seconds, well beyond the limits of 15 seconds and 500 ms used below, or until
    // request_stop wakes it through the stop token. The predicate is constantly false, so a
    // spurious wake-up does not end the wait early.
    std::jthread backstop([&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
      cancelled = true;
    });
    const acp::AgentMessageHandler handler = acp::ignore_all_handler();
    auto init =
        runtime::block_on(acp::request_and_wait(session, "initialize", acp::initialize_params(),
                                                std::chrono::seconds(15), cancelled, handler, std::nullopt));
    ASSERT_TRUE(init) << acp::rpc_failure_text(init.error());
    Json params = J(R"({"mcpServers":[]})");
    params["cwd"] = ws.string();
    // The flood starts while the agent handles session/new, so this request gets no reply and has
    // to fail by its own limit, although messages keep coming in.
    auto created = runtime::block_on(acp::request_and_wait(session, "session/new", std::move(params),
                                                           std::chrono::milliseconds(500), cancelled, handler,
                                                           std::nullopt));
    ASSERT_FALSE(created);
    EXPECT_EQ(acp::rpc_failure_text(created.error()), "session/new timed out");
    // Must be read before request_stop: the backstop sets `cancelled` when it is stopped as well,
    // so a later check would fail even though the limit had worked.
    EXPECT_FALSE(cancelled.load());
    backstop.request_stop();
    backstop.join();
    // Copied first, so that the check below does not depend on what terminate_child leaves in the
    // process record.
    const pid_t pid = session.process.pid;
    runtime::block_on(acp::terminate_child(session.process));
    EXPECT_TRUE(quilm::testing::wait_gone(pid));
  }
}

TEST_F(AcpRunTest, SecretsTheAgentPrintedAreMaskedInTheFailure) {
  const std::string key = "sk-live0123456789abcdefghij";
  const std::string token = "eyRurFnyAlTJReO0JvS8vakipepeqx";
  // One sentence holds both forms, a key on its own and a token behind "Authorization: Bearer". It
  // is sent along three paths and has to come out the same from each: "auth failed for *** with
  // Authorization: ***", with the word Bearer masked as well.
  const std::string said = "auth failed for " + key + " with Authorization: Bearer " + token;
  // Printed 200 ms before the agent exits, which leaves time to read the line before the end of
  // the process is noticed.
  Json said_line = Json::object();
  said_line["stderr"] = said;
  Json error_chunk = J(R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text"}}})");
  error_chunk["update"]["content"]["text"] = "[Error] " + said;
  Json rpc_failure = J(R"({"fail":{"session/new":{"code":-32000}}})");
  rpc_failure["fail"]["session/new"]["message"] = said;
  struct Case {
    const char* engine;
    Json script;
  } cases[] = {
      // Qoder's "[Error]" chunks become the failure text.
      {"qoder", Json{{"prompt", Json::array({error_chunk})},
                     {"fail", J(R"({"session/prompt":{"code":-32000,"message":"failed"}})")}}},
      // The agent's standard error explains an agent that exited during session/new.
      {"minimax",
       Json{{"newSessionSteps", Json::array({said_line, J(R"({"sleep":200})"), J(R"({"exit":1})")})}}},
      // The agent's own error message.
      {"minimax", rpc_failure},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " " + json::dump(c.script));
    stdfs::remove(log);
    const Json& script = c.script;
    agent(c.engine, script);
    const std::string run_id = "run-s" + std::to_string(n++);
    ASSERT_TRUE(send(c.engine, run_id));
    ASSERT_TRUE(sink->wait_terminal(run_id));
    auto ev = events(run_id);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().first, "error");
    // Data that is not a string becomes an empty text, so the first check below fails with a
    // message instead of get throwing.
    const std::string shown = ev.back().second.is_string() ? ev.back().second.get<std::string>() : "";
    // The masked sentence has to be present, so dropping the whole message would not pass. The two
    // searches after it rule out a second copy that was not masked.
    EXPECT_NE(shown.find("auth failed for *** with Authorization: ***"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(key), std::string::npos) << shown;
    EXPECT_EQ(shown.find(token), std::string::npos) << shown;
    EXPECT_TRUE(quilm::testing::wait_gone(agent_pid()));
  }
}

TEST_F(AcpRunTest, MissingProgramFailsToSpawn) {
  ASSERT_TRUE(paths::ensure_app_home());
  // No kimiBin is set and agent() is not called, so the program has to be searched for, and this
  // home has none.
  quilm::testing::write_file(paths::settings_json_path(), "{}");
  // The run is accepted all the same; the failure to start is seen only in the events.
  ASSERT_TRUE(send("kimi", "run-m"));
  ASSERT_TRUE(sink->wait_terminal("run-m"));
  auto ev = events("run-m");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().first, "error");
  EXPECT_TRUE(ev.back().second.get<std::string>().starts_with("failed to spawn kimi: "))
      << json::dump(ev.back().second);
}

TEST_F(AcpRunTest, MinimaxParksPermissionRequests) {
  agent("minimax", J(R"({"prompt":[
      {"request":{"method":"session/request_permission","params":{"sessionId":"s-1",
        "toolCall":{"toolCallId":"c1","title":"Run tests"},
        "options":[{"optionId":"ok","name":" Allow once ","kind":"allow_once"},{"optionId":"no","kind":"reject_once"}]}}},
      {"request":{"method":"elicitation/create","params":{"mode":"form","message":"x","requestedSchema":{}}}}]})"));
  SendMessageArgs args;
  // With "manual" the agent's permission request becomes a question for the user. The agent itself
  // is told permissionMode "default", as the last check shows.
  args.permission = "manual";
  ASSERT_TRUE(send("minimax", "run-mm", args));
  Json question;
  ASSERT_TRUE(wait_until([&] {
    for (auto& [k, d] : events("run-mm"))
      if (k == "question") question = d;
    return !question.is_null();
  }));
  EXPECT_EQ(question["toolUseId"], "c1");
  // The question is the title of the tool call. A label is the option's name without its outer
  // spaces, or the kind if there is no name, which is why the second option reads reject_once
  // twice.
  EXPECT_EQ(
      json::dump(question["input"]["questions"][0]),
      R"({"question":"Run tests","header":"MiniMax","multiSelect":false,"options":[{"label":"Allow once",)"
      R"("description":"allow_once"},{"label":"reject_once","description":"reject_once"}]})");
  // The user answers with the label; "Allow once" has to be translated back to the option's id
  // "ok" in the reply.
  auto answered = runtime::block_on(answer_question_task(
      services, "run-mm", question["requestId"].get<std::string>(), J(R"({"Run tests":"Allow once"})")));
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(sink->wait_terminal("run-mm"));
  std::vector<Json> replies;
  for (const Json& e : agent_log())
    if (e.contains("reply")) replies.push_back(e["reply"]);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["result"], J(R"({"outcome":{"outcome":"selected","optionId":"ok"}})"));
  // MiniMax form requests are not shown to the user: this one is declined by the run itself, and
  // nobody had to answer it for the run to end.
  EXPECT_EQ(replies[1]["result"], J(R"({"action":"decline"})"));
  auto options = received("session/set_config_option");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(json::dump(options[0]["params"]),
            R"({"sessionId":"s-1","configId":"permissionMode","value":"default"})");
}

// A MiniMax build without the permission option (-32601 / -32602) still runs with the agent's own
// policy and says so; any other failure of the option ends the run with its text.
TEST_F(AcpRunTest, MinimaxPermissionOptionFailures) {
  struct Case {
    int code;
    bool runs_on;
  };
  // In JSON-RPC -32601 is "method not found" and -32602 "invalid params", the answers of an agent
  // that does not know the option. -32603 is an internal error, which says nothing of the kind, so
  // the run has to stop there.
  const Case cases[] = {{-32601, true}, {-32602, true}, {-32603, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    stdfs::remove(log);
    // fmt turns a doubled brace into a single one; the lone {} takes the error code.
    agent("minimax",
          J(fmt::format(
              R"({{"fail":{{"session/set_config_option":{{"code":{},"message":"no such option"}}}}}})",
              c.code)));
    const std::string run_id = "run-mmp" + std::to_string(n++);
    ASSERT_TRUE(send("minimax", run_id));
    ASSERT_TRUE(sink->wait_terminal(run_id));
    auto ev = events(run_id);
    ASSERT_FALSE(ev.empty());
    if (c.runs_on) {
      EXPECT_EQ(ev.back().first, "done");
      bool warned = false;
      // Searches the dumped data, which works for a string as well as for an object. dump() leaves
      // non-ASCII characters unescaped by default, so the Chinese text can be found as it is
      // written.
      for (auto& [k, d] : ev)
        warned =
            warned || (k == "warn" && d.dump().find("MiniMax CLI 未提供权限模式配置项") != std::string::npos);
      EXPECT_TRUE(warned);
      EXPECT_EQ(received("session/prompt").size(), 1u);
    } else {
      EXPECT_EQ(ev.back().first, "error");
      const std::string text =
          ev.back().second.is_string() ? ev.back().second.get<std::string>() : ev.back().second.dump();
      EXPECT_TRUE(text.starts_with("MiniMax permission mode `auto` setup failed: ")) << text;
      EXPECT_NE(text.find("no such option"), std::string::npos) << text;
      // The run must stop before the prompt goes out, or the agent would work under a permission
      // mode that was not set.
      EXPECT_EQ(received("session/prompt").size(), 0u);
    }
    EXPECT_TRUE(quilm::testing::wait_gone(agent_pid()));
  }
}

// What each driver asks of its agent, in order and with every params object in key order, against
// the recorded sequences in tests/data/acp (QUILM_REGENERATE=1 rewrites them). The Kimi run has
// three granted roots: one kept, one deleted and one turned into a file; the Grok run resumes a
// session whose load fails, and so announces the new one.
TEST_F(AcpRunTest, EachDriverSendsItsRecordedRequests) {
  // The granted roots are kept in the database, so the services get one that belongs to this test.
  auto opened = db::Db::open(home.root() / "app.db");
  ASSERT_TRUE(opened) << opened.error();
  services.db = *opened;
  const stdfs::path kept = home.root() / "kept", gone = home.root() / "gone", file = home.root() / "file";
  // The three are inserted while they are still directories and changed only afterwards, as can
  // happen between a grant and a later run. They are empty, so stdfs::remove can delete them.
  for (const auto& d : {kept, gone, file}) {
    stdfs::create_directories(d);
    ASSERT_TRUE(services.db->insert_granted_root(d.string()));
  }
  stdfs::remove(gone);
  stdfs::remove(file);
  quilm::testing::write_file(file, "now a file");

  struct Case {
    const char* name;
    const char* engine;
    const char* script;
    SendMessageArgs args;
    const char* session;  // the session id the run announces
    std::vector<std::string> stderr_lines = {};
  };
  // The scripted agent has no "session/set_model", so the Qoder run keeps the agent's model.
  SendMessageArgs qoder_args;
  SendMessageArgs kimi_args;
  kimi_args.model = "kimi-k2";
  kimi_args.effort = "xhigh";
  kimi_args.permission = "plan";
  SendMessageArgs grok_args;
  grok_args.session_id = "old-1";
  SendMessageArgs minimax_args;
  // The agent lists this model as "m:mm:abab" and not under the name asked for, so the recorded
  // requests also pin how the two are matched.
  minimax_args.model = "mm/abab";
  minimax_args.permission = "bypass";
  const char* model_options = R"("configOptions":[
      {"id":"model","category":"model","type":"select","currentValue":"mm/other",
       "options":[{"value":"m:mm:abab","name":"Abab"},{"value":"mm/other","name":"Other"}]},
      {"id":"thinking","type":"select","currentValue":"low","options":[{"value":"low"},{"value":"high"},{"value":"max"}]}])";
  const Case cases[] = {
      {"qoder", "qoder", R"({"sessionId":"q-1"})", qoder_args, "q-1"},
      {"kimi",
       "kimi",
       "",
       kimi_args,
       "k-1",
       {"[kimi] skipping a granted root that no longer exists",
        "[kimi] skipping a granted root that is no longer a directory"}},
      {"grok", "grok",
       R"({"sessionId":"g-new","fail":{"session/load":{"code":-32002,"message":"no such session"}}})",
       grok_args, "g-new"},
      {"minimax", "minimax", "", minimax_args, "s-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(log);
    // An empty script stands for the common one, built from the case's session id and the options
    // above, so Kimi and MiniMax are offered the same choices.
    std::string text = c.script;
    if (text.empty())
      text = std::string(R"({"sessionId":")") + c.session + R"(","newSession":{)" + model_options + "}}";
    agent(c.engine, J(text));
    const std::string run_id = std::string("run-golden-") + c.name;
    ::testing::internal::CaptureStderr();
    // The run is sent and waited for while standard error is captured, and the results are checked
    // only after the capture has ended. An ASSERT in between would return with the capture still
    // open. If sending fails, there is no run to wait for.
    auto sent = send(c.engine, run_id, c.args);
    const bool ended = sent && sink->wait_terminal(run_id);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(ended);
    auto ev = events(run_id);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().first, "done") << json::dump(ev.back().second);
    // Collects every session event, because exactly one is expected: Grok has to announce g-new
    // alone, without old-1 before it.
    std::vector<std::string> sessions;
    for (auto& [k, d] : ev)
      if (k == "session") sessions.push_back(d.is_string() ? d.get<std::string>() : d.dump());
    EXPECT_EQ(sessions, std::vector<std::string>{c.session});
    for (const std::string& line : c.stderr_lines)
      EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;

    std::string recorded;
    for (const Json& e : agent_log()) {
      // Only what the agent received is recorded. The pid changes from run to run, and the agent's
      // replies are not requests of the driver.
      if (!e.contains("in")) continue;
      // What differs between machines and releases is replaced by a fixed word: the workspace, the
      // kept root and the application version. Each loop searches again from the start and ends
      // because the replacement does not contain the text searched for.
      std::string line = json::dump(e["in"]);
      for (std::string::size_type at; (at = line.find(ws.string())) != std::string::npos;)
        line.replace(at, ws.string().size(), "$WORKSPACE");
      for (std::string::size_type at; (at = line.find(kept.string())) != std::string::npos;)
        line.replace(at, kept.string().size(), "$KEPT_ROOT");
      // The pattern includes the key and the quotes, so the same digits elsewhere in a message are
      // left alone.
      const std::string version = std::string(R"("version":")") + std::string(settings::kAppVersion) + "\"";
      for (std::string::size_type at; (at = line.find(version)) != std::string::npos;)
        line.replace(at, version.size(), R"("version":"$APP_VERSION")");
      recorded += line + "\n";
    }
    // QUILM_TEST_DATA has to be set for this test, since the result of getenv goes straight into
    // the path.
    const stdfs::path golden =
        stdfs::path(std::getenv("QUILM_TEST_DATA")) / "acp" / (std::string(c.name) + ".requests.jsonl");
    // When regenerating, the file is written and then read back, so the comparison below passes
    // whatever was sent. A change in the requests then shows only in the rewritten files.
    if (quilm::testing::regenerate_golden()) {
      stdfs::create_directories(golden.parent_path());
      quilm::testing::write_file(golden, recorded);
    }
    EXPECT_EQ(recorded, quilm::testing::slurp(golden));
  }
}

// The pinned qodercli, with a home of the test's own and so no login: it answers "initialize" and
// refuses "session/new"; the run ends with the agent's text and leaves no process behind.
TEST_F(AcpRunTest, RealQodercliRefusesASessionWithoutALogin) {
  const stdfs::path bin = quilm::testing::source_dir() / "tests/peers/node_modules/.bin/qodercli";
  if (!stdfs::exists(bin))
    GTEST_SKIP() << "the pinned qodercli peer is not installed (scripts/setup installs it)";
  // qodercli starts through "#!/usr/bin/env node".
  stdfs::create_symlink(node_, home.sys_bin() / "node");
  ASSERT_TRUE(paths::ensure_app_home());
  quilm::testing::write_file(paths::settings_json_path(), json::dump(Json{{"qoderBin", bin.string()}}));
  ASSERT_TRUE(send("qoder", "run-real-qoder"));
  ASSERT_TRUE(sink->wait_terminal("run-real-qoder"));
  auto ev = events("run-real-qoder");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().first, "error");
  const std::string text =
      ev.back().second.is_string() ? ev.back().second.get<std::string>() : ev.back().second.dump();
  // The text shown is the agent's own message behind the name of the request that it refused.
  EXPECT_TRUE(text.starts_with("session/new: Authentication required")) << text;
  // Every process that runs with this test's home has ended.
  const std::string marker = "HOME=" + home.home().string();
  // Finds processes by their environment, because qodercli may start children whose pids the test
  // does not learn. On Linux /proc/<pid>/environ holds the variables a process was started with,
  // separated by NULs, and HOME is normally handed down to children.
  auto with_our_home = [&] {
    std::vector<pid_t> found;
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // Entries such as /proc/self are not pids. The digit check comes first, so stoi is not
      // reached for them. The test process is left out, as it can have the same HOME.
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid())
        continue;
      // A process may end meanwhile or belong to another user. The file then yields an empty
      // string, and the process does not count as found.
      std::ifstream f(entry.path() / "environ", std::ios::binary);
      std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::string::size_type at = 0;
      // Compares whole entries between two NULs, so HOME=/x does not match HOME=/x/y or
      // OLDHOME=/x.
      for (std::string::size_type end; (end = env.find('\0', at)) != std::string::npos; at = end + 1)
        if (env.compare(at, end - at, marker) == 0 && quilm::testing::process_alive(std::stoi(name)))
          found.push_back(std::stoi(name));
    }
    return found;
  };
  // Polls, because the children may need a moment to end after the run has reported its error.
  EXPECT_TRUE(wait_until([&] { return with_our_home().empty(); }))
      << ::testing::PrintToString(with_our_home());
}

}  // namespace
}  // namespace quilm::engine
