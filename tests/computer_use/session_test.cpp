// The session: line classification, the opening rules, serving, cancellation and the bounded
// drain after the end of input, driven through an in-memory queue with a manual clock.
#include "computer_use/session.h"

#include <gtest/gtest.h>

#include "support.h"

namespace quilm::computer_use {
namespace {

using testing::FakeDesktop;

// Keeps each written line as parsed JSON; a line that is not valid JSON throws, so the form of the
// output is tested along the way. With fail_with set, each write fails with that text and records
// nothing.
class Lines final : public LineOutput {
 public:
  std::vector<Json> written;
  std::optional<std::string> fail_with;
  Result<void> write_line(std::string_view line) override {
    if (fail_with) return fail(*fail_with);
    written.push_back(Json::parse(line));
    return {};
  }
};

// A whole session without threads or real time: feed() fills the queue, run() closes it and serves
// it to the end, and the tests then read `out`, `posts` and the desktop's events.
struct Harness {
  ManualClock clock;
  FakeDesktop desktop = FakeDesktop::single(200, 100);
  MessageQueue queue;
  Lines out;
  std::vector<bool> posts;

  // The desktop points at this object's own clock, so sleeping in a tool moves the time the
  // session sees. A copied or moved harness would keep pointing at the old clock.
  Harness() { desktop.clock = &clock; }
  void feed(std::initializer_list<std::string> lines) {
    for (const auto& l : lines) {
      // Lines that classify() drops never reach the queue, so they can neither get an answer nor
      // break the opening.
      if (auto m = classify(l)) queue.push(std::move(*m));
    }
  }
  Result<void> run(bool close_input = true) {
    // The time given here is the end of input from which the drain limit counts. It is set before
    // serving starts, so the tests run their whole session inside the drain.
    if (close_input) queue.close(clock.steady());
    ComputerUseServer server(desktop);
    return run_session(queue, out, server, clock, [this](bool a) { posts.push_back(a); });
  }
  std::vector<Json> ids() const {
    std::vector<Json> out_ids;
    for (const Json& j : out.written) out_ids.push_back(j["id"]);
    return out_ids;
  }
};

using testing::call_line;
using testing::initialize_line;

// Pins the line between dropped and invalid messages. Broken JSON is dropped, as is a malformed
// message with a method outside MCP: without "jsonrpc", "x/custom" is skipped but "tools/list" is
// invalid. An invalid message keeps its id if that is usable, so it can be answered; the id true
// becomes null.
TEST(SessionTest, ClassifiesLines) {
  struct {
    const char* line;
    const char* want;  // "skip", or kind:method:id
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "request:tools/list:1"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":null})", "request:ping:\"a\""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       "notification:notifications/initialized:null"},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", "response::3"},
      {R"({"jsonrpc":"2.0","id":4,"method":"some/extension"})", "request:some/extension:4"},
      {"not json", "skip"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"} trailing)", "skip"},
      {R"({"id":1,"method":"x/custom"})", "skip"},  // malformed, outside the MCP names
      {R"({"id":1,"method":"tools/list"})", "invalid:tools/list:1"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})", "invalid:tools/call:5"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"wait","arguments":[1]}})",
       "invalid:tools/call:5"},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       "invalid:initialize:6"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", "invalid:ping:null"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":[1]})", "invalid:ping:7"},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"_meta":5}})", "invalid:ping:8"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})",
       "invalid:notifications/cancelled:null"},
      {R"({"jsonrpc":"2.0","method":7})", "invalid::null"},
      {"42", "invalid::null"},
      {"[]", "invalid::null"},
      {R"({"jsonrpc":"2.0","id":9})", "invalid::9"},
  };
  // Indexed by the numeric value of the kind, so the order must follow the enum.
  const char* kinds[] = {"request", "notification", "response", "invalid"};
  for (auto c : cases) {
    auto m = classify(c.line);
    std::string got =
        m ? fmt::format("{}:{}:{}", kinds[static_cast<int>(m->kind)], m->method, m->id.dump()) : "skip";
    EXPECT_EQ(got, c.want) << c.line;
  }
}

