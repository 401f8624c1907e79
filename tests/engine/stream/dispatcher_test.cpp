// The run-event dispatcher's state rules: what each item does to the run's state, the registry and
// the agent's standard input, beyond the event shapes (tested with the run events).
#include "engine/stream/dispatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/runtime.h"
#include "core/time.h"
#include "engine/stream/mcp_runtime.h"
#include "engine/support.h"

namespace quilm::engine {
namespace {

namespace t = timeline;
using reader::dispatch_run_event;
using testing::CollectingSink;

// Holds one run, "r1", filed in a fresh registry, with a sink that collects its events and a
// stream state on a hand-driven clock. Tests feed events through d() one at a time and then look
// at the sink, the registry, the entry or the state. The clock is declared before the state
// because the state's initializer uses it.
class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    sink = std::make_shared<CollectingSink>();
    // The context keeps its own pointer to the sink, so a test that swaps in a new sink has to set
    // ctx.sink as well.
    ctx = RunContext{.engine = "claude",
                     .run_id = "r1",
                     .launch_key = std::nullopt,
                     .sink = sink,
                     .registry = RunRegistry::create(),
                     .db = nullptr};
    // The entry kept here shares its question and plan tables with the registry's copy, which is
    // why tests can look for parked items in entry directly.
    entry = RunEntry::fresh("r1", std::make_shared<std::atomic<bool>>(false), std::make_shared<TaskSlot>());
    ctx.registry->update_run("r1", entry);
  }
  void d(TimelineEvent e) { dispatch_run_event(ctx, state, std::move(e)); }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Json& e : sink->items()) out.push_back(e["kind"].get<std::string>());
    return out;
  }
  // Needs at least one event in the sink, as back() on an empty list is undefined.
  Json last() const { return sink->items().back(); }
  // Gives the run a standard input whose other end the test reads.
  int attach_stdin() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The channel owns the write end. The read end goes to the caller, who closes it.
    entry.input = std::make_shared<InputChannel>(UniqueFd(fds[1]));
    // The entry was first filed without an input, so it is filed again for the dispatcher to find
    // the channel.
    ctx.registry->update_run("r1", entry);
    return fds[0];
  }
  static std::string read_line_from(int fd) {
    std::string out;
    char c;
    // Reading byte by byte leaves whatever follows the newline in the pipe for the next call. A
    // timeout, an error or end of input returns the bytes gathered so far, so a missing answer
    // shows up as a failed comparison and not as a hang.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0 || ::read(fd, &c, 1) != 1) break;
      if (c == '\n') break;
      out += c;
    }
    return out;
  }

  std::shared_ptr<CollectingSink> sink;
  RunContext ctx;
  RunEntry entry;
  ManualClock clock;
  reader::StreamState state{std::nullopt, clock};
};

TEST_F(Dispatcher, LiveDoneParksTheProcessAndTheNextTextResumesTheTurn) {
  // With a launch key, a session id and background tasks, done leaves the stream open and files
  // the run as a live session. The tests that send done with none of these see it as the end of
  // the run.
  ctx.launch_key = LaunchKey{.model = "opus"};
  d(t::SessionId{"s1"});
  d(t::BackgroundTasks{2});
  d(t::Done{std::nullopt, std::nullopt});
  EXPECT_TRUE(state.resume_pending);
  EXPECT_FALSE(state.closed);
  ASSERT_TRUE(ctx.registry->get_live_session("s1"));
  EXPECT_EQ(ctx.registry->get_live_session("s1")->run_id, "r1");
  // The first text after the parked done puts turn_resumed ahead of its own event and takes the
  // session off the live list. The second text adds only its delta, so two texts make three
  // events.
  d(t::Delta{"more"});
  d(t::Delta{"again"});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"session", "done", "turn_resumed", "delta", "delta"}));
  EXPECT_TRUE(sink->items()[2]["data"].is_null());
  EXPECT_FALSE(ctx.registry->get_live_session("s1"));
}

