// The OpenCode pieces that need no server: request bodies, the records read from OpenCode, the
// question exchange and the framing of the event stream.
#include "engine/adapters/opencode/helpers.h"

#include <gtest/gtest.h>

#include "engine/support.h"

namespace quilm::engine::opencode_session {
namespace {

// Feeds hand-written JSON and raw bytes to the helpers and mostly compares whole results, so an
// unexpected extra key fails a test just as a wrong value does. The cases pair one good input with
// malformed neighbours, to pin that bad data is skipped or defaulted without losing the good part.
// The tests share no state and can run in any order. Only the framer carries something from one
// call to the next, so its test builds a fresh one for each sequence of bytes.
Json j(const char* text) { return Json::parse(text); }

TEST(OpencodeHelpers, ContextWindowsFillUsageOnlyForAKnownModel) {
  // Only A/B survives: a negative limit, a limit given as text, a models array and a provider that
  // is a number are each skipped without spoiling the valid entry.
  const ContextWindows windows = context_windows(j(R"({"provider":{
      "A":{"models":{"B":{"limit":{"context":200000}},"neg":{"limit":{"context":-1}},"txt":{"limit":{"context":"9"}}}},
      "C":{"models":[]},"D":5}})"));
  EXPECT_EQ(windows, (ContextWindows{{"A/B", 200000}}));
  EXPECT_TRUE(context_windows(j(R"({"provider":[]})")).empty());

  const Json tokens = j(R"({"input":10,"output":5})");
  EXPECT_EQ(
      fill_context_window(tokens, j(R"({"providerID":"A","modelID":"B"})"), windows)["model_context_window"],
      200000);
  EXPECT_EQ(fill_context_window(tokens, j(R"({"providerID":"A","modelID":""})"), windows), tokens);
  EXPECT_EQ(fill_context_window(tokens, j(R"({"providerID":"A","modelID":"X"})"), windows), tokens);
  // A window already in the usage wins: 7 stays although A/B maps to 200000.
  const Json has = j(R"({"model_context_window":7})");
  EXPECT_EQ(fill_context_window(has, j(R"({"providerID":"A","modelID":"B"})"), windows), has);
}

TEST(OpencodeHelpers, ErrorTextTakesTheFirstNonBlankCandidate) {
  // Row one ranks error.data.message above error.message and trims it. In row two a blank
  // error.message and an empty error.data fall through to the outer data.message. Blank text alone
  // gives no value, not an empty string.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {R"({"error":{"data":{"message":" first "},"message":"second"}})", "first"},
      {R"({"error":{"message":"  ","data":{}},"data":{"message":"third"}})", "third"},
      {R"({"error":"plain"})", "plain"},
      {R"({"error":{"message":" "}})", std::nullopt},
      {R"({"error":"  "})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [record, want] : cases) EXPECT_EQ(error_text(j(record)), want) << record;
}

TEST(OpencodeHelpers, OnlyBypassAnswersPermissionsForGood) {
  EXPECT_EQ(permission_reply("bypass"), "always");
  // A run with no permission mode is treated like "plan": it gets no standing grant.
  for (auto p :
       {std::optional<std::string>("plan"), std::optional<std::string>("auto"), std::optional<std::string>()})
    EXPECT_EQ(permission_reply(p), "once");
}

TEST(OpencodeHelpers, QuestionsAreNormalisedAndAnsweredByTheirText) {
  const Json request = j(R"({"id":"que_1","questions":[
      {"question":"Colour?","header":"C","multiple":true,"options":[{"label":"Red"}]},
      {"question":"Size?"},
      {"question":"Colour?"},
      {"header":7,"multiple":"yes"}]})");
  // Fields of the wrong type (header 7, multiple "yes") get the same defaults as missing ones, and
  // no question is dropped, which keeps answers aligned by position.
  EXPECT_EQ(parse_questions(request), j(R"([
      {"question":"Colour?","header":"C","multiSelect":true,"options":[{"label":"Red"}]},
      {"question":"Size?","header":"提问","multiSelect":false,"options":[]},
      {"question":"Colour?","header":"提问","multiSelect":false,"options":[]},
      {"question":"","header":"提问","multiSelect":false,"options":[]}])"));
  EXPECT_EQ(parse_questions(j(R"({"questions":{}})")), Json::array());

