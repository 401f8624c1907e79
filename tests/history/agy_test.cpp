// Antigravity conversations: step payloads walked without a schema, the best text per step, the
// prompts of history.jsonl, and the cleaning of assistant texts.

#include <gtest/gtest.h>

#include <random>

#include "../support/files.h"
#include "../support/temp_dir.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "history/agy/conversation.h"
#include "history/text.h"

namespace quilm::history::agy {
namespace {

std::string varint(std::uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
  return out;
}
std::string ld(std::uint64_t field, std::string_view value) {
  return varint(field * 8 + 2) + varint(value.size()) + std::string(value);
}
// A step whose message (field 1) holds the given texts at depth 1.
std::string step(std::uint64_t text_field, const std::vector<std::string>& texts) {
  std::string inner = varint(8) + varint(7);  // a varint field first
  for (const auto& t : texts) inner += ld(text_field, t);
  return ld(1, inner);
}

class AgyConversation : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir / "conversations" / "conv-1.db";
    std::filesystem::create_directories(db.parent_path());
    history = dir / "history.jsonl";
  }
  void steps(const std::vector<std::pair<int, std::string>>& rows) {
    auto c = sqlite::Connection::open(db.string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("CREATE TABLE steps(idx INTEGER, step_type INTEGER, step_payload BLOB)"));
    int i = 0;
    for (const auto& [type, payload] : rows)
      ASSERT_TRUE(c->execute("INSERT INTO steps VALUES(?1,?2,?3)", ++i, type,
                             sqlite::Blob{std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())}));
  }
  std::vector<std::string> brief(const std::vector<Message>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms)
      out.push_back(fmt::format("{} {} {} {}", m.seq, m.role, m.text, m.ts.value_or("-")));
    return out;
  }
  quilm::testing::TempDir dir;
  std::filesystem::path db, history;
};

TEST_F(AgyConversation, PromptsStepsAndNumbering) {
  quilm::testing::write(history,
                        "{\"display\":\" first \",\"timestamp\":100,\"conversationId\":\"conv-1\"}\n"
                        "{\"display\":\"other\",\"conversationId\":\"conv-2\"}\n"
                        "{\"display\":\"   \",\"conversationId\":\"conv-1\"}\n"
                        "{\"display\":\"bad ts\",\"timestamp\":\"1\",\"conversationId\":\"conv-1\"}\n"
                        "not json\r\n"
                        "{\"display\":\"second\",\"timestamp\":200,\"conversationId\":\"conv-1\"}\n"
                        "{\"display\":\"third\",\"conversationId\":\"conv-1\"}\n");
  const std::string reply = "Here is a full answer that is long enough";
  steps({{14, step(2, {"ignored"})},
         {15, step(1, {"short", reply, "{\"json\":1} and more text here"})},
         {15, step(1, {"tiny"})},  // nothing passes the title test: no message
         {9, step(1, {reply})},
         {14, step(2, {"typed"})}});
  auto ms = read_conversation(db, {}, history);
  EXPECT_EQ(brief(ms), (std::vector<std::string>{"1 user first 100", "2 assistant " + reply + " -",
                                                 "3 user second 200", "4 user third -"}));
  // One prompt, two user steps: the second takes its text from the payload.
  quilm::testing::write(history, "{\"display\":\"only\",\"timestamp\":5,\"conversationId\":\"conv-1\"}\n");
  ms = read_conversation(db, {}, history);
  EXPECT_EQ(brief(ms),
            (std::vector<std::string>{"1 user only 5", "2 assistant " + reply + " -", "3 user typed -"}));
  // No database: only the prompts.
  EXPECT_EQ(brief(read_conversation(dir / "conversations" / "conv-1x.db", {}, history)),
            std::vector<std::string>{});
  quilm::testing::write(history, "{\"display\":\"p\",\"conversationId\":\"gone\"}\n");
  EXPECT_EQ(brief(read_conversation(dir / "conversations" / "gone.db", {}, history)),
            std::vector<std::string>{"1 user p -"});
  // The file is grouped once and kept while it stays the same; one of the same size put in place
  // by a rename is read again.
  EXPECT_EQ(brief(read_conversation(dir / "conversations" / "gone.db", {}, history)),
            std::vector<std::string>{"1 user p -"});
  quilm::testing::write(dir / "staged.jsonl", "{\"display\":\"q\",\"conversationId\":\"gone\"}\n");
  std::filesystem::rename(dir / "staged.jsonl", history);
  EXPECT_EQ(brief(read_conversation(dir / "conversations" / "gone.db", {}, history)),
            std::vector<std::string>{"1 user q -"});
}

