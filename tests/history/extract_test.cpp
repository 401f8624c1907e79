// Transcript extraction: each engine's lines to the assembled message list, cleaning, assembly,
// task lists from tool inputs, the line bound and the OpenCode reader.

#include <gtest/gtest.h>
#include <simdjson.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../support/files.h"
#include "../support/golden.h"
#include "../support/temp_dir.h"
#include "core/ids.h"
#include "core/json_fast.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "history/extract/messages.h"
#include "history/extract/summary.h"

namespace quilm::history::extract {
namespace {

using quilm::testing::TempDir;

// A text that does not parse marks the test as failed and yields a null Json, so the caller goes
// on. EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
// returns one.
Json J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// The assembled list of lines read the way a transcript file is.
std::vector<Message> run(std::string_view engine, const std::vector<std::string>& lines,
                         const std::set<std::string>& accepted = {}) {
  // One parser is made for the whole list and fed the lines in order, since a format may carry
  // state from one line to the next, as Claude's local-command turns do. The false asks for the
  // full mode; true is the summary mode, which builds no image data.
  LineParser parser = line_kind(engine, false);
  std::vector<ParsedMessage> kept;
  // One line can give several messages, and clean_message can refuse any of them by returning
  // nothing, so the number of kept messages has no fixed relation to the number of lines.
  for (const std::string& l : lines)
    for (ParsedMessage& m : parser(J(l)))
      if (auto c = clean_message(std::move(m), accepted)) kept.push_back(std::move(*c));
  // Numbering, the pairing of results with calls, the placing of usage and the durations are
  // settled here, after cleaning, so a dropped message takes no number.
  return assemble_messages(std::move(kept));
}

// "seq role text" per message, the compact form the tables compare.
std::vector<std::string> brief(const std::vector<Message>& ms) {
  // A message without text still gives an entry, which then ends in a space, as in "5 user " for a
  // message that holds only an image.
  std::vector<std::string> out;
  for (const Message& m : ms) out.push_back(fmt::format("{} {} {}", m.seq, m.role, m.text));
  return out;
}

using V = std::vector<std::string>;

// The caveat, the command tags, the meta line and the lone stdout block vanish, while the
// assistant line in their midst stays and becomes number 1. The last line shows the limit of the
// rule: a stdout block followed by other text is kept whole as a user turn.
TEST(HistoryExtract, ClaudeLocalCommandTurnsAndBlocks) {
  auto ms = run(
      "claude",
      {
          R"({"type":"user","message":{"content":"<local-command-caveat>Caveat</local-command-caveat>"}})",
          R"({"type":"user","message":{"content":"<command-name>/model</command-name><command-message>model</command-message><command-args></command-args>"}})",
          R"({"type":"assistant","message":{"content":[{"type":"text","text":"between"}]}})",
          R"({"type":"user","isMeta":true,"message":{"content":"meta"}})",
          R"({"type":"user","message":{"content":"<local-command-stdout>Set model</local-command-stdout>"}})",
          R"({"type":"user","message":{"content":"thanks"}})",
          R"({"type":"user","message":{"content":"<local-command-stdout>x</local-command-stdout> and more"}})",
      });
  EXPECT_EQ(brief(ms), (V{"1 assistant between", "2 user thanks",
                          "3 user <local-command-stdout>x</local-command-stdout> and more"}));
}

TEST(HistoryExtract, ClaudeEntries) {
  // The single assistant line becomes three messages in block order: text "a", the Edit call and
  // text "b". The two tool_result lines and the compact boundary give no message of their own but
  // act on messages already listed, so the image line is number 5.
  auto ms = run(
      "claude",
      {
          R"({"type":"user","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"go"}})",
          R"({"type":"assistant","timestamp":"2025-01-01T00:00:02Z","effort":"high","message":{"role":"assistant","model":"m1","usage":{"output_tokens":3},"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t1","name":"Edit","input":{"file_path":" src/x.cpp ","old":"1"}},{"type":"text","text":"b"}]}})",
          R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"done"}]}})",
          R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"second"}]}})",
          R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"postTokens":5000}})",
          R"({"type":"user","message":{"content":[{"type":"image","source":{"data":"QUJD"}}]}})",
      });
  ASSERT_EQ(brief(ms), (V{"1 user go", "2 assistant a", "3 tool Edit", "4 assistant b", "5 user "}));
  // The line's usage, model and effort go to the first text piece; the Edit message cut from the
  // same line carries no usage.
  EXPECT_EQ(ms[1].usage, J(R"({"output_tokens":3})"));
  EXPECT_EQ(ms[1].model, "m1");
  EXPECT_EQ(ms[1].effort, "high");
  // The user line is stamped 00:00:00 and the reply 00:00:02, so the duration is 2 seconds, given
  // in milliseconds.
  EXPECT_EQ(ms[1].duration_ms, 2000);
  EXPECT_FALSE(ms[2].usage);
  // The path is trimmed for use as a path, while the arguments keep the spaces around " src/x.cpp
  // " exactly as the engine wrote them.
  EXPECT_EQ(ms[2].path, "src/x.cpp");
  EXPECT_EQ(ms[2].args, J(R"({"file_path":" src/x.cpp ","old":"1"})"));
  EXPECT_EQ(ms[2].result, Json("done"));  // the second result for the same call is dropped
  // The compact boundary's figures land on the latest assistant reply.
  EXPECT_EQ(ms[3].usage, J(R"({"input_tokens":5000,"total_tokens":5000})"));
  // The source states no media type, and the data URL then says image/png.
  EXPECT_EQ(ms[4].images, V{"data:image/png;base64,QUJD"});

  // Summary mode builds no image data.
  LineParser summary = line_kind("claude", true);
  // With its only image left out the message has neither text nor picture, so the parser returns
  // no message at all rather than an empty one.
  auto s = summary(J(R"({"type":"user","message":{"content":[{"type":"image","source":{"data":"QUJD"}}]}})"));
  EXPECT_TRUE(s.empty());
}

// Three Qoder shapes are covered: a side chain marked by the string "true" instead of a boolean is
// dropped, text typed by a person on an assistant line becomes a trimmed user message, and a line
// with toolUseResult gives only its results, so its text block "ignored" does not show up.
TEST(HistoryExtract, QoderLines) {
  auto ms = run(
      "qoder",
      {
          R"({"type":"user","isSidechain":"true","message":{"content":"side"}})",
          R"({"type":"assistant","humanInput":{"text":"  typed  "},"message":{"content":[]}})",
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read"},{"type":"tool_use","id":"q2","name":"Grep"}]}})",
          R"({"type":"user","toolUseResult":{},"message":{"content":[{"type":"tool_result","tool_use_id":"q2","content":"r"},{"type":"text","text":"ignored"}]}})",
      });
  ASSERT_EQ(brief(ms), (V{"1 user typed", "2 tool Read", "3 tool Grep"}));
  // The k-th tool message takes the k-th id present, so Read gets q2's id and its result.
  EXPECT_EQ(ms[1].result, Json("r"));
  // Only one id is present for two calls. Read, the first call, has taken it, so nothing is left
  // for Grep and the result cannot reach it.
  EXPECT_FALSE(ms[2].result);
}