TEST_F(Dispatcher, AfterTheEndOnlySessionIdsCount) {
  struct Case {
    const char* name;
    TimelineEvent ending;
    const char* kind;
  };
  const Case cases[] = {{"a final done", t::Done{std::nullopt, Json::object()}, "done"},
                        {"an error", t::Error{"bad"}, "error"},
                        {"end of stream with a stashed error", t::EndOfStream{}, "error"},
                        {"end of stream without", t::EndOfStream{}, "done"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<CollectingSink>();
    ctx.sink = sink;
    // The previous case left its state closed, which would drop this case's ending as well.
    state = reader::StreamState(std::nullopt, clock);
    if (std::string_view(c.name) == "end of stream with a stashed error") {
      // Only the later of two pending errors is kept: "first" is replaced, and the end of the
      // stream reports "stashed".
      d(t::PendingError{"first"});
      d(t::PendingError{"stashed"});
    }
    d(TimelineEvent(c.ending));
    d(t::Delta{"x"});
    d(assistant_event("y"));
    d(t::Usage{Json(1)});
    d(t::Error{"later"});
    d(t::Done{std::nullopt, std::nullopt});
    d(t::SessionId{"s2"});
    // Of the six events sent after the ending only the session id gets through, so the sink holds
    // two.
    EXPECT_EQ(kinds(), (std::vector<std::string>{c.kind, "session"}));
    if (std::string_view(c.name) == "end of stream with a stashed error") {
      EXPECT_EQ(sink->items()[0]["data"], "stashed");
    }
    if (std::string_view(c.name) == "end of stream without") {
      EXPECT_EQ(json::dump(sink->items()[0]["data"]), R"({"usage":null})");
    }
    EXPECT_EQ(sink->items()[1]["sessionId"], "s2");
  }
}

// The run's task-list reader gives tool calls the todos their input expresses; a call whose engine
// reported a task list keeps it.
TEST_F(Dispatcher, TheRunsTodosReaderGivesToolCallsTheirTodos) {
  ctx.input_todos = [](const Json& args) -> std::optional<TodosPayload> {
    if (!args.contains("todos")) return std::nullopt;
    return TodosPayload{.items = {TodoItem{.content = "from input", .status = "pending"}}, .replace = true};
  };
  d(tool::tool_event("TodoWrite", Json::parse(R"({"todos":["t"]})")));
  d(tool::tool_event("Read", Json::parse(R"({"path":"a"})")));
  t::Item reported = tool::tool_event("TodoWrite", Json::parse(R"({"todos":["t"]})"));
  // The input of this call would yield "from input" through the reader, so seeing "reported"
  // proves that the engine's own list wins.
  reported.todos =
      TodosPayload{.items = {TodoItem{.content = "reported", .status = "done"}}, .replace = false};
  d(std::move(reported));
  const auto& items = sink->items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["data"]["todos"]["items"][0]["content"], "from input");
  EXPECT_FALSE(items[1]["data"].contains("todos"));
  EXPECT_EQ(items[2]["data"]["todos"]["items"][0]["content"], "reported");
}

TEST_F(Dispatcher, FailureTextsAreShownWithTheirSecretsMasked) {
  struct Case {
    const char* secret;
    const char* shown;
  } cases[] = {
      {"sk-abcdefghijklmnopqrstuvwx", "***"},
      {"Bearer eyJhbGciOiJIUzI1NiJ9.payload", "***"},
      {"api_key=abc123secretvalue", "***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    for (int which = 0; which < 3; ++which) {
      sink = std::make_shared<CollectingSink>();
      ctx.sink = sink;
      // An error ends the stream and later events would be dropped, so each kind of failure starts
      // with a fresh state.
      state = reader::StreamState(std::nullopt, clock);
      const std::string text = std::string("agent said: ") + c.secret + " (exit 1)";
      if (which == 0) d(t::Warn{text});
      if (which == 1) d(t::Retry{text, 1, 3});
      if (which == 2) d(t::Error{text});
      const auto items = sink->items();  // a copy: the sink's list is guarded
      ASSERT_EQ(items.size(), 1u);
      const Json& data = items[0]["data"];
      // The payload is plain text for some events and an object for others; dumping the object
      // lets one text search serve both.
      const std::string shown = data.is_string() ? data.get<std::string>() : json::dump(data);
      EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
      EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
      // The words around the secret must survive, so blanking the whole message would fail here.
      EXPECT_NE(shown.find("agent said: "), std::string::npos) << shown;
    }
  }
}

