// Output lines of the print and exec modes -> timeline events, as tables.
#include <gtest/gtest.h>

#include "core/text.h"
#include "engine/adapters/adapters.h"
#include "engine/adapters/fixtures.h"
#include "engine/launch/staging.h"
#include "engine/run_events.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;

// An absent value prints as a bare dash, while a present one prints as JSON, so a string keeps its
// quotes and cannot be mistaken for an absent value: "3 hits" shows as "3 hits" with quotes, a
// missing result as -.
std::string opt_json(const std::optional<Json>& j) { return j ? json::dump(*j) : "-"; }

// One event as a short text, so that tables can state the expected events plainly.
std::string describe_events(const TimelineEvent& e) {
  // The explicit string return type is needed: the branches yield std::string while the closing
  // return yields a char pointer, and a deduced return type would not accept both.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The tests must be if constexpr, because the alternatives have different fields: a
        // discarded branch is not instantiated, so v.text is only compiled for types that have it.
        if constexpr (std::is_same_v<T, timeline::Delta>) return "Delta " + v.text;
        if constexpr (std::is_same_v<T, timeline::Thinking>) return "Thinking " + v.text;
        if constexpr (std::is_same_v<T, timeline::SessionId>) return "SessionId " + v.id;
        if constexpr (std::is_same_v<T, timeline::Usage>) return "Usage " + json::dump(v.value);
        if constexpr (std::is_same_v<T, timeline::Error>) return "Error " + v.text;
        if constexpr (std::is_same_v<T, timeline::Warn>) return "Warn " + v.text;
        if constexpr (std::is_same_v<T, timeline::Retry>)
          return fmt::format("Retry {}/{} {}", v.attempt, v.max, v.message);
        // Session and usage fall back to a dash separately, so "Done - -" means a finished run
        // that brought neither, and "Done c3 -" would mean one with a session alone.
        if constexpr (std::is_same_v<T, timeline::Done>)
          return "Done " + v.session_id.value_or("-") + " " + opt_json(v.usage);
        // Text is printed raw, args and result as JSON. A patch is reduced to the word at the end,
        // so the tables check that there is one and not what it holds.
        if constexpr (std::is_same_v<T, timeline::Item>)
          return fmt::format("Item {} {} args={} result={}{}", v.role, v.text, opt_json(v.args),
                             opt_json(v.result), v.patch ? " patch" : "");
        // Every alternative without a branch above gives this same word. No table here expects it,
        // so a parser that starts to emit such an event makes its row fail instead of passing
        // unseen.
        return "other";
      },
      e);
}

// One output line and the texts of the events it must give, in order. An empty list is a real
// expectation: the line has to be passed over without any event.
struct ParseCase {
  std::string line;
  std::vector<std::string> events;
};

// Keeps order and duplicates, so comparing the result with a row checks the number and sequence of
// events as well as their contents.
std::vector<std::string> describe_all(const std::vector<TimelineEvent>& events) {
  std::vector<std::string> got;
  for (const auto& e : events) got.push_back(describe_events(e));
  return got;
}

// Each line through parse_line and, where the adapter reads the line in place, through its view:
// both roads give the table's events.
void run_parse_table(EngineAdapter& a, const std::vector<ParseCase>& cases) {
  // One adapter object serves the whole table, so anything it remembered from a row would show up
  // in later ones. In the Agy table a result without an id follows the row with c3 and still has
  // to give "Done -".
  for (const auto& c : cases) {
    std::vector<TimelineEvent> events;
    a.parse_line(c.line, events);
    EXPECT_EQ(describe_all(events), c.events) << c.line;
    // Lines that yield no view are checked through parse_line alone. The two roads fill separate
    // vectors, so events from one can never make up for events missing on the other.
    if (auto view = json::parse_view(c.line, false)) {
      std::vector<TimelineEvent> in_place;
      // A false return means the adapter leaves this line to the other road. It must then have
      // added nothing, or its events would come on top of those from parse_line. Either answer is
      // accepted here; the command test further down insists on true for command lines.
      if (a.parse_line_view(c.line, *view, in_place))
        EXPECT_EQ(describe_all(in_place), c.events) << "read in place: " << c.line;
      else
        EXPECT_TRUE(in_place.empty()) << "left to the value, yet events were added: " << c.line;
    }
  }
}