TEST(HistoryExtract, ResponseItemsAndCodexRollouts) {
  // The message line holds text, a call and text again, and splits into three messages. The first
  // output line for c1 fills the call's result; the second has no output field and must leave that
  // result as it is.
  auto cb = run(
      "codebuddy",
      {
          R"({"type":"message","role":"assistant","ts":1700000000,"usage":{"n":1},"model":"cb","content":[{"type":"output_text","text":"x"},{"type":"function_call","name":"run","arguments":"{\"command\":\"ls\"}","call_id":"c1"},{"type":"output_text","text":"y"}]})",
          R"({"type":"function_call_output","call_id":"c1","output":"listing"})",
          R"({"type":"function_call_output","call_id":"c1"})",
      });
  ASSERT_EQ(brief(cb), (V{"1 assistant x", "2 tool run", "3 assistant y"}));
  // A numeric time is kept as the text of its digits and is not turned into a date.
  EXPECT_EQ(cb[0].ts, "1700000000");
  // Here the line's usage and model go to the last text piece, unlike Claude, where the first one
  // gets them. Pi follows the same rule as this format.
  EXPECT_FALSE(cb[0].usage);
  EXPECT_EQ(cb[2].usage, J(R"({"n":1})"));
  EXPECT_EQ(cb[2].model, "cb");
  EXPECT_EQ(cb[1].args, J(R"({"command":"ls"})"));  // argument text that holds JSON is parsed
  EXPECT_EQ(cb[1].result, Json("listing"));

  // The function_call payload gives no message here, and the two reasoning summaries are joined by
  // a line feed into one thinking message. Token counts are no messages either: their figures are
  // attached to the assistant reply that came before them.
  auto cx = run(
      "codex",
      {
          R"({"type":"response_item","timestamp":"t","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"},{"type":"input_image","image_url":"data:image/png;base64,AA"}]}})",
          R"({"type":"response_item","payload":{"type":"function_call","name":"shell"}})",
          R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"text":"a"},{"text":"b"}]}})",
          R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}})",
          R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1},"model_context_window":9}}})",
          R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":2}}}})",
      });
  ASSERT_EQ(brief(cx), (V{"1 user hi", "2 thinking a\nb", "3 assistant ok"}));
  EXPECT_EQ(cx[0].images, V{"data:image/png;base64,AA"});
  // The later figures replace the earlier ones but keep the context window they lack.
  EXPECT_EQ(cx[2].usage, J(R"({"input_tokens":2,"model_context_window":9})"));
}

TEST(HistoryExtract, OtherLineFormats) {
  // The attachment marker and its image tags are taken out of the prompt, and their paths become
  // the image list. The text is empty after that, yet the message stays because it has images. The
  // tool part names no tool, so its text falls back to "tool".
  auto kimi = run(
      "kimi",
      {
          R"({"type":"turn.prompt","time":1700000000,"input":"\n\n<!-- quilm:kimi-image-attachments -->\n<image path=\"/a.png\"/><image path=\"/b.png\"/>"})",
          R"({"type":"context.append_loop_event","time":1700000001.5,"event":{"type":"content.part","part":{"type":"tool_call","input":{"todos":[{"content":"t1","status":"done"}]}}}})",
      });
  ASSERT_EQ(brief(kimi), (V{"1 user ", "2 tool tool"}));
  EXPECT_EQ(kimi[0].images, (V{"/a.png", "/b.png"}));
  EXPECT_FALSE(kimi[1].ts);  // a fractional time is no time
  ASSERT_TRUE(kimi[1].todos);
  // The status word is normalised on the way in: the engine's "done" is stored as "complete".
  EXPECT_EQ(kimi[1].todos->items.at(0).status, "complete");

  // A user line with a synthetic_reason was not typed by the user and is dropped. The assistant
  // line gives its text first and then one message per tool call; the empty call {} still counts
  // and is named "tool".
  auto grok = run(
      "grok",
      {
          R"({"type":"user","synthetic_reason":"x","content":"auto"})",
          R"({"type":"reasoning","summary":[{"text":"a"},{"text":"b"}]})",
          R"({"type":"assistant","content":"done","usage":{"u":1},"tool_calls":[{"function":{"name":"bash","arguments":"{\"command\":\"ls\"}"}},{}]})",
      });
  ASSERT_EQ(brief(grok), (V{"1 thinking a\nb", "2 assistant done", "3 tool bash", "4 tool tool"}));
  EXPECT_EQ(grok[1].usage, J(R"({"u":1})"));

  // The toolResult line carries details next to its content, which changes the shape of the stored
  // result. The second transcript, pi_plain, covers a result that is a bare string.
  auto pi = run(
      "pi",
      {
          R"({"type":"message","effort":"low","message":{"role":"assistant","model":"pm","usage":{"k":1},"content":[{"type":"text","text":"x"},{"type":"toolCall","name":"read","intent":"open file","id":"p1","arguments":{"path":"a"}},{"type":"text","text":"y"}]}})",
          R"({"type":"message","message":{"role":"toolResult","toolCallId":"p1","content":[{"type":"text","text":"l1"},{"type":"text","text":"l2"}],"details":{"n":2}}})",
          R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":"u"},{"type":"image","data":"QQ==","mimeType":"image/jpeg"}]}})",
      });
  // A call's intent is added to the tool name after a middle dot, so the text of message 2 is not
  // the bare name "read".
  ASSERT_EQ(brief(pi), (V{"1 assistant x", "2 tool read \u00b7 open file", "3 assistant y", "4 user u"}));
  EXPECT_FALSE(pi[0].usage);
  EXPECT_EQ(pi[2].usage, J(R"({"k":1})"));
  EXPECT_EQ(pi[2].model, "pm");
  EXPECT_EQ(pi[2].effort, "low");
  EXPECT_EQ(pi[1].path, "a");
  // With details present the result is an object: the text parts joined by a line feed, and the
  // details beside them.
  EXPECT_EQ(pi[1].result, J(R"({"text":"l1\nl2","details":{"n":2}})"));
  EXPECT_EQ(pi[3].images, V{"data:image/jpeg;base64,QQ=="});
  auto pi_plain = run(
      "pi",
      {
          R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","name":"ls","id":"p2"}]}})",
          R"({"type":"message","message":{"role":"toolResult","toolCallId":"p2","content":"out"}})",
      });
  ASSERT_EQ(pi_plain.size(), 1u);
  // Without details a string result stays a plain string and is not wrapped in an object.
  EXPECT_EQ(pi_plain[0].result, Json("out"));

  // The first line gives thinking, reply and call in block order, and its model and usage belong
  // to the reply, not to the thinking message before it.
  auto mm = run(
      "minimax",
      {
          R"({"message":{"role":"assistant","model":"mx","timestamp":1700000000000,"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"r"},{"type":"toolCall","name":"w","id":"m1"}],"usage":{"input":1,"output":2,"totalTokens":3}}})",
          R"({"message":{"role":"toolResult","toolCallId":"m1","isError":true,"content":[{"type":"text","text":"bad"}]}})",
          R"({"message":{"role":"assistant","content":[{"type":"text","text":"s"}],"usage":{"input":1,"output":2}}})",
      });
  ASSERT_EQ(brief(mm), (V{"1 thinking hm", "2 assistant r", "3 tool w", "4 assistant s"}));
  EXPECT_EQ(mm[1].model, "mx");
  // The usage is compared as dumped text, so the order of the keys and the explicit null for the
  // missing cache figure are part of what is checked.
  EXPECT_EQ(json::dump(*mm[1].usage),
            R"({"input_tokens":1,"output_tokens":2,"total_tokens":3,"cache_read":null})");
  // A failed call keeps its isError flag beside the text, which is why this result is an object
  // too.
  EXPECT_EQ(mm[2].result, J(R"({"text":"bad","isError":true})"));
  EXPECT_FALSE(mm[3].usage);  // no totalTokens: no usage

  // A user message whose text begins with a system-reminder tag is dropped even when spaces come
  // before the tag. Of the assistant's blocks only the one of type text counts, so "no" does not
  // get into the reply.
  auto dsh = run(
      "dsh",
      {
          R"({"type":"user/message","time":1700000000,"data":{"content":"  <system-reminder>x"}})",
          R"({"type":"user/message","time":1700000000,"data":{"content":"ask"}})",
          R"({"type":"assistant/message","time":1700000003,"data":{"message":{"content":[{"type":"text","text":"ans"},{"type":"tool_use","text":"no"}]}}})",
      });
  ASSERT_EQ(brief(dsh), (V{"1 user ask", "2 assistant ans"}));
  // DSH times are whole seconds: 1700000003 less 1700000000 is 3 s, hence 3000 ms.
  EXPECT_EQ(dsh[1].duration_ms, 3000);
}