  // A list keeps its texts, a text becomes a list of one, two questions of one text get the same.
  EXPECT_EQ(answer_question(request, j(R"({"Colour?":[1,"Red",null,"Blue"],"":"x"})")),
            std::optional<Json>(j(R"([["Red","Blue"],[],["Red","Blue"],["x"]])")));
  // One inner list per question, in request order. The object given for "Colour?" is neither text
  // nor list, so positions one and three stay empty, as does the unanswered fourth.
  EXPECT_EQ(answer_question(request, j(R"({"Size?":"L","Colour?":{"a":1}})")),
            std::optional<Json>(j(R"([[],["L"],[],[]])")));
  EXPECT_EQ(answer_question(request, j(R"(["Red"])")), std::nullopt);
  EXPECT_EQ(answer_question(j(R"({"id":"q"})"), Json::object()), std::nullopt);
}

TEST(OpencodeHelpers, RequestBodies) {
  EXPECT_EQ(session_create_body("  \n "), Json::object());
  const std::string hundred(100, 'a');
  // The blanks go before the cut to 40; cutting first would leave only 38 letters.
  EXPECT_EQ(session_create_body("  " + hundred)["title"], std::string(40, 'a'));
  // Characters, not bytes: a title never ends inside a character.
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "界";
  // Each 界 takes three bytes in UTF-8, so 40 characters are 120 bytes.
  EXPECT_EQ(session_create_body(wide)["title"].get<std::string>().size(), 40u * 3);

  const std::vector<images::ImageAttachment> images = {{"image/png", "AAAA"}};
  // The model splits at its first slash only; the model id keeps the second one.
  EXPECT_EQ(prompt_body("hi", images, "openrouter/anthropic/claude-x", "plan", "  high "), j(R"({
      "parts":[{"type":"text","text":"hi"},{"type":"file","mime":"image/png","url":"data:image/png;base64,AAAA"}],
      "model":{"providerID":"openrouter","modelID":"anthropic/claude-x"},
      "agent":"plan","variant":"high"})"));
  // Without a slash there is no provider, so the model is left out; "bypass" names no agent and a
  // blank variant is dropped.
  EXPECT_EQ(prompt_body("hi", {}, "gpt-x", "bypass", "   "), j(R"({"parts":[{"type":"text","text":"hi"}]})"));
  EXPECT_EQ(prompt_body("hi", {}, std::nullopt, std::nullopt, std::nullopt),
            j(R"({"parts":[{"type":"text","text":"hi"}]})"));
}

TEST(OpencodeHelpers, TheFramerKeepsEventsOfItsSessionWhicheverWayTheBytesArrive) {
  // Events b and c share one block yet come out separately. The tail has no closing blank line, so
  // it is held back.
  const std::string stream =
      ": heartbeat\n\n"
      "event: message\r\ndata: {\"type\":\"a\",\"properties\":{\"sessionID\":\"s1\",\"t\":\"界\"}}\r\n\n"
      "data: {\"type\":\"other\",\"properties\":{\"sessionID\":\"s2\"}}\n\n"
      "data: not json\n\n"
      "data: {\"type\":\"none\",\"properties\":{}}\n\n"
      "data:{\"type\":\"b\",\"properties\":{\"sessionID\":\"s1\"}}\n"
      "data: {\"type\":\"c\",\"properties\":{\"sessionID\":\"s1\"}}\n\n"
      "data: {\"type\":\"tail\",\"properties\":{\"sessionID\":\"s1\"}}\n";
  const std::vector<std::string> want_types = {"a", "b", "c"};
  // Whole, and in every cut into two reads (through the blank lines and the three bytes of 界).
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EventFramer framer("s1");
    std::vector<Json> got;
    for (std::string_view piece :
         {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      auto events = framer.feed(piece);
      ASSERT_TRUE(events);
      for (Json& e : *events) got.push_back(std::move(e));
    }
    std::vector<std::string> types;
    for (const Json& e : got) types.push_back(e["type"].get<std::string>());
    // Stops at the first bad cut, which also keeps got[0] below within range.
    ASSERT_EQ(types, want_types) << "cut at " << cut;
    EXPECT_EQ(got[0]["properties"]["t"], "界");
  }
  EventFramer framer("s1");
  // One byte over the limit with no line break: feed fails instead of buffering on.
  auto events = framer.feed(std::string(EventFramer::kMaxBlockBytes + 1, 'x'));
  EXPECT_FALSE(events);
}

TEST(OpencodeHelpers, FreePortIsALoopbackPort) {
  auto port = free_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_GT(*port, 0);
}

}  // namespace
}  // namespace quilm::engine::opencode_session