// The kind may stand under "event" or "type", and the payload in a nested object or at the top
// level. Ids are trimmed and a blank one gives no event, but text deltas keep their spaces, since
// they are pieces of a longer text.
TEST(Parsers, Agy) {
  AgyEngine agy;
  // A blank tool name falls through to the next candidate: " " with canonical_name "grep" gives
  // grep, and no name at all gives "tool". A window of "200000" is added as the number 200000
  // under model_context_window, but a value already there wins, so 7 stays beside a contextWindow
  // of 1000. A result with an error text is an error even when its status says success.
  run_parse_table(
      agy,
      {
          {R"({"event":"init","init":{"conversation_id":" c1 "}})", {"SessionId c1"}},
          {R"({"type":"init","conversation_id":"c2"})", {"SessionId c2"}},
          {R"({"event":"init","init":{"conversation_id":"  "}})", {}},
          {R"({"event":"step_update","step_update":{"text_delta":" hi "}})", {"Delta  hi "}},
          {R"({"event":"step_update","step_update":{"tool_info":{"tool_name":"read_file","args":{"path":"a.txt"}}}})",
           {"Item tool read_file args={\"path\":\"a.txt\"} result=-"}},
          {R"({"event":"step_update","step_update":{"tool_info":{"name":" ","canonical_name":"grep","output":"3 hits"}}})",
           {"Item tool grep args=- result=\"3 hits\" patch"}},
          {R"({"event":"step_update","step_update":{"tool_info":{}}})", {"Item tool tool args=- result=-"}},
          {R"({"event":"step_update","step_update":{"tool_info":{"name":"run","input":"ls","output":null}}})",
           {"Item tool run args=\"ls\" result=-"}},
          {R"({"event":"result","result":{"conversation_id":"c3","status":"OK","usage":{"input":5,"context_window":"200000"}}})",
           {"SessionId c3", R"(Usage {"input":5,"context_window":"200000","model_context_window":200000})",
            R"(Done c3 {"input":5,"context_window":"200000","model_context_window":200000})"}},
          {R"({"event":"result","usage":{"contextWindow":1000,"model_context_window":7}})",
           {R"(Usage {"contextWindow":1000,"model_context_window":7})",
            R"(Done - {"contextWindow":1000,"model_context_window":7})"}},
          {R"({"event":"result","result":{"status":"cancelled","message":"user stopped"}})",
           {"Error user stopped"}},
          {R"({"event":"result","result":{"status":"failed"}})", {"Error failed"}},
          {R"({"event":"result","result":{"status":"success","error":"quota"}})", {"Error quota"}},
          {R"({"event":"result","result":{}})", {"Done - -"}},
          {R"({"event":"error","error":"boom"})", {"Error boom"}},
          {R"({"type":"error"})", {"Error agy error"}},
          {R"({"event":"other"})", {}},
          {R"({"nokind":1})", {}},
          {"not json", {}},
          {"[1,2]", {}},
      });
}