TEST_F(Dispatcher, SessionIdIsAnnouncedOnceAndFilesTheRunUnderIt) {
  d(t::SessionId{"s1"});
  d(t::SessionId{"s1"});
  // Done names the session that is already known, so it causes no second announcement.
  d(t::Done{"s1", std::nullopt});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"session", "done"}));
  auto copy = ctx.registry->get_run("s1");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->run_id, "r1");
  EXPECT_EQ(copy->questions, entry.questions) << "copies share the run's tables";
  d(t::SessionId{"r1"});  // an id equal to the run id is not filed again
  // The event still goes out although the run is done, since session ids are the one thing that
  // passes after the end.
  EXPECT_EQ(sink->items().back()["data"], "r1");
}

TEST_F(Dispatcher, DoneCarriesItsSessionWithoutAnnouncingIt) {
  d(t::Done{"s7", std::nullopt});
  // The id travels only on the done event's envelope; no session event is made from it.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"done"}));
  EXPECT_EQ(last()["sessionId"], "s7");
}

// A session driver parks its answer route before it reports the question; the question's input
// must not replace it.
TEST_F(Dispatcher, ARouteParkedBeforeTheQuestionStays) {
  entry.questions->put("q2", Json::parse(R"({"dsh":{"eventId":"q2"}})"));
  d(t::Question{"q2", std::nullopt, Json::parse(R"({"questions":[2]})")});
  // The question came with {"questions":[2]}, yet the table still holds the driver's route. The
  // question event itself is sent all the same.
  EXPECT_EQ(json::dump(*entry.questions->get("q2")), R"({"dsh":{"eventId":"q2"}})");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"question"}));
}

TEST_F(Dispatcher, QuestionsAndPlanReviewsAreParkedOnTheRun) {
  d(t::Question{"q1", "tu1", Json::parse(R"({"questions":[1]})")});
  EXPECT_TRUE(entry.questions->get("q1"));
  d(t::QuestionSettled{"q1"});
  EXPECT_FALSE(entry.questions->get("q1"));

  PlanReview next;
  next.plan_id = "p-next";
  // A next-turn review is shown but not parked, while a native request is parked until it is
  // settled. Both send a plan_review event.
  next.review_kind = PlanReviewKind::NextTurn;
  next.revision = 3;
  d(t::PlanReady{Json::object(), next});
  EXPECT_FALSE(entry.plan_reviews->get("p-next"));

  PlanReview native = next;
  native.plan_id = "p-native";
  native.review_kind = PlanReviewKind::NativeRequest;
  d(t::PlanReady{Json("opaque text"), native});
  ASSERT_TRUE(entry.plan_reviews->get("p-native"));
  // A request that is not an object is wrapped under "opaque" beside the revision. An object, as
  // in the next step, is kept as it is with the revision added.
  EXPECT_EQ(json::dump(*entry.plan_reviews->get("p-native")), R"({"revision":3,"opaque":"opaque text"})");
  // The same plan id is used again, so this request replaces the parked one.
  d(t::PlanReady{Json::parse(R"({"requestId":"x"})"), native});
  EXPECT_EQ(json::dump(*entry.plan_reviews->get("p-native")), R"({"requestId":"x","revision":3})");
  d(t::PlanReviewSettled{"p-native", "approved", 3});
  EXPECT_FALSE(entry.plan_reviews->get("p-native"));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"question", "question_settled", "plan_review", "plan_review",
                                               "plan_review", "plan_review_settled"}));
  EXPECT_EQ(sink->items()[2]["data"]["planId"], "p-next");
}

TEST_F(Dispatcher, ControlRequestsAreAnsweredOnStandardInputWithoutAnEvent) {
  const int rd = attach_stdin();
  // The outer subtype is "success" because the request was answered; the refusal itself is the
  // inner "deny".
  d(t::ToolPermissionRequest{"req-1", "Bash"});
  EXPECT_EQ(
      read_line_from(rd),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"req-1","response":)"
      R"({"behavior":"deny","message":"This client cannot show tool-permission prompts; the Bash call was )"
      R"(denied. Work around it, or tell the user what you would have run so they can approve it another way."}}})");
  d(t::ElicitationRequest{"req-2"});
  EXPECT_EQ(
      read_line_from(rd),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"req-2","response":{"action":"decline"}}})");
  // Of the three requests only this one gets an "error" subtype, with the unknown subtype named in
  // the text so that the agent is not left waiting.
  d(t::UnsupportedControlRequest{"req-3", "rewind"});
  EXPECT_EQ(
      read_line_from(rd),
      R"({"type":"control_response","response":{"subtype":"error","request_id":"req-3","error":"unsupported control request subtype: rewind"}})");
  EXPECT_TRUE(sink->items().empty());
  ::close(rd);
}

