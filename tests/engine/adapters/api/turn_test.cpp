// g++ 12 pairs some coroutine frames with the wrong operator delete when it inlines them and warns
// (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/api/turn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/runtime_asio.h"
#include "engine/adapters/api/conversation.h"
#include "engine/adapters/api/gateway_stub.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/model_server.h"
#include "engine/stream/questions.h"
#include "engine/support.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/files.h"
#include "support/golden.h"
#include "support/instant_clock.h"
#include "support/wait.h"

namespace quilm::engine::openai_api {
namespace {

namespace stdfs = std::filesystem;
using engine::testing::answer_text;
using engine::testing::CollectingSink;
using engine::testing::GatewayStub;
using engine::testing::sse;
using engine::testing::StubAnswer;
using engine::testing::text_chunk;
using engine::testing::tool_chunk;
using engine::testing::usage_chunk;
using quilm::testing::PrivateHome;

// Runs single gateway turns in the test process and checks what each one sent, which events it
// emitted and what it stored. A test scripts the answers with serve, which also sets the address
// the turn will use, builds a request, and blocks in run until the turn is over; then it reads the
// sink, the recorded requests and the history. Home, database, sink and interrupt flag are shared
// by all runs of one test, so events and history add up. The derived fixture further down keeps
// this path but replaces the in-process stub with the scripted model server.
class ApiTurnTest : public ::testing::Test {
 protected:
  PrivateHome home;
  stdfs::path ws = home.root() / "ws";
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::shared_ptr<RunRegistry> registry = RunRegistry::create();
  // Shared with the running turn and atomic, because a test sets it from a second thread while the
  // turn is streaming.
  std::shared_ptr<std::atomic<bool>> interrupt = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<db::Db> db;
  // Records the waits a turn asks for instead of sleeping through them. Taking the waits also
  // empties the record, so each check sees only those of the runs since the last one.
  quilm::testing::InstantClock clock;
  std::unique_ptr<GatewayStub> gateway;
  GatewayAccess access;

  void SetUp() override {
    stdfs::create_directories(ws);
    auto opened = db::Db::open(home.root() / "app.db");
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    access.signed_in = true;
    access.api_key = "sk-test-key";
  }

  RunContext ctx() {
    return RunContext{.engine = "api",
                      .run_id = "run-api",
                      .launch_key = std::nullopt,
                      .sink = sink,
                      .registry = registry,
                      .db = db};
  }

  // Every call puts a new stub in place of the old one, so the recorded requests start again at
  // index 0. It has to come before the run, as the address changes with the stub.
  void serve(std::vector<StubAnswer> script) {
    gateway = std::make_unique<GatewayStub>(std::move(script));
    access.base_url = gateway->base_url();
  }

  // Runs that keep the default session continue one stored conversation. With nullopt the turn has
  // to create a session itself. The spaces around the model name are deliberate: the request must
  // carry it trimmed.
  TurnRequest request(std::string prompt, std::optional<std::string> session = "s1") {
    TurnRequest r;
    r.workspace_path = ws.string();
    r.prompt = std::move(prompt);
    r.session_id = std::move(session);
    r.model = " gem-3 ";
    r.permission = "auto";
    return r;
  }

  // The context, stream state and bridge are locals of this coroutine, so they live in its frame
  // until the awaited turn has finished with them. The state takes its copy of the session id
  // before the request is moved away.
  runtime::Task<Result<void>> turn_task(TurnRequest req) {
    RunContext c = ctx();
    reader::StreamState state(req.session_id);
    mcp_bridge::McpBridge bridge;
    TurnOptions options;
    // Reads the fixture's access when the turn asks for it, so a test may change the key or
    // address between two runs.
    options.access = [this] { return access; };
    options.clock = &clock;
    options.approval_timeout = approval_timeout;
    co_return co_await run_gateway_turn(c, state, std::move(req), interrupt, bridge, std::move(options));
  }
  Result<void> run(TurnRequest req) { return runtime::block_on(turn_task(std::move(req))); }

  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : sink->items()) out.push_back(e["kind"]);
    return out;
  }
  // Looks at everything the current sink has collected, not just the last run; a count checked
  // after a second run would include the first.
  std::vector<Json> of_kind(std::string_view kind) {
    std::vector<Json> out;
    for (const auto& e : sink->items())
      if (e["kind"] == kind) out.push_back(e["data"]);
    return out;
  }