TEST(Parsers, CodexExec) {
  CodexEngine codex("/opt/quilm/quilm-next");
  // Far longer than the 120 characters a tool entry's name may have: the row built from it expects
  // 120 in the name and all 500 in args.
  std::string long_command(500, 'x');
  // Commands are reported on completion only; the started line gives nothing, so no command
  // appears twice. The model's window is merged into the usage from the top level (400000) or from
  // info (9). "Reconnecting... 2/5 (...)" splits into attempt, maximum and reason, and without the
  // numbers it stays a warning. Rows whose message ends in a parenthesis use the R"x( form,
  // because that parenthesis and the quote after it would close a plain raw string.
  run_parse_table(
      codex,
      {
          {R"({"type":"thread.started","thread_id":"t-1"})", {"SessionId t-1"}},
          {R"({"type":"thread.started","thread_id":""})", {}},
          {R"({"type":"item.completed","item":{"type":"agent_message","text":"Done."}})",
           {"Item assistant Done. args=- result=-"}},
          {R"({"type":"item.completed","item":{"type":"agent_message","text":""}})", {}},
          {R"({"type":"item.completed","item":{"type":"reasoning","text":"thinking"}})",
           {"Thinking thinking"}},
          {R"({"type":"item.completed","item":{"type":"command_execution","command":"ls -la"}})",
           {"Item tool ls -la args=\"ls -la\" result=-"}},
          {R"({"type":"item.completed","item":{"type":"command_execution","command":")" + long_command +
               R"("}})",
           {"Item tool " + std::string(120, 'x') + " args=\"" + long_command + "\" result=-"}},
          {R"({"type":"item.completed","item":{"type":"command_execution"}})",
           {"Item tool tool args=\"tool\" result=-"}},
          {R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})", {}},
          {R"({"type":"turn.completed","usage":{"input_tokens":3},"model_context_window":400000})",
           {R"(Done - {"input_tokens":3,"model_context_window":400000})"}},
          {R"({"type":"turn.completed","usage":{"input_tokens":3},"info":{"model_context_window":9}})",
           {R"(Done - {"input_tokens":3,"model_context_window":9})"}},
          {R"({"type":"turn.completed"})", {"Done - -"}},
          {R"({"type":"turn.failed"})", {"Error codex turn failed"}},
          {R"({"type":"turn.failed","error":{"message":"rate limited"}})", {"Error rate limited"}},
          {R"({"type":"turn.failed","error":"plain","message":"ignored"})", {"Error plain"}},
          {R"x({"type":"error","message":"Reconnecting... 2/5 (stream disconnected)"})x",
           {"Retry 2/5 stream disconnected"}},
          {R"({"type":"error","message":"Reconnecting... 3/5"})", {"Retry 3/5 "}},
          {R"x({"type":"error","message":"Reconnecting... soon (x)"})x", {"Warn Reconnecting... soon (x)"}},
          {R"({"type":"error","message":"model overloaded"})", {"Warn model overloaded"}},
          {R"({"type":"turn.started"})", {}},
          {"{", {}},
          // Repeated names count by their last value; values of the wrong kind count as absent.
          {R"({"type":"turn.completed","type":"item.completed","item":{"type":"reasoning","text":"a","text":"b"}})",
           {"Thinking b"}},
          {R"({"type":"item.completed","item":{"type":"agent_message","text":"a"},"item":{"type":"reasoning"}})",
           {}},
          {R"({"type":"item.completed","type":"turn.completed","usage":{"n":1}})", {R"(Done - {"n":1})"}},
          {R"({"type":"item.completed","item":{"type":"agent_message","text":7}})", {}},
          {R"({"type":"item.completed","item":{"type":7,"text":"x"}})", {}},
          {R"({"type":"item.completed","item":"agent_message"})", {}},
          {R"({"type":"item.completed","item":{"type":"command_execution","command":{"argv":["ls"]}}})",
           {"Item tool tool args=\"tool\" result=-"}},
          {R"({"type":"item.completed","item":{"type":"command_execution","command":"{\"a\":-0}"}})",
           {"Item tool {\"a\":-0} args={\"a\":-0.0} result=-"}},
          {R"({"type":"item.completed","item":{"type":"command_execution","command":"  true  "}})",
           {"Item tool   true   args=true result=-"}},
          {R"({"type":"item.completed","item":{"type":"agent_message","text":"caf\u00e9 \ud83d\ude00"}})",
           {"Item assistant caf\xc3\xa9 \xf0\x9f\x98\x80 args=- result=-"}},
          {R"({"type":"thread.started","thread_id":"  t-2\t"})", {"SessionId t-2"}},
          {R"({"type":"thread.started","thread_id":["t"]})", {}},
          {R"({"type":7})", {}},
          {R"(["type","thread.started"])", {}},
          {R"x({"type":"error","message":"Reconnecting... 1/5 (x)"})x", {"Retry 1/5 x"}},
      });
}

