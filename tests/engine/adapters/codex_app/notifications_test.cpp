// Recorded app-server frames through the run's incoming handler: the run events they become, the
// replies they get and what they leave parked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/adapters/codex_app/app_server.h"
#include "engine/json_util.h"
#include "engine/support.h"
#include "support/files.h"
#include "support/golden.h"

namespace quilm::engine::codex_app {
namespace {

using testing::CollectingSink;

// Each harness stands for one run, "run-1", on thread "thr-1". A frame goes in as text through
// feed() or as parsed JSON through handle(), and its effects show up in three places: the returned
// outcome, the events collected in sink, and the fields of run that the handler updates. state and
// run carry over from one frame to the next, so what a frame produces can depend on those fed
// before it.
struct Harness {
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::shared_ptr<RunRegistry> registry = RunRegistry::create();
  RunContext ctx;
  // The stream starts out on "thr-1". The thread/started case below names "thr-2" instead and
  // expects a session event for it.
  reader::StreamState state{std::string("thr-1")};
  CodexRunState run;

  explicit Harness(bool plan_mode = false) {
    ctx.engine = "codex";
    ctx.run_id = "run-1";
    ctx.sink = sink;
    ctx.registry = registry;
    // The registry entry is filed under the same id as ctx.run_id, so that a lookup by the run's
    // id finds it.
    RunEntry entry =
        RunEntry::fresh("run-1", std::make_shared<std::atomic<bool>>(false), std::make_shared<TaskSlot>());
    entry.pid = 7;
    registry->update_run("run-1", entry);
    run.workspace_path = "/ws";
    run.plan_mode = plan_mode;
    // The turn/completed frames in the table name this same id. The replay of recordings clears it
    // and takes the id from the recorded replies instead.
    run.turn_id = "turn-1";
  }

  IncomingOutcome feed(const std::string& frame) { return handle(Json::parse(frame)); }
  IncomingOutcome handle(const Json& frame) { return handle_server_request(ctx, state, run, frame); }