// One hand-built list drives the assembly directly, with no parser and no cleaning in between. The
// order of the pushes is the test: usage, results and durations depend on what came earlier in the
// list, so a message moved or inserted here changes what later ones receive.
TEST(HistoryExtract, AssemblyRules) {
  auto mk = [](std::string role, std::string text, std::optional<std::string> ts = std::nullopt) {
    return new_message(std::move(role), std::move(text), std::move(ts));
  };
  // "__tool_result__" is not a role a reader of the list ever sees. It marks an entry that
  // assembly uses up by moving its result onto a call, or drops when no call fits.
  auto result = [](std::optional<std::string> id, Json r) {
    ParsedMessage m = new_message("__tool_result__", "", std::nullopt);
    m.call_id = std::move(id);
    m.result = std::move(r);
    return m;
  };
  // The text of a tool message is the tool's name; that is why the expected list reads "2 tool A".
  auto call = [](std::string name, std::optional<std::string> id) {
    ParsedMessage m = new_message("tool", std::move(name), std::nullopt);
    m.call_id = std::move(id);
    return m;
  };
  std::vector<ParsedMessage> in;
  // "__usage__" is the second marker role: figures meant for an assistant reply that already
  // stands in the list.
  ParsedMessage early_usage = new_message("__usage__", "", std::nullopt);
  early_usage.usage = J(R"({"a":1})");
  in.push_back(early_usage);                     // no assistant yet: dropped
  in.push_back(result("x", "before its call"));  // dropped
  in.push_back(mk("user", "q", "2025-01-01T00:00:00Z"));
  // Two calls share one id. The result that follows must go to B, the later of them, and A must
  // stay without one.
  in.push_back(call("A", "dup"));
  in.push_back(call("B", "dup"));
  in.push_back(result("dup", "to the later call"));
  // Neither this call nor the next result has an id, so they can be paired only by position: the
  // result goes to the last call that is still open.
  in.push_back(call("C", std::nullopt));
  in.push_back(result(std::nullopt, "to the last open call"));
  in.push_back(mk("assistant", "late", "2025-01-02T01:00:00Z"));  // 25 h after: no duration
  in.push_back(mk("assistant", "   "));                           // no content: no seq
  in.push_back(mk("user", "r", "2025-01-03T00:00:10Z"));
  in.push_back(mk("assistant", "earlier", "2025-01-03T00:00:00Z"));  // before the user: none
  in.push_back(mk("user", "no time"));
  in.push_back(mk("assistant", "after untimed user", "2025-01-03T00:00:20Z"));
  // The reply has no time of its own, so its duration cannot be measured. A duration the parser
  // already set must pass through assembly untouched.
  ParsedMessage told = mk("assistant", "own duration");
  told.duration_ms = 7;
  in.push_back(told);
  auto ms = assemble_messages(std::move(in));
  ASSERT_EQ(brief(ms), (V{"1 user q", "2 tool A", "3 tool B", "4 tool C", "5 assistant late", "6 user r",
                          "7 assistant earlier", "8 user no time", "9 assistant after untimed user",
                          "10 assistant own duration"}));
  EXPECT_FALSE(ms[1].result);
  EXPECT_EQ(ms[2].result, Json("to the later call"));
  EXPECT_EQ(ms[3].result, Json("to the last open call"));
  EXPECT_FALSE(ms[4].duration_ms);
  // The usage at the head of the list came before any assistant message. It must not be held back
  // and handed to the first reply that appears later.
  EXPECT_FALSE(ms[4].usage);
  // The reply is stamped 10 s before the user's message; a negative span is left out instead of
  // being reported.
  EXPECT_FALSE(ms[6].duration_ms);
  // The user message right before this reply has no time. Measuring from the older timed one, "r"
  // at 00:00:10, would give a false 10 s, so the untimed message has to clear the starting point.
  EXPECT_FALSE(ms[8].duration_ms);
  EXPECT_EQ(ms[9].duration_ms, 7);

  // A task-creation result becomes the call's task list.
  std::vector<ParsedMessage> tc;
  // The call has no input to take a task from; the list comes from the wording of the result.
  // "Task #4 created successfully: Write docs" yields id 4 and the content after the colon.
  tc.push_back(call("TaskCreate", "k"));
  tc.push_back(result("k", "Task #4 created successfully: Write docs"));
  auto t = assemble_messages(std::move(tc));
  ASSERT_TRUE(t[0].todos);
  EXPECT_EQ(t[0].todos->items.at(0).id, "4");
  EXPECT_EQ(t[0].todos->items.at(0).content, "Write docs");
}

TEST(HistoryExtract, CleaningDropsInjectedAndIdeTurns) {
  // The first turn is nothing but an IDE selection and disappears. In the second everything from
  // the request-tail marker on is cut, with the blank line before it, so only "real" is left and
  // takes number 1.
  auto ms =
      run("claude",
          {
              R"({"type":"user","message":{"content":"<ide_selection>The user selected x</ide_selection>"}})",
              R"({"type":"user","message":{"content":"real\n\n[QUILM internal request-tail]\nhidden"}})",
              R"({"type":"assistant","message":{"content":"ok"}})",
          });
  EXPECT_EQ(brief(ms), (V{"1 user real", "2 assistant ok"}));
}

