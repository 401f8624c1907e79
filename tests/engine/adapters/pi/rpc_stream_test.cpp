// The pi RPC output mapping: chunk frames, each event type, and the dialog answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/pi/pi_family.h"
#include "engine/run_events.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;
namespace t = timeline;
using Events = std::vector<TimelineEvent>;

// The data goes in as given: the caller does the Base64 encoding, so a test can also send a part
// that is not valid.
std::string frame(const std::string& id, std::uint64_t index, std::uint64_t count, const std::string& data) {
  return json::dump(
      Json{{"type", "rpc_chunk"}, {"chunkId", id}, {"index", index}, {"count", count}, {"data", data}});
}

// Each event in a comparable text form.
std::string show(const TimelineEvent& e) {
  // The return type is written out because std::visit needs the same type from each alternative,
  // while some branches return a literal and others a std::string.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Quotes a present text, so an absent value cannot be taken for a text that reads "none".
        auto opt = [](const std::optional<std::string>& s) {
          return s ? "\"" + *s + "\"" : std::string("none");
        };
        if constexpr (std::is_same_v<T, t::Delta>)
          return "delta " + v.text;
        else if constexpr (std::is_same_v<T, t::Thinking>)
          return "thinking " + v.text;
        else if constexpr (std::is_same_v<T, t::Item>)
          return "item " + v.text + " id=" + opt(v.tool_call_id) +
                 " args=" + (v.args ? json::dump(*v.args) : "none") +
                 " result=" + (v.result ? json::dump(*v.result) : "none");
        else if constexpr (std::is_same_v<T, t::SessionId>)
          return "session " + v.id;
        else if constexpr (std::is_same_v<T, t::Usage>)
          return "usage " + json::dump(v.value);
        else if constexpr (std::is_same_v<T, t::MessageBoundary>)
          return v.started ? "message-start" : "message-stop";
        else if constexpr (std::is_same_v<T, t::Error>)
          return "error " + v.text;
        else if constexpr (std::is_same_v<T, t::Warn>)
          return "warn " + v.text;
        else if constexpr (std::is_same_v<T, t::PendingError>)
          return "pending " + opt(v.text);
        else if constexpr (std::is_same_v<T, t::Retry>)
          return "retry " + v.message + " " + std::to_string(v.attempt) + "/" + std::to_string(v.max);
        else if constexpr (std::is_same_v<T, t::Question>)
          return "question " + v.request_id + " " + json::dump(v.input);
        else if constexpr (std::is_same_v<T, t::QuestionSettled>)
          return "settled " + v.request_id;
        else if constexpr (std::is_same_v<T, t::Compaction>)
          return "compaction " + opt(v.reason) + (v.active ? " on" : " off");
        else if constexpr (std::is_same_v<T, t::EndOfStream>)
          return "finish";
        else if constexpr (std::is_same_v<T, t::Done>)
          return "done";
        else if constexpr (std::is_same_v<T, t::Model>)
          return "model " + v.model;
        else if constexpr (std::is_same_v<T, t::Effort>)
          return "effort " + v.effort;
        else if constexpr (std::is_same_v<T, t::Served>)
          return "served " + opt(v.model) + " " + opt(v.effort);
        else
          return "other";
      },
      e);
}

// Feeds the lines to one engine in order and returns all their events as one list. The engine
// keeps its open chunk assemblies between calls, so a test can send some frames, look at
// pending_chunks() and send the rest later.
std::vector<std::string> map(PiFamilyEngine& engine, const std::vector<std::string>& lines) {
  Events events;
  for (const auto& l : lines) engine.parse_line(l, events);
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(show(e));
  return out;
}

// Maps one line through dispatch_rpc_line without an engine object, so no chunk state is involved
// and the served-model file is passed in by hand.
std::vector<std::string> map_one(std::string_view engine_id, const std::string& line,
                                 const std::optional<stdfs::path>& served = std::nullopt) {
  Events events;
  pi_family::dispatch_rpc_line(engine_id, served, line, events);
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(show(e));
  return out;
}

