// The records read from the pi family's own data: lenient members, strict records.
#include "engine/adapters/pi/records.h"

#include <gtest/gtest.h>

#include "core/record.h"
#include "engine/adapters/pi/pi_family.h"

namespace quilm::engine::pi_family {
namespace {

// A message as one line: its members, "-" for no value, or the reading's failure.
std::string describe(const Result<Message>& m) {
  // The error text is left out on purpose of the comparison: the cases check only that reading
  // failed.
  if (!m) return "unreadable";
  auto text = [](const json::TrimmedText& t) { return t.value.value_or("-"); };
  // Unlike the plain counts, these keep "absent" apart from zero, printing "-" for one and "0" for
  // the other.
  auto opt = [](const json::OptionalCount& c) {
    return c.value ? std::to_string(*c.value) : std::string("-");
  };
  std::string usage = "-";
  if (m->usage) {
    const Usage& u = *m->usage;
    // The order is input, output, cache read, cache write, reasoningTokens, reasoning. The first
    // four have no absent state, so a missing one prints as 0.
    usage = std::to_string(u.input.value) + "/" + std::to_string(u.output.value) + "/" +
            std::to_string(u.cache_read.value) + "/" + std::to_string(u.cache_write.value) + "/" +
            opt(u.reasoning_tokens) + "/" + opt(u.reasoning);
  }
  // The timestamp is printed as JSON, so a string keeps its quotes and an object its braces, which
  // shows that it is passed on unconverted.
  return "role=" + text(m->role) + " model=" + text(m->model) + " usage=" + usage +
         " ts=" + (m->timestamp ? json::dump(*m->timestamp) : "-") + " resp=" + text(m->response_id);
}

TEST(PiRecords, SessionMessages) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Counts are cut to whole numbers and fall back to 0 when unusable: 1.9 gives 1, while -1, "5"
  // and [1] give 0. The upper limit is inclusive, so 10000000000 is kept and 10000000001 becomes
  // 0. For the optional counts a string or null means absent, yet -4 gives 0. Texts are trimmed,
  // and blank or non-text ones count as absent. Leniency stops at the structure: a usage that is a
  // string or a number, or a repeated member, makes the whole message unreadable.
  const Case cases[] = {
      {R"({"role":"assistant","model":"m1","usage":{"input":10}})",
       "role=assistant model=m1 usage=10/0/0/0/-/- ts=- resp=-"},
      {R"({"usage":{"input":1.9,"output":-1,"cacheRead":2e10,"cacheWrite":"5"}})",
       "role=- model=- usage=1/0/0/0/-/- ts=- resp=-"},
      {R"({"usage":{"input":10000000000,"output":10000000001,"cacheRead":0.5,"cacheWrite":[1]}})",
       "role=- model=- usage=10000000000/0/0/0/-/- ts=- resp=-"},
      {R"({"usage":{"reasoning":"7","reasoningTokens":0}})", "role=- model=- usage=0/0/0/0/0/- ts=- resp=-"},
      {R"({"usage":{"reasoning":3.7,"reasoningTokens":null}})",
       "role=- model=- usage=0/0/0/0/-/3 ts=- resp=-"},
      {R"({"usage":{"reasoning":-4}})", "role=- model=- usage=0/0/0/0/-/0 ts=- resp=-"},
      {R"({"role":"   ","model":7,"responseId":"  r-1  ","timestamp":1700000000})",
       "role=- model=- usage=- ts=1700000000 resp=r-1"},
      {R"({"role":null,"usage":null,"timestamp":null})", "role=- model=- usage=- ts=- resp=-"},
      {R"({"timestamp":{"iso":"2026"},"unknown":[1,2],"role":" user "})",
       "role=user model=- usage=- ts={\"iso\":\"2026\"} resp=-"},
      {R"({"usage":"lots"})", "unreadable"},
      {R"({"usage":3})", "unreadable"},
      {R"({"role":"a","role":"b"})", "unreadable"},
      {R"({"usage":{"input":1,"input":2}})", "unreadable"},
      // The array form: members by position.
      {R"(["assistant","m2",[4,5,6,7,8,9],"2026-01-01","resp-2"])",
       "role=assistant model=m2 usage=4/5/6/7/8/9 ts=\"2026-01-01\" resp=resp-2"},
      {R"("text")", "unreadable"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(json::read_text<Message>(c.text)), c.want) << c.text;
}

TEST(PiRecords, RpcEnvelopes) {
  struct Case {
    const char* text;
    const char* want;  // "type|delta type|delta", "-" for none, or "unreadable"
  };
  // The type is required at both levels, and a missing or null one fails the whole envelope. The
  // event and its delta may be absent or null, but a delta of the wrong kind, such as 5, is an
  // error and not treated as absent, unlike the lenient members of a message. Unknown members such
  // as "id" are ignored. The array form works for the nested event too.
  const Case cases[] = {
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"a"}})",
       "message_update|text_delta|a"},
      {R"({"assistantMessageEvent":{"type":"text_delta","delta":"a"}})", "unreadable"},
      {R"({"type":null})", "unreadable"},
      {R"({"type":"session","id":"s"})", "session|-|-"},
      {R"({"type":"x","assistantMessageEvent":null})", "x|-|-"},
      {R"({"type":"x","assistantMessageEvent":{"delta":"a"}})", "unreadable"},
      {R"({"type":"x","assistantMessageEvent":{"type":"thinking_delta","delta":null}})",
       "x|thinking_delta|-"},
      {R"({"type":"x","assistantMessageEvent":{"type":"text_delta","delta":5}})", "unreadable"},
      {R"({"type":"x","assistantMessageEvent":"text"})", "unreadable"},
      {R"({"type":"x","type":"y"})", "unreadable"},
      {R"(["message_update",["text_delta","b"]])", "message_update|text_delta|b"},
  };
  for (const Case& c : cases) {
    auto e = json::read_text<Envelope>(c.text);
    // Stays as it is when reading fails, so failures compare against the same word the cases use.
    std::string got = "unreadable";
    if (e) {
      got = e->type + "|";
      // An envelope without an event prints two dashes, while an event without a delta keeps its
      // type and prints one.
      got += e->assistant_message_event
                 ? e->assistant_message_event->type + "|" + e->assistant_message_event->delta.value_or("-")
                 : std::string("-|-");
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(PiRecords, FirstNonBlank) {
  using C = std::vector<std::optional<std::string_view>>;
  // Blank and absent candidates are passed over, and the winner is returned trimmed: "  boom \n"
  // gives "boom".
  EXPECT_EQ(first_non_blank(C{"  ", std::nullopt, "  boom \n"}), std::optional<std::string>("boom"));
  EXPECT_EQ(first_non_blank(C{"\t", std::nullopt}), std::nullopt);
  // An empty list gives no value, the same answer as a list with nothing but blanks.
  EXPECT_EQ(first_non_blank(C{}), std::nullopt);
  // The error text of a reply: the first non-blank in its order of preference.
  EXPECT_EQ(
      error_message_of(
          Json::parse(R"({"message":{"errorMessage":" "},"errorMessage":"","error":{"message":" quota "}})"),
          {"message"}),
      std::optional<std::string>("quota"));
}

}  // namespace
}  // namespace quilm::engine::pi_family