// The table fixes how the differing tool inputs map to one payload. In that payload replace tells
// the two uses apart: true means the items are the whole new list, false means they are additions
// or changes to a list held elsewhere.
TEST(HistoryExtract, TodosFromToolInputs) {
  // A row is one tool input and the exact dump expected for it; "none" stands for an input that
  // holds no task list.
  struct Case {
    const char* input;
    const char* want;  // the payload as JSON, or "none"
  };
  const Case cases[] = {
      {R"({"command":"x","todos":[{"content":"a"}]})", "none"},
      {R"({"pattern":"x","op":"clear"})", "none"},
      {R"({"todos":[{"content":" a ","status":"in_progress","id":"1"},{"status":"done"},{"title":"b","taskId":"7","blocker":"w","description":"d"}]})",
       R"({"items":[{"id":"1","content":"a","status":"active"},{"id":"7","content":"b","status":"pending","reason":"w","detail":"d"}],"replace":true})"},
      {R"({"subject":" New task "})",
       R"({"items":[{"content":"New task","status":"pending"}],"replace":false})"},
      {R"({"subject":"S","status":"completed","detail":"x"})",
       R"({"items":[{"content":"S","status":"complete","detail":"x"}],"replace":false})"},
      {R"({"taskId":" 3 ","status":"done"})",
       R"({"items":[{"id":"3","content":"","status":"complete"}],"replace":false})"},
      {R"({"taskId":"3"})", "none"},
      {R"({"op":"init","list":[{"phase":"P1","items":["a",1,"b"]},{"name":"P2","items":["c"]}]})",
       R"({"items":[{"content":"a","status":"pending","phase":"P1"},{"content":"b","status":"pending","phase":"P1"},{"content":"c","status":"pending","phase":"P2"}],"replace":true})"},
      {R"({"op":"append","items":["x",{"y":1}]})",
       R"({"items":[{"content":"x","status":"pending"}],"replace":false})"},
      {R"({"op":"append","list":[{"phase":"P","items":["z"]}]})",
       R"({"items":[{"content":"z","status":"pending","phase":"P"}],"replace":false})"},
      {R"({"op":"unblock","task":"t"})", R"({"items":[{"content":"t","status":"pending"}],"replace":false})"},
      {R"({"op":"block","task":"t","phase":"p","blocker":"b","i":"n"})",
       R"({"items":[{"content":"t","status":"blocked","phase":"p","reason":"b","detail":"n"}],"replace":false})"},
      {R"({"op":"done"})", "none"},
      {R"({"op":"clear"})", R"({"items":[],"replace":true})"},
      {R"({"op":"rm","task":"x"})", R"({"items":[],"replace":true})"},
      {R"({"op":"zap","task":"x"})", "none"},
      {R"({"other":1})", "none"},
  };
  // A task id with a status is an update and keeps an empty content, while an id alone says
  // nothing and gives none. The same goes for an op that lacks its task, as {"op":"done"}, and for
  // an unknown op such as "zap". Entries in a phase's items that are not strings are passed over:
  // ["a",1,"b"] gives two tasks.
  for (const Case& c : cases) {
    auto got = extract_todos(J(c.input));
    // Comparing the dumped text also checks that unset fields are left out altogether and that the
    // keys keep their order.
    std::string text = got ? json::dump(Json(*got)) : "none";
    EXPECT_EQ(text, c.want) << c.input;
  }
  // A call without any input is a valid argument and has no task list.
  EXPECT_FALSE(extract_todos(std::nullopt));
}

TEST(HistoryExtract, ReadingFiles) {
  TempDir dir;
  // A file that cannot be opened is an error that names the path and the system's reason. Later
  // cases show that bad content inside a file that opens is not an error.
  auto missing = read_session_messages("claude", (dir / "nope.jsonl").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().starts_with("open " + (dir / "nope.jsonl").string() + ": No such file or directory"))
      << missing.error();

  // The file holds an object without the type key, a blank line and text that is not JSON. Each is
  // passed over, and the outcome is a successful, empty list.
  quilm::testing::write(dir / "untyped.jsonl", "{\"role\":\"user\"}\n\nnot json\n");
  auto none = read_session_messages("claude", (dir / "untyped.jsonl").string(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // CRLF lines, a junk line with the type key, and an unterminated last line.
  quilm::testing::write(dir / "crlf.jsonl",
                        "{\"type\":\"user\",\"message\":{\"content\":\"a\"}}\r\n{\"type\" broken\r\n"
                        "{\"type\":\"assistant\",\"message\":{\"content\":\"b\"}}");
  // The broken line between the two good ones must not stop the reading, the carriage returns must
  // not get into the texts, and the last line counts although no line feed ends it.
  auto crlf = read_session_messages("claude", (dir / "crlf.jsonl").string(), {});
  ASSERT_TRUE(crlf);
  EXPECT_EQ(brief(*crlf), (V{"1 user a", "2 assistant b"}));

  // DSH logs are zstd streams.
  std::string plain = "{\"type\":\"user/message\",\"data\":{\"content\":\"z\"}}\n";
  // ZSTD_compressBound gives the largest size the output can need. The buffer is made that large
  // first and then cut to the number of bytes ZSTD_compress reports.
  std::string packed(ZSTD_compressBound(plain.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 3));
  quilm::testing::write(dir / "log.zst", packed);
  auto dsh = read_session_messages("dsh", (dir / "log.zst").string(), {});
  ASSERT_TRUE(dsh);
  EXPECT_EQ(brief(*dsh), V{"1 user z"});
  quilm::testing::write(dir / "bad.zst", "not zstd at all\n");
  auto bad = read_session_messages("dsh", (dir / "bad.zst").string(), {});
  ASSERT_TRUE(bad);  // a stream that fails mid-way ends the reading
  EXPECT_TRUE(bad->empty());

  // x.db was never created, yet the call succeeds, unlike the missing Claude file at the top of
  // this test.
  auto agy = read_session_messages("agy", (dir / "x.db").string(), {});  // never fails
  ASSERT_TRUE(agy);
}

// A line beyond the bound is passed over whole (also inside a zstd stream that expands without a
// line feed), the next line is read, and the reader's buffer never grows past the bound.
TEST(HistoryExtract, OverlongLinesAreSkipped) {
  TempDir dir;
  // The bound is 1 MiB and the long lines are 3 MiB each, so a reader that collected a whole line
  // before checking its length would be caught by the capacity check below.
  const std::size_t bound = 1 << 20;
  std::string big(3 * bound, 'x');
  // The first long line is ended by a line feed and the last one by the end of the stream, so
  // skipping is tested for both ways a line can end.
  std::string plain = big + "\n{\"after\":1}\n" + big;
  std::string packed(ZSTD_compressBound(plain.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 3));
  // A run of one letter packs to less than a hundredth of its size. This makes sure the file
  // really is small on disk while its lines are far beyond the bound.
  ASSERT_LT(packed.size(), plain.size() / 100);
  quilm::testing::write(dir / "bomb.zst", packed);
  auto src = ByteSource::open(dir / "bomb.zst", true);
  ASSERT_TRUE(src);
  LineReader r(std::move(*src), bound);
  std::string line;
  EXPECT_EQ(r.next(line), LineReader::Got::unreadable);
  // Twice the bound leaves room for the way a string grows, but not for the 3 MiB of the skipped
  // line.
  EXPECT_LE(line.capacity(), 2 * bound);
  EXPECT_EQ(r.next(line), LineReader::Got::line);
  EXPECT_EQ(line, "{\"after\":1}");
  // The skipped tail is reported once as unreadable, and only the call after that says end; a
  // caller must not take unreadable for the end of the file.
  EXPECT_EQ(r.next(line), LineReader::Got::unreadable);
  EXPECT_EQ(r.next(line), LineReader::Got::end);
  EXPECT_EQ(r.skipped_lines(), 2u);
}

// Lines given as views are the lines `next` copies, across the reader's 64 KiB reads and at the
// end of an unterminated last line, and each is parsed where it lies: the bytes the parser reads
// past its end are inside the reader's buffer (the sanitizer reports a read beyond it).
TEST(HistoryExtract, LineViewsAreTheLinesAndParseInPlace) {
  TempDir dir;
  // These are the expected lines, kept beside the file body that is built from the same pieces.
  std::vector<std::string> lines;
  std::string body;
  // The sizes are those of the padding, not of the whole line. They lie around 64 bytes and around
  // one and two 64 KiB reads, and the 200000 line spans several reads.
  for (std::size_t n : {0, 1, 30, 65000, 500, 65536, 65535, 3, 131072, 64, 63, 200000, 7}) {
    std::string l = n == 0 ? std::string() : fmt::format(R"({{"n":{},"pad":"{}"}})", n, std::string(n, 'p'));
    lines.push_back(l);
    // Odd sizes end in CRLF and even ones in a lone line feed. The reader cuts at the line feed
    // only, so the expected line keeps its '\r'.
    body += l + (n % 2 ? "\r\n" : "\n");
    if (n % 2) lines.back() += '\r';
  }
  // The last line is 11 bytes longer than its tail. The three tails give 11, 51 and 65527 bytes,
  // the last being nine short of a full read.
  for (std::size_t tail : {std::size_t{0}, std::size_t{40}, std::size_t{65536 - 20}}) {
    const std::string last = fmt::format(R"({{"last":"{}"}})", std::string(tail, 'z'));
    // The body is padded so that the last line ends right at the end of one of the reader's reads.
    const std::size_t gap = 65536 - (body.size() + last.size()) % 65536;
    // The gap is 1 to 65536 line feeds and the file a whole multiple of 65536 bytes. If body and
    // last line make 100000 bytes, the remainder is 34464, the gap 31072 and the file 131072
    // bytes, two full reads. When the sum is already a multiple, one whole extra block is added,
    // which keeps it so.
    const std::string file_body = body + std::string(gap, '\n') + last;
    quilm::testing::write(dir / "views.jsonl", file_body);
    auto src = ByteSource::open(dir / "views.jsonl", false);
    ASSERT_TRUE(src);
    LineReader r(std::move(*src));
    std::vector<std::string> got;
    std::string_view view;
    for (LineReader::Got g; (g = r.next_view(view)) != LineReader::Got::end;) {
      ASSERT_EQ(g, LineReader::Got::line);
      // The view points into the reader's own buffer, which later calls use again, so the line is
      // copied before the next one is asked for.
      got.emplace_back(view);
      // Trimming takes off the '\r' of the CRLF lines. Lines that are blank afterwards are no JSON
      // text and are not given to the parser, though they stay in the list that is compared.
      const std::string_view t = text::trim(view);
      if (t.empty()) continue;
      simdjson::dom::element root;
      EXPECT_TRUE(json::parse_root(t, true, root)) << t.substr(0, 40);
    }
    std::vector<std::string> want = lines;
    // The body already ends in a line feed, so each padding line feed ends one empty line. The
    // resize adds that many empty strings before the last line is appended.
    want.resize(want.size() + gap);
    want.push_back(last);
    EXPECT_EQ(got, want) << tail;
  }
}

// Whether each line ended in a line feed: only a last line the file ends inside did not, also when
// it is blank or a lone "\r", and also after a skipped over-long line; a read across 64 KiB blocks
// keeps the answer of the line it gave.
TEST(HistoryExtract, LineReaderTellsAnUnterminatedLastLine) {
  TempDir dir;
  // 70000 bytes are more than one 64 KiB read, so the reader has to fetch more data in the middle
  // of this line.
  const std::string across(70000, 'z');
  // A case gives the file's text, the lines expected with their answers from terminated(), and the
  // reader's bound, which is the normal one unless the case sets its own.
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, bool>> lines;
    std::size_t bound = LineReader::kMaxLine;
  };
  // Two results are easy to miss: an empty file has no line at all, not one empty unterminated
  // line, and "\n" alone is one empty line that is terminated. In the last case the 64-byte line
  // exceeds the bound of 32, so only "last" is listed.
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {{"a", true}, {"b", true}}},
      {"a\nb", {{"a", true}, {"b", false}}},
      {"a\r\n\r", {{"a\r", true}, {"\r", false}}},
      {"\n", {{"", true}}},
      {across + "\n" + across, {{across, true}, {across, false}}},
      {std::string(64, 'x') + "\nlast", {{"last", false}}, 32},
  };
  for (const Case& c : cases) {
    quilm::testing::write(dir / "t.jsonl", c.text);
    auto src = ByteSource::open(dir / "t.jsonl", false);
    ASSERT_TRUE(src);
    LineReader r(std::move(*src), c.bound);
    std::vector<std::pair<std::string, bool>> got;
    std::string line;
    // terminated() speaks of the line just given, so it is asked before the next call. A skipped
    // line adds no entry, but the loop has to go on past it to reach the line behind it.
    for (LineReader::Got g; (g = r.next(line)) != LineReader::Got::end;)
      if (g == LineReader::Got::line) got.emplace_back(line, r.terminated());
    EXPECT_EQ(got, c.lines) << c.text.substr(0, 80);
  }
}