  // Long enough that a test which answers its questions never runs into it; a test about
  // unanswered questions shortens it before the run.
  std::chrono::milliseconds approval_timeout{std::chrono::seconds(600)};
};

TEST_F(ApiTurnTest, StreamsTheAnswerAndStoresTheTurn) {
  // The ": keep-alive" line is a comment in the event-stream format and must yield no event, so
  // the two text chunks around it still give exactly two deltas.
  serve(
      {{200, {text_chunk("Hel"), ": keep-alive\n\n", text_chunk("lo"), usage_chunk(9), "data: [DONE]\n\n"}}});
  TurnRequest req = request("hi there");
  req.effort = "XHIGH";
  auto r = run(req);
  ASSERT_TRUE(r) << r.error();
  // There is no session event, because the request already named its session.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"delta", "delta", "usage", "done"}));
  EXPECT_EQ(of_kind("usage")[0], Json::object({{"total_tokens", 9}, {"context_window", 1000000}}));

  auto reqs = gateway->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].authorization, "Bearer sk-test-key");
  const Json& body = reqs[0].body;
  EXPECT_EQ(body["model"], "gem-3");
  // The effort is matched without regard to case, and "xhigh" goes out as "high".
  EXPECT_EQ(body["reasoning_effort"], "high");
  EXPECT_EQ(body["tools"].size(), 6u);
  EXPECT_EQ(body["messages"].back(),
            Json::parse(R"({"role":"user","content":[{"type":"text","text":"hi there"}]})"));

  auto stored = load_api_history("s1");
  ASSERT_EQ(stored.size(), 2u);
  // The prompt is stored as a plain string although it was sent as a list of content parts.
  EXPECT_EQ(stored[0], Json::parse(R"({"role":"user","content":"hi there"})"));
  EXPECT_EQ(stored[1], Json::parse(R"({"role":"assistant","content":"Hello"})"));

  // The next turn carries the stored conversation.
  serve({answer_text("again")});
  ASSERT_TRUE(run(request("second")));
  const Json next = gateway->requests()[0].body["messages"];
  // Two stored messages and the new prompt.
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[1]["content"], "Hello");
  EXPECT_EQ(load_api_history("s1").size(), 4u);
}

TEST_F(ApiTurnTest, RefusalsBeforeAnythingIsSent) {
  serve({});
  // The refusals are peeled off one at a time: not signed in, no usable key, no model, unreadable
  // image. With both sign-in and key missing, the sign-in text comes first. Each step mends one
  // cause to reach the next, and the empty script leaves nothing to answer a request sent by
  // mistake.
  access.api_key.reset();
  access.signed_in = false;
  EXPECT_EQ(run(request("x")).error(), "尚未登录Orvane账号：请先在登录页登录后使用");
  access.signed_in = true;
  access.key_error = " quota ";
  access.keys_page = "dev.example/devkeys";
  EXPECT_EQ(run(request("x")).error(),
            "Orvane账号已登录，但 API 密钥不可用：quota。请点账号卡「刷新」重试创建，或到Orvane开发平台「API "
            "密钥」页"
            "（dev.example/devkeys）删除不用的旧密钥后重试");
  // The key error is still set at this point, but it no longer counts once a key is present.
  access.api_key = "k";
  TurnRequest no_model = request("x");
  no_model.model = "  ";
  EXPECT_EQ(run(no_model).error(), "请选择模型（Orvane聚合网关内置模型，登录后自动同步到模型选择器）");
  TurnRequest bad_image = request("x");
  bad_image.image_paths = {"missing.png"};
  EXPECT_TRUE(run(bad_image).error().starts_with("读取图片 ")) << run(bad_image).error();
  EXPECT_TRUE(gateway->requests().empty());
}

