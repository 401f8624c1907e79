// The stream-json reader line by line: the rules whose effect the run's envelopes do not show
// (what it keeps between lines, the init catalogue, targets of denials, context windows).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine/adapters/claude/claude.h"

namespace quilm::engine::claude_stream {
namespace {

namespace stdfs = std::filesystem;

// One event as a short text: its kind and the fields the tests look at.
std::string describe(const TimelineEvent& e) {
  // At most one of these branches matches, since a variant holds one alternative at a time. An
  // absent optional field prints as "-", while an empty string prints as nothing: a result whose
  // call is unknown reads "item  id=" with two spaces.
  if (auto* d = std::get_if<timeline::Delta>(&e)) return "delta " + d->text;
  if (auto* t = std::get_if<timeline::Thinking>(&e)) return "thinking " + t->text;
  if (auto* i = std::get_if<timeline::Item>(&e))
    return fmt::format("item {} id={} path={} args={} result={}{}", i->text, i->tool_call_id.value_or("-"),
                       i->path.value_or("-"), i->args ? json::dump(*i->args) : "-",
                       i->result ? json::dump(*i->result) : "-", i->patch ? " patch" : "");
  if (auto* s = std::get_if<timeline::SessionId>(&e)) return "session " + s->id;
  if (auto* u = std::get_if<timeline::Usage>(&e)) return "usage " + json::dump(u->value);
  if (auto* p = std::get_if<timeline::PermissionDenied>(&e))
    return fmt::format("denied tool={} path={} id={} {}", p->tool.value_or("-"), p->path.value_or("-"),
                       p->tool_use_id.value_or("-"), p->message);
  if (auto* d = std::get_if<timeline::Done>(&e))
    return fmt::format("done {} {}", d->session_id.value_or("-"), d->usage ? json::dump(*d->usage) : "-");
  if (auto* x = std::get_if<timeline::Error>(&e)) return "error " + x->text;
  // Servers are printed in full but tools only as a count, so the expected text stays short even
  // for a long tool list.
  if (auto* m = std::get_if<timeline::McpInit>(&e)) {
    std::string s = "init";
    for (const auto& srv : m->servers) s += " " + json::dump(srv);
    return s + fmt::format(" tools={}", m->tools.size());
  }
  if (auto* b = std::get_if<timeline::BackgroundTasks>(&e)) return fmt::format("tasks {}", b->count);
  // Other kinds still print their index, so an unexpected event shows up as a mismatch and does
  // not vanish.
  return fmt::format("kind#{}", e.index());
}

// Feeds the lines to one engine and describes the events afterwards in the order they came. What
// the reader remembers stays in the engine, so a later call with the same engine carries on from
// there.
std::vector<std::string> read_lines(EngineAdapter& engine, const std::vector<std::string>& lines) {
  std::vector<TimelineEvent> events;
  for (const auto& l : lines) engine.parse_line(l, events);
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

using Lines = std::vector<std::string>;

TEST(ClaudeStream, WhatTheReaderCarriesBetweenLines) {
  // Opens block 1 for call tu_1. Its empty input counts as none, so the entry it gives shows
  // args=-.
  const std::string start =
      R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu_1","name":"Edit","input":{}}}})";
  // The piece is itself a fragment of JSON text carried inside a JSON string, so it has to be
  // quoted and escaped: {"file_path": goes in as "{\"file_path\":".
  auto delta = [](std::string piece) {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":)" +
           json::dump(Json(piece)) + "}}}";
  };
  // Refers to the same index as the start line; that index ties the pieces to their call.
  const std::string stop = R"({"type":"stream_event","event":{"type":"content_block_stop","index":1}})";
  struct Case {
    const char* what;
    Lines lines;
    Lines events;
  };
  // In the denial case tu_1 reports the path from its own input although the text names another.
  // For tu_2 and tu_3 the path comes from the text, without the quotes and brackets around it or
  // the full stop behind it. A bare "/" is no target, so tu_4 has none. tu_5 is an error without
  // denial wording and tu_6 has the wording without is_error, so neither gives an event.
  const std::vector<Case> cases = {
      {"a call streamed in pieces gives one entry at the start and one with the whole input",
       {start, delta(R"({"file_path":)"), delta(R"( "/w/a.txt",)"), delta(R"( "old_string":"x"})"), stop},
       {"item Edit id=tu_1 path=- args=- result=-",
        R"(item Edit id=tu_1 path=/w/a.txt args={"file_path":"/w/a.txt","old_string":"x"} result=-)"}},
      {"broken or empty collected input gives no second entry; the block is gone after its stop",
       {start, delta(R"({"file_path":)"), stop, start, stop, delta("{}"), stop},
       {"item Edit id=tu_1 path=- args=- result=-", "item Edit id=tu_1 path=- args=- result=-"}},
      {"a result is named after its call; the top-level toolUseResult wins over the block's content",
       {start,
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_1","content":"done"}]},"toolUseResult":{"ok":true}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_9","content":"plain"}]}})"},
       {"item Edit id=tu_1 path=- args=- result=-",
        R"(item Edit id=tu_1 path=- args=- result={"ok":true} patch)",
        R"(item  id=tu_9 path=- args=- result="plain" patch)"}},
      {"a denial's target is the path the call's input named, else the first path in its text",
       {start, delta(R"({"file_path":"/w/secret.txt"})"), stop,
        R"({"type":"user","message":{"content":[)"
        R"({"type":"tool_result","tool_use_id":"tu_1","is_error":true,"content":"Permission denied: C:\\x is outside the allowed roots"},)"
        R"({"type":"tool_result","tool_use_id":"tu_2","is_error":true,"content":[{"type":"text","text":"Writing to ('/etc/hosts'), requires approval"}]},)"
        R"({"type":"tool_result","tool_use_id":"tu_3","is_error":true,"content":"permission denied for C:/Users/x. Ask again"},)"
        R"({"type":"tool_result","tool_use_id":"tu_4","is_error":true,"content":"requires approval: / and nothing else"},)"
        R"({"type":"tool_result","tool_use_id":"tu_5","is_error":true,"content":"exit code 2"},)"
        R"({"type":"tool_result","tool_use_id":"tu_6","content":"The user has not granted it yet, requires approval"}]}})"},
       {"item Edit id=tu_1 path=- args=- result=-",
        R"(item Edit id=tu_1 path=/w/secret.txt args={"file_path":"/w/secret.txt"} result=-)",
        R"(denied tool=Edit path=/w/secret.txt id=tu_1 Permission denied: C:\x is outside the allowed roots)",
        "denied tool=- path=/etc/hosts id=tu_2 Writing to ('/etc/hosts'), requires approval",
        "denied tool=- path=C:/Users/x id=tu_3 permission denied for C:/Users/x. Ask again",
        "denied tool=- path=- id=tu_4 requires approval: / and nothing else"}},
      {"a compaction rewrites the next result's usage, keeping its window; the one after is left alone",
       {R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"postTokens":12000}})",
        R"({"type":"result","session_id":" s1 ","usage":{"input_tokens":99,"output_tokens":70,"model_context_window":200000}})",
        R"({"type":"result","usage":{"input_tokens":1,"output_tokens":2}})"},
       {R"(usage {"input_tokens":12000,"total_tokens":12000})",
        R"(done s1 {"input_tokens":12000,"output_tokens":70,"total_tokens":12070,"model_context_window":200000})",
        R"(done - {"input_tokens":1,"output_tokens":2})"}},
      {"the empty result after a stopped background task is dropped, once",
       {R"({"type":"system","subtype":"task_notification","status":"stopped"})",
        R"({"type":"result","num_turns":0,"result":""})", R"({"type":"result","num_turns":0,"result":""})"},
       {"done - -"}},
      {"a system line gives its session first, whatever it says; a known subtype with wrong types gives "
       "nothing",
       {R"({"type":"system","subtype":"status","session_id":"s2"})",
        R"({"type":"system","subtype":"compact_boundary","session_id":"s2","compactMetadata":{"postTokens":"many"}})",
        R"({"type":"system","subtype":"background_tasks_changed","tasks":[1,2,3]})"},
       {"session s2", "session s2", "tasks 3"}},
  };
  // In the compaction case the 12000 tokens left replace the 99 input tokens of the next result.
  // Its 70 output tokens stay, so the total becomes 12070. The result after that keeps its own
  // numbers, which shows that the correction is used once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new engine for each case, because remembered calls would leak: several cases use the id
    // tu_1, and a result would take its name from an earlier case.
    ClaudeEngine engine;
    EXPECT_EQ(read_lines(engine, c.lines), c.events);
  }
}

