// g++ 12 pairs some coroutine frames with the wrong operator delete when it inlines them and warns
// (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The api engine's memory, end to end: whole turns against a scripted gateway on the loopback
// interface, with the memory services the application hands the engine (a real app.db behind
// them): the memory message, save_memory and its push, the pull, and the extraction of a turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/runtime_asio.h"
#include "core/time.h"
#include "engine/adapters/api/gateway_stub.h"
#include "engine/adapters/api/turn.h"
#include "engine/registry.h"
#include "memory/agent_extract.h"
#include "memory/agent_store.h"
#include "memory/engine_memory.h"
#include "memory/store.h"
#include "support.h"
#include "support/instant_clock.h"
#include "support/loopback_http.h"
#include "support/run_sink.h"
#include "support/wait.h"

namespace quilm::memory {
namespace {

using engine::testing::answer_text;
using engine::testing::tool_chunk;
using engine::testing::usage_chunk;
using quilm::testing::LoopbackHttp;
using quilm::testing::SeenRequest;
using quilm::testing::wait_until;
namespace oa = engine::openai_api;

// The gateway: streamed chat completions from a script for the turn's rounds, one non-streamed
// answer for every extraction request ("stream": false), the user's cloud memory on GET /v1/memory
// and a scripted status for POST /v1/memory.
class MemoryGateway {
 public:
  std::deque<engine::testing::StubAnswer> rounds;
  Json cloud_items = Json::array();
  int push_status = 204;

  LoopbackHttp http{[this](const SeenRequest& r, LoopbackHttp::Reply& reply) { answer(r, reply); }};

  std::string base() const { return http.base() + "/v1"; }
  std::vector<SeenRequest> of(std::string_view method, std::string_view target,
                              std::optional<bool> stream = {}) {
    std::vector<SeenRequest> out;
    for (auto& r : http.requests()) {
      if (r.method != method || r.target != target) continue;
      if (stream) {
        auto body = json::parse(r.body);
        if (!body || body->value("stream", true) != *stream) continue;
      }
      out.push_back(r);
    }
    return out;
  }

 private:
  void answer(const SeenRequest& r, LoopbackHttp::Reply& reply) {
    std::lock_guard lk(mu_);
    if (r.target == "/v1/memory") {
      if (r.method == "GET") return reply.respond(200, json::dump(Json{{"items", cloud_items}}));
      return reply.respond(push_status, push_status == 204 ? "" : R"({"error":"no"})");
    }
    auto body = json::parse(r.body);
    if (body && body->value("stream", true) == false) {
      Json msg = {{"role", "assistant"}, {"content", R"({"actions":[]})"}};
      return reply.respond(200,
                           json::dump(Json{{"choices", Json::array({{{"index", 0}, {"message", msg}}})}}));
    }
    if (rounds.empty()) return reply.respond(500, R"({"error":{"message":"script exhausted"}})");
    auto a = std::move(rounds.front());
    rounds.pop_front();
    std::string text;
    for (const auto& p : a.pieces) text += p;
    reply.respond(a.status, text, {{"Content-Type", "text/event-stream"}});
  }
  std::mutex mu_;
};

class ApiEngineMemory : public ::testing::Test {
 protected:
  testing::Home h;
  MemoryGateway gw;
  // The spacing of the pulls is process-wide: each test's clock starts far beyond any real clock
  // reading and an hour after the previous test's, so its first turn pulls.
  static std::int64_t clock_start() {
    static std::atomic<std::int64_t> next{8'000'000'000'000};
    return next.fetch_add(3'600'000);
  }
  ManualClock clock{clock_start()};
  quilm::testing::InstantClock retry_clock;  // a retry goes on at once
  std::shared_ptr<quilm::testing::CollectingSink> sink =
      std::make_shared<quilm::testing::CollectingSink>("engine-event");
  std::shared_ptr<engine::RunRegistry> registry = engine::RunRegistry::create();
  std::mutex extracted_mu;
  std::vector<Result<void>> extracted;
  engine::MemoryServices services = engine_memory::services();

  void SetUp() override {
    std::filesystem::create_directories(h.dir.path() / "ws");
    services.now_ms = [this] { return clock.wall_ms(); };
    // The application's extraction, with the test gateway's address in place of the settings'
    // account, and its outcome kept so the test knows when it has finished.
    services.extract_turn = [this](std::string user, std::string reply, std::string session) {
      runtime::post_blocking([this, user = std::move(user), reply = std::move(reply),
                              session = std::move(session)] {
        auto r = agent_extract::run_extraction(user, reply, session, {gw.base(), std::string("sk-test-key")});
        std::lock_guard lk(extracted_mu);
        extracted.push_back(std::move(r));
      });
    };
  }
  std::size_t extractions() {
    std::lock_guard lk(extracted_mu);
    return extracted.size();
  }

