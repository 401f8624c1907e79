// The app-server's requests, the questions they park, and the answers built from the user's reply.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "core/runtime_asio.h"
#include "engine/adapters/codex_app/app_server.h"
#include "engine/stream/questions.h"
#include "engine/support.h"

namespace quilm::engine::codex_app {
namespace {

using testing::CollectingSink;

// A run without a turn id, filed in the registry under both its run id and its thread id. A
// request frame goes in through feed() and is either answered in the returned outcome or left
// parked; parked() shows the stored question, which the tests then hand to the answer functions.
struct RequestHarness {
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::shared_ptr<RunRegistry> registry = RunRegistry::create();
  RunContext ctx;
  reader::StreamState state{std::string("thr-1")};
  CodexRunState run;

  RequestHarness() {
    ctx.engine = "codex";
    ctx.run_id = "run-1";
    ctx.sink = sink;
    ctx.registry = registry;
    RunEntry entry =
        RunEntry::fresh("run-1", std::make_shared<std::atomic<bool>>(false), std::make_shared<TaskSlot>());
    entry.pid = 7;
    registry->update_run("run-1", entry);
    // The second key lets the run be found by its thread as well. The tests below use both: a
    // waiter is registered under either id, and an answer arrives under the thread id.
    registry->file_copy_under("run-1", "thr-1");
  }
  IncomingOutcome feed(const std::string& frame) {
    return handle_server_request(ctx, state, run, Json::parse(frame));
  }
  // Questions are kept under a text key even if the request id is a number, so request 41 is found
  // as "41". An id that is not parked gives no value.
  std::optional<Json> parked(const std::string& id) { return registry->get_run("run-1")->questions->get(id); }
};

TEST(CodexRequests, ApprovalsAndUnknownRequestsAreAnsweredAtOnce) {
  // Approvals are declined or granted nothing, and an unknown method gets an empty result. None of
  // them is shown to the user, and the app-server is not left waiting for a reply.
  const std::pair<const char*, const char*> cases[] = {
      {"item/commandExecution/requestApproval", R"({"decision":"decline"})"},
      {"item/fileChange/requestApproval", R"({"decision":"decline"})"},
      {"item/permissions/requestApproval", R"({"permissions":{}})"},
      {"mcpServer/elicitation/request", R"({"action":"decline"})"},
      {"something/else", R"({})"},
  };
  for (const auto& [method, result] : cases) {
    SCOPED_TRACE(method);
    RequestHarness h;
    // The doubled braces are literal braces for fmt. The id is a string here and has to come back
    // unchanged.
    auto out = h.feed(fmt::format(R"({{"id":"r-9","method":"{}","params":{{}}}})", method));
    ASSERT_EQ(out.kind, IncomingOutcome::Kind::Reply);
    EXPECT_EQ(out.reply, Json::parse(fmt::format(R"({{"jsonrpc":"2.0","id":"r-9","result":{}}})", result)));
    EXPECT_TRUE(h.sink->items().empty());
  }
}

TEST(CodexRequests, UserInputQuestionsAreShownParkedAndAnswered) {
  RequestHarness h;
  auto out =
      h.feed(R"({"id":41,"method":"item/tool/requestUserInput","params":{"itemId":"call-1","questions":[
      {"id":"q1","question":" Proceed? ","options":[{"label":"yes","description":" go "},{"label":"no","description":" "},{"x":1}]},
      {"id":"q2","question":"Which file?","header":" Target "},
      {"question":"no id"}]}})");
  EXPECT_EQ(out.kind, IncomingOutcome::Kind::Parked);
  ASSERT_EQ(h.sink->items().size(), 1u);
  const Json ev = h.sink->items()[0];
  EXPECT_EQ(ev["kind"], "question");
  // Texts are trimmed, a blank description is left out, and an option without a label is dropped.
  // A question without a header is given one from its position, "Q1". The third question has no
  // id, so an answer to it could not be addressed, and it is not shown.
  const Json expected_questions = Json::parse(R"([
      {"question":"Proceed?","header":"Q1","options":[{"label":"yes","description":"go"},{"label":"no"}]},
      {"question":"Which file?","header":"Target","options":[]}])");
  EXPECT_EQ(ev["data"]["input"]["questions"], expected_questions) << json::dump(ev);
  auto parked = h.parked("41");
  ASSERT_TRUE(parked);
  // The user answers by question title while the app-server expects question ids, so the mapping
  // is stored with the question. rpcId keeps its JSON type, the number 41, because the reply has
  // to repeat it exactly.
  EXPECT_EQ(*parked, Json::parse(R"({"codexApp":{"rpcId":41,"ids":{"Proceed?":"q1","Which file?":"q2"}}})"));

  const Json& value = (*parked)["codexApp"];
  // A single string becomes a list of one and a list is passed on as it is.
  auto reply = answer_question(value, Json::parse(R"({"Proceed?":"yes","Which file?":["a","b"]})"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json::parse(R"({"jsonrpc":"2.0","id":41,"result":{"answers":{
      "q1":{"answers":["yes"]},"q2":{"answers":["a","b"]}}}})"));
  // Skipping still sends a reply, with no answers in it. Below, a null answer gives q1 an empty
  // list, and q2, which was not mentioned, is left out.
  EXPECT_EQ(answer_question(value, std::nullopt)->at("result"), Json::parse(R"({"answers":{}})"));
  EXPECT_EQ(answer_question(value, Json::parse(R"({"Proceed?":null})"))->at("result"),
            Json::parse(R"({"answers":{"q1":{"answers":[]}}})"));

  // Each of these refuses the whole reply; no part of it is sent on.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"Proceed?":3})", "unsupported codex answer for Proceed?: 3"},
      {R"({"Other?":"x"})", "codex did not ask a question titled Other?"},
      {R"(["yes"])", "codex answers must be an object"},
  };
  for (const auto& [answers, text] : refusals) {
    auto r = answer_question(value, Json::parse(answers));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
  // Without the rpc id there is no request that a reply could belong to.
  EXPECT_EQ(answer_question(Json::object(), std::nullopt).error(), "parked question lost its rpc id");
}

