/*
 * Checks the text form of agent frames in both directions: read_agent_frame turns JSON text into a
 * result holding one of several variants, and write_agent_frame turns a frame back into text. The
 * tests feed literal JSON to the reader and unpack the expected variant through as(), which
 * reports a mismatch and hands back an empty value so that later expectations still run. Refused
 * input is compared by its exact error text, so wording and column numbers are fixed here too. The
 * last test joins both directions by reading back what was written.
 */
#include "relay/agent_frame.h"

#include <gtest/gtest.h>

namespace quilm::relay {
namespace {

// The frame's variant V (a copy: the result is usually a temporary).
template <class V>
V as(const Result<AgentFrame>& f) {
  if (!f) {
    // ADD_FAILURE records the failure without returning, which a helper with a return value needs;
    // the ASSERT macros only work in functions returning void.
    ADD_FAILURE() << f.error();
    return V{};
  }
  const V* v = std::get_if<V>(&f->frame);
  if (!v) {
    ADD_FAILURE() << "other variant: " << f->frame.index();
    return V{};
  }
  return *v;
}

TEST(AgentFrame, TagMayStandAnywhere) {
  // The tag comes last, so the reader has to keep id and b64 until it knows which variant they
  // belong to.
  auto f = read_agent_frame(R"({"id":7,"b64":"eA==","t":"body"})");
  auto b = as<AgentFrame::Body>(f);
  EXPECT_EQ(b.id, 7u);
  EXPECT_EQ(b.b64, "eA==");
}

TEST(AgentFrame, OpenTakesDefaults) {
  auto o = as<AgentFrame::Open>(read_agent_frame(R"({"t":"open","id":3})"));
  EXPECT_EQ(o.id, 3u);
  EXPECT_FALSE(o.ws);
  EXPECT_EQ(o.method, "");
  EXPECT_EQ(o.path, "");
  EXPECT_TRUE(o.headers.empty());
  auto full = as<AgentFrame::Open>(read_agent_frame(
      R"({"t":"open","id":4,"ws":true,"method":"GET","path":"/api/ws","headers":{"X-A":"1","b":"2"}})"));
  EXPECT_TRUE(full.ws);
  EXPECT_EQ(full.method, "GET");
  EXPECT_EQ(full.path, "/api/ws");
  EXPECT_EQ(full.headers.at("X-A"), "1");
  // The array form puts the tag first and the fields after it by position: 3 becomes the id, and
  // the fields left out take their defaults.
  EXPECT_EQ(as<AgentFrame::Open>(read_agent_frame(R"(["open", 3])")).id, 3u);
}

TEST(AgentFrame, DataTextIsOptional) {
  EXPECT_FALSE(
      as<AgentFrame::Data>(read_agent_frame(R"({"t":"data","id":1,"b64":"eA=="})")).text.has_value());
  EXPECT_FALSE(
      as<AgentFrame::Data>(read_agent_frame(R"({"t":"data","id":1,"b64":"","text":null})")).text.has_value());
  // Comparing the optional with true holds only when it has a value and that value is true, so an
  // empty one would fail here.
  EXPECT_EQ(as<AgentFrame::Data>(read_agent_frame(R"({"t":"data","id":1,"b64":"","text":true})")).text, true);
}

TEST(AgentFrame, ExtraMembersAreSkipped) {
  EXPECT_EQ(as<AgentFrame::Close>(read_agent_frame(R"({"t":"close","id":2,"reason":"bye"})")).id, 2u);
  EXPECT_EQ(as<AgentFrame::End>(read_agent_frame(R"(["end", 9])")).id, 9u);
}

TEST(AgentFrame, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and point at the last character read: {"id":1} is 8 characters long, and
  // only its closing brace shows that the tag is missing. In arrays the tag is not counted, so
  // ["data",1,"eA==",true,5] has length 4 against 3 fields.
  const Case cases[] = {
      // Found while the frame's text is read: placed in the text.
      {R"({"id":1})", "missing field `t` at line 1 column 8"},
      {R"({"t":"ping"})",
       "unknown variant `ping`, expected one of `open`, `body`, `end`, `data`, `close` at line 1 column 11"},
      {R"(["ping",1])",
       "unknown variant `ping`, expected one of `open`, `body`, `end`, `data`, `close` at line 1 column 7"},
      {R"({"t":"end","t":"end","id":1})", "duplicate field `t` at line 1 column 14"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum AgentFrame at line 1 column 3"},
      {"null", "invalid type: null, expected internally tagged enum AgentFrame at line 1 column 4"},
      {"[]", "missing field `t` at line 1 column 2"},
      {R"({"t":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"t":"open","id":1}x)", "trailing characters at line 1 column 20"},
      // Found in the buffered members once the text is through: no place of their own.
      {R"({"t":"data","id":1})", "missing field `b64`"},
      {R"({"t":"body","id":1})", "missing field `b64`"},
      {R"(["body",9])", "invalid length 1, expected struct variant AgentFrame::Body with 2 elements"},
      {R"(["open"])", "invalid length 0, expected struct variant AgentFrame::Open with 5 elements"},
      {R"(["close"])", "invalid length 0, expected struct variant AgentFrame::Close with 1 element"},
      {R"(["end",9,10])", "invalid length 2, expected 1 element in sequence"},
      {R"(["data",1,"eA==",true,5])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"t":"end","id":1,"id":2})", "duplicate field `id`"},
      {R"({"t":"open","id":"7"})", "invalid type: string \"7\", expected u64"},
      {R"({"t":"open","id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"t":"open","id":1,"headers":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"t":"open","id":1,"ws":null})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = read_agent_frame(c.text);
    // Ends the test at the first text that is wrongly accepted, since the error below exists only
    // in a failed result.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(AgentFrame, WrittenTagFirst) {
  EXPECT_EQ(write_agent_frame({AgentFrame::End{9}}), R"({"t":"end","id":9})");
  // An empty text is written as null rather than left out; the reader takes null back as empty.
  EXPECT_EQ(write_agent_frame({AgentFrame::Data{1, "eA==", std::nullopt}}),
            R"({"t":"data","id":1,"b64":"eA==","text":null})");
  AgentFrame::Open o{};
  o.id = 5;
  o.headers["h"] = "v";
  const std::string text = write_agent_frame({o});
  EXPECT_EQ(text, R"({"t":"open","id":5,"ws":false,"method":"","path":"","headers":{"h":"v"}})");
  EXPECT_EQ(as<AgentFrame::Open>(read_agent_frame(text)).headers.at("h"), "v");
}

}  // namespace
}  // namespace quilm::relay