  // "kind data" of every event, data as compact JSON.
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    // String data keeps its JSON quotes, so a text delta reads as delta "Hel" while an object
    // reads as served {"model":"b"}.
    for (const auto& e : sink->items())
      out.push_back(e["kind"].get<std::string>() + " " + json::dump(e["data"]));
    return out;
  }
};

// The frames of a case go to one harness in order, and events is the complete list they must
// produce. An unexpected extra event therefore fails the case just as a missing one does, and an
// empty list means that nothing may be shown.
struct FrameCase {
  const char* name;
  bool plan_mode;
  std::vector<const char*> frames;
  std::vector<std::string> events;
};

TEST(CodexNotifications, RecordedFramesBecomeRunEvents) {
  const std::string long_command(200, 'x');
  // Blank or unusable parts are dropped before anything is shown: the summary ["a"," ",3] with the
  // content ["b"] becomes "a\nb", and an empty delta gives no event. A command's text is trimmed
  // for the label, but its args keep the original spacing; a command of only spaces gets the label
  // "tool". A file change gives one entry per path when it starts, so two changes make two entries
  // and an item without changes makes none. Its completion is a single entry with "patch":true
  // that carries the result.
  const FrameCase cases[] = {
      {"streamed text is not repeated by its completion",
       false,
       {R"({"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"Hel"}})",
        R"({"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"lo"}})",
        R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"Hello"}}})",
        R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m2","text":"Unstreamed"}}})",
        R"({"method":"item/agentMessage/delta","params":{"itemId":"m3","delta":""}})"},
       {R"(delta "Hel")", R"(delta "lo")", R"(message {"role":"assistant","text":"Unstreamed"})"}},
      {"reasoning: deltas, then an unstreamed item's summary and content",
       false,
       {R"({"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r1","delta":"plan"}})",
        R"({"method":"item/completed","params":{"item":{"type":"reasoning","id":"r1","summary":["plan"]}}})",
        R"({"method":"item/completed","params":{"item":{"type":"reasoning","id":"r2","summary":["a"," ",3],"content":["b"]}}})"},
       {R"(thinking "plan")", R"(thinking "a\nb")"}},
      {"command, file change and MCP tool entries",
       false,
       {R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"c1","command":"  ls -la ","cwd":"/ws","status":"inProgress"}}})",
        R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","command":"ls -la","aggregatedOutput":"ok\n","exitCode":0,"cwd":"/ws"}}})",
        R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"c2","command":" "}}})",
        R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f1","changes":[{"path":"a.txt","kind":"add","diff":"+a"},{"path":"b.txt","kind":"delete"}]}}})",
        R"({"method":"item/completed","params":{"item":{"type":"fileChange","id":"f1","status":"completed","changes":[]}}})",
        R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f2"}}})",
        R"({"method":"item/started","params":{"item":{"type":"mcpToolCall","id":"t1","server":"s","arguments":{"q":1},"error":null}}})"},
       {R"(message {"role":"tool","text":"ls -la","args":{"command":"  ls -la ","cwd":"/ws"}})",
        R"(message {"role":"tool","text":"ls -la","result":{"aggregatedOutput":"ok\n","exitCode":0},"patch":true})",
        R"(message {"role":"tool","text":"tool","args":{"command":" "}})",
        R"(message {"role":"tool","text":"apply_patch","path":"a.txt","args":{"path":"a.txt","kind":"add","diff":"+a"}})",
        R"(message {"role":"tool","text":"apply_patch","path":"b.txt","args":{"path":"b.txt","kind":"delete"}})",
        R"(message {"role":"tool","text":"apply_patch","result":{"status":"completed"},"patch":true})",
        R"(message {"role":"tool","text":"mcp","args":{"server":"s","arguments":{"q":1}}})"}},
      {"thread, reroute, warnings and the end of the turn",
       false,
       {R"({"method":"thread/started","params":{"thread":{"id":"thr-2"}}})",
        R"({"method":"model/rerouted","params":{"fromModel":"a","toModel":"b"}})",
        R"({"method":"error","params":{"error":{"message":"stream hiccup"}}})",
        R"({"method":"error","params":{}})", R"({"method":"something/new","params":{"x":1}})",
        R"({"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"completed"}}})"},
       {R"(session "thr-2")", R"(served {"model":"b"})", R"(warn "stream hiccup")",
        R"(warn "codex reported an error")"}},
      {"a failed turn without a message",
       false,
       {R"({"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"failed"}}})"},
       {R"(error "codex reported a failed turn")"}},
      {"plan drafts only in plan mode",
       false,
       {R"({"method":"item/plan/delta","params":{"threadId":"thr-1","delta":"# Plan"}})",
        R"({"method":"item/completed","params":{"threadId":"thr-1","item":{"type":"plan","id":"p1","text":"# Plan"}}})"},
       {}},
      {"plan drafts in plan mode",
       true,
       {R"({"method":"item/plan/delta","params":{"threadId":"thr-1","delta":"# Plan"}})",
        R"({"method":"item/plan/delta","params":{"delta":"no thread"}})"},
       {R"(plan_draft {"planId":"thr-1/plan","text":"# Plan","replace":false})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per case keeps the memory of streamed items apart. The completion of m1 is
    // silent only because its deltas were fed to the same harness before it.
    Harness h(c.plan_mode);
    // Outcomes are dropped here because this table is about events; the next test looks at the
    // outcomes.
    for (const char* f : c.frames) (void)h.feed(f);
    EXPECT_EQ(h.shown(), c.events);
  }
  // The tool name of a long command is its first 120 characters.
  Harness h;
  (void)h.feed(R"({"method":"item/started","params":{"item":{"type":"commandExecution","command":")" +
               long_command + R"("}}})");
  ASSERT_EQ(h.sink->items().size(), 1u);
  // The command has 200 characters and the label keeps 120 of them.
  EXPECT_EQ(h.sink->items()[0]["data"]["text"], std::string(120, 'x'));
}

// Ignore means that the frame needs no reply and the wait goes on; it does not mean that the frame
// had no effect. turn/failed ends the wait and also reports the message found in turn.error. Only
// the last event is compared, so whatever the delta showed before it does not matter.
TEST(CodexNotifications, OnlyTheTurnsEndStopsTheWait) {
  Harness h;
  EXPECT_EQ(h.feed(R"({"method":"item/agentMessage/delta","params":{"delta":"x"}})").kind,
            IncomingOutcome::Kind::Ignore);
  EXPECT_EQ(h.feed(R"({"method":"turn/failed","params":{"turn":{"error":{"message":"quota"}}}})").kind,
            IncomingOutcome::Kind::TurnFinished);
  EXPECT_EQ(h.shown().back(), R"(error "quota")");
}

// Usage is taken from "last" and not from "total", so the input count is 10 and not 99. A null
// count is left out instead of being stored as null, which is why the expected object has no
// cached entry. The window size is accepted in either of two places: directly in params, or inside
// tokenUsage.
TEST(CodexNotifications, TokenUsageIsKeptForTheEndOfTheRun) {
  Harness h;
  (void)h.feed(R"({"method":"thread/tokenUsage/updated","params":{"modelContextWindow":200000,
      "tokenUsage":{"total":{"inputTokens":99},"last":{"inputTokens":10,"cachedInputTokens":null,"outputTokens":5}}}})");
  EXPECT_TRUE(h.sink->items().empty()) << "no event until the run ends";
  ASSERT_TRUE(h.run.last_usage);
  EXPECT_EQ(*h.run.last_usage,
            Json::parse(R"({"input_tokens":10,"output_tokens":5,"model_context_window":200000})"));
  // The pinned app-server's form: the window inside "tokenUsage".
  (void)h.feed(R"({"method":"thread/tokenUsage/updated","params":{
      "tokenUsage":{"total":{"inputTokens":99},"last":{"inputTokens":12,"outputTokens":6},"modelContextWindow":64000}}})");
  EXPECT_EQ(*h.run.last_usage,
            Json::parse(R"({"input_tokens":12,"output_tokens":6,"model_context_window":64000})"));
  // A report without a "last" object keeps the earlier usage.
  (void)h.feed(R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{}}}})");
  // 12 is the count of the second report, so the third one neither cleared nor replaced it.
  EXPECT_EQ((*h.run.last_usage)["input_tokens"], 12);
}