TEST_F(ApiTurnTest, ImagesOutsideTheAttachmentGuardOrNotImageFilesAreNeverSent) {
  // The eight signature bytes of a PNG and 24 zeros: enough to be recognised as an image by
  // content, though it is no picture that could be shown. The length is given explicitly for the
  // signature.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');
  const stdfs::path outside = home.root() / "outside";
  stdfs::create_directories(outside);
  {
    std::ofstream(outside / "x.png", std::ios::binary) << png;
    std::ofstream(ws / "shot.png", std::ios::binary) << png;
    // The name claims an image and the content is text, so a check of the extension alone would
    // send it.
    std::ofstream(ws / "notes.png", std::ios::binary) << "api_key = sk-not-a-picture\n";
  }
  // The link's own path is inside the workspace and only its target is not, so the guard has to
  // judge the resolved path.
  stdfs::create_symlink(outside / "x.png", ws / "link.png");
  ASSERT_EQ(::mkfifo((ws / "pipe.png").c_str(), 0600), 0);
  serve({});
  struct Case {
    std::string path;
    std::string error;  // a part of it
  } cases[] = {
      {"../outside/x.png", "path is outside the registered workspaces"},
      {(outside / "x.png").string(), "path is outside the registered workspaces"},
      {"link.png", "path is outside the registered workspaces"},
      {"pipe.png", "not a regular file"},
      {"notes.png", "not an image file"},
  };
  for (const auto& c : cases) {
    TurnRequest req = request("look");
    req.image_paths = {c.path};
    auto r = run(req);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with("读取图片 ")) << r.error();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.path << ": " << r.error();
  }
  EXPECT_TRUE(gateway->requests().empty());

  // An image inside the workspace goes out as a data URL.
  serve({answer_text("seen")});
  TurnRequest ok = request("look");
  ok.image_paths = {"shot.png"};
  auto r = run(ok);
  ASSERT_TRUE(r) << r.error();
  const Json content = gateway->requests().at(0).body["messages"].back()["content"];
  // The text part comes first and the image second.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_TRUE(content[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
}

TEST_F(ApiTurnTest, TransientFailuresAreRetried) {
  const std::string busy = R"({"error":{"message":"busy"}})";
  serve({{503, {busy}}, answer_text("ok")});
  ASSERT_TRUE(run(request("x")));
  auto retries = of_kind("retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0]["message"], "聚合网关瞬时故障，600ms 后自动重试（第 1/2 次）");
  // The wait starts at 600 ms and doubles with the next retry. After a 429 it starts at 3000 ms
  // instead, so a full series there is 3000 and 6000.
  EXPECT_EQ(clock.take_waits(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(600)}));

  // Three failures use up the turn's attempts, the first one and two retries, and the last answer
  // becomes the error.
  serve({{503, {busy}}, {503, {busy}}, {503, {busy}}});
  EXPECT_EQ(run(request("x")).error(), "聚合网关返回 503: " + busy);
  EXPECT_EQ(clock.take_waits(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(600),
                                                                        std::chrono::milliseconds(1200)}));

  serve({{429, {"slow"}}, {429, {"slow"}}, {429, {"slow"}}});
  EXPECT_EQ(run(request("x")).error(), "聚合网关返回 429: slow");
  EXPECT_EQ(clock.take_waits(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(3000),
                                                                        std::chrono::milliseconds(6000)}));

  // Empty answers three times in a row.
  serve({{200, {"data: [DONE]\n\n"}}, {200, {usage_chunk(1)}}, {200, {}}});
  // A closing marker alone, a usage report alone and a body with nothing in it all count as empty:
  // status 200 is not enough when neither text nor a tool call arrived.
  EXPECT_EQ(run(request("x")).error(),
            "聚合网关连续 3 "
            "次返回空响应（无内容、无工具调用）。多为渠道瞬时故障，请稍后重发；若持续出现请联系平台");

  // Nothing listens any more.
  const std::string dead = gateway->base_url();
  // The address is copied out first because it cannot be asked of the stub once that is gone. The
  // turn then connects to a port where nobody listens.
  gateway.reset();
  access.base_url = dead;
  EXPECT_TRUE(run(request("x")).error().starts_with("无法连接Orvane聚合网关: "));
}