// Needs QUILM_TEST_DATA to name the folder that holds the recorded streams.
TEST(ClaudeStream, InitCatalogue) {
  // The init line the real program printed with the computer-use driver mounted.
  std::ifstream recorded(stdfs::path(std::getenv("QUILM_TEST_DATA")) /
                         "streams/claude-computer-use-init.jsonl");
  std::string first;
  // Also fails when the recording could not be opened, so the first case cannot run on an empty
  // line.
  ASSERT_TRUE(std::getline(recorded, first));
  struct Case {
    const char* what;
    std::string line;
    Lines events;
  };
  // The recorded case leaves its events empty because the loop checks it separately. In the third
  // case the number 3 is not a tool name, so two tools count. Names and status are trimmed, and
  // the blank name and the bare string "z" are skipped.
  const std::vector<Case> cases = {
      {"recorded", first, {}},
      {"no servers, even with tools",
       R"({"type":"system","subtype":"init","tools":["Bash"],"mcp_servers":[]})",
       {}},
      {"the other spelling; nameless entries skipped; status left out when absent",
       R"({"type":"system","subtype":"init","tools":["a",3,"b"],"mcpServers":[{"name":" x ","status":" failed "},{"name":"  "},{"name":"y"},"z"]})",
       {R"(init {"name":"x","status":"failed"} {"name":"y"} tools=2)"}},
      {"servers that are not a list", R"({"type":"system","subtype":"init","mcp_servers":{"name":"x"}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClaudeEngine engine;
    Lines got = read_lines(engine, {c.line});
    // Wrapped in a std::string so that the characters are compared and not two pointers. The
    // session id and the tool count belong to the recording, so just the beginnings of its two
    // events are checked.
    if (std::string(c.what) == "recorded") {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_TRUE(got[0].starts_with("session "));
      EXPECT_TRUE(got[1].starts_with(R"(init {"name":"quilm-computer","status":"connected"} tools=)"))
          << got[1];
      // Skips the exact comparison below, which would hold the recorded events against an empty
      // list.
      continue;
    }
    EXPECT_EQ(got, c.events);
  }
}

// Checks the choice of window twice with the same input: through the helper functions, then
// through a complete result line.
TEST(ClaudeStream, LargestContextWindow) {
  struct Case {
    const char* what;
    const char* model_usage;
    std::optional<std::int64_t> window;
  };
  // An entry's total adds its input, output and both cache counts. In the tie case 4 + 6 equals
  // the 10 of the first entry, so the later window, 300, wins. In the third case the entries with
  // 99 tokens drop out because "1m" and 2.5 are not integers, and a window of 0 is not positive,
  // which leaves the entry with a single token.
  const Case cases[] = {
      {"the largest total wins",
       R"({"a":{"inputTokens":10,"contextWindow":100},"b":{"outputTokens":20,"contextWindow":200}})", 200},
      {"a tie goes to the later entry",
       R"({"a":{"inputTokens":10,"contextWindow":100},"b":{"cacheReadInputTokens":4,"cacheCreationInputTokens":6,"contextWindow":300}})",
       300},
      {"entries without a positive integer window do not count",
       R"({"a":{"inputTokens":9,"contextWindow":0},"b":{"inputTokens":1,"contextWindow":50},"c":{"inputTokens":99,"contextWindow":"1m"},"d":{"inputTokens":99,"contextWindow":2.5}})",
       50},
      {"none at all", R"({"a":{"inputTokens":9}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json usage = Json::parse(c.model_usage);
    std::optional<std::int64_t> got;
    // Looks for the first entry with a usable window and hands it over as the starting candidate
    // together with the rest of the range. The helper covers everything from there to the end,
    // hence the break. In the third case the start is "b", as the window of "a" is 0.
    for (auto it = usage.begin(); it != usage.end(); ++it) {
      if (auto first = codebuddy::context_window_field(it.value())) {
        got = claude::largest_context_window(it, usage.end(), *first).second;
        break;
      }
    }
    EXPECT_EQ(got, c.window);
    // The reader adds the same window to a result's usage that has none.
    ClaudeEngine engine;
    // The usage here has no window of its own, so any window in the event must come from
    // modelUsage.
    Lines done = read_lines(engine, {R"({"type":"result","usage":{"output_tokens":1},"modelUsage":)" +
                                     std::string(c.model_usage) + "}"});
    // Without a usable window the field is left out altogether, not written as null or 0.
    const std::string expected =
        c.window ? fmt::format(R"(done - {{"output_tokens":1,"model_context_window":{}}})", *c.window)
                 : std::string(R"(done - {"output_tokens":1})");
    EXPECT_EQ(done, Lines{expected});
  }
}

// Each adapter keeps its own reading state: a CodeBuddy run never sees a Claude run's tool calls.
TEST(ClaudeStream, AdaptersNeverShareTheirState) {
  // The input arrives complete in the start line, so no delta lines are needed.
  const std::string start =
      R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"tu_1","name":"Read","input":{"file_path":"/w/a"}}}})";
  const std::string result =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_1","content":"x"}]}})";
  ClaudeEngine claude_engine;
  CodebuddyEngine codebuddy_engine;
  // The events are of no interest here; the call is made for what the Claude reader remembers
  // afterwards.
  read_lines(claude_engine, {start});
  EXPECT_EQ(claude_engine.stream_state().tool_names.count("tu_1"), 1u);
  EXPECT_TRUE(codebuddy_engine.stream_state().tool_names.empty());
  // The CodeBuddy reader has not seen the call, so its result has no name.
  EXPECT_EQ(read_lines(codebuddy_engine, {result}), Lines{R"(item  id=tu_1 path=- args=- result="x" patch)"});
  // The same line through the engine that saw the start is named Read, and reading it in the other
  // adapter in between has not disturbed that.
  EXPECT_EQ(read_lines(claude_engine, {result}),
            Lines{R"(item Read id=tu_1 path=- args=- result="x" patch)"});
}

}  // namespace
}  // namespace quilm::engine::claude_stream