// A command's tool entry is what tool::tool_event makes of its first 120 characters and the command
// as a text input, on both roads: ASCII and wider characters about the 120th, ASCII and wider white
// space about the command, and commands that read as JSON values or only begin like one.
TEST(Parsers, CodexCommandEntriesAreTheToolEventsOfTheirCommands) {
  CodexEngine codex("/opt/quilm/quilm-next");
  // Works out the expected name independently of the adapter. It counts code points and not bytes:
  // next_code_point moves i past one whole character, so the cut never lands inside a multi-byte
  // one. Shorter commands stop at their end and come back whole.
  auto first_120 = [](std::string_view s) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < s.size() && n < 120; ++n) text::next_code_point(s, i);
    return std::string(s.substr(0, i));
  };
  // The wanted entry is computed for each command, so a new one can be added without writing out
  // its result. The empty command belongs here too: it must still give exactly one entry, unlike
  // an empty agent message, which gives none.
  std::vector<std::string> commands = {
      "ls",           "rg -n x",      "  ls -la  ", "ls\t", "\tls", "ls\n",      "ls\xc2\xa0", "\xc2\xa0ls",
      "\xe2\x80\x83", "   ",          "",           "x",    "42",   "-1",        "-rf",        "true",
      "false",        "null",         "nothing",    "flag", "tool", "{\"a\":1}", "[1,2]",      "\"quoted\"",
      "{not json",    " {\"a\":-0} ", "~/bin/x",    "ls ~"};
  // One below the cut, exactly on it, one above, and well past it.
  for (std::size_t len : {119, 120, 121, 200}) {
    commands.push_back(std::string(len, 'a'));
    // Five ASCII characters, then two-byte ones up to at least 2 * len bytes. For 120 that is 118
    // of them, 123 characters in 241 bytes, so even the shortest of these commands is cut. The cut
    // falls after 115 wide characters, at byte 235.
    std::string wide = "echo ";
    while (wide.size() < 2 * len) wide += "\xc3\xa9";
    commands.push_back(wide);
    // Puts a three-byte character around the cut. With len 120 it is the 120th character and must
    // be kept whole, ending the name at byte 122; with 121 it is the 121st and must go entirely.
    commands.push_back(std::string(len - 1, 'b') + "\xe2\x82\xac tail");
    commands.push_back(std::string(len, 'c') + " \xf0\x9f\x98\x80");
    // Leading white space counts towards the 120. With len 119 the "d" is the last character kept;
    // with 120 the name's source is nothing but spaces.
    commands.push_back(std::string(len, ' ') + "d");
  }
  for (const std::string& command : commands) {
    // Dumping the command as a JSON string escapes its quotes, tabs and line breaks, so that the
    // command arrives unchanged and the whole remains one output line.
    const std::string line = R"({"type":"item.completed","item":{"type":"command_execution","command":)" +
                             json::dump(Json(command)) + "}}";
    // Only the name is shortened; the input is the full command.
    const std::string want =
        json::dump(reader::message_data(tool::tool_event(first_120(command), Json(command))));
    std::vector<TimelineEvent> events;
    codex.parse_line(line, events);
    // Must stop the test on failure, because events[0] is read next. std::get also throws if that
    // event is not an Item.
    ASSERT_EQ(events.size(), 1u) << line;
    // Compares the dumped message data of both sides and not the short text of describe_events, in
    // which a patch is just a word.
    EXPECT_EQ(json::dump(reader::message_data(std::get<timeline::Item>(events[0]))), want) << line;
    const auto view = json::parse_view(line, false);
    ASSERT_TRUE(view) << line;
    std::vector<TimelineEvent> in_place;
    // Here the view road has to take the line. Declining, which run_parse_table allows, would
    // leave the in-place reading of commands unchecked.
    ASSERT_TRUE(codex.parse_line_view(line, *view, in_place)) << line;
    ASSERT_EQ(in_place.size(), 1u) << line;
    EXPECT_EQ(json::dump(reader::message_data(std::get<timeline::Item>(in_place[0]))), want) << line;
  }
}

// Window sizes may be text with a decimal suffix: "128k" is 128000, "1.5M" is 1500000, and a space
// before the suffix is allowed. Plain numbers pass unchanged. Unreadable text such as "lots" or
// "1.5G" adds no model_context_window, and a size too large stops at the largest signed 64-bit
// value instead of overflowing. The original field is kept each time.
TEST(Parsers, GrokPrint) {
  GrokEngine grok;
  run_parse_table(
      grok,
      {
          {R"({"type":"text","data":"Hello"})", {"Delta Hello"}},
          {R"({"type":"text","data":""})", {}},
          {R"({"type":"thought","data":"hmm"})", {"Thinking hmm"}},
          {R"({"type":"end","sessionId":" s-1 ","usage":{"context_window":"128k"}})",
           {R"(Done s-1 {"context_window":"128k","model_context_window":128000})"}},
          {R"({"type":"end","usage":{"contextWindow":"1.5M"}})",
           {R"(Done - {"contextWindow":"1.5M","model_context_window":1500000})"}},
          {R"({"type":"end","usage":{"context_window":"256 K"}})",
           {R"(Done - {"context_window":"256 K","model_context_window":256000})"}},
          {R"({"type":"end","usage":{"context_window":131072}})",
           {R"(Done - {"context_window":131072,"model_context_window":131072})"}},
          {R"({"type":"end","usage":{"context_window":"lots"}})", {R"(Done - {"context_window":"lots"})"}},
          {R"({"type":"end","usage":{"context_window":"99999999999999999999999M"}})",
           {R"(Done - {"context_window":"99999999999999999999999M","model_context_window":9223372036854775807})"}},
          {R"({"type":"end","usage":{"context_window":"1.5G"}})", {R"(Done - {"context_window":"1.5G"})"}},
          {R"({"type":"end","sessionId":"  "})", {"Done - -"}},
          {R"({"type":"error","message":" quota "})", {"Error quota"}},
          {R"({"type":"error"})", {"Error grok error"}},
          {R"({"type":"unknown"})", {}},
      });
}