TEST_F(ApiTurnTest, EffortWithdrawalAndContextOverflow) {
  const std::string rejected = R"({"error":"unsupported parameter reasoning_effort"})";
  // The first rejection makes the turn resend without the effort. The tool call then opens a
  // second round, which asks for the effort again; this time the rejection is not answered with
  // another withdrawal but ends the turn.
  serve({{400, {rejected}}, {200, {tool_chunk(0, "c1", "list_dir", Json::object())}}, {400, {rejected}}});
  TurnRequest req = request("x");
  req.effort = "low";
  EXPECT_EQ(run(req).error(), "聚合网关返回 400: " + rejected);
  auto reqs = gateway->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body["reasoning_effort"], "low");
  EXPECT_FALSE(reqs[1].body.contains("reasoning_effort"));
  EXPECT_EQ(reqs[2].body["reasoning_effort"], "low");  // a new round asks again
  // Withdrawing the effort resends at once: the request itself changed, so there is nothing to
  // wait for.
  EXPECT_TRUE(clock.take_waits().empty());

  const std::string overflow = R"({"error":"maximum context length exceeded"})";
  serve({{400, {overflow}}, {400, {overflow}}, {400, {overflow}}});
  EXPECT_EQ(run(request("x")).error(),
            "聚合网关返回 400: " + overflow +
                "（对话已超出该模型的实际上下文窗口：可在 设置→通用→上下文长度 调低档位，或新建会话继续）");
  // The first request and two more after a cut; the third overflow is final.
  EXPECT_EQ(gateway->requests().size(), 3u);
}

TEST_F(ApiTurnTest, InStreamErrors) {
  // Transient before any output: retried.
  serve({{200, {sse(Json::parse(R"({"error":{"message":"upstream timeout"}})"))}}, answer_text("fine")});
  // The HTTP status is 200 here, so the failure can only be recognised from the error event inside
  // the stream.
  ASSERT_TRUE(run(request("x")));
  EXPECT_EQ(of_kind("retry").size(), 1u);

  // After text was shown: the turn fails at once and stores nothing.
  serve({{200, {text_chunk("partial"), sse(Json::parse(R"({"error":{"message":"upstream timeout"}})"))}}});
  EXPECT_EQ(run(request("y", "s-err")).error(),
            "聚合网关: upstream timeout（上游瞬时故障：本轮回复可能不完整，可直接重发）");
  EXPECT_TRUE(load_api_history("s-err").empty());
}