// Uses the pi engine, which gives no event for the drops below; the omp engine in the next test
// answers its drops with a warning.
TEST(PiRpcStream, ChunkFramesAreJoined) {
  auto engine = PiFamilyEngine::new_pi();
  const std::string msg =
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"héllo wörld"}})";
  // Cuts the message by bytes into 0-9, 10-29 and the rest, and encodes each piece by itself, so
  // that each part decodes alone and the joined bytes give the JSON back.
  const std::string a = ids::base64_encode(msg.substr(0, 10)), b = ids::base64_encode(msg.substr(10, 20)),
                    c = ids::base64_encode(msg.substr(30));
  // Out of order, with a repeated frame that does not count twice.
  EXPECT_EQ(map(*engine, {frame("x", 2, 3, c), frame("x", 0, 3, a), frame("x", 0, 3, "garbage")}),
            std::vector<std::string>{});
  // Parts 2 and 0 are held and part 1 is missing. Had the repeated index 0 counted, three frames
  // would have met the count of 3 and closed the assembly.
  EXPECT_EQ(engine->pending_chunks(), 1u);
  // Part 1 completes the set. Parts are joined by index, not by arrival (2, 0, 1), and the intact
  // text shows that the first copy of part 0 was kept.
  EXPECT_EQ(map(*engine, {frame("x", 1, 3, b)}), std::vector<std::string>{"delta héllo wörld"});
  EXPECT_EQ(engine->pending_chunks(), 0u);
  // Another count for the same id drops the assembly.
  EXPECT_EQ(
      map(*engine, {frame("y", 0, 3, a), frame("y", 1, 4, b), frame("y", 1, 3, b), frame("y", 2, 3, c)}),
      std::vector<std::string>{});
  // A part that is not Base64 (or not UTF-8) drops the whole message.
  EXPECT_EQ(map(*engine, {frame("z", 0, 2, "!!!"), frame("z", 1, 2, b)}), std::vector<std::string>{});
  // The bytes FF and FE never occur in UTF-8, so this part passes the Base64 step and fails as
  // text.
  EXPECT_EQ(map(*engine, {frame("u", 0, 1, ids::base64_encode("\xff\xfe"))}), std::vector<std::string>{});
  // Malformed frames are ignored.
  EXPECT_EQ(map(*engine, {frame("v", 1, 1, a), frame("v", 0, 0, a), R"({"type":"rpc_chunk","chunkId":"w"})",
                          R"({"type":"rpc_chunk","chunkId":"w","index":-1,"count":2,"data":""})"}),
            std::vector<std::string>{});
  // The "y" frame with count 4 threw away part 0, so the later parts 1 and 2 of 3 cannot complete.
  // The total of 1 also shows that "z", "u", "v" and "w" hold nothing, be it after a failed part,
  // an index equal to the count, a count of 0, missing fields or a negative index.
  EXPECT_EQ(engine->pending_chunks(), 1u);  // "y": its later frames started a new assembly
}

