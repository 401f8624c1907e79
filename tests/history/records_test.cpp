// The history records: their JSON forms and the strict readers of SessionMeta and ForkAnchor.
#include "history/records.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/record.h"

namespace quilm::history {
namespace {

// Builds the row the writer tests start from. Timestamps, custom title, model, effort, provider
// and the remote fields stay unset, so the expected text shows what the writer does with absent
// values. Its values match those in kRequired.
SessionMeta index_row() {
  SessionMeta m;
  m.engine = "claude";
  m.session_id = "s1";
  m.workspace_path = "/w";
  m.file_path = "/w/s1.jsonl";
  m.file_size = 10;
  m.file_mtime_ms = 20;
  m.title = "t";
  m.preview = "p";
  m.message_count = 3;
  return m;
}

// Holds the ten keys the reader insists on, without the outer braces, so that a case can append
// further keys before closing the object. Keep "pinned" last: the missing-key case cuts the text
// from there to the end.
constexpr const char* kRequired =
    R"("engine":"claude","sessionId":"s1","workspacePath":"/w","filePath":"/w/s1.jsonl","fileSize":10,)"
    R"("fileMtimeMs":20,"title":"t","preview":"p","messageCount":3,"pinned":false)";

TEST(HistoryRecords, SessionMetaWritesSixteenKeysFromTheIndexAndEighteenWithRemote) {
  SessionMeta m = index_row();
  EXPECT_EQ(
      json::write_compact(m),
      R"({"engine":"claude","sessionId":"s1","workspacePath":"/w","filePath":"/w/s1.jsonl","fileSize":10,)"
      R"("fileMtimeMs":20,"title":"t","preview":"p","createdAt":null,"updatedAt":null,"messageCount":3,)"
      R"("pinned":false,"customTitle":null,"model":null,"effort":null,"provider":null})");
  EXPECT_EQ(json::to_value(m).size(), 16u);

  // Filling a null field changes its value but adds no key; only the two remote fields do, taking
  // the count from 16 to 18.
  m.created_at = 1;
  m.updated_at = 2;
  m.custom_title = "c";
  m.remote = true;
  m.remote_path = "/r/s1.jsonl";
  std::string text = json::write_compact(m);
  Json tree = json::to_value(m);
  EXPECT_EQ(tree.size(), 18u);
  EXPECT_EQ(json::dump(tree), text);  // the two writers agree, key order included
  auto back = json::read_text<SessionMeta>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(HistoryRecords, SessionMetaReaderErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  std::string req = kRequired;
  // Cutting at the comma before "pinned" leaves no trailing comma, so the case fails on the
  // missing field and not on JSON syntax.
  std::string no_pinned = req.substr(0, req.rfind(",\"pinned\""));
  std::vector<Case> cases = {
      {"required keys only", "{" + req + "}", ""},
      {"unknown key ignored", "{" + req + R"(,"extra":[1,2]})", ""},
      {"missing pinned", "{" + no_pinned + "}", "missing field `pinned`"},
      {"duplicate title in snapshot text", "{" + req + R"(,"title":"again"})", "duplicate field `title`"},
      {"fraction size",
       "{" + std::regex_replace(req, std::regex("\"fileSize\":10"), "\"fileSize\":1.5") + "}",
       "invalid type: floating point `1.5`, expected i64"},
      {"not an object", R"("s")", "expected struct SessionMeta"},
  };
  for (const Case& c : cases) {
    auto r = json::read_text<SessionMeta>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Matches only part of the message, so text around the expected words may change without
      // breaking the case.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
  // A duplicate in the snapshot text fails, yet a value already parsed keeps the last one.
  Json v = json::parse("{" + req + "}").value();
  // The string holds digits, but the reader does not convert it to a number.
  v["fileSize"] = "12";
  auto r = json::read_value<SessionMeta>(v);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("invalid type: string \"12\""), std::string::npos) << r.error();
}

TEST(HistoryRecords, SessionMetaArrayForm) {
  // In array form position replaces the key, in the same order as the written keys: index 8 and 9
  // are the two timestamps, 10 is the message count and 11 is pinned.
  Json sixteen = Json::array({"claude", "s1", "/w", "/f", 1, 2, "t", "p", nullptr, nullptr, 3, true, nullptr,
                              nullptr, nullptr, nullptr});
  auto r = json::read_value<SessionMeta>(sixteen);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->remote);
  EXPECT_TRUE(r->pinned);

  Json fifteen = sixteen;
  // Drops the last null. An optional value may be null here but its slot must exist, and the error
  // names the full 18 although 16 elements are enough.
  fifteen.erase(15);
  auto short_r = json::read_value<SessionMeta>(fifteen);
  ASSERT_FALSE(short_r);
  EXPECT_EQ(short_r.error(), "invalid length 15, expected struct SessionMeta with 18 elements");

  Json nineteen = sixteen;
  // The first two additions fill the remote slots, so 16 + 3 = 19 is exactly one element too many.
  nineteen.push_back(false);
  nineteen.push_back("/r");
  nineteen.push_back(1);
  auto long_r = json::read_value<SessionMeta>(nineteen);
  ASSERT_FALSE(long_r);
  EXPECT_EQ(long_r.error(), "invalid length 19, expected fewer elements in array");
}

TEST(HistoryRecords, ForkAnchorReader) {
  // Only the hash is required; the two trailing fields stay empty when the array ends early.
  auto one = json::read_value<ForkAnchor>(Json::array({"abc"}));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->user_text_sha256, "abc");
  EXPECT_FALSE(one->seq_hint);
  EXPECT_FALSE(one->tail_occurrence);