TEST_F(ApiTurnTest, ToolCallsRoundTripWithApproval) {
  quilm::testing::write_file(ws / "notes.txt", "note body");
  // One answer carries text and two tool calls, told apart by their indexes 0 and 1.
  serve(
      {{200,
        {text_chunk("Looking."), tool_chunk(0, "c-read", "read_file", Json::object({{"path", "notes.txt"}})),
         tool_chunk(1, "c-run", "run_command", Json::object({{"command", "echo ran > ran.txt"}}))}},
       answer_text("done")});
  // The user answers each question as it is asked.
  std::atomic<bool> stop{false};
  // The main thread is blocked inside the turn, so the answers need a thread of their own. It sees
  // the same question on each pass, but once an approval has been resolved the lookup finds
  // nothing, and it is settled only once.
  std::thread answerer([&] {
    while (!stop) {
      for (const auto& q : of_kind("question")) {
        auto slot = resolve_pending_approval(q["requestId"].get<std::string>());
        if (slot) slot->settle(Result<Json>(Json::object({{"0", 1}, {"工具执行确认", "允许执行"}})));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto r = run(request("do it"));
  // The thread is stopped and joined before the first assertion: an ASSERT that returned with it
  // still joinable would end the whole process.
  stop = true;
  answerer.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(quilm::testing::slurp(ws / "ran.txt"), "ran\n");
  auto questions = of_kind("question");
  ASSERT_EQ(questions.size(), 1u);  // read_file needs no approval
  EXPECT_EQ(questions[0]["input"]["apiEngine"]["tool"], "run_command");

  auto reqs = gateway->requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& msgs = reqs[1].body["messages"];
  // Counted from the end: the assistant's message with both calls, the result of read_file, the
  // result of run_command. The results follow the order of the calls.
  const Json& assistant = msgs[msgs.size() - 3];
  EXPECT_EQ(assistant["content"], "Looking.");
  // Arguments go back to the model as a string containing JSON, not as an object.
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["arguments"], R"({"path":"notes.txt"})");
  const Json read_result = Json::parse(msgs[msgs.size() - 2]["content"].get<std::string>());
  EXPECT_EQ(read_result["content"], "note body");
  EXPECT_EQ(msgs.back()["tool_call_id"], "c-run");
  EXPECT_EQ(load_api_history("s1").size(), 5u);  // prompt, call, two results, answer
}

TEST_F(ApiTurnTest, RefusedAndBypassedApprovals) {
  approval_timeout = std::chrono::milliseconds(300);
  const Json cmd = Json::object({{"command", "echo x > ran.txt"}});
  serve({{200, {tool_chunk(0, "c1", "run_command", cmd)}}, answer_text("ok")});
  // Nobody answers, so the question runs out after the 300 ms and counts as a refusal. The turn
  // itself still succeeds.
  ASSERT_TRUE(run(request("x")));
  EXPECT_FALSE(stdfs::exists(ws / "ran.txt"));
  const Json msgs = gateway->requests()[1].body["messages"];
  // The refusal reaches the model as the tool's result, which lets it go on and answer another
  // way.
  EXPECT_EQ(Json::parse(msgs.back()["content"].get<std::string>())["error"],
            "用户拒绝（或未确认）执行此工具调用。请停止重试该工具，改用其他方式完成任务或直接回答。");
  EXPECT_EQ(of_kind("question_settled").size(), 1u);

  serve({{200, {tool_chunk(0, "c1", "run_command", cmd)}}, answer_text("ok")});
  TurnRequest bypass = request("x");
  // The permission is trimmed before it is compared. The same command now runs although nobody is
  // there to allow it.
  bypass.permission = " bypass ";
  ASSERT_TRUE(run(bypass));
  EXPECT_TRUE(stdfs::exists(ws / "ran.txt"));
}

TEST_F(ApiTurnTest, ToolsStopAfterTwelveRounds) {
  std::vector<StubAnswer> script;
  // One tool call more than the limit. Requests 0 to 11 are the twelve rounds that offer tools,
  // and request 12 goes out without them. Its scripted answer calls a tool all the same, so the
  // turn asks once more and gets the text at request 13, which makes fourteen.
  for (int i = 0; i < 13; ++i)
    script.push_back({200, {tool_chunk(0, "c" + std::to_string(i), "list_dir", Json::object())}});
  script.push_back(answer_text("enough"));
  serve(std::move(script));
  ASSERT_TRUE(run(request("x")));
  auto reqs = gateway->requests();
  ASSERT_EQ(reqs.size(), 14u);
  EXPECT_TRUE(reqs[11].body.contains("tools"));
  EXPECT_FALSE(reqs[12].body.contains("tools"));
  // The choice has to go together with the list, since the chat-completions dialect accepts
  // tool_choice only beside tools.
  EXPECT_FALSE(reqs[12].body.contains("tool_choice"));
}

TEST_F(ApiTurnTest, InterruptWhileStreamingEndsTheTurnNormally) {
  // The trailing true keeps the answer open after its text until release is called, so the turn
  // cannot end because the stream did.
  serve({{200, {text_chunk("partial")}, true}});
  // Waits for the first delta before setting the flag, so that the interrupt falls into the stream
  // and not before the request.
  std::thread interrupter([&] {
    quilm::testing::wait_until([&] { return !of_kind("delta").empty(); });
    *interrupt = true;
  });
  auto r = run(request("x", "s-int"));
  interrupter.join();
  gateway->release();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(kinds().back(), "done");
  auto stored = load_api_history("s-int");
  ASSERT_EQ(stored.size(), 1u);  // the prompt only: the partial answer is dropped
}

TEST_F(ApiTurnTest, NewSessionsGetAnIdAndARow) {
  serve({answer_text("hello")});
  ASSERT_TRUE(run(request("Title line\nrest", std::nullopt)));
  auto sessions = of_kind("session");
  ASSERT_EQ(sessions.size(), 1u);
  const std::string id = sessions[0];
  // The length of a UUID as text: 32 hex digits and four hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(load_api_history(id).size(), 2u);
  // The row is looked up by the id from the session event, which ties the announced id to the
  // stored one. The title is the prompt's first line.
  auto title = db->reader()->query_row(
      "SELECT title FROM sessions WHERE engine='api' AND session_id=?1",
      [](const sqlite::Row& row) { return row.text(0); }, id);
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, "Title line");
}

// ---- against the scripted model server (tests/peers/scripted_model_server) ----

class ApiScriptedTurnTest : public ApiTurnTest {
 protected:
  std::unique_ptr<quilm::testing::ScriptedModelServer> model;

  // The old server is ended before its request log is removed, so the new one begins with an empty
  // log and the indexes count from its first turn. A failed ASSERT in here leaves only this
  // helper, not the test that called it.
  void script(const Json& turns) {
    model.reset();
    stdfs::remove(home.root() / "model-requests.jsonl");
    model = std::make_unique<quilm::testing::ScriptedModelServer>(home.root(),
                                                                  json::dump(Json{{"turns", turns}}));
    ASSERT_TRUE(model->ok()) << model->error();
    access.base_url = model->base_url();
  }
  // Keeps the chat requests only, so that calls to other paths of the server do not shift the
  // indexes.
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    for (const Json& r : model->requests())
      if (r["path"] == "/v1/chat/completions") out.push_back(r["body"]);
    return out;
  }
  static Json tool_turn(const char* call, const char* name, Json args) {
    return Json{{"output", Json::array({{{"type", "function_call"},
                                         {"name", name},
                                         {"call_id", call},
                                         {"arguments", std::move(args)}}})}};
  }
  static Json text_turn(const char* text) {
    return Json{{"output", Json::array({{{"type", "message"}, {"deltas", Json::array({text})}}})},
                {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}}}};
  }
};

