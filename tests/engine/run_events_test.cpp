/*
 * Pins down the JSON that timeline events turn into and the per-run stream state that sends them
 * out. An event goes through reader::run_event_for, which yields a kind and data or nothing;
 * StreamState then wraps these in an envelope with run, session, engine, sequence number and
 * timestamp and hands it to a sink. Sequence numbers and generation time live in the StreamState,
 * so a test that needs numbering from 1 makes a fresh one. Where times are compared, a ManualClock
 * supplies them, so the expected values are exact.
 */
#include "engine/run_events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/record.h"
#include "core/time.h"
#include "engine/support.h"
#include "support/files.h"

namespace quilm::engine {
namespace {

using testing::CollectingSink;
namespace t = timeline;

using quilm::testing::J;

// One row of the shape table. The test puts the run, session, engine and seq in front of the
// envelope text and ts after it, so a row spells out just the kind and data members, without outer
// braces.
struct ShapeCase {
  const char* name;
  TimelineEvent event;
  const char* envelope;  // JSON text of the whole envelope, or nullptr when the event shows nothing
};

// Fields left unset here show up in the "plan ready" row with their defaults: null for the run id,
// native plan id, decision and its times, an empty execPermission and execution "not_started".
// Changing a value here means changing that row's text too.
PlanReview sample_review() {
  PlanReview r;
  r.plan_id = "p1";
  r.engine = "claude";
  r.session_id = "s";
  r.workspace_path = "/w";
  r.revision = 2;
  r.title = "T";
  r.content = "do it";
  r.content_hash = "00000000000000ff";
  r.complete = true;
  r.review_kind = PlanReviewKind::NextTurn;
  r.status = PlanReviewStatus::AwaitingReview;
  r.created_at = 5;
  r.updated_at = 6;
  return r;
}

// Each timeline event as the front end receives it: the envelope of the first event of run "r1" of
// engine "claude" in session "s1", emitted at Unix millisecond 1700000000000.
TEST(RunEventShapes, TimelineEventToEnvelope) {
  TodosPayload todos{.items = {TodoItem{.id = "1", .content = "c", .status = "active"}}, .replace = false};
  // The rows fix which unknown values become null and which vanish. A permission denial keeps path
  // and toolUseId as null, while a launch drops a blank model, an absent effort and a false
  // reportsServed. The comparison model has three states: no value leaves the key out, a set but
  // empty inner optional gives null, and a string gives that string. Values such as the session id
  // of a Done or the native payload of a ready plan do not reach the data.
  const ShapeCase cases[] = {
      {"delta", t::Delta{"he"}, R"("kind":"delta","data":"he")"},
      {"thinking", t::Thinking{"hm"}, R"("kind":"thinking","data":"hm")"},
      {"assistant message", assistant_event("hello"),
       R"("kind":"message","data":{"role":"assistant","text":"hello"})"},
      {"tool call with everything",
       t::Item{.role = "tool",
               .text = "Edit",
               .path = "a.txt",
               .todos = todos,
               .tool_call_id = "c1",
               .args = J(R"({"file_path":"a.txt"})"),
               .result = Json("ok"),
               .patch = true},
       R"("kind":"message","data":{"role":"tool","text":"Edit","path":"a.txt","todos":{"items":[{"id":"1","content":"c","status":"active"}],"replace":false},"args":{"file_path":"a.txt"},"result":"ok","toolCallId":"c1","patch":true})"},
      {"session", t::SessionId{"s2"}, R"("kind":"session","data":"s2")"},
      {"usage", t::Usage{J(R"({"input_tokens":3})")}, R"("kind":"usage","data":{"input_tokens":3})"},
      {"error", t::Error{"boom"}, R"("kind":"error","data":"boom")"},
      {"warn", t::Warn{"careful"}, R"("kind":"warn","data":"careful")"},
      {"retry", t::Retry{.message = "again", .attempt = 2, .max = 5},
       R"("kind":"retry","data":{"attempt":2,"max":5,"message":"again"})"},
      {"permission denied, partly known", t::PermissionDenied{.message = "no", .tool = "Bash"},
       R"("kind":"permission_denied","data":{"tool":"Bash","path":null,"message":"no","toolUseId":null})"},
      {"question",
       t::Question{.request_id = "q1", .tool_use_id = std::nullopt, .input = J(R"({"questions":[]})")},
       R"("kind":"question","data":{"requestId":"q1","toolUseId":null,"input":{"questions":[]}})"},
      {"question settled", t::QuestionSettled{"q1"},
       R"("kind":"question_settled","data":{"requestId":"q1"})"},
      {"plan draft", t::PlanDraft{.plan_id = "p", .text = "x", .replace = true},
       R"("kind":"plan_draft","data":{"planId":"p","text":"x","replace":true})"},
      {"plan ready", t::PlanReady{.native_payload = Json(nullptr), .review = sample_review()},
       R"("kind":"plan_review","data":{"planId":"p1","engine":"claude","sessionId":"s","workspacePath":"/w","runId":null,"revision":2,"title":"T","content":"do it","contentHash":"00000000000000ff","complete":true,"reviewKind":"next_turn","nativePlanId":null,"execPermission":"","status":"awaiting_review","execution":"not_started","decision":null,"decisionIntentAt":null,"appliedAt":null,"createdAt":5,"updatedAt":6,"supersededBy":null})"},
      {"plan review settled", t::PlanReviewSettled{.plan_id = "p", .status = "expired", .revision = -1},
       R"("kind":"plan_review_settled","data":{"planId":"p","revision":-1,"status":"expired"})"},
      {"compaction", t::Compaction{.reason = std::nullopt, .active = true},
       R"("kind":"compaction","data":{"active":true,"reason":null})"},
      {"done without usage", t::Done{}, R"("kind":"done","data":{"usage":null})"},
      {"done with usage", t::Done{.session_id = "x", .usage = J(R"({"o":1})")},
       R"("kind":"done","data":{"usage":{"o":1}})"},
      {"model", t::Model{"m"}, R"("kind":"model","data":"m")"},
      {"effort", t::Effort{"high"}, R"("kind":"effort","data":"high")"},
      {"launch, all set",
       t::Launch{.model = "m",
                 .effort = "e",
                 .comparison_model = std::optional<std::string>("c"),
                 .reports_served = true},
       R"("kind":"launch","data":{"model":"m","effort":"e","comparisonModel":"c","reportsServed":true})"},
      {"launch, blanks left out and null comparison kept",
       t::Launch{.model = "  ",
                 .effort = std::nullopt,
                 .comparison_model = std::optional<std::string>(),
                 .reports_served = false},
       R"("kind":"launch","data":{"comparisonModel":null})"},
      {"launch without comparison", t::Launch{.model = "m"}, R"("kind":"launch","data":{"model":"m"})"},
      {"served", t::Served{.model = " ", .effort = "low"}, R"("kind":"served","data":{"effort":"low"})"},
      {"message boundary", t::MessageBoundary{true}, nullptr},
      {"pending error", t::PendingError{"later"}, nullptr},
      {"end of stream", t::EndOfStream{}, nullptr},
      {"tool permission request", t::ToolPermissionRequest{"r", "Bash"}, nullptr},
      {"elicitation", t::ElicitationRequest{"r"}, nullptr},
      {"unsupported control", t::UnsupportedControlRequest{"r", "x"}, nullptr},
      {"mcp init", t::McpInit{}, nullptr},
      {"background tasks", t::BackgroundTasks{2}, nullptr},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = reader::run_event_for(c.event);
    // A null envelope marks an event that is used internally and must produce no run event at all,
    // not even an empty one.
    if (!c.envelope) {
      EXPECT_FALSE(ev.has_value());
      continue;
    }
    // Has to be an ASSERT, since ev is dereferenced below and an empty optional there would be
    // undefined behaviour.
    ASSERT_TRUE(ev.has_value());
    ManualClock clock(1'700'000'000'000);
    // A new state for each row keeps the sequence number at 1, which the expected text has built
    // in.
    reader::StreamState state(std::string("s1"), clock);
    CollectingSink sink;
    state.emit(sink, "r1", "claude", ev->kind, ev->data);
    ASSERT_EQ(sink.items().size(), 1u);
    const std::string want = std::string(R"({"runId":"r1","sessionId":"s1","engine":"claude","seq":1,)") +
                             c.envelope + R"(,"ts":1700000000000})";
    // The expected text is parsed and dumped again, so both sides have the same spacing and
    // escaping and only the content can differ.
    EXPECT_EQ(json::dump(sink.items()[0]), json::dump(J(want)));
  }
}

TEST(StreamState, NumbersEventsAndStampsThemFromTheClock) {
  // A wall time below zero is clamped: -5 must come out as a ts of 0.
  ManualClock clock(-5);  // before 1970
  reader::StreamState state(std::nullopt, clock);
  std::vector<Json> items;
  int flushes = 0;
  // This sink is built from two callbacks, one taking each event and one counting flushes, so the
  // test also shows that emit alone does not flush: two emits and one explicit flush leave the
  // count at 1.
  auto sink = make_run_sink(
      std::string(kPluginAgentEvent), [&](Json e) { items.push_back(std::move(e)); }, [&] { ++flushes; });
  EXPECT_EQ(sink->event_name(), "plugin-agent://event");
  state.emit(*sink, "r", "codex", RunEventKind::Delta, "a");
  // The clock is read at each emit, so the second event carries 42 while the first keeps its 0.
  clock.set_wall_ms(42);
  state.emit(*sink, "r", "codex", RunEventKind::Delta, "b");
  sink->flush();
  EXPECT_EQ(flushes, 1);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["seq"], 1);
  EXPECT_EQ(items[0]["ts"], 0);
  // Without a session the key is still present, with null as its value; genMs by contrast is left
  // out entirely when there is no generation time.
  EXPECT_TRUE(items[0]["sessionId"].is_null());
  EXPECT_EQ(items[1]["seq"], 2);
  EXPECT_EQ(items[1]["ts"], 42);
  EXPECT_FALSE(items[1].contains("genMs"));
}

// The envelope is written field by field for speed; it must stay the RunEventEnvelope record's
// own JSON, for every kind, with and without a session and a generation time.
TEST(StreamState, EnvelopesAreTheRecordsOwnJson) {
  // Walks the enum by number from 0 to Served, so it relies on gapless values with Served as the
  // last one. A kind added after Served would not be covered until this bound moves.
  for (int k = 0; k <= static_cast<int>(RunEventKind::Served); ++k) {
    for (bool session : {false, true}) {
      // A generation time of 0 means none: the record's gen_ms then stays unset and the envelope
      // must have no such member.
      for (std::uint64_t gen : {std::uint64_t(0), std::uint64_t(1234)}) {
        const auto kind = static_cast<RunEventKind>(k);
        SCOPED_TRACE(::testing::Message() << kind_name(kind) << " session " << session << " gen " << gen);
        ManualClock clock(1'700'000'000'123);
        reader::StreamState state(
            session ? std::optional<std::string>("0199a0f2-7c1e-7d21-9c43-5f1e2d3c4b5a") : std::nullopt,
            clock);
        CollectingSink sink;
        const Json data =
            J(R"({"text":"a longer answer text than any small-string buffer holds","n":[1,2]})");
        // The run id must not be a plugin one: for codex those have Error and Done held back, and
        // the sink would be empty for these kinds instead of holding one item.
        reader::emit_run_event(state, sink, "run-with-a-long-identifier", "codex", kind, data, gen);
        ASSERT_EQ(sink.items().size(), 1u);
        RunEventEnvelope env;
        env.run_id = "run-with-a-long-identifier";
        if (session) env.session_id = "0199a0f2-7c1e-7d21-9c43-5f1e2d3c4b5a";
        env.engine = "codex";
        env.seq = 1;
        env.kind = kind;
        env.data = data;
        env.ts = 1'700'000'000'123;
        if (gen) env.gen_ms = gen;
        const Json got = sink.items()[0];
        const Json want = json::to_value(env);
        EXPECT_EQ(json::dump(got), json::dump(want));
        EXPECT_EQ(got, want);  // the same number kinds too, not only the same text
        // The JSON library's == treats a signed and an unsigned number of equal value as the same,
        // so the stored types of seq and ts are compared on their own.
        EXPECT_EQ(got["seq"].type(), want["seq"].type());
        EXPECT_EQ(got["ts"].type(), want["ts"].type());
      }
    }
  }
}

// Only time between start and stop counts, added up over several stretches: 250 + 50 before the
// stop, nothing for the 1000 after it, then 100 more, which makes 400.
TEST(StreamState, GenerationTimeGoesOnUsageAndDoneOnce) {
  ManualClock clock;
  reader::StreamState state(std::nullopt, clock);
  CollectingSink sink;
  state.start_gen_timer(false);
  clock.advance(std::chrono::milliseconds(250));
  state.start_gen_timer(true);  // already running: neither restarts nor becomes sticky
  EXPECT_FALSE(state.gen_sticky);
  clock.advance(std::chrono::milliseconds(50));
  state.stop_gen_timer();
  clock.advance(std::chrono::milliseconds(1000));  // not generating
  state.start_gen_timer(true);
  EXPECT_TRUE(state.gen_sticky);
  clock.advance(std::chrono::milliseconds(100));
  // The first take_gen_ms hands over the 400 collected so far. The clock does not move before the
  // second call, which therefore has nothing left to report, and that envelope goes out without
  // genMs.
  reader::emit_run_event(state, sink, "r", "claude", RunEventKind::Usage, Json::object(),
                         state.take_gen_ms());
  reader::emit_run_event(state, sink, "r", "claude", RunEventKind::Usage, Json::object(),
                         state.take_gen_ms());
  reader::emit_run_event(state, sink, "r", "claude", RunEventKind::Done, Json::object(), 0);
  auto items = sink.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["genMs"], 400);
  EXPECT_FALSE(items[1].contains("genMs"));
  EXPECT_FALSE(items[2].contains("genMs"));
  // Once the usage and done events are out, the timer is neither running nor sticky, so a later
  // start begins from a clean state.
  EXPECT_FALSE(state.gen_started);
  EXPECT_FALSE(state.gen_sticky);
}