// Checks three limits on unfinished messages: parts per message, messages open at once and bytes
// per message. Going over one costs the message concerned and one warning, and the stream goes on.
TEST(PiRpcStream, WhatTheAgentCanMakeUsHoldIsBounded) {
  const std::string warn = "warn omp 协议帧错误,部分输出可能被截断";
  const std::string msg =
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"ok"}})";
  const std::string whole = ids::base64_encode(msg);
  auto engine = PiFamilyEngine::new_omp();

  // A frame that names more parts than a message may have reserves nothing; its later frames
  // are ignored without another warning.
  EXPECT_EQ(map(*engine, {frame("big", 0, kMaxRpcChunkCount + 1, whole),
                          frame("big", 1, kMaxRpcChunkCount + 1, whole)}),
            std::vector<std::string>{warn});
  EXPECT_EQ(engine->pending_chunks(), 0u);
  // The largest count still allowed is put together.
  EXPECT_EQ(map(*engine, {frame("edge", 1, kMaxRpcChunkCount, whole)}), std::vector<std::string>{});
  // Index 1 alone leaves "edge" incomplete, so it still takes one slot when the 300 messages below
  // arrive.
  EXPECT_EQ(engine->pending_chunks(), 1u);

  // Hundreds of message ids open at once: only the newest stay, each dropped one warns once, and
  // a message that then completes still comes through.
  std::vector<std::string> frames;
  for (int k = 0; k < 300; ++k) frames.push_back(frame("m" + std::to_string(k), 0, 2, whole));
  const auto opened = map(*engine, frames);
  // "edge" and the 300 new ids make 301 openings, and each one beyond the limit pushes out the
  // oldest. With a limit of 16, for example, that gives 285 warnings: one for "edge" and 284 for
  // m0 to m283.
  EXPECT_EQ(opened, std::vector<std::string>(300 + 1 - kMaxOpenRpcAssemblies, warn));
  EXPECT_EQ(engine->pending_chunks(), kMaxOpenRpcAssemblies);
  // This id has to be among the dropped ones, so 283 must be below 300 - kMaxOpenRpcAssemblies.
  // With a limit above 16 it would still be open, and its second part would complete it and lower
  // the pending count.
  EXPECT_EQ(map(*engine, {frame("m283", 1, 2, whole)}), std::vector<std::string>{})
      << "a dropped message's later part opens nothing";
  EXPECT_EQ(engine->pending_chunks(), kMaxOpenRpcAssemblies);
  // Part 0 already carries the whole message, so this frame only has to bring the number of parts
  // to 2.
  EXPECT_EQ(map(*engine, {frame("m299", 1, 2, ids::base64_encode(""))}),
            std::vector<std::string>{"delta ok"});
  EXPECT_EQ(engine->pending_chunks(), kMaxOpenRpcAssemblies - 1);

  // One message past the byte limit is dropped once; the next message on the stream still maps.
  auto fresh = PiFamilyEngine::new_omp();
  // Two parts of this length exceed the limit whether it is even or odd: limits of 100 and 101
  // both give 51 + 51 = 102.
  const std::string half(kMaxRpcAssemblyBytes / 2 + 1, 'A');
  EXPECT_EQ(map(*fresh, {frame("huge", 0, 3, half), frame("huge", 1, 3, half), frame("huge", 2, 3, half)}),
            std::vector<std::string>{warn});
  EXPECT_EQ(fresh->pending_chunks(), 0u);
  EXPECT_EQ(map(*fresh, {frame("next", 0, 1, whole)}), std::vector<std::string>{"delta ok"});
}