TEST(AgyPieces, WalkBestTextAndCleaning) {
  // A declared length past the end: the walk resumes one byte after the key and finds what is inside.
  std::string broken = varint(1 * 8 + 2) + varint(127) + ld(3, "inside text");
  auto fields = step_fields(broken);
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields.back().text, "inside text");
  EXPECT_FALSE(read_varint(std::string(10, '\x80'), 0));

  const std::string ascii30(30, 'a');
  EXPECT_EQ(pick_best_text({ascii30, "\u4e2d\u6587"}), "\u4e2d\u6587");
  EXPECT_EQ(pick_best_text({"abc", "xyz", "ab"}), "abc");
  EXPECT_FALSE(pick_best_text({}));

  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"a <font color=\"red\">word</font> b", "a word b"},
      {"ask <@reviewer> now", "ask @reviewer now"},
      {"keep <@a b> as is", "keep <@a b> as is"},
      {"cut <font color=", "cut "},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_assistant_text(c.in), c.want) << c.in;
}

// The checks as they read the text, one decoded character at a time.
bool printable_by_decoding(std::string_view t) {
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = text::next_code_point(t, i);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c < 32 || (c >= 127 && c < 160)) return false;
  }
  return true;
}
bool cjk_by_decoding(std::string_view t) {
  for (std::size_t i = 0; i < t.size();)
    if (char32_t c = text::next_code_point(t, i); c >= 0x4E00 && c <= 0x9FFF) return true;
  return false;
}
std::string clean_by_characters(std::string_view rest) {
  std::string out;
  while (!rest.empty()) {
    if (rest.starts_with("</font>")) {
      rest.remove_prefix(7);
    } else if (rest.starts_with("<font")) {
      const std::size_t gt = rest.find('>');
      if (gt == std::string_view::npos) return out;  // an unclosed tag takes the rest
      rest.remove_prefix(gt + 1);
    } else {
      out += rest.front();
      rest.remove_prefix(1);
    }
  }
  return out;
}

TEST(AgyPieces, ByteChecksAgreeWithDecodingTheText) {
  // Pieces that meet at every offset of the eight-byte steps: controls that are allowed and not,
  // DEL, C1 controls and their neighbours, ideographs at both ends of the range and just outside,
  // broken and cut sequences, lone leads of the ideograph range.
  const std::vector<std::string> pieces = {"a",
                                           "word ",
                                           "\t",
                                           "\n",
                                           "\r",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x1f",
                                           "\x7f",
                                           "\xc2\x80",
                                           "\xc2\x9f",
                                           "\xc2\xa0",
                                           "\xc2",
                                           "\xc3\x80",
                                           "\u4e00",
                                           "\u9fff",
                                           "\u3400",
                                           "\ua000",
                                           "\xe4",
                                           "\xe9\xbf",
                                           "\xe4\xb8",
                                           "\xf0\x9f\x98\x80",
                                           "\x80",
                                           "\xbf",
                                           "\xed\xa0\x80",
                                           "\xc0\x80",
                                           "\xf4\x90\x80\x80"};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      // Mostly printable runs, so that the fast steps are taken before a piece.
      if (rng() % 2) t += std::string(rng() % 17, 'x');
      t += pieces[rng() % pieces.size()];
    }
    ASSERT_EQ(is_printable_text(t), printable_by_decoding(t)) << ::testing::PrintToString(t);
    ASSERT_EQ(has_cjk_ideograph(t), cjk_by_decoding(t)) << ::testing::PrintToString(t);
  }
  // Font tags taken out in runs, as character by character.
  const std::vector<std::string> marks = {"<font", "<font a=\"b\">", "</font>", "</font", "<",   ">",
                                          "<@",    "<@name>",        "text ",   "\u4e2d", "<fon"};
  for (int round = 0; round < 5000; ++round) {
    std::string t;
    for (int k = static_cast<int>(rng() % 8); k > 0; --k) t += marks[rng() % marks.size()];
    // Mentions are rewritten in what is left; that part is the same on a text without font tags.
    const std::string fonts = clean_by_characters(t);
    if (clean_by_characters(fonts) != fonts) continue;  // taking tags out made new ones
    ASSERT_EQ(clean_assistant_text(t), clean_assistant_text(fonts)) << t;
  }
}

