// Answering an agent's question: the lookup, the routes and what stays parked after a failure.
#include "engine/stream/questions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/wiring.h"

namespace quilm::engine {
namespace {

// Parks questions in a live run's entry, answers them through answer_question, and checks the
// frame written, the error returned and whether the question stays parked. The fixture registers
// one entry as run r1 and again under session s1, with a pipe as the agent's input, so written()
// sees the exact line an agent would get. The tests keep their own copy of the entry and rely on
// its questions being the same object the registry's entry reaches. The top-level key of the
// parked context picks the route; builders start empty and a test adds the ones it needs, while
// the deliverers are the engine's own.
class Answers : public ::testing::Test {
 protected:
  Answers() {
    registry = RunRegistry::create();
    entry = RunEntry::fresh("r1", std::make_shared<std::atomic<bool>>(false), std::make_shared<TaskSlot>());
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    rd = fds[0];
    // The channel takes over the write end, which is why the destructor closes only the read end.
    // It has to be set before the entry is registered below.
    entry.input = std::make_shared<InputChannel>(UniqueFd(fds[1]));
    registry->update_run("r1", entry);
    registry->insert_run_if_absent("s1", entry);
  }
  ~Answers() override { ::close(rd); }
  Result<void> answer(std::string request, std::optional<Json> answers,
                      std::chrono::milliseconds codex_timeout = kCodexAsyncAnswerTimeout) {
    return runtime::block_on(answer_question(registry, builders, deliverers, "s1", std::move(request),
                                             std::move(answers), codex_timeout));
  }
  // Returns one frame without its newline. Reading a byte at a time leaves the next frame in the
  // pipe for the next call. After 30 seconds of silence, end of file or a read error it returns
  // what it has, so a missing frame fails a comparison instead of hanging the test.
  std::string written() {
    std::string out;
    char c;
    for (;;) {
      pollfd p{rd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0 || ::read(rd, &c, 1) != 1 || c == '\n') break;
      out += c;
    }
    return out;
  }
  std::shared_ptr<RunRegistry> registry;
  AnswerBuilders builders;
  AnswerDeliverers deliverers = adapters::engine_adapters().answer_deliverers;
  RunEntry entry;
  int rd = -1;
};

TEST_F(Answers, ClaudeQuestionsAreAllowedWithTheAnswersOnce) {
  // Two shapes of context are accepted: a bare array becomes the "questions" of updatedInput,
  // while an object is passed on with its own fields.
  entry.questions->put("q-list", Json::parse(R"([{"question":"Which?"}])"));
  entry.questions->put("q-obj", Json::parse(R"({"questions":[{"question":"Go?"}],"answers":{"old":1}})"));
  ASSERT_TRUE(answer("q-list", Json::parse(R"({"Which?":"A"})")));
  EXPECT_EQ(
      written(),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"q-list","response":)"
      R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Which?"}],"answers":{"Which?":"A"}}}}})");
  // With no answers given, the stored "answers":{"old":1} goes out unchanged.
  ASSERT_TRUE(answer("q-obj", std::nullopt));
  EXPECT_EQ(
      written(),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"q-obj","response":)"
      R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Go?"}],"answers":{"old":1}}}}})");
  auto again = answer("q-list", Json::object());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "question is no longer pending");
  EXPECT_EQ(entry.questions->size(), 0u);
}