// Table of single lines and the events they give. A line that means nothing here, such as text
// that is not JSON or an unknown type, gives an empty list and no error.
TEST(PiRpcStream, Events) {
  struct Case {
    const char* name;
    // The id can change the outcome for the same line: a successful "compact" reply gives "done"
    // for omp and nothing for pi.
    const char* engine;
    // Labels and error texts arrive with blanks around them in several cases: " high " becomes
    // "high", and a blank finalError counts as absent, so the default "Automatic retry failed"
    // steps in.
    std::string line;
    // Order counts, as one line can give several events: "message_end" gives model, effort,
    // served, usage and then the warning. A usage without model_context_window gets it from
    // contextWindow, where the text "200000" becomes the number 200000; a usage that already has 5
    // there keeps 5.
    std::vector<std::string> events;
  };
  // For "agent_end", a missing isTerminal counts as true. A terminal end gives "done", or "error"
  // with the last assistant message's text ("last", not "first"). With isTerminal false or
  // willRetry true the error is only "pending", because the run may still go on.
  const Case cases[] = {
      {"thinking",
       "pi",
       R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"hm"}})",
       {"thinking hm"}},
      {"empty delta",
       "pi",
       R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":""}})",
       {}},
      {"other inner type",
       "pi",
       R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_delta","delta":"x"}})",
       {}},
      {"misshapen inner event",
       "pi",
       R"({"type":"session","id":"s","assistantMessageEvent":{"type":1}})",
       {}},
      {"not json", "pi", "warning: something", {}},
      {"unknown type", "pi", R"({"type":"queue_update"})", {}},
      {"message start", "pi", R"({"type":"message_start"})", {"message-start"}},
      {"session", "pi", R"({"type":"session","id":"sess-9"})", {"session sess-9"}},
      {"thinking level",
       "pi",
       R"({"type":"thinking_level_changed","thinkingLevel":" high "})",
       {"effort high", "served none \"high\""}},
      {"blank thinking level", "pi", R"({"type":"thinking_level_changed","thinkingLevel":"  "})", {}},
      {"thinking level named level",
       "pi",
       R"({"type":"thinking_level_changed","level":"medium"})",
       {"effort medium", "served none \"medium\""}},
      {"state reply",
       "pi",
       R"({"type":"response","command":"get_state","success":true,"data":{"sessionId":"s-1"}})",
       {"session s-1"}},
      {"prompt failed",
       "pi",
       R"({"type":"response","command":"prompt","success":false,"error":"busy"})",
       {"error omp 任务下发失败:busy"}},
      {"negotiation failed is silent",
       "omp",
       R"({"type":"response","command":"negotiate_protocol","success":false})",
       {}},
      {"another command failed",
       "pi",
       R"({"type":"response","command":"set_thinking_level","success":false})",
       {"warn omp 命令 set_thinking_level 失败:未知错误"}},
      {"a reply without command",
       "pi",
       R"({"type":"response","success":false,"error":"e"})",
       {"warn omp 命令  失败:e"}},
      {"frame error", "omp", R"({"type":"rpc_frame_error"})", {"warn omp 协议帧错误,部分输出可能被截断"}},
      {"compaction done", "omp", R"({"type":"response","command":"compact","success":true})", {"done"}},
      {"compaction failed",
       "omp",
       R"({"type":"response","command":"compact","success":false})",
       {"error omp 压缩失败:未知错误"}},
      {"pi has no compaction reply", "pi", R"({"type":"response","command":"compact","success":true})", {}},
      {"settled", "pi", R"({"type":"agent_settled"})", {"finish"}},
      {"tool start",
       "pi",
       R"({"type":"tool_execution_start","toolName":"bash","intent":" list files ","args":{"command":"ls"},"toolCallId":"c1"})",
       {R"(item bash · list files id="c1" args={"command":"ls"} result=none)"}},
      {"tool start with the intent as its name",
       "pi",
       R"({"type":"tool_execution_start","toolName":"bash","intent":"bash"})",
       {"item bash id=none args=none result=none"}},
      {"tool start without name",
       "pi",
       R"({"type":"tool_execution_start","toolCallId":"c2"})",
       {R"(item tool id="c2" args=none result=none)"}},
      {"tool end",
       "pi",
       R"({"type":"tool_execution_end","toolName":"bash","result":"ok","toolCallId":"c1"})",
       {R"(item bash id="c1" args=none result="ok")"}},
      {"message end",
       "pi",
       R"({"type":"message_end","message":{"model":" m-1 ","thinking_effort":"low","upstreamModel":"up-1","usage":{"input":3,"contextWindow":"200000"},"errorMessage":" overloaded "}})",
       {"model m-1", "effort low", "served \"up-1\" \"low\"",
        R"(usage {"input":3,"contextWindow":"200000","model_context_window":200000})", "warn overloaded"}},
      {"message end keeps its own context window",
       "pi",
       R"({"type":"message_end","model":"top","message":{"usage":{"model_context_window":5,"context_window":9}}})",
       {"model top", R"(usage {"model_context_window":5,"context_window":9})"}},
      {"message end with null usage", "pi", R"({"type":"message_end","message":{"usage":null}})", {}},
      {"compaction start",
       "omp",
       R"({"type":"auto_compaction_start","reason":" overflow "})",
       {"compaction \"overflow\" on"}},
      {"compaction end", "omp", R"({"type":"auto_compaction_end","reason":"x"})", {"compaction none off"}},
      {"retry start",
       "pi",
       R"({"type":"auto_retry_start","errorMessage":" 529 ","attempt":2,"maxAttempts":5})",
       {"retry 529 2/5"}},
      {"retry end success", "pi", R"({"type":"auto_retry_end","success":true})", {"retry  0/0"}},
      {"retry end failed",
       "pi",
       R"({"type":"auto_retry_end","success":false,"finalError":"  "})",
       {"retry  0/0", "pending \"Automatic retry failed\""}},
      {"turn end without error clears",
       "pi",
       R"({"type":"turn_end","message":{"role":"assistant"}})",
       {"pending none"}},
      {"turn end with stop reason error",
       "pi",
       R"({"type":"turn_end","message":{"stopReason":"error"}})",
       {"pending \"Model request failed\""}},
      {"agent end, terminal",
       "pi",
       R"({"type":"agent_end","isTerminal":true,"messages":[{"role":"assistant","errorMessage":"first"},{"role":"user"},{"role":"assistant","errorMessage":" last "}]})",
       {"error last"}},
      {"agent end, terminal and fine",
       "pi",
       R"({"type":"agent_end","isTerminal":true,"messages":[]})",
       {"done"}},
      {"agent end without isTerminal", "pi", R"({"type":"agent_end","messages":[]})", {"done"}},
      {"agent end without isTerminal, failed",
       "pi",
       R"({"type":"agent_end","messages":[{"role":"assistant","errorMessage":"boom"}]})",
       {"error boom"}},
      {"agent end, not terminal",
       "pi",
       R"({"type":"agent_end","isTerminal":false,"errorMessage":"e2"})",
       {"pending \"e2\""}},
      {"agent end that will retry",
       "pi",
       R"({"type":"agent_end","isTerminal":true,"willRetry":true,"errorMessage":"e1"})",
       {"pending \"e1\""}},
      {"select",
       "pi",
       R"({"type":"extension_ui_request","id":"q1","method":"select","title":"Pick","options":["a",2,"b"],"optionDetails":[{"description":"A!"},{},{"description":3}]})",
       {R"(question q1 {"questions":[{"question":"Pick","header":"提问","multiSelect":false,"options":[{"label":"a","description":"A!"},{"label":"b"}]}],"extui":{"method":"select"}})"}},
      {"select of numbers only",
       "pi",
       R"({"type":"extension_ui_request","id":"q1","method":"select","options":[1,2]})",
       {}},
      {"confirm",
       "pi",
       R"({"type":"extension_ui_request","id":"q2","method":"confirm","title":"Sure?","message":"It deletes"})",
       {R"(question q2 {"questions":[{"question":"Sure?\n\nIt deletes","header":"提问","multiSelect":false,"options":[{"label":"确认"},{"label":"取消"}]}],"extui":{"method":"confirm"}})"}},
      {"input",
       "pi",
       R"({"type":"extension_ui_request","id":"q3","method":"input"})",
       {R"(question q3 {"questions":[{"question":"","header":"提问","multiSelect":false,"options":[]}],"extui":{"method":"input"}})"}},
      {"dialog without id", "pi", R"({"type":"extension_ui_request","id":"","method":"input"})", {}},
      {"unknown dialog", "pi", R"({"type":"extension_ui_request","id":"q4","method":"notify"})", {}},
      {"cancel",
       "pi",
       R"({"type":"extension_ui_request","id":"c","method":"cancel","targetId":"q3"})",
       {"settled q3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the dialog cases, a select keeps only options that are texts: of "a", 2 and "b" the 2
    // goes, and if no option is left there is no question at all. An input has no options by
    // nature and is still asked.
    EXPECT_EQ(map_one(c.engine, c.line), c.events);
  }
}