  auto empty = json::read_value<ForkAnchor>(Json::array());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "invalid length 0, expected struct ForkAnchor with 3 elements");

  auto neg_tail = json::read_text<ForkAnchor>(R"({"userTextSha256":"a","tailOccurrence":-1})");
  ASSERT_FALSE(neg_tail);
  EXPECT_NE(neg_tail.error().find("invalid value: integer `-1`, expected u32"), std::string::npos)
      << neg_tail.error();

  // Unlike tailOccurrence, which is unsigned, seqHint accepts negative numbers.
  auto neg_seq = json::read_text<ForkAnchor>(R"({"userTextSha256":"a","seqHint":-4})");
  ASSERT_TRUE(neg_seq) << neg_seq.error();
  EXPECT_EQ(neg_seq->seq_hint, -4);
}

TEST(HistoryRecords, MessageAndPageLeaveEmptyFieldsOut) {
  Message m;
  m.seq = 4;
  m.role = "assistant";
  EXPECT_EQ(json::write_compact(m), R"({"seq":4,"role":"assistant","text":"","ts":null})");
  m.images = {"a.png"};
  m.duration_ms = 7;
  m.todos = engine::TodosPayload{{{std::nullopt, "x", "pending", {}, {}, {}}}, true};
  // Key order is set by the writer, not by assignment: images was filled first but comes last.
  EXPECT_EQ(
      json::write_compact(m),
      R"({"seq":4,"role":"assistant","text":"","ts":null,"todos":{"items":[{"content":"x","status":"pending"}],)"
      R"("replace":true},"durationMs":7,"images":["a.png"]})");

  SessionPage page;
  // Two default messages check the separator between elements, and that an empty nextBefore and
  // subagentHistory are still written.
  page.messages.resize(2);
  EXPECT_EQ(
      json::write_compact(page),
      R"({"messages":[{"seq":0,"role":"","text":"","ts":null},{"seq":0,"role":"","text":"","ts":null}],)"
      R"("nextBefore":null,"subagentHistory":[]})");
  EXPECT_EQ(json::dump(json::to_value(page)), json::write_compact(page));
}

TEST(HistoryRecords, WorkspaceWritesKindParentAndMetaOnlyWhenPresent) {
  // The values are matched to members by position, so reordering or inserting a member of
  // Workspace changes what this line sets.
  Workspace w{"id1", "/w", "w", 5, std::nullopt, false, std::nullopt, {}, {}, {}};
  EXPECT_EQ(
      json::write_compact(w),
      R"({"id":"id1","path":"/w","name":"w","lastOpenedAt":5,"sortOrder":null,"pinned":false,"groupId":null})");
  w.kind = "worktree";
  w.parent_id = "p";
  w.meta = Json{{"branch", "b"}};
  EXPECT_EQ(
      json::dump(json::to_value(w)),
      R"({"id":"id1","path":"/w","name":"w","lastOpenedAt":5,"sortOrder":null,"pinned":false,"groupId":null,)"
      R"("kind":"worktree","parentId":"p","meta":{"branch":"b"}})");
}

TEST(HistoryRecords, PiLineReadsObjectAndArrayForms) {
  auto obj =
      json::read_text<Line>(R"({"type":"message","id":"1","cwd":"/w","other":3,"message":{"role":"user"}})");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->cwd, "/w");
  EXPECT_FALSE(obj->timestamp);
  EXPECT_EQ((*obj->message)["role"], "user");
  // The third position is the timestamp, and elements past the end of the array are left empty.
  auto arr = json::read_text<Line>(R"(["session","2","2024-01-01T00:00:00Z"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->timestamp, "2024-01-01T00:00:00Z");
  EXPECT_FALSE(arr->message);
}

TEST(HistoryRecords, MessageWeight) {
  Message m;
  m.text = "abcd";
  EXPECT_EQ(m.approx_size(), 128u + 4);
  m.todos = engine::TodosPayload{{{std::nullopt, "abc", "pending", {}, {}, {}}}, false};
  // The replace flag adds nothing to the weight, and the nested args are counted recursively: 128
  // + 4 + 42 + 107 = 281.
  m.args = Json{{"k", Json::array({1, "xy"})}};
  // todo: 3 + 7 + 32; args: key 1 + (8 + 32 + 2 + 32) + 32
  EXPECT_EQ(m.approx_size(), 128u + 4 + 42 + 107);
}

}  // namespace
}  // namespace quilm::history