// The only question has no id, so nothing can be shown. The request is answered at once with no
// answers instead of being parked where nobody could reply to it.
TEST(CodexRequests, AQuestionRequestWithoutUsableQuestionsIsAnsweredEmpty) {
  RequestHarness h;
  auto out =
      h.feed(R"({"id":"7","method":"item/tool/requestUserInput","params":{"questions":[{"question":"x"}]}})");
  ASSERT_EQ(out.kind, IncomingOutcome::Kind::Reply);
  EXPECT_EQ(out.reply["result"], Json::parse(R"({"answers":{}})"));
  EXPECT_TRUE(h.sink->items().empty());
}

TEST(CodexRequests, AgentMessageQuestionsAreSteeredIntoTheTurn) {
  RequestHarness h;
  // Before the turn has an id, nothing can be steered: nothing is shown.
  const std::string frame =
      R"({"method":"item/completed","params":{"threadId":"thr-1","item":{"type":"agentMessage",
      "id":"msg-1","text":"Pick one","questions":[{"title":" Color? ","options":["red"," ",7]},{"title":" "}]}}})";
  (void)h.feed(frame);
  ASSERT_EQ(h.sink->items().size(), 1u);  // the message itself
  h.run.turn_id = "turn-1";
  (void)h.feed(frame);
  // Both feeds show the message, and only the second adds the question: message, message,
  // question.
  ASSERT_EQ(h.sink->items().size(), 3u);
  EXPECT_EQ(h.sink->items()[2]["kind"], "question");
  auto parked = h.parked("msg-1");
  ASSERT_TRUE(parked);
  // The question is parked under the item's id, as the frame is a notification and has no request
  // id. The thread and turn ids are stored with it because the answer is built later from this
  // value alone. The blank option, the number 7 and the question with a blank title are gone.
  EXPECT_EQ(*parked, Json::parse(R"({"codexAppAsync":{"callId":"msg-1","threadId":"thr-1","turnId":"turn-1",
      "questions":[{"question":"Color?","header":"Q1","options":[{"label":"red"}]}]}})"));

  const Json& value = (*parked)["codexAppAsync"];
  // The answer is a new request to the app-server and not a reply, so the caller supplies its id.
  // The stored turn id becomes expectedTurnId.
  auto steer = answer_async_question(value, "quilm-async-question-5", Json::parse(R"({"Color?":"red"})"));
  ASSERT_TRUE(steer) << steer.error();
  EXPECT_EQ(*steer, Json::parse(R"({"jsonrpc":"2.0","id":"quilm-async-question-5","method":"turn/steer",
      "params":{"threadId":"thr-1","expectedTurnId":"turn-1","input":[{"type":"text",
      "text":"The user answered your async question (call_id: msg-1). Answers by question title: {\"Color?\":\"red\"}"}]}})"));
  auto skipped = answer_async_question(value, "id-2", std::nullopt);
  EXPECT_EQ((*skipped)["params"]["input"][0]["text"],
            "The user skipped your async question (call_id: msg-1).");

  const std::pair<const char*, const char*> refusals[] = {
      {R"({"Size?":"x"})", "Codex did not ask a question titled Size?"},
      {R"({"Color?":3})", "Codex answers must contain strings or arrays of strings"},
      {R"({"Color?":["a",1]})", "Codex answers must contain strings or arrays of strings"},
      {R"("red")", "Codex answers must be an object"},
  };
  for (const auto& [answers, text] : refusals)
    EXPECT_EQ(answer_async_question(value, "i", Json::parse(answers)).error(), text);
  Json missing = value;
  missing.erase("turnId");
  EXPECT_EQ(answer_async_question(missing, "i", std::nullopt).error(),
            "async question context is missing the turn id");
  // Now both ids are missing and the error names the call id, so that one is checked first.
  missing.erase("callId");
  EXPECT_EQ(answer_async_question(missing, "i", std::nullopt).error(),
            "async question context is missing the call id");
}