// Each line of the file holds an id and the model that served it, split by a tab. A hit gives a
// "served" event with that model.
TEST(PiRpcStream, ServedModelFromTheFile) {
  quilm::testing::TempDir dir;
  const stdfs::path file = dir / "run.tsv";
  quilm::testing::write_file(file, "resp-1\tserved-a\nmsg-2\tserved-b\n");
  // Both ids are in the file with different models, so "served-a" shows that responseId goes
  // before the message id.
  EXPECT_EQ(map_one("pi", R"({"type":"message_end","message":{"responseId":"resp-1","id":"msg-2"}})", file),
            std::vector<std::string>{"served \"served-a\" none"});
  EXPECT_EQ(map_one("pi", R"({"type":"message_end","message":{"id":"msg-2"}})", file),
            std::vector<std::string>{"served \"served-b\" none"});
  // Without a file there is nothing to look up. A path that does not exist, as in the next check,
  // likewise gives no event and no error.
  EXPECT_EQ(map_one("pi", R"({"type":"message_end","message":{"id":"msg-2"}})"), std::vector<std::string>{});
  EXPECT_EQ(map_one("pi", R"({"type":"message_end","message":{"id":"msg-3"}})", dir / "missing.tsv"),
            std::vector<std::string>{});
  // The adapter reads the file it was given.
  auto engine = PiFamilyEngine::new_omp();
  engine->set_served_model_file(file.string());
  // The spelling response_id works as well as responseId. The model named in the message and the
  // one that served it stay two separate events.
  EXPECT_EQ(map(*engine, {R"({"type":"message_end","message":{"response_id":"resp-1","model":"asked"}})"}),
            (std::vector<std::string>{"model asked", "served \"served-a\" none"}));
}