// A zstd log is read as the lines of what it decodes to, whether it is decoded whole (one frame
// that states its size, for a reader of the whole file) or as it is read (a reader of its head, a
// frame without its size, two frames, a frame cut short): the same views, the same end answers and skipped
// lines, each parsed where it lies; so is a log whose first bytes were read before its lines.
TEST(HistoryExtract, ACompressedLogGivesTheLinesOfWhatItDecodesTo) {
  TempDir dir;
  std::string plain;
  // With the reader's bound of 1000 used below, the lines for 70000, 65536 and 5000 are skipped
  // and the others are given. The JSON lines end in CRLF, the empty one in a lone line feed.
  for (std::size_t n : {0, 10, 70000, 3, 65536, 200, 64, 5000})
    plain +=
        n == 0 ? std::string("\n") : fmt::format("{{\"n\":{},\"pad\":\"{}\"}}\r\n", n, std::string(n, 'p'));
  // The run of 'x' is within the bound but is not JSON, so it is listed and not parsed. The last
  // line has no line feed, which the end answers must show.
  plain += std::string(300, 'x') + "\n{\"last\":1}";
  auto frame = [](std::string_view text, bool sized) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    // The flag decides whether the frame header states the decoded size. That is the one thing in
    // which the two kinds of frame must differ.
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, sized ? 1 : 0);
    std::string out(ZSTD_compressBound(text.size()), '\0');
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    ZSTD_inBuffer ib{text.data(), text.size(), 0};
    // The output buffer has the worst-case size, so one call with ZSTD_e_end can finish the frame.
    // A return of 0 confirms that nothing is left to flush.
    EXPECT_EQ(ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(c);
    out.resize(ob.pos);
    return out;
  };
  // The lines (with their end answers) a reader gives, as views parsed in place.
  auto lines_of = [](std::unique_ptr<ByteSource> src) {
    // The low bound makes some lines too long on purpose, so that skipping is compared between the
    // ways of decoding as well.
    LineReader r(std::move(src), 1000);
    std::vector<std::string> got;
    std::string_view view;
    for (LineReader::Got g; (g = r.next_view(view)) != LineReader::Got::end;) {
      if (g == LineReader::Got::unreadable) {
        // A marker is stored in place of the skipped line, so a line skipped at the wrong position
        // shows up in the comparison and not just a wrong total.
        got.push_back("(skipped)");
        continue;
      }
      // The suffix puts the end answer into the string itself: "|" for a line ended by a line
      // feed, "|open" for one that was not.
      got.push_back(std::string(view) + (r.terminated() ? "|" : "|open"));
      // (The bytes after a view may be read: the sanitizer reports a read beyond the memory.)
      volatile char after = 0;
      // The volatile variable keeps the compiler from dropping these reads. They touch the whole
      // kViewPadding bytes that must be readable after any view, also after the last one.
      for (std::size_t k = 0; k < LineReader::kViewPadding; ++k) after = after ^ view.data()[view.size() + k];
      if (const std::string_view t = text::trim(view); t.starts_with("{")) {
        simdjson::dom::element root;
        EXPECT_TRUE(json::parse_root(t, true, root)) << t.substr(0, 40);
      }
    }
    return got;
  };
  quilm::testing::write(dir / "plain.jsonl", plain);
  // The uncompressed file, read by the same helper, sets the standard for every compressed form
  // below.
  const auto want = lines_of(std::move(*ByteSource::open(dir / "plain.jsonl", false)));
  // The eight sized lines, the run of 'x' and the last line make ten. Checking the count, one
  // skipped entry and the open end first keeps the comparisons below from agreeing on a wrong
  // standard.
  ASSERT_EQ(want.size(), 10u);
  ASSERT_EQ(want[2], "(skipped)");
  ASSERT_EQ(want.back(), "{\"last\":1}|open");
  // Byte 100000 lies inside the line with 65536 bytes of padding, so in the two-frame case a line
  // begins in one frame and ends in the next.
  const std::string half = plain.substr(0, 100000);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"sized", frame(plain, true)},
      {"unsized", frame(plain, false)},
      {"two frames", frame(half, true) + frame(std::string_view(plain).substr(half.size()), true)},
  };
  // Another log whose reading stops inside its frame: the decoder it leaves is taken again by the
  // next log read on the thread, which must start afresh.
  quilm::testing::write(dir / "other.zst", frame(std::string(300000, 'q') + plain, false));
  // Only 100 bytes are taken from a log that starts with 300000 'q', so its frame is left far from
  // finished. A decoder reused without a reset would carry on with that data in the next log.
  auto read_other_head = [&] {
    auto other = std::move(*ByteSource::open(dir / "other.zst", true, false));
    char head[100];
    ASSERT_EQ(*other->read(head, sizeof head), sizeof head);
    ASSERT_EQ(head[0], 'q');
  };
  for (const auto& c : cases) {
    quilm::testing::write(dir / "log.zst", c.bytes);
    // The same bytes are read both as a whole file and as they come, and both must give the same
    // list whatever the frame says about its size.
    for (bool whole : {true, false}) {
      read_other_head();
      // Only a whole read of one frame that states its size is held in memory.
      EXPECT_EQ((*ByteSource::open(dir / "log.zst", true, whole))->held().has_value(),
                whole && std::string_view(c.name) == "sized")
          << c.name << whole;
      EXPECT_EQ(lines_of(std::move(*ByteSource::open(dir / "log.zst", true, whole))), want)
          << c.name << whole;
    }
    // A head taken first, then handed on with the rest.
    auto src = std::move(*ByteSource::open(dir / "log.zst", true, true));
    // The head of 16384 bytes ends inside the 70000 line, which starts at byte 30. The prefixed
    // source therefore has to join the two halves of a line without a break, and this line must
    // still be skipped as one.
    std::string head(16384, '\0');
    head.resize(*src->read(head.data(), head.size()));
    ASSERT_EQ(head.size(), 16384u) << c.name;
    EXPECT_EQ(lines_of(ByteSource::prefixed(std::move(head), std::move(src))), want) << c.name;
  }
  // A frame cut short gives the lines of what it decodes to until the cut.
  const std::string sized = frame(plain, true);
  // Two thirds of the packed bytes end somewhere inside the frame. Opening and reading it must
  // still succeed and give what can be decoded.
  quilm::testing::write(dir / "cut.zst", sized.substr(0, sized.size() * 2 / 3));
  const auto cut = lines_of(std::move(*ByteSource::open(dir / "cut.zst", true, true)));
  ASSERT_LT(cut.size(), want.size());
  // The last entry may be a line broken by the cut, so it is not compared. Written as i + 1 <
  // size, the test also holds for an empty list, where size - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < cut.size(); ++i) EXPECT_EQ(cut[i], want[i]) << i;
}