// Takes off at most one byte-order mark in front and one carriage return at the end. What is then
// empty counts as no line, so "\r" gives nothing, just like "".
TEST(SessionTest, FramesLines) {
  EXPECT_EQ(frame_line("abc\r"), "abc");
  EXPECT_EQ(frame_line("abc\r\r"), "abc\r");  // one carriage return only
  EXPECT_EQ(frame_line("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(frame_line("\xEF\xBB\xBF{}\r"), "{}");
  EXPECT_FALSE(frame_line(""));
  EXPECT_FALSE(frame_line("\r"));
}

// The overlay is told of a session only after it has opened, so failed openings must leave `posts`
// empty.
TEST(SessionTest, OpeningFailures) {
  {
    Harness h;
    EXPECT_EQ(h.run().error(), "MCP initialize: connection closed: initialize request");
    EXPECT_TRUE(h.posts.empty());
  }
  {
    Harness h;
    // A valid initialize follows, but it comes too late: the first wrong message ends the opening.
    h.feed({R"({"jsonrpc":"2.0","method":"notifications/initialized"})", initialize_line(1)});
    EXPECT_EQ(
        h.run().error(),
        R"(MCP initialize: expect initialized request, but received: {"jsonrpc":"2.0","method":"notifications/initialized"})");
    // A notification has no id, so there is nothing to answer before giving up.
    EXPECT_TRUE(h.out.written.empty());
    EXPECT_TRUE(h.posts.empty());
  }
  {
    Harness h;
    h.feed({R"({"jsonrpc":"2.0","id":1,"result":{}})"});
    EXPECT_TRUE(h.run().error().starts_with("MCP initialize: expect initialized request, but received: "));
  }
  {
    Harness h;
    h.feed({R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", initialize_line(2)});
    EXPECT_EQ(
        h.run().error(),
        R"(MCP initialize: expect initialized request, but received: {"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    // A request, unlike the notification above, gets its error answer before the session gives up.
    ASSERT_EQ(h.out.written.size(), 1u);
    EXPECT_EQ(h.out.written[0], Json::parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,
        "message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"}})"));
  }
  // One failing write for each answer the opening can send. A null `first` stands for the
  // initialize line, which is built at run time and not a literal.
  struct {
    const char* first;
    const char* step;
  } writes[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "sending pre-init ping response"},
      {nullptr, "sending initialize response"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "sending pre-init metadata error response"}};
  for (auto w : writes) {
    Harness h;
    h.feed({w.first ? std::string(w.first) : initialize_line(1)});
    h.out.fail_with = "Broken pipe";
    // The write error takes the place of the usual opening error: for tools/list the text names
    // the failed send and not the unexpected message.
    EXPECT_EQ(h.run().error(),
              fmt::format("MCP initialize: Send message error Broken pipe, when {}", w.step));
  }
}

// Six lines go in and four answers come out. "garbage" is dropped, the notification needs no
// answer, and the invalid message with id 9 is answered without ending the opening.
TEST(SessionTest, PingThenInitializeOpensTheSession) {
  Harness h;
  h.feed({R"({"jsonrpc":"2.0","id":"p","method":"ping"})", "garbage", R"({"jsonrpc":"2.0","id":9})",
          initialize_line(1, "2024-11-05"), R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"});
  ASSERT_TRUE(h.run());
  ASSERT_EQ(h.out.written.size(), 4u);
  EXPECT_EQ(h.out.written[0], Json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  EXPECT_EQ(h.out.written[1],
            Json::parse(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid request"}})"));
  EXPECT_EQ(h.out.written[2]["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(h.out.written[3]["result"]["tools"].size(), 16u);
  EXPECT_EQ(h.posts, (std::vector<bool>{true, false}));
}

// Complete metadata on the first request replaces the handshake: the request is answered at once
// and the overlay hears of the session as usual.
TEST(SessionTest, MetadataRequestOpensTheSessionWithoutHandshake) {
  Harness h;
  h.feed({R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{
             "io.modelcontextprotocol/protocolVersion":"2026-07-28",
             "io.modelcontextprotocol/clientCapabilities":{}}}})"});
  ASSERT_TRUE(h.run());
  ASSERT_EQ(h.out.written.size(), 1u);
  EXPECT_EQ(h.out.written[0]["result"]["tools"].size(), 16u);
  EXPECT_EQ(h.posts, (std::vector<bool>{true, false}));

  Harness bad;
  bad.feed({R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{
               "io.modelcontextprotocol/protocolVersion":"2024-01-01",
               "io.modelcontextprotocol/clientCapabilities":{}}}})"});
  // A declared but unknown revision opens the session too. The request fails with -32022, yet the
  // run itself ends normally, unlike a first request with no metadata.
  ASSERT_TRUE(bad.run());
  EXPECT_EQ(bad.out.written[0]["error"]["code"], -32022);
}

// Eight lines give five answers. The broken "{", the malformed message with an unknown method and
// the stray response with id 4 stay unanswered, and none of them stops the requests behind them.
TEST(SessionTest, ServingAnswersInOrderAndSurvivesMalformedInput) {
  Harness h;
  h.feed({initialize_line(1), call_line(2, "wait", R"({"ms": 10})"), "{",
          R"({"jsonrpc":"2.0","method":"x/unknown","id":{}})",
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", R"({"jsonrpc":"2.0","id":4,"result":{}})",
          call_line(5, "Screenshot"),
          R"({"jsonrpc":"2.0","id":6,"method":"resources/read","params":{"uri":"x"}})"});
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.ids(), (std::vector<Json>{1, 2, 3, 5, 6}));
  EXPECT_EQ(h.out.written[1]["result"]["content"][0]["text"], "Waited 10 ms.");
  EXPECT_EQ(h.out.written[2]["error"]["code"], -32600);
  EXPECT_EQ(h.out.written[3]["error"]["message"], "tool not found");
  EXPECT_EQ(h.out.written[4]["error"], Json::parse(R"({"code":-32601,"message":"resources/read"})"));
}

TEST(SessionTest, DrainsForAtMostFiveSecondsAfterInputEnds) {
  Harness h;
  // Each wait costs 3 s plus the 250 ms before its follow-up screenshot, on the manual clock.
  h.feed({initialize_line(1), call_line(2, "wait", R"({"ms": 3000})"),
          call_line(3, "wait", R"({"ms": 3000})"), call_line(4, "wait", R"({"ms": 3000})"),
          R"({"jsonrpc":"2.0","id":5,"method":"ping"})"});
  ASSERT_TRUE(h.run());
  // Request 3 started 3.25 s after the end of input and is answered; at 6.5 s nothing more starts.
  EXPECT_EQ(h.ids(), (std::vector<Json>{1, 2, 3}));
  // Leaving requests behind is still a normal end, with its closing report.
  EXPECT_EQ(h.posts, (std::vector<bool>{true, false}));
}

TEST(SessionTest, CancelledRequestsWriteNothing) {
  Harness h;
  // Cancelled before it started: the tool does not run.
  h.feed({initialize_line(1), call_line(2, "left_click", R"({"x": 1, "y": 1})"),
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})"});
  // Cancelled while it runs: the tool completes, its answer is dropped.
  h.feed({call_line(3, "wait", R"({"ms": 5})")});
  // The hook runs inside the tool's sleep, with the queue already closed by run(); a message
  // pushed at that point must still be noticed.
  h.desktop.on_sleep = [&] {
    // The pause before the follow-up screenshot calls the hook as well; the check keeps the
    // cancellation to the wait itself.
    if (h.desktop.events.back() == "sleep 5")
      h.feed({R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})"});
  };
  h.feed({R"({"jsonrpc":"2.0","id":"3","method":"ping"})"});  // another id that only looks alike
  ASSERT_TRUE(h.run());
  // Ids are compared with their type: cancelling the number 3 leaves the request with the string
  // "3" alone.
  EXPECT_EQ(h.ids(), (std::vector<Json>{1, "3"}));
  // The cancellation stood behind its request in the queue, so it has to be applied before that
  // request is started.
  EXPECT_EQ(std::count(h.desktop.events.begin(), h.desktop.events.end(), "button left click"), 0);
  EXPECT_EQ(std::count(h.desktop.events.begin(), h.desktop.events.end(), "sleep 5"), 1);
}

}  // namespace
}  // namespace quilm::computer_use