TEST(PiRpcStream, Helpers) {
  // The cap of 120 counts characters over the whole label: "read", " · " and 113 x make 4 + 3 +
  // 113 = 120, and the two-byte dot turns that into 121 bytes.
  EXPECT_EQ(pi_family::join_with_middle_dot("read", std::string(200, 'x')).size(),
            120u + 1);  // "·" is 2 bytes
  EXPECT_EQ(pi_family::join_with_middle_dot("read", std::nullopt), "read");
  // A top-level error goes before one in the nested members named by the list. It may be an object
  // with a message, as here, or a plain text, as in the next check.
  EXPECT_EQ(pi_family::error_message_of(
                Json::parse(R"({"message":{"error":" e2 "},"error":{"message":"e1"}})"), {"message"}),
            "e1");
  EXPECT_EQ(pi_family::error_message_of(Json::parse(R"({"message":{"error":" e2 "}})"), {"message"}), "e2");
  EXPECT_EQ(pi_family::error_message_of(Json::parse(R"({"errorMessage":"  "})"), {}), std::nullopt);
}

// The way back for dialogs: the user's answers become the reply to the agent. The labels "确认" and
// "取消" must stay the same as those the "confirm" question offers in the Events test, since only
// the label tells yes from no.
TEST(PiRpcStream, DialogAnswers) {
  struct Case {
    const char* method;
    // No value, an empty object and JSON that is not an object all give "cancelled", which is a
    // different reply from "confirmed" with false.
    std::optional<Json> answers;
    const char* reply;
  };
  // Json{{"Pick", "b"}} becomes an object, because the inner list is a pair that starts with a
  // string. In the second case the number is skipped, the texts are joined as "a, b" and the
  // "other" member is not used. An answer that is itself an object is sent as its JSON text.
  const Case cases[] = {
      {"select", Json{{"Pick", "b"}}, R"({"type":"extension_ui_response","id":"r1","value":"b"})"},
      {"select", Json::parse(R"({"Pick":["a",1,"b"],"other":"x"})"),
       R"({"type":"extension_ui_response","id":"r1","value":"a, b"})"},
      {"input", Json::parse(R"({"q":{"k":1}})"),
       R"({"type":"extension_ui_response","id":"r1","value":"{\"k\":1}"})"},
      {"confirm", Json{{"Sure?", "确认"}}, R"({"type":"extension_ui_response","id":"r1","confirmed":true})"},
      {"confirm", Json{{"Sure?", "取消"}}, R"({"type":"extension_ui_response","id":"r1","confirmed":false})"},
      {"select", Json::object(), R"({"type":"extension_ui_response","id":"r1","cancelled":true})"},
      {"select", Json("b"), R"({"type":"extension_ui_response","id":"r1","cancelled":true})"},
      {"input", std::nullopt, R"({"type":"extension_ui_response","id":"r1","cancelled":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Compares the dumped text, so the order of the members (type, id, then the answer) is checked
    // too.
    EXPECT_EQ(json::dump(pi_family::answer_question(c.method, "r1", c.answers)), c.reply);
  }
}

}  // namespace
}  // namespace quilm::engine