TEST(HistoryExtract, OverlongLineLogsOncePerFile) {
  TempDir dir;
  // The line is ten bytes over the normal bound, and it is used twice, so the log has more than
  // one skipped line to sum up.
  std::string big(LineReader::kMaxLine + 10, 'y');
  std::string body = "{\"type\":\"user\",\"message\":{\"content\":\"kept\"}}\n" + big + "\n" + big + "\n";
  quilm::testing::write(dir / "huge.jsonl", body);
  body = {};
  big = {};
  ::testing::internal::CaptureStderr();
  auto ms = read_session_messages("claude", (dir / "huge.jsonl").string(), {});
  // The capture is ended before the first ASSERT. A failing ASSERT leaves the test at once and
  // would otherwise leave stderr captured for the tests after it.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ms);
  EXPECT_EQ(brief(*ms), V{"1 user kept"});
  // One line feed in the output means one log entry for the file, although two lines were skipped;
  // their number stands inside the entry.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("[history] "), std::string::npos);
  EXPECT_NE(err.find("skipped 2 line(s)"), std::string::npos);
}

TEST(HistoryExtract, SummaryModeCountsLikeTheFullList) {
  TempDir dir;
  quilm::testing::write(
      dir / "s.jsonl",
      "{\"type\":\"user\",\"timestamp\":\"2025-01-01T00:00:00Z\",\"message\":{\"content\":\"title here\"}}\n"
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":\"X\"},{\"type\":"
      "\"text\",\"text\":\"reply\"}]}}\n");
  auto full = read_session_messages("claude", (dir / "s.jsonl").string(), {});
  auto sum = summarize_session_file("claude", (dir / "s.jsonl").string(), {});
  ASSERT_TRUE(full);
  ASSERT_TRUE(sum);
  // The count takes in the tool call as well: user, tool and reply make 3. The title comes from
  // the user's text and the preview from the reply.
  EXPECT_EQ(sum->message_count, full->size());
  EXPECT_EQ(sum->title, "title here");
  EXPECT_EQ(sum->preview, "reply");
}

class OpenCodeSessions : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture and with it a directory of its own, so the database and the
  // storage tree never meet.
  TempDir dir;
};

TEST_F(OpenCodeSessions, FromTheDatabase) {
  std::string db = (dir / "opencode.db").string();
  {
    // The connection lives only in this inner block, so it is closed before the reader opens the
    // same file.
    auto c = sqlite::Connection::open(db);
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->exec("CREATE TABLE message(id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
                "CREATE TABLE part(id TEXT, message_id TEXT, time_created INTEGER, data TEXT);"));
    auto msg = [&](const char* id, int t, const char* data) {
      ASSERT_TRUE(c->execute("INSERT INTO message VALUES(?1,'s1',?2,?3)", id, t, data));
    };
    auto part = [&](const char* id, const char* m, int t, const char* data) {
      ASSERT_TRUE(c->execute("INSERT INTO part VALUES(?1,?2,?3,?4)", id, m, t, data));
    };
    // m2 is inserted before m1, so the right order can come only from time_created and not from
    // the order of the rows. Its completed time lies one second before its created time.
    msg("m2", 2,
        R"({"role":"assistant","time":{"created":1700000002000,"completed":1700000001000},"modelID":"oc"})");
    msg("m1", 1, R"({"role":"user","time":{"created":1700000000000}})");
    msg("m3", 3, R"({"role":"assistant","time":{"created":1700000003000,"completed":1700000004000}})");
    // A row whose data is not JSON and one with the role system are both left out, without failing
    // the session.
    msg("m0", 0, "not json");
    msg("mx", 9, R"({"role":"system"})");
    part("p1", "m1", 1, R"({"type":"text","text":"question"})");
    part("p2", "m2", 1, R"({"type":"reasoning","text":"think"})");
    part("p3", "m2", 2,
         R"({"type":"tool","tool":"bash","callID":"c","state":{"input":{"command":"ls"},"output":"  "}})");
    part("p4", "m2", 3, R"({"type":"text","text":"answer"})");
    // These figures are attached to the answer first and are then replaced whole by those of m3,
    // so the reasoning and cache counts given here must not show in the final usage.
    part("p5", "m2", 4,
         R"({"type":"step-finish","tokens":{"input":1,"output":2,"reasoning":3,"cache":{"read":4}}})");
    // The message has no text, only tokens. The total is made from the parts given, 5 + 6 = 11,
    // and the missing cache figures count as 0.
    part("p6", "m3", 1, R"({"type":"step-finish","tokens":{"input":5,"output":6}})");
  }
  // An OpenCode database holds many sessions, so the session is named by the database path, the
  // separator byte 0x1f and the session id.
  auto ms = read_session_messages("opencode", db + "\x1f" + "s1", {});
  ASSERT_TRUE(ms);
  ASSERT_EQ(brief(*ms), (V{"1 user question", "2 thinking think", "3 tool bash", "4 assistant answer"}));
  EXPECT_FALSE((*ms)[2].result);  // a blank output is no result
  // Completed before created gives the reply no duration of its own; assembly measures it from the
  // user's message instead.
  EXPECT_EQ((*ms)[3].duration_ms, 2000);
  EXPECT_EQ((*ms)[3].model, "oc");
  // m3 has only usage: it moves onto the previous assistant reply, replacing m2's.
  EXPECT_EQ(
      json::dump(*(*ms)[3].usage),
      R"({"input_tokens":5,"output_tokens":6,"cache_read_input_tokens":0,"cache_creation_input_tokens":0,"total_tokens":11})");

  // A database that does not exist gives an empty list and not an error, unlike a missing
  // transcript file of Claude.
  auto absent = read_session_messages("opencode", (dir / "none.db").string() + "\x1f" + "s1", {});
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());
}