TEST(StreamState, PluginRunsOfPiAndCodexHoldTheirTerminalEventToTheEnd) {
  struct Case {
    const char* run_id;
    const char* engine;
    bool held;
  };
  // Both conditions are needed for holding: a plugin run id and an engine named exactly "pi" or
  // "codex". The rows "pi-x" and "codexx" guard against a prefix match on the engine name.
  const Case cases[] = {
      {"pa-plug-1", "codex", true}, {"pa-plug-1", "pi", true},      {"run-1", "codex", false},
      {"pa-plug-1", "pi-x", false}, {"pa-plug-1", "codexx", false}, {"pa-plug-1", "claude", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.run_id) + " " + c.engine);
    reader::StreamState state;
    CollectingSink sink;
    // Error and Done are the terminal events here. On a held run the Error waits, the Delta passes
    // straight through, and the Done takes the place of the waiting Error, which is then never
    // sent.
    state.emit(sink, c.run_id, c.engine, RunEventKind::Error, "bad");
    state.emit(sink, c.run_id, c.engine, RunEventKind::Delta, "text");
    state.emit(sink, c.run_id, c.engine, RunEventKind::Done, J(R"({"usage":null})"));
    std::vector<std::string> kinds;
    for (const Json& e : sink.items()) kinds.push_back(e["kind"]);
    if (!c.held) {
      EXPECT_EQ(kinds, (std::vector<std::string>{"error", "delta", "done"}));
      continue;
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"delta"}));
    // The delta took number 1, so the flushed done gets 2 and the error emitted afterwards goes
    // out at once as 3. Numbering at send time keeps the sequence free of gaps even though one
    // event was dropped.
    state.flush(sink, c.run_id, c.engine);
    state.emit(sink, c.run_id, c.engine, RunEventKind::Error, "after");
    auto items = sink.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1]["kind"], "done");   // the later terminal event replaced the earlier one
    EXPECT_EQ(items[1]["seq"], 2);         // and took its number only when it went out
    EXPECT_EQ(items[2]["kind"], "error");  // after the flush nothing is held
    EXPECT_EQ(items[2]["seq"], 3);
  }
}

TEST(RunEventKind, NamesRoundTrip) {
  // Depends on the same gapless numbering up to Served as the envelope test above.
  for (int k = 0; k <= static_cast<int>(RunEventKind::Served); ++k) {
    auto kind = static_cast<RunEventKind>(k);
    EXPECT_EQ(kind_from_name(kind_name(kind)), kind);
  }
  EXPECT_EQ(kind_name(RunEventKind::PermissionDenied), "permission_denied");
  // Lookup is case-sensitive: "done" is a kind's name, "Done" is not and gives an empty result.
  EXPECT_FALSE(kind_from_name("Done"));
}

}  // namespace
}  // namespace quilm::engine