// What the pinned app-server (0.169.0) wrote during the real-peer runs of driver_peer_test.cpp,
// recorded with QUILM_REGENERATE=1 into tests/data/codex/app-server-<name>.jsonl, replayed through
// the run's incoming handler. Each app-server of a recording starts with its reply to "initialize"
// and is replayed in a harness of its own; the events, replies and the usage kept for the end of the
// run are compared with app-server-<name>.expected.txt (QUILM_REGENERATE=1 rewrites it).
TEST(CodexNotifications, RecordedAppServerStreams) {
  // The length of plan_mode is also the number of app-servers the recording must contain. "plan"
  // has two: the first is replayed in plan mode, the second outside it.
  struct Recording {
    const char* name;
    std::vector<bool> plan_mode;  // per app-server of the recording
  } recordings[] = {
      {"text", {false}},       {"reasoning-command", {false, false}},
      {"questions", {false}},  {"patch", {false}},
      {"plan", {true, false}},
  };
  // QUILM_TEST_DATA has to be set in the environment, with the recordings in its "codex"
  // directory.
  const std::filesystem::path dir = std::filesystem::path(std::getenv("QUILM_TEST_DATA")) / "codex";
  for (const Recording& r : recordings) {
    SCOPED_TRACE(r.name);
    std::ifstream in(dir / (std::string("app-server-") + r.name + ".jsonl"));
    ASSERT_TRUE(in) << "record it: QUILM_REGENERATE=1 ctest -R CodexAppPeerTest";
    std::vector<std::vector<Json>> servers;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto frame = json::parse(line);
      ASSERT_TRUE(frame) << line;
      const Json* id = json_util::member(*frame, "id");
      // A result with id 1 opens a new group. Looking for "result" as well keeps a request that
      // happens to carry id 1 from splitting the stream. The check for an empty list makes the
      // back() below valid even if the first line is some other frame.
      if (servers.empty() || (id && *id == 1 && frame->contains("result"))) servers.emplace_back();
      servers.back().push_back(std::move(*frame));
    }
    // This has to hold before the loop, which indexes plan_mode by the number of the app-server.
    ASSERT_EQ(servers.size(), r.plan_mode.size());
    std::string got;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      Harness h(r.plan_mode[i]);
      // The harness's "turn-1" would be wrong for a recording, whose replies carry their own turn
      // ids.
      h.run.turn_id.reset();
      got += "--- app-server " + std::to_string(i + 1) + "\n";
      for (const Json& frame : servers[i]) {
        // Replies have no method and are not passed to the handler, so the turn id is picked out
        // of them here. It must be in place before the frames that follow, since questions in an
        // agent message are shown only once the turn has an id.
        if (const Json* result = json_util::member(frame, "result"))
          if (const std::string* turn = json_util::text_at(*result, "turn", "id")) h.run.turn_id = *turn;
        if (!frame.contains("method")) continue;
        // The count taken before the frame marks where its own events begin, so they are written
        // right after it and before its outcome line.
        const std::size_t before = h.sink->items().size();
        IncomingOutcome out = h.handle(frame);
        const auto items = h.sink->items();
        for (std::size_t k = before; k < items.size(); ++k) {
          Json data = items[k]["data"];
          // These two fields change with the time of the replay and would make the text differ on
          // every run. They are erased from a copy, not from the collected event.
          if (data.is_object())
            for (const char* t : {"createdAt", "updatedAt"}) data.erase(t);
          got += items[k]["kind"].get<std::string>() + " " + json::dump(data) + "\n";
        }
        // An Ignore outcome adds no line of its own.
        if (out.kind == IncomingOutcome::Kind::Reply) got += "reply " + json::dump(out.reply) + "\n";
        if (out.kind == IncomingOutcome::Kind::Parked) got += "parked\n";
        if (out.kind == IncomingOutcome::Kind::TurnFinished) got += "turn finished\n";
      }
      got += "usage " + (h.run.last_usage ? json::dump(*h.run.last_usage) : std::string("none")) + "\n";
    }
    const std::filesystem::path expected = dir / (std::string("app-server-") + r.name + ".expected.txt");
    // When regenerating, the file is written first and then read back, so the comparison below
    // passes with the new text.
    if (quilm::testing::regenerate_golden()) quilm::testing::write(expected, got);
    EXPECT_EQ(got, quilm::testing::slurp(expected));
  }
}

}  // namespace
}  // namespace quilm::engine::codex_app