TEST_F(OpenCodeSessions, FromTheStorageTree) {
  auto root = dir.path() / "storage";
  // The session file is only the way in. Its messages lie under message/<session id> and their
  // parts under part/<message id>, both beside the session directory.
  quilm::testing::write(root / "session" / "proj" / "ses1.json", R"({"id":"ses1"})");
  // The file is b.json but the id inside is "mb", and the parts lie under part/mb: they are found
  // by the id, not by the file name.
  quilm::testing::write(root / "message" / "ses1" / "b.json",
                        R"({"id":"mb","role":"assistant","time":{"created":20,"completed":25}})");
  quilm::testing::write(root / "message" / "ses1" / "a.json",
                        R"({"id":"ma","role":"user","time":{"created":10}})");
  quilm::testing::write(root / "message" / "ses1" / "c.json", R"({"id":"mc","role":"user"})");
  // A message file that does not parse is passed over and does not cost the others.
  quilm::testing::write(root / "message" / "ses1" / "broken.json", "{");
  quilm::testing::write(root / "part" / "ma" / "1.json", R"({"type":"text","text":"hello"})");
  quilm::testing::write(root / "part" / "mb" / "1.json",
                        R"({"type":"text","text":"there","time":{"start":21}})");
  quilm::testing::write(root / "part" / "mb" / "2.json",
                        R"({"type":"file","mime":"image/png","url":"data:x"})");
  // The text is 300000 letters long so that reading the file only in part cuts the JSON off before
  // its end. The full mode has to return the text complete.
  quilm::testing::write(root / "part" / "mc" / "1.json",
                        "{\"type\":\"text\",\"text\":\"" + std::string(300000, 'q') + "\"}");
  auto ms = read_session_messages("opencode", (root / "session" / "proj" / "ses1.json").string(), {});
  ASSERT_TRUE(ms);
  ASSERT_EQ(ms->size(), 3u);
  EXPECT_EQ((*ms)[0].text, "hello");
  EXPECT_EQ((*ms)[1].text, "there");
  // The reply's own times count: completed 25 less created 20 is 5, taken as milliseconds without
  // conversion. The part's start of 21 plays no role.
  EXPECT_EQ((*ms)[1].duration_ms, 5);
  EXPECT_EQ((*ms)[1].images, V{"data:x"});
  EXPECT_EQ((*ms)[2].text.size(), 300000u);  // no created time: last

  // Summary mode reads a part file only in part (which here makes it unreadable) and no images.
  auto sum = parse_opencode_session((root / "session" / "proj" / "ses1.json").string(), true, {});
  // The third message has only the long part, which summary mode cannot parse, so it has no
  // content left and drops out: two messages instead of three.
  ASSERT_EQ(sum.size(), 2u);
  EXPECT_TRUE(sum[1].images.empty());

  // The tree is recognised by the directory name "session" above the project. Under another name
  // there is no place to look for messages, and the result is empty.
  quilm::testing::write(root / "elsewhere" / "proj" / "ses1.json", "{}");
  EXPECT_TRUE(
      parse_opencode_session((root / "elsewhere" / "proj" / "ses1.json").string(), false, {}).empty());
}

}  // namespace
}  // namespace quilm::history::extract