TEST(Parsers, KimiPrint) {
  KimiEngine kimi;
  // Longer than the 200 characters kept of a tool message's content.
  const std::string long_content(300, 'w');
  // Text parts are joined by a line break and other parts dropped. A call's name is looked for in
  // its function and then beside it, with "tool" as the last resort, and function arguments win
  // over input, as the third call shows. A window of 0 does not replace the 5 already present.
  // Tool content counts only as a string that is not blank.
  run_parse_table(
      kimi,
      {
          {R"({"role":"assistant","content":"Hello"})", {"Item assistant Hello args=- result=-"}},
          {R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"think","think":"x"},{"type":"text","text":"b"}]})",
           {"Item assistant a\nb args=- result=-"}},
          {R"({"role":"assistant","content":""})", {}},
          {R"({"role":"assistant","content":"","tool_calls":[)"
           R"({"type":"function","id":"c1","function":{"name":"Shell","arguments":"{\"command\":\"ls\"}"}},)"
           R"({"name":"Read","arguments":{"path":"a"}},)"
           R"({"function":{"arguments":"{}"},"input":{"q":1}},)"
           R"({"input":{"q":2}}]})",
           {"Item tool Shell args={\"command\":\"ls\"} result=-",
            "Item tool Read args={\"path\":\"a\"} result=-", "Item tool tool args=\"{}\" result=-",
            "Item tool tool args={\"q\":2} result=-"}},
          {R"({"role":"assistant","content":"done","usage":{"input_tokens":3,"context_window":"128000"}})",
           {"Item assistant done args=- result=-",
            R"(Usage {"input_tokens":3,"context_window":"128000","model_context_window":128000})"}},
          {R"({"role":"assistant","usage":{"context_window":0,"model_context_window":5}})",
           {R"(Usage {"context_window":0,"model_context_window":5})"}},
          {R"({"role":"tool","content":"  file written  ","tool_call_id":"c1"})",
           {"Item tool file written args=- result=-"}},
          {R"({"role":"tool","content":")" + long_content + R"("})",
           {"Item tool " + long_content.substr(0, 200) + " args=- result=-"}},
          {R"({"role":"tool","content":"   "})", {}},
          {R"({"role":"tool","content":[{"type":"text","text":"x"}]})", {}},
          {R"({"role":"meta","type":"session.resume_hint","session_id":" ks-1 "})", {"SessionId ks-1"}},
          {R"({"role":"meta","type":"other","session_id":"ks-2"})", {}},
          {R"({"role":"user","content":"hi"})", {}},
          {"not json", {}},
      });
  // Characters, not bytes: a name cut inside a multi-byte character would not be text.
  std::vector<TimelineEvent> events;
  // The content has 201 characters in 203 bytes. Keeping 200 characters leaves the first two-byte
  // one whole, 201 bytes in all; a cut at 200 bytes would split it.
  kimi.parse_line(R"({"role":"tool","content":")" + std::string(199, 'a') + "\xc3\xa9\xc3\xa9\"}", events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(describe_events(events[0]), "Item tool " + std::string(199, 'a') + "\xc3\xa9 args=- result=-");
}