// Every way an approval can end: only a reply object whose first text member is "允许执行" runs
// the command; a closed channel (the sender went away), another text, no text member, a reply
// that is not an object and a failed reply all refuse, and the model is told so.
TEST_F(ApiScriptedTurnTest, ApprovalRepliesAndAClosedChannel) {
  struct Row {
    const char* name;
    std::optional<Result<Json>> reply;  // none: the channel closes without a reply
    bool runs;
  } rows[] = {
      {"allowed", Result<Json>(Json{{"0", 1}, {"工具执行确认", "允许执行"}}), true},
      {"closed channel", std::nullopt, false},
      {"another text first", Result<Json>(Json{{"a", "拒绝"}, {"b", "允许执行"}}), false},
      {"no text member", Result<Json>(Json{{"0", 1}}), false},
      {"not an object", Result<Json>(Json("允许执行")), false},
      {"failed reply", Result<Json>(fail("the user went away")), false},
  };
  const char* refused =
      "用户拒绝（或未确认）执行此工具调用。请停止重试该工具，改用其他方式完成任务或直接回答。";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stdfs::remove(ws / "ran.txt");
    // A new sink for each row, or the wait below would find the question of the row before and try
    // to answer it. The file is removed for the same reason: a command that ran earlier must not
    // count.
    sink = std::make_shared<CollectingSink>();
    script(Json::array(
        {tool_turn("c-run", "run_command", Json{{"command", "echo ran > ran.txt"}}), text_turn("ok")}));
    // The user answers the question once it is shown (it is parked before it is shown).
    std::thread user([&] {
      auto q = sink->wait_for([](const Json& e) { return e.value("kind", "") == "question"; });
      if (!q) return;
      // A row without a reply hands over an empty optional, which closes the channel with no
      // answer.
      if (auto slot = resolve_pending_approval((*q)["data"]["requestId"].get<std::string>()))
        slot->settle(row.reply);
    });
    // Each row has its own session, so the history of an earlier row does not bring its tool
    // result into this one's requests.
    auto r = run(request("run it", std::string("s-") + row.name));
    user.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(stdfs::exists(ws / "ran.txt"), row.runs);
    ASSERT_EQ(of_kind("question").size(), 1u);
    const auto outputs = model->tool_outputs();
    ASSERT_EQ(outputs.size(), 1u);
    auto result = json::parse(outputs[0]["content"].get<std::string>());
    ASSERT_TRUE(result) << json::dump(outputs[0]);
    if (row.runs)
      EXPECT_FALSE(result->contains("error")) << json::dump(*result);
    else
      EXPECT_EQ((*result)["error"], refused) << json::dump(*result);
  }
}