namespace quilm::history::extract {
namespace {

// The texts the search index reads are numbered exactly as the full list, for every engine's shapes.
TEST(HistoryExtract, LightTextsMatchTheFullList) {
  TempDir dir;
  struct Case {
    const char* engine;
    std::string body;
  };
  // The bodies concentrate on what could shift the numbering between the two readers: calls in the
  // middle of a reply, results and usage lines that are no messages, a message with only an image,
  // and an attachment block that is the whole text.
  const Case cases[] = {
      {"claude",
       "{\"type\":\"user\",\"timestamp\":\"t1\",\"message\":{\"content\":\"q\"}}\n"
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\"},{\"type\":"
       "\"tool_use\",\"id\":\"x\",\"name\":\"Read\",\"input\":{\"path\":\"p\"}},{\"type\":\"text\",\"text\":"
       "\"b\"}]}}\n"
       "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"x\","
       "\"content\":\"r\"}]}}\n"
       "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"image\",\"source\":{\"data\":\"QQ==\"}}]}}\n"
       "{\"type\":\"system\",\"subtype\":\"compact_boundary\",\"compactMetadata\":{\"postTokens\":3}}\n"},
      {"codex",
       "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\",\"content\":[{"
       "\"type\":\"input_image\",\"image_url\":\"u\"}]}}\n"
       "{\"type\":\"response_item\",\"payload\":{\"type\":\"reasoning\",\"summary\":\"s\"}}\n"
       "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"last_token_usage\":{}}}}"
       "\n"},
      {"pi",
       "{\"type\":\"message\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"toolCall\","
       "\"name\":\"n\",\"id\":\"1\"},{\"type\":\"text\",\"text\":\"t\"}]}}\n"
       "{\"type\":\"message\",\"message\":{\"role\":\"toolResult\",\"toolCallId\":\"1\",\"content\":\"o\"}}"
       "\n"},
      {"minimax",
       "{\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\\n\\n<!-- "
       "quilm:minimax-image-attachments -->\\n<image path=\\\"/i.png\\\"\"}]}}\n"
       "{\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"x\"}],\"usage\":{"
       "\"input\":1,\"output\":1,\"totalTokens\":2}}}\n"},
  };
  for (const Case& c : cases) {
    auto p = dir / (std::string(c.engine) + ".jsonl");
    quilm::testing::write(p, c.body);
    auto full = read_session_messages(c.engine, p.string(), {});
    auto light = read_session_texts(c.engine, p.string(), {});
    ASSERT_TRUE(full && light) << c.engine;
    std::vector<MessageText> projected;
    // The full messages are cut down to the four fields the light reader gives. Times are compared
    // too, not just numbers and texts.
    for (const Message& m : *full) projected.push_back({m.seq, m.role, m.text, m.ts});
    EXPECT_EQ(*light, projected) << c.engine;
    // Two empty lists would be equal as well, so this makes sure the comparison had something to
    // compare.
    EXPECT_FALSE(light->empty()) << c.engine;
  }
}

// A transcript read in pieces on several threads gives exactly the one-thread list, wherever the
// pieces begin: inside a local-command turn (whose state crosses lines), next to junk and CRLF lines.
TEST(HistoryExtract, AReadInPiecesEqualsTheOneThreadRead) {
  TempDir dir;
  std::string cycle;
  for (int i = 0; i < 9; ++i) {
    switch (i) {
      case 0:
        cycle += R"({"type":"user","message":{"content":"<local-command-caveat>c</local-command-caveat>"}})";
        break;
      case 1:
        cycle +=
            R"({"type":"user","message":{"content":"<command-name>/model</command-name><command-message>model</command-message><command-args></command-args>"}})";
        break;
      case 2:
        cycle += R"({"type":"user","isMeta":true,"message":{"content":"meta"}})";
        break;
      case 3:
        cycle += R"({"type":"user","message":{"content":"<local-command-stdout>ok</local-command-stdout>"}})";
        break;
      case 4:
        cycle += "junk";
        break;
      case 5:
        cycle +=
            R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})";
        break;
      case 6:
        cycle +=
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"out"}]}})";
        break;
      default:
        cycle += R"({"type":"user","timestamp":"2025-01-01T00:00:01Z","message":{"content":"question"}})";
    }
    // Only the junk line ends in CRLF.
    cycle += i == 4 ? "\r\n" : "\n";
  }
  // A last line of growing length moves the boundary between two pieces through every line of the
  // cycle; many cycles on four threads cover the rest.
  const std::string lead = "junk " + std::string(cycle.size(), 'j') + "\n";
  // With C as the length of the cycle, the lead is C + 6 bytes and the body 2C + 7 + tail. The
  // middle of the body thus lies near C + 3.5 + tail / 2 and moves from the end of the lead to the
  // end of the cycle as tail grows to 2C. A step of 7 shifts it by 3.5 bytes, far less than a
  // normal line.
  for (std::size_t tail = 0; tail < 2 * cycle.size(); tail += 7) {
    const std::string body = lead + cycle + std::string(tail, 't') + "\n";
    const auto path = (dir / "s.jsonl").string();
    quilm::testing::write(path, body);
    // The read without a ParallelRead argument is the one-thread list that the pieces are measured
    // against.
    auto one = read_session_messages("claude", path, {});
    auto many = read_session_messages("claude", path, {}, ParallelRead{2, 1});
    ASSERT_TRUE(one && many);
    EXPECT_EQ(*many, *one) << "tail " << tail;
  }
  std::string body;
  for (int i = 0; i < 40; ++i) body += cycle;
  const auto path = (dir / "many.jsonl").string();
  quilm::testing::write(path, body);
  auto one = read_session_messages("claude", path, {});
  ASSERT_TRUE(one) << one.error();
  // Two questions per cycle make 80 messages in 40 cycles before any call is counted. The check
  // rules out that both reads agree on a list that is nearly empty.
  ASSERT_GE(one->size(), 80u);
  // With more than two pieces there are middle ones that neither begin nor end with the file,
  // which the loop above never produces.
  for (std::size_t threads : {3u, 4u}) {
    auto many = read_session_messages("claude", path, {}, ParallelRead{threads, 1});
    ASSERT_TRUE(many) << many.error();
    EXPECT_EQ(*many, *one) << threads << " threads";
  }
}

namespace golden {

// A time that is not set is written as null and not left out, so the recorded file shows that the
// summary had none.
Json summary_json(const SessionSummary& s) {
  return Json::object({{"firstMs", s.first_ms ? Json(*s.first_ms) : Json()},
                       {"lastMs", s.last_ms ? Json(*s.last_ms) : Json()},
                       {"title", s.title},
                       {"preview", s.preview},
                       {"messageCount", s.message_count}});
}

}  // namespace golden

// Hand-made transcripts in each engine's shape (tests/data/history/transcripts/<case>.<engine>.jsonl,
// CRLF in one, an unterminated last line in all, junk, injected blocks, an accepted frame, local
// commands, images, task lists) against their recorded message lists and summaries. DSH's log is
// compressed as the engine keeps it. QUILM_REGENERATE=1 rewrites the expectations.
TEST(HistoryExtract, GoldenTranscripts) {
  // QUILM_TEST_DATA has to be set to the test data directory before this test runs; the
  // transcripts and their expectations are read from below it.
  const std::filesystem::path dir =
      std::filesystem::path(std::getenv("QUILM_TEST_DATA")) / "history" / "transcripts";
  // The set holds hashes and not texts. The hash covers the whole frame with its opening and
  // closing tags, so a transcript that uses the frame has to spell it exactly like this.
  const std::set<std::string> accepted{
      ids::sha256_hex("<QUILM_INTERNAL_NOTE>kept out</QUILM_INTERNAL_NOTE>")};
  TempDir tmp;
  std::set<std::string> engines;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::filesystem::path input = entry.path();
    // The expectations lie in the same directory, but their extension is .json, so they are not
    // taken for transcripts.
    if (input.extension() != ".jsonl") continue;
    const std::string stem = input.stem().string();  // <case>.<engine>
    // The engine is what follows the last dot of the stem, so a case name may contain dots itself:
    // "a.b.claude" gives "claude".
    const std::string engine = stem.substr(stem.rfind('.') + 1);
    SCOPED_TRACE(stem);
    engines.insert(engine);
    std::string path = input.string();
    // The transcript is stored as plain text so that it can be read and edited. It is packed into
    // the temporary directory just before reading, because the reader expects such an engine's log
    // to be compressed.
    if (is_compressed_engine(engine)) {
      std::string plain = quilm::testing::slurp(input);
      std::string z(ZSTD_compressBound(plain.size()), '\0');
      z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 3));
      path = (tmp / (stem + ".jsonl.zstd")).string();
      quilm::testing::write(path, z);
    }
    auto messages = read_session_messages(engine, path, accepted);
    ASSERT_TRUE(messages) << messages.error();
    auto summary = summarize_session_file(engine, path, accepted);
    ASSERT_TRUE(summary) << summary.error();
    // Messages and summary go into one document, so a single expectation file per transcript
    // covers both ways of reading it.
    Json got = Json::object({{"messages", Json(*messages)}, {"summary", golden::summary_json(*summary)}});
    const std::filesystem::path expected = dir / (stem + ".expected.json");
    // When regenerating, the file is written and the comparison skipped, so such a run says
    // nothing about whether the output is right; the changed files have to be looked at.
    if (quilm::testing::regenerate_golden()) {
      quilm::testing::write(expected, json::dump_pretty(got) + "\n");
      continue;
    }
    auto want = json::parse(quilm::testing::slurp(expected));
    ASSERT_TRUE(want) << expected << ": " << want.error();
    // Parsed values are compared and not texts, so the layout of the expectation file does not
    // matter. On a mismatch the actual document is printed in full.
    EXPECT_EQ(got, *want) << json::dump_pretty(got);
  }
  // The set must match exactly, so an engine whose last transcript is removed fails here, and a
  // transcript for a new engine needs its name added to this list.
  EXPECT_EQ(engines, (std::set<std::string>{"claude", "codebuddy", "codex", "dsh", "grok", "kimi", "minimax",
                                            "omp", "pi", "qoder"}));
}

}  // namespace
}  // namespace quilm::history::extract