// Usage is rebuilt from known counters under the long names and in a fixed order, whatever the
// order in the line. A negative, fractional or text value counts as absent: inputTokens -1 gives
// way to input 3, and with no usable counter there is no event. A completed turn gives Usage but
// no Done. A tool call without a name is dropped, where the Kimi parser would call it "tool".
TEST(Parsers, MinimaxPrint) {
  MinimaxEngine minimax;
  run_parse_table(
      minimax,
      {
          {R"({"type":"session.started","sessionId":"m-1"})", {"SessionId m-1"}},
          {R"({"type":"session.resumed","sessionId":" m-2 "})", {"SessionId m-2"}},
          {R"({"type":"session.started","sessionId":7})", {}},
          {R"({"type":"turn.failed","error":{"message":"quota exceeded"}})", {"Error quota exceeded"}},
          {R"({"type":"turn.failed","error":"flat"})", {"Error MiniMax turn failed"}},
          {R"({"type":"turn.completed","usage":{"totalTokens":15,"inputTokens":10,"outputTokens":5}})",
           {R"(Usage {"totalTokens":15,"inputTokens":10,"outputTokens":5})"}},
          {R"({"type":"exec.completed","usage":{"output":4,"input":6,"total":10}})",
           {R"(Usage {"totalTokens":10,"inputTokens":6,"outputTokens":4})"}},
          {R"({"type":"turn.completed","usage":{"inputTokens":-1,"input":3}})",
           {R"(Usage {"inputTokens":3})"}},
          {R"({"type":"turn.completed","usage":{"totalTokens":1.5,"outputTokens":"2"}})", {}},
          {R"({"type":"turn.completed","usage":[1,2]})", {}},
          {R"({"type":"item.completed","item":{"type":"agent_message","content":" Hi "}})",
           {"Item assistant  Hi  args=- result=-"}},
          {R"({"type":"item.completed","item":{"type":"agent_message","content":"  "}})", {}},
          {R"({"type":"item.completed","item":{"type":"reasoning","content":"think"}})", {"Thinking think"}},
          {R"({"type":"item.completed","item":{"type":"tool_call","toolCall":{"name":"bash","arguments":{"cmd":"ls"}}}})",
           {"Item tool bash args={\"cmd\":\"ls\"} result=-"}},
          {R"({"type":"item.completed","item":{"type":"tool_call","toolCall":{"name":"read","input":"{\"path\":\"a\"}"}}})",
           {"Item tool read args={\"path\":\"a\"} result=-"}},
          {R"({"type":"item.completed","item":{"type":"tool_call","toolCall":{"arguments":{}}}})", {}},
          {R"({"type":"item.completed"})", {}},
          {R"({"type":"item.started","item":{"type":"agent_message","content":"x"}})", {}},
          {"{", {}},
      });
}

TEST(GrokConfig, CopiesTreesWithoutLinks) {
  quilm::testing::TempDir dir;
  stdfs::path src = dir / "grok";
  quilm::testing::write_file(src / "config.toml", "model = 'x'\n");
  // Two levels down, so the copy has to descend and create the missing folders in the target.
  quilm::testing::write_file(src / "sub/deep/a.json", "{}");
  stdfs::create_directory_symlink(src, src / "sub/loop");  // a link to an ancestor
  // A link to a plain file is left out as well, although following it would be harmless to the
  // walk.
  stdfs::create_symlink(src / "config.toml", src / "link.toml");
  // A file already in the target, which the copy must overwrite.
  quilm::testing::write_file(dir / "home/config.toml", "old\n");
  // The folders whose copying is under way, owned by the caller and passed by reference so that
  // the test can look into it and fill it.
  std::set<stdfs::path> copying;
  auto r = grok_config_dirs(src, dir / "home", copying);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(quilm::testing::slurp(dir / "home/config.toml"), "model = 'x'\n");
  EXPECT_EQ(quilm::testing::slurp(dir / "home/sub/deep/a.json"), "{}");
  // symlink_status looks at the entry itself. With plain exists a link copied as a link would be
  // followed, and a dangling one would pass as absent.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "home/sub/loop")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "home/link.toml")));
  // The set must be empty again after a successful copy. A folder left in it would make a later
  // copy with the same set fail as a cycle.
  EXPECT_TRUE(copying.empty());

  // A folder that is already being copied.
  copying.insert(stdfs::canonical(src / "sub"));
  // The walk starts at the parent, which is not in the set, and meets the marked folder one level
  // down, so the error also has to travel up from the nested folder.
  auto cycle = grok_config_dirs(src, dir / "home2", copying);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error(), "cycle in Grok configuration directories");

  // A new set, since the other one still holds the marked folder and a failure could then have
  // that cause. A missing source is an error and not an empty copy.
  std::set<stdfs::path> none;
  EXPECT_FALSE(grok_config_dirs(dir / "missing", dir / "home3", none));
}

}  // namespace
}  // namespace quilm::engine