// Context overflows: each "maximum context length" answer starts a new round with the budget
// halved (600,000 bytes for "200k", then 300,000, then 150,000), the oldest messages going first,
// never fewer than 40 after the first prompt; the third overflow fails with the window text.
TEST_F(ApiScriptedTurnTest, EachContextOverflowHalvesTheBudget) {
  ASSERT_TRUE(paths::ensure_app_home());
  quilm::testing::write(paths::settings_json_path(), R"({"contextLength":"200k"})");
  ASSERT_EQ(context_budget(), 600'000u);
  // Each content is 4 + 3,990 = 3,994 bytes, about 400,000 for the hundred. That fits the first
  // budget of 600,000, so nothing is cut at first, and exceeds the second of 300,000. The number
  // in front identifies a message after the cut.
  std::vector<Json> history;
  for (int i = 0; i < 100; ++i)
    history.push_back(Json{{"role", i % 2 ? "assistant" : "user"},
                           {"content", fmt::format("{:03} ", i) + std::string(3'990, 'a' + i % 26)}});
  append_api_history("s-big", history);
  ASSERT_EQ(load_api_history("s-big").size(), 100u);
  const Json overflow = {
      {"status", 400},
      {"body", {{"error", {{"message", "This model's maximum context length is 8192 tokens"}}}}}};
  script(Json::array({overflow, overflow, overflow}));
  auto r = run(request("next", "s-big"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "聚合网关返回 400: " + json::dump(overflow["body"]) +
                "（对话已超出该模型的实际上下文窗口：可在 设置→通用→上下文长度 调低档位，或新建会话继续）");
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  // The stored messages each request still carried, and the size of what it sent.
  auto kept = [](const Json& body) {
    // Stored messages are recognised as long plain strings. The new prompt is sent as a list of
    // parts and so drops out of the count.
    std::vector<std::string> out;
    for (const Json& m : body["messages"])
      if (m["content"].is_string() && m["content"].get<std::string>().size() > 3'000)
        out.push_back(m["content"].get<std::string>().substr(0, 3));
    return out;
  };
  auto size_of = [](const Json& body) {
    std::vector<Json> messages(body["messages"].begin(), body["messages"].end());
    return messages_size(messages);
  };
  EXPECT_EQ(kept(sent[0]).size(), 100u);
  EXPECT_LE(size_of(sent[1]), 300'000u);
  // 4,100 is slightly more than one message with its wrapping. If the request were smaller than
  // this, at least one message more than needed would have gone.
  EXPECT_GT(size_of(sent[1]), 300'000u - 4'100u) << "only as many as needed go";
  EXPECT_EQ(kept(sent[1]).front(), "000") << "the first prompt stays";
  EXPECT_EQ(kept(sent[1]).back(), "099");
  // Below the floor: the first prompt and the newest 40.
  const auto third = kept(sent[2]);
  // Forty messages of 3,994 bytes are already 159,760, above the budget of 150,000, so here the
  // floor decides. The newest forty include the new prompt, which leaves 061 to 099, 39 stored
  // messages, and the first prompt makes the fortieth string counted.
  ASSERT_EQ(third.size(), 40u);
  EXPECT_EQ(third[0], "000");
  EXPECT_EQ(third[1], "061");
  EXPECT_EQ(sent[2]["messages"].back()["content"], Json::parse(R"([{"type":"text","text":"next"}])"));
  EXPECT_EQ(load_api_history("s-big").size(), 100u) << "a failed turn stores nothing";
}

// The request bodies of a two-round turn, byte for byte with their keys in order (tools, effort,
// the tool call and its result), and the session row as a second connection to the database reads
// it. An in-stream error before any output and a 429 with a plain-text body resend the first
// round's body, a 503 the second's.
TEST_F(ApiScriptedTurnTest, RequestBodiesInKeyOrderAndTheStoredSession) {
  quilm::testing::write_file(ws / "notes.txt", "note body");
  // Five answers for two rounds: the first round fails twice before its tool call arrives, the
  // second once before its text.
  script(Json::array({
      {{"output", Json::array({{{"type", "error"}, {"message", "upstream timeout"}}})}},
      {{"status", 429}, {"body", "Too Many Requests"}},
      tool_turn("c-read", "read_file", Json{{"path", "notes.txt"}}),
      {{"status", 503}, {"body", {{"error", {{"message", "service unavailable"}}}}}},
      text_turn("It says note body."),
  }));
  TurnRequest req = request("What do the notes say?\nsecond line", std::nullopt);
  req.effort = "medium";
  auto r = run(req);
  ASSERT_TRUE(r) << r.error();
  // The in-stream error takes the first step of the usual series, 600. The 429 is the second retry
  // of the same round, so it takes the second step of its own series, 6000. The new round counts
  // from the beginning, and its 503 waits 600 again.
  EXPECT_EQ(clock.take_waits(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(600),
                                                                        std::chrono::milliseconds(6000),
                                                                        std::chrono::milliseconds(600)}));
  EXPECT_EQ(of_kind("retry").size(), 3u);
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(json::dump(sent[1]), json::dump(sent[0]));
  EXPECT_EQ(json::dump(sent[2]), json::dump(sent[0]));
  EXPECT_EQ(json::dump(sent[4]), json::dump(sent[3]));
  const std::string session = of_kind("session").at(0).get<std::string>();
  std::string got;
  // Only bodies 0 and 3 are written out, as the others were just shown to be equal to one of them.
  // The workspace lies in a folder that differs between runs, so its path is replaced by a fixed
  // word before the comparison.
  for (std::size_t i : {std::size_t(0), std::size_t(3)}) {
    std::string line = json::dump(sent[i]);
    for (std::string::size_type at; (at = line.find(ws.string())) != std::string::npos;)
      line.replace(at, ws.string().size(), "$WORKSPACE");
    got += line + "\n";
  }
  const stdfs::path golden = stdfs::path(std::getenv("QUILM_TEST_DATA")) / "api" / "request-bodies.jsonl";
  // When regeneration is asked for, the file is written first, so the comparison after it reads
  // back the new text.
  if (quilm::testing::regenerate_golden()) quilm::testing::write(golden, got);
  EXPECT_EQ(got, quilm::testing::slurp(golden));

  // Another connection sees the row the turn wrote.
  auto other = db::Db::open(home.root() / "app.db");
  ASSERT_TRUE(other) << other.error();
  auto row = (*other)->reader()->query_row(
      "SELECT engine, workspace_path, title FROM sessions WHERE session_id=?1",
      [](const sqlite::Row& row) -> sqlite::Result<std::string> {
        return *row.text(0) + "|" + *row.text(1) + "|" + *row.text(2);
      },
      session);
  ASSERT_TRUE(row) << "the session row is stored";
  EXPECT_EQ(*row, "api|" + ws.string() + "|What do the notes say?");
  EXPECT_EQ(load_api_history(session).size(), 4u);  // prompt, call, result, answer
}

TEST(ApiTurnRules, FailureClassifiers) {
  // The phrase is found inside a longer message and without regard to case.
  EXPECT_TRUE(is_context_overflow("This model's Maximum Context length is 8k"));
  EXPECT_TRUE(is_context_overflow("超出上下文"));
  EXPECT_FALSE(is_context_overflow("rate limited"));
  EXPECT_TRUE(is_transient_failure("ECONNRESET by peer"));
  EXPECT_TRUE(is_transient_failure("上游错误 HTTP 502"));
  // A wrong key would fail the same way on every attempt, so it must not count as transient.
  EXPECT_FALSE(is_transient_failure("invalid api key"));
  Json body = Json::object({{"model", "m"}, {"reasoning_effort", "low"}});
  bool on = true;
  EXPECT_FALSE(withdraw_rejected_effort(body, on, "other"));
  // Withdrawal needs an error text that names the parameter, in any case, and an effort still in
  // the body. The last call finds it already gone and returns false, so the same error cannot
  // cause one resend after another.
  EXPECT_TRUE(withdraw_rejected_effort(body, on, "bad REASONING_EFFORT"));
  EXPECT_FALSE(body.contains("reasoning_effort"));
  EXPECT_FALSE(withdraw_rejected_effort(body, on, "reasoning_effort"));
}

}  // namespace
}  // namespace quilm::engine::openai_api