TEST(CodexRequests, StrayRepliesReachTheirWaiter) {
  RequestHarness h;
  // One waiter is registered under the thread id and the other under the run id, and a reply must
  // reach both kinds.
  auto ok = h.registry->register_pending_reply("thr-1", "quilm-async-question-1");
  auto refused = h.registry->register_pending_reply("run-1", "quilm-async-question-2");
  ASSERT_TRUE(ok && refused);
  EXPECT_EQ(h.feed(R"({"id":"quilm-async-question-1","result":{"turnId":"turn-1"}})").kind,
            IncomingOutcome::Kind::Ignore);
  (void)h.feed(
      R"({"id":"quilm-async-question-2","error":{"code":1,"message":"bad key sk-abcdefghijklmnopqrstuvwxyz"}})");
  (void)h.feed(R"({"id":3,"result":{}})");  // a number id is nobody's answer
  // The value is guarded by the waiter's mutex. It is empty until a reply arrives and then holds
  // either the result or an error, hence the two steps of dereferencing.
  std::lock_guard lk((*ok)->mu);
  ASSERT_TRUE((*ok)->value && *(*ok)->value);
  EXPECT_EQ(**(*ok)->value, Json::parse(R"({"turnId":"turn-1"})"));
  std::lock_guard lk2((*refused)->mu);
  ASSERT_TRUE((*refused)->value);
  ASSERT_FALSE(*(*refused)->value);
  // The app-server's message is passed on with the key in it masked.
  EXPECT_EQ((*refused)->value->error(), "Codex did not accept the question answer: bad key ***");
}

// The answer task of the engine core writes the reply through the run's input channel.
TEST(CodexRequests, TheAnswerRouteWritesTheReplyToTheAppServer) {
  AnswerBuilders builders;
  add_codex_answer_builders(builders);
  RequestHarness h;
  // A pipe takes the place of the app-server's input: the channel owns the write end and the test
  // reads the other.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  auto channel = std::make_shared<InputChannel>(UniqueFd(fds[1]));
  h.registry->attach_input("run-1", channel);
  (void)h.feed(
      R"({"id":5,"method":"item/tool/requestUserInput","params":{"questions":[{"id":"q","question":"Go?"}]}})");
  auto bad =
      runtime::block_on(answer_question(h.registry, builders, {}, "thr-1", "5", Json::parse(R"({"Go?":3})")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(h.parked("5")) << "a refused answer leaves the question parked";
  auto done = runtime::block_on(
      answer_question(h.registry, builders, {}, "thr-1", "5", Json::parse(R"({"Go?":"yes"})")));
  ASSERT_TRUE(done) << done.error();
  // The answer task has finished by now, so its bytes are already in the pipe and the read does
  // not wait. They must parse as a single JSON value, which also shows that the refused answer
  // wrote nothing before it.
  char buf[512];
  ssize_t n = ::read(read_end.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(Json::parse(std::string(buf, size_t(n))),
            Json::parse(R"({"jsonrpc":"2.0","id":5,"result":{"answers":{"q":{"answers":["yes"]}}}})"));
  // Once the reply is written the question is removed, so it cannot be answered a second time.
  EXPECT_FALSE(h.parked("5"));
}

}  // namespace
}  // namespace quilm::engine::codex_app
