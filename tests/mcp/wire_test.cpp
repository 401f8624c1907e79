#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/mcp_wire.h"
#include "support/files.h"

namespace quilm::mcp_wire {
namespace {

using quilm::testing::J;

// Every body is read three ways: whole, in one piece and a byte at a time; all must agree.
TEST(ReplyScanner, FindsTheReplyHoweverTheBodyArrives) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<int> found;  // the "v" of the reply found
    // What a scanner finds when it differs from the whole body's reading: it takes a bare
    // object as soon as its braces close, before anything after it has arrived.
    std::optional<int> streamed = found;
  };
  const Case cases[] = {
      {"bare object", R"({"jsonrpc":"2.0","id":3,"result":{"v":1}})", 1},
      {"bare object with white space", "\n  {\"id\":3,\"result\":{\"v\":2}}\r\n", 2},
      {"bare object with braces in strings", R"({"id":3,"result":{"v":3,"s":"}}{\"}"}})", 3},
      {"another id", R"({"id":4,"result":{"v":1}})", std::nullopt},
      {"a text id", R"({"id":"3","result":{"v":1}})", std::nullopt},
      {"event stream", "event: message\r\ndata: {\"id\":3,\"result\":{\"v\":4}}\r\n\r\n", 4},
      {"done marker and others first",
       "data:[DONE]\ndata: {\"id\":1,\"result\":{\"v\":0}}\n: "
       "comment\n{\"id\":3,\"result\":{\"v\":9}}\ndata:{\"id\":3,\"result\":{\"v\":5}}\n",
       5},
      {"last line without a feed", "data: {\"id\":3,\"result\":{\"v\":6}}", 6},
      {"garbage after the object", R"({"id":3,"result":{"v":1}} trailing)", std::nullopt, 1},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = [](const std::optional<Json>& reply) -> std::optional<int> {
      if (!reply) return std::nullopt;
      return (*reply)["result"]["v"].get<int>();
    };
    EXPECT_EQ(value(find_reply(c.body, 3)), c.found) << c.what;
    ReplyScanner whole(3);
    if (!whole.feed(c.body)) whole.finish();
    EXPECT_EQ(value(whole.reply()), c.streamed) << c.what;
    ReplyScanner bytes(3);
    bool early = false;
    for (char ch : c.body)
      if (bytes.feed(std::string_view(&ch, 1))) {
        early = true;
        break;
      }
    if (!early) bytes.finish();
    EXPECT_EQ(value(bytes.reply()), c.streamed) << c.what;
  }
}

TEST(ReplyScanner, SaysSoAsSoonAsTheReplyIsComplete) {
  ReplyScanner s(2);
  EXPECT_FALSE(s.feed("event: message\ndata: {\"id\":2,"));
  EXPECT_FALSE(s.feed("\"result\":{}}"));
  EXPECT_TRUE(s.feed("\n")) << "the line is complete; the stream may stay open";
  EXPECT_EQ(s.take(), J(R"({"id":2,"result":{}})"));

  ReplyScanner bare(2);
  EXPECT_FALSE(bare.feed(R"({"id":2,"result":{"a":[1,{"b":2}]})"));
  EXPECT_TRUE(bare.feed("}"));
  EXPECT_EQ(id_matches(J(R"({"id":2})"), 2), true);
  EXPECT_EQ(id_matches(J(R"({"id":2.0})"), 2), false);
  EXPECT_EQ(id_matches(J(R"({"id":-2})"), -2), true);
  EXPECT_EQ(id_matches(J(R"([2])"), 2), false);
}

}  // namespace
}  // namespace quilm::mcp_wire