TEST_F(Answers, FailuresLeaveTheQuestionParked) {
  struct Case {
    const char* name;
    const char* context;
    const char* error;
  };
  // Each opencode and dsh row leaves out one thing the route needs, so its error names exactly
  // that. The kimiAcp row fails because the fixture has no builder for it, and the apiEngine row
  // because no approval was registered under "q".
  const Case cases[] = {
      {"opencode without origin", R"({"opencode":{"requestId":"x"}})",
       "question answer context is missing the server origin"},
      {"opencode without request id", R"({"opencode":{"origin":"http://127.0.0.1:1"}})",
       "question answer context is missing the request id"},
      {"opencode without the asked questions",
       R"({"opencode":{"origin":"http://127.0.0.1:1","requestId":"x"}})",
       "question answer context is malformed"},
      {"dsh without origin", R"({"dsh":{"clientId":"c","eventId":"e"}})",
       "question answer context is missing the host origin"},
      {"dsh without client", R"({"dsh":{"origin":"o","eventId":"e"}})",
       "question answer context is missing the events client id"},
      {"dsh without event", R"({"dsh":{"origin":"o","clientId":"c"}})",
       "question answer context is missing the event id"},
      {"an engine without its driver", R"({"kimiAcp":{"id":1}})",
       "answering questions of Kimi is not available in this build"},
      {"an api approval nobody waits for", R"({"apiEngine":true})", "question is no longer pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The question of the previous row is still parked under "q", so this put has to replace it;
    // otherwise the second row would get the first row's error.
    entry.questions->put("q", Json::parse(c.context));
    auto r = answer("q", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(entry.questions->get("q"));
  }
  auto none =
      runtime::block_on(answer_question(registry, builders, deliverers, "unknown", "q", std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no running session for this answer");
}

TEST_F(Answers, RoutesWithARegisteredBuilderWriteItsFrame) {
  // The route key wins over the ones after it, and a builder's refusal is passed through.
  builders["grokAcp"] = [](const AnswerRequest& r) -> Result<std::string> {
    if (!r.answers || !r.answers->is_object())
      return fail("grok question answers must be an object keyed by the question text");
    return json::dump(Json{{"id", r.value["id"]}, {"answers", *r.answers}});
  };
  entry.questions->put("g", Json::parse(R"({"grokAcp":{"id":7},"extui":{"method":"select"}})"));
  // A refused answer must write nothing: the read after the accepted one expects that frame to be
  // the first in the pipe.
  auto refused = answer("g", Json(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "grok question answers must be an object keyed by the question text");
  ASSERT_TRUE(answer("g", Json::parse(R"({"q":"a"})")));
  EXPECT_EQ(written(), R"({"id":7,"answers":{"q":"a"}})");
  EXPECT_FALSE(entry.questions->get("g"));
}

TEST_F(Answers, ApiApprovalsGetTheAnswersThroughTheirReplySlot) {
  // The slot must exist before the answer is given; the apiEngine case of the failures test shows
  // the error without it.
  ReplyReceiver slot = register_pending_approval("a1");
  entry.questions->put("a1", Json::parse(R"({"apiEngine":{"tool":"shell"}})"));
  ASSERT_TRUE(answer("a1", Json("approve")));
  std::lock_guard lk(slot->mu);
  ASSERT_TRUE(slot->value);
  // The first dereference takes the reply that arrived, the second the answer inside it.
  EXPECT_EQ(**slot->value, "approve");
  // A slot is resolved once, so a second attempt finds nobody waiting.
  EXPECT_FALSE(resolve_pending_approval("a1"));
}

TEST_F(Answers, CodexAsyncAnswersWaitForTheAppServersTurn) {
  builders["codexAppAsync"] = [](const AnswerRequest& r) -> Result<std::string> {
    return json::dump(Json{{"id", r.request_id}, {"method", "turn/steer"}});
  };
  entry.questions->put("c", Json::parse(R"({"codexAppAsync":{"thread":"t"}})"));
  // Nobody confirms: the retry text, the question stays and the waiter is gone.
  auto unconfirmed = answer("c", Json::object(), std::chrono::milliseconds(20));
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(),
            "Codex did not acknowledge the question answer; it is still available to retry");
  // The frame was sent although nobody confirmed it. It must be drained here, or the first thread
  // below would read this stale frame instead of its own.
  const Json first = Json::parse(written());
  EXPECT_TRUE(entry.questions->get("c"));
  // A confirmation that comes after the timeout finds no waiter and is turned down.
  EXPECT_FALSE(registry->resolve_pending_reply("s1", first["id"].get<std::string>(), Json::object()));

  struct Reply {
    const char* reply;  // null: an error reply
    const char* error;  // null: success
  };
  // Order matters: the question is parked only once, so both failures must leave it for the next
  // row, and the success that removes it comes last.
  const Reply replies[] = {{R"({"foo":1})", "Codex returned an invalid turn/steer response"},
                           {nullptr, "thread not found"},
                           {R"({"turnId":"turn-2"})", nullptr}};
  for (const Reply& rep : replies) {
    // answer() blocks until the reply arrives, so the app server's part needs its own thread. It
    // takes the id from the frame and repeats the resolve until a waiter accepts it, so it doesn't
    // matter whether the frame or the waiter is there first.
    std::thread app([&] {
      const Json frame = Json::parse(written());
      const std::string id = frame["id"].get<std::string>();
      Result<Json> reply =
          rep.reply ? Result<Json>(Json::parse(rep.reply)) : Result<Json>(fail("thread not found"));
      while (!registry->resolve_pending_reply("s1", id, reply)) std::this_thread::yield();
    });
    auto r = answer("c", Json::object());
    // Join before any ASSERT: a failed one returns from the test, and destroying a joinable thread
    // terminates the process.
    app.join();
    if (rep.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), rep.error);
      EXPECT_TRUE(entry.questions->get("c"));
    } else {
      EXPECT_TRUE(r) << r.error();
      EXPECT_FALSE(entry.questions->get("c"));
    }
  }
}

}  // namespace
}  // namespace quilm::engine