TEST_F(AgyConversation, TextsThatLookEncodedAndStepsThatCannotBeRead) {
  // A reply whose text is itself a valid encoding of a text ("\n", length 33 = "!", then 33 bytes):
  // the walk finds that inner text one level deeper, where no step's message lies. Were it taken,
  // the ideograph would make it the reply's text.
  const std::string hidden = "\u4e2d\u6587 is the hidden title, ok?!!";
  ASSERT_EQ(hidden.size(), 33u);
  const std::string looks_encoded = ld(1, hidden);
  bool deeper = false;
  for (const StepField& f : step_fields(step(1, {looks_encoded})))
    deeper = deeper || (f.depth == 2 && f.text == hidden);
  ASSERT_TRUE(deeper);
  const std::string reply = "The reply itself, long enough to be shown as the answer";
  steps({{15, step(1, {looks_encoded, reply})}, {14, step(2, {looks_encoded})}});
  auto ms = read_conversation(db, {}, history);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].text, reply);
  EXPECT_EQ(ms[1].text, looks_encoded);

  // A step that cannot be read drops every step: the conversation is its prompts alone.
  quilm::testing::write(history, "{\"display\":\"asked\",\"timestamp\":7,\"conversationId\":\"conv-1\"}\n");
  std::filesystem::remove(db);
  steps({{14, step(2, {"typed"})}, {15, step(1, {reply})}});
  {
    auto c = sqlite::Connection::open(db.string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("INSERT INTO steps VALUES(3, 15, NULL)"));
  }
  EXPECT_EQ(brief(read_conversation(db, {}, history)), std::vector<std::string>{"1 user asked 7"});
  std::filesystem::remove(db);
  steps({{14, step(2, {"typed"})}, {15, step(1, {reply})}});
  EXPECT_EQ(brief(read_conversation(db, {}, history)),
            (std::vector<std::string>{"1 user asked 7", "2 assistant " + reply + " -"}));
}

}  // namespace
}  // namespace quilm::history::agy

#include "history/extract/summary.h"
#include "history_fixture.h"

namespace quilm::history::agy {
namespace {

class AgySummary : public history::testing::HistoryTest {};

TEST_F(AgySummary, TitleFromMessagesThenSummaryDbThenDefault) {
  auto home = home_path() / ".gemini" / "antigravity-cli";
  auto db = home / "conversations" / "c1.db";
  std::filesystem::create_directories(db.parent_path());
  {
    auto c = sqlite::Connection::open(db.string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("CREATE TABLE steps(idx INTEGER, step_type INTEGER, step_payload BLOB)"));
  }
  write(home / "history.jsonl", "{\"display\":\" " + std::string(100, 'w') +
                                    "\",\"timestamp\":1700000000,\"conversationId\":\"c1\"}\n");
  auto s = extract::summarize_session_file("agy", db.string(), {});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->message_count, 1u);
  EXPECT_EQ(s->title.size(), 80u);  // the prompt's first 80 characters (its display is stored trimmed)
  EXPECT_EQ(s->first_ms, 1700000000000);

  write(home / "history.jsonl", "");
  EXPECT_EQ(extract::summarize_session_file("agy", db.string(), {})->title, "Antigravity");
  {
    auto c = sqlite::Connection::open((home / "conversation_summaries.db").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->exec("CREATE TABLE conversation_summaries(conversation_id TEXT, title TEXT, preview TEXT, "
                "step_count INTEGER);"
                "INSERT INTO conversation_summaries VALUES('c1','From the index','pv',3);"));
  }
  auto from_db = extract::summarize_session_file("agy", db.string(), {});
  EXPECT_EQ(from_db->title, "From the index");
  EXPECT_EQ(from_db->preview, "pv");
}

}  // namespace
}  // namespace quilm::history::agy