TEST_F(Dispatcher, FinalDoneClosesTheAgentsInput) {
  const int rd = attach_stdin();
  d(t::Done{std::nullopt, std::nullopt});
  char c;
  pollfd p{rd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  // The fixture's entry still holds the channel at this point, so end of input can only come from
  // the channel being closed, not from its last owner going away.
  EXPECT_EQ(::read(rd, &c, 1), 0) << "the agent reads end of input";
  ::close(rd);
}

TEST_F(Dispatcher, GenerationTimeRunsBetweenTextAndWhatStopsIt) {
  using std::chrono::milliseconds;
  // Gives 0 when the event carries no genMs, so a missing time fails the comparisons below without
  // throwing.
  auto gen_of_last = [&] {
    const Json e = last();
    return e.contains("genMs") ? e["genMs"].get<int>() : 0;
  };
  // A tool entry with a result does not stop the timer.
  d(t::Delta{"a"});
  clock.advance(milliseconds(50));
  d(tool::todo_tool_event("Read", Json("ok")));
  clock.advance(milliseconds(50));
  d(t::Usage{Json::object()});
  // The text starts the timer, and the tool entry with a result halfway leaves it running: 50 + 50
  // = 100.
  EXPECT_EQ(gen_of_last(), 100);
  // One without a result does.
  d(t::Thinking{"b"});
  clock.advance(milliseconds(30));
  d(tool::tool_event("Read", std::nullopt));
  clock.advance(milliseconds(100));
  d(t::Usage{Json::object()});
  // The tool entry without a result stopped the timer at 30, so the 100 ms after it do not count.
  EXPECT_EQ(gen_of_last(), 30);
  // A usage right after another carries no generation time.
  d(t::Usage{Json::object()});
  EXPECT_FALSE(last().contains("genMs"));
  // A message boundary's timer runs through tool entries and answer messages until it stops.
  d(t::MessageBoundary{true});
  clock.advance(milliseconds(20));
  d(tool::tool_event("Read", std::nullopt));
  d(assistant_event("x"));
  clock.advance(milliseconds(20));
  d(t::MessageBoundary{false});
  // The boundary stopped the timer at 20 + 20 = 40, so this half second must not show in the time
  // that done reports.
  clock.advance(milliseconds(500));
  d(t::Done{std::nullopt, std::nullopt});
  EXPECT_EQ(gen_of_last(), 40);
}

TEST_F(Dispatcher, McpReportsAreStoredForRunsWithARuntime) {
  // The stored reports outlive a single test, so they are cleared here and again at the end.
  mcp_runtime::reset_for_tests();
  // A server may be reported as an object with a status or as a bare name.
  std::vector<Json> servers{Json::parse(R"({"name":"quilm-computer","status":"connected"})"), Json("Docs")};
  // Tools go to servers by the name between the double underscores, whatever its case:
  // MCP__docs__search belongs to "Docs" and is stored as "search". mcp__docsx__y must not match on
  // the shared prefix, and Read belongs to no server.
  std::vector<std::string> tools{"Read", "mcp__quilm-computer__screenshot", "MCP__docs__search",
                                 "mcp__docsx__y"};
  d(t::McpInit{servers, tools});
  EXPECT_FALSE(mcp_runtime::entry("/w")) << "a run without a runtime key drops the report";
  // Ties the run to the runtime key "/w"; the same report sent before this line was dropped.
  mcp_runtime::register_session("r1", "/w");
  d(t::SessionId{"s1"});
  d(t::McpInit{servers, tools});
  auto stored = mcp_runtime::entry("/w");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->servers.size(), 2u);
  EXPECT_EQ(stored->servers[0].tools, std::vector<std::string>{"screenshot"});
  EXPECT_TRUE(stored->servers[0].computer_use);
  EXPECT_EQ(stored->servers[1].tools, std::vector<std::string>{"search"});
  EXPECT_EQ(stored->session_id, "s1");
  EXPECT_FALSE(stored->seen);
  d(t::Error{"gone"});
  EXPECT_TRUE(mcp_runtime::entry("/w")->seen) << "an error marks the runtime seen";
  mcp_runtime::reset_for_tests();
}

}  // namespace
}  // namespace quilm::engine