  runtime::Task<Result<void>> turn_task(std::string prompt) {
    engine::RunContext c{.engine = "api",
                         .run_id = "run-mem",
                         .launch_key = std::nullopt,
                         .sink = sink,
                         .registry = registry,
                         .db = h.db};
    oa::TurnRequest req;
    req.workspace_path = (h.dir.path() / "ws").string();
    req.prompt = std::move(prompt);
    req.session_id = "s1";
    req.model = "gem-3";
    req.permission = "auto";
    engine::reader::StreamState state(req.session_id);
    engine::mcp_bridge::McpBridge bridge;
    oa::TurnOptions options;
    options.access = [this] {
      oa::GatewayAccess a;
      a.signed_in = true;
      a.api_key = "sk-test-key";
      a.base_url = gw.base();
      return a;
    };
    options.clock = &retry_clock;
    options.memory = services;
    auto interrupt = std::make_shared<std::atomic<bool>>(false);
    co_return co_await oa::run_gateway_turn(c, state, std::move(req), interrupt, bridge, std::move(options));
  }
  Result<void> turn(std::string prompt) { return runtime::block_on(turn_task(std::move(prompt))); }

  std::vector<Json> sent_messages(std::size_t round) {
    auto streamed = gw.of("POST", "/v1/chat/completions", true);
    return streamed.at(round).body.empty()
               ? std::vector<Json>{}
               : Json::parse(streamed.at(round).body)["messages"].get<std::vector<Json>>();
  }
  std::vector<std::string> profile() {
    auto list = store::list_entries(*h.db, MemoryTarget::User, std::nullopt);
    std::vector<std::string> out;
    for (const auto& e : list.value()) out.push_back(e.content);
    return out;
  }
};

TEST_F(ApiEngineMemory, ProfileAndRecallGoInOneSystemMessage) {
  ASSERT_TRUE(store::add_entry(*h.db, MemoryTarget::User, std::nullopt, "用户喜欢简洁的回答", "user"));
  ASSERT_TRUE(agent_store::ensure_schema(*h.db));
  ASSERT_TRUE(
      agent_store::add(*h.db, "global", "semantic", "项目的构建工具是 Ninja", "构建 Ninja", 7, "model", ""));
  gw.rounds.push_back(answer_text("好的"));
  ASSERT_TRUE(turn("项目的构建工具是什么？Ninja 还是 Make"));

  auto messages = sent_messages(0);
  ASSERT_GE(messages.size(), 2u);
  std::size_t systems = 0;
  for (const auto& m : messages) systems += m["role"] == "system" ? 1 : 0;
  ASSERT_EQ(messages[0]["role"], "system");
  const std::string memory_message = messages[0]["content"];
  const auto profile_at = memory_message.find("【用户画像】\n- 用户喜欢简洁的回答");
  const auto recall_at = memory_message.find("【相关记忆】");
  ASSERT_NE(profile_at, std::string::npos) << memory_message;
  ASSERT_NE(recall_at, std::string::npos) << memory_message;
  EXPECT_LT(profile_at, recall_at);
  EXPECT_NE(memory_message.find("- 用户喜欢简洁的回答\n\n【相关记忆】"), std::string::npos);
  EXPECT_NE(memory_message.find("项目的构建工具是 Ninja"), std::string::npos);
  // Only one message carries memory; the system prompt of the engine may be another.
  std::size_t with_memory = 0;
  for (const auto& m : messages)
    if (m["role"] == "system" && m["content"].get<std::string>().find("【") != std::string::npos)
      ++with_memory;
  EXPECT_EQ(with_memory, 1u);
  EXPECT_GE(systems, 1u);

  // Recall switched off: the profile alone.
  quilm::testing::write(h.app_home() / "settings.json", R"({"agentMemoryRecall":false})");
  gw.rounds.push_back(answer_text("好的"));
  ASSERT_TRUE(turn("项目的构建工具是什么？"));
  const std::string second = sent_messages(1)[0]["content"];
  EXPECT_NE(second.find("【用户画像】"), std::string::npos);
  EXPECT_EQ(second.find("【相关记忆】"), std::string::npos);
}

TEST_F(ApiEngineMemory, SaveMemoryWritesTheStoreAndPushesOnce) {
  struct Case {
    int push_status;
    std::string content;
  } cases[] = {{204, "用户的时区是东八区"}, {401, "用户使用 Debian"}, {500, "用户偏好中文"}};
  std::size_t pushes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.push_status);
    gw.push_status = c.push_status;
    gw.rounds.push_back({200,
                         {tool_chunk(0, "call_1", "save_memory", {{"content", c.content}}), usage_chunk(3),
                          "data: [DONE]\n\n"}});
    gw.rounds.push_back({200,
                         {tool_chunk(0, "call_2", "search_memory", {{"query", c.content.substr(0, 6)}}),
                          usage_chunk(3), "data: [DONE]\n\n"}});
    gw.rounds.push_back(answer_text("记住了"));
    auto r = turn("请记住：" + c.content);
    ASSERT_TRUE(r) << r.error();  // a refused push never fails the turn
    ++pushes;
    ASSERT_TRUE(wait_until([&] { return gw.of("POST", "/v1/memory").size() >= pushes; }));
    EXPECT_EQ(profile().back(), c.content);

    // The search ran on the real store and found what the save wrote.
    auto rounds = gw.of("POST", "/v1/chat/completions", true);
    const Json last = Json::parse(rounds.back().body)["messages"].back();
    EXPECT_EQ(last["role"], "tool");
    EXPECT_NE(last["content"].get<std::string>().find(c.content), std::string::npos) << last.dump();
  }
  // Exactly one push per save, each carrying the whole profile.
  auto posted = gw.of("POST", "/v1/memory");
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(Json::parse(posted[2].body),
            Json::parse(R"({"items":["用户的时区是东八区","用户使用 Debian","用户偏好中文"]})"));
  EXPECT_EQ(posted[0].header("authorization"), "Bearer sk-test-key");
  for (const auto& k : sink->kinds()) EXPECT_NE(k, "error");
}

TEST_F(ApiEngineMemory, PullImportsCloudItemsAtMostOncePerMinute) {
  gw.cloud_items =
      Json::array({{{"content", "来自云端的偏好"}}, {{"id", 2}}, {{"content", "用户养了一只猫"}}});
  gw.rounds.push_back(answer_text("一"));
  ASSERT_TRUE(turn("你好"));
  EXPECT_EQ(gw.of("GET", "/v1/memory").size(), 1u);
  EXPECT_EQ(profile(), (std::vector<std::string>{"来自云端的偏好", "用户养了一只猫"}));
  // The pulled items already reach this turn's memory message.
  EXPECT_NE(sent_messages(0)[0]["content"].get<std::string>().find("- 用户养了一只猫"), std::string::npos);

  gw.cloud_items = Json::array({{{"content", "一分钟内不会被拉取"}}});
  clock.advance(std::chrono::seconds(59));
  gw.rounds.push_back(answer_text("二"));
  ASSERT_TRUE(turn("你好"));
  EXPECT_EQ(gw.of("GET", "/v1/memory").size(), 1u);

  gw.cloud_items = Json::array();
  clock.advance(std::chrono::seconds(1));
  gw.rounds.push_back(answer_text("三"));
  ASSERT_TRUE(turn("你好"));
  EXPECT_EQ(gw.of("GET", "/v1/memory").size(), 2u);
  EXPECT_EQ(profile().size(), 2u);  // an empty list imports nothing
}

TEST_F(ApiEngineMemory, AFinishedTurnStartsOneExtraction) {
  const std::string long_answer(60, 'a');
  // Two characters asked, 59 answered: below both gates.
  gw.rounds.push_back(answer_text(std::string(59, 'b')));
  ASSERT_TRUE(turn("嗨！"));
  gw.rounds.push_back(answer_text(long_answer));
  ASSERT_TRUE(turn("嗨！"));
  ASSERT_TRUE(wait_until([&] { return extractions() == 2; }));
  auto extraction = gw.of("POST", "/v1/chat/completions", false);
  ASSERT_EQ(extraction.size(), 1u);
  const std::string prompt = Json::parse(extraction[0].body)["messages"][0]["content"];
  EXPECT_NE(prompt.find("助手：" + long_answer), std::string::npos);
  // The pool may finish the two in either order.
  std::lock_guard lk(extracted_mu);
  std::vector<std::string> outcomes;
  for (const auto& r : extracted) outcomes.push_back(r ? "ok" : r.error());
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "turn too short"}));
}

}  // namespace
}  // namespace quilm::memory
