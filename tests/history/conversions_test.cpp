// Search-term patterns, row mappings and the clean-up filters.
#include "history/conversions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/sqlite.h"
#include "support/temp_dir.h"

namespace quilm::history {
namespace {

// Terms become SQL text in two ways. For LIKE, the wildcards and the backslash are escaped with a
// backslash, the character that like_clauses names in ESCAPE; for FTS5, each term is quoted and
// inner quotes are doubled.
TEST(HistoryConversions, SearchPatterns) {
  EXPECT_EQ(like_pattern("50%_off\\x"), "%50\\%\\_off\\\\x%");
  // An empty term leaves just the two wildcards, which match every non-null text.
  EXPECT_EQ(like_pattern(""), "%%");
  EXPECT_EQ(like_pattern("\u00e9t\u00e9"), "%\u00e9t\u00e9%");
  EXPECT_EQ(fts5_phrase(""), "\"\"");
  EXPECT_EQ(fts5_phrase("a\"b"), "\"a\"\"b\"");
  // FTS5 reads phrases side by side as an implicit AND, so a row must hold both.
  EXPECT_EQ(fts5_match({"x", "y z"}), "\"x\" \"y z\"");
  // The first bound is excluded and the second included: (1, 4) gives ?2 to ?4, and equal bounds
  // give no clause.
  EXPECT_EQ(like_clauses(1, 4),
            "m2.text LIKE ?2 ESCAPE '\\' AND m2.text LIKE ?3 ESCAPE '\\' AND m2.text LIKE ?4 ESCAPE '\\'");
  EXPECT_EQ(like_clauses(0, 0), "");
}

TEST(HistoryConversions, RowMappings) {
  auto conn = sqlite::Connection::open(":memory:").value();
  auto hit = conn.query_row("SELECT 'codex','s','user','snip','/w',NULL,'t',NULL,5",
                            [](const sqlite::Row& r) -> sqlite::Result<SearchHitRow> {
                              auto h = search_hit_from_row(r);
                              // The mapper fails with plain text, so it is wrapped to let
                              // query_row return it as its own error.
                              if (!h) return std::unexpected(sqlite::Error{1, 1, h.error()});
                              return *h;
                            });
  ASSERT_TRUE(hit) << hit.error().message;
  EXPECT_FALSE(hit->workspace_name);  // no registered name is not an error
  EXPECT_EQ(hit->updated_at, 5);

  auto st = conn.prepare("SELECT 'e','s','/f', 'big', 2, 3").value();
  ASSERT_TRUE(st.step().value());
  auto bad = index_candidate_from_row(st.row());
  ASSERT_FALSE(bad);  // a text where an integer belongs fails the whole row
  // Five columns where the mapper reads six.
  auto st2 = conn.prepare("SELECT 'e','s','/f', 1, 2").value();
  ASSERT_TRUE(st2.step().value());
  EXPECT_FALSE(index_candidate_from_row(st2.row()));  // a missing column is an error, not a default
}

TEST(HistoryConversions, CleanUpFilters) {
  quilm::testing::TempDir dir;
  auto file = dir.path() / "a.jsonl";
  std::ofstream(file) << "x";
  std::vector<SessionPathRow> rows{{"1", file.string()},
                                   {"2", (dir.path() / "." / "a.jsonl").string()},
                                   {"3", (dir.path() / "b.jsonl").string()},
                                   {"4", "/nowhere/x"}};
  // The filters edit the vector in place, so the first two work on copies and only the last may
  // consume rows.
  auto keep = rows;
  // Neither "b.jsonl" nor "missing" exists; two absent files must not count as the same one, or
  // row 3 would go.
  retain_not_same_file(keep, file, dir.path() / "missing");
  ASSERT_EQ(keep.size(), 2u);  // the same file by another spelling goes too
  EXPECT_EQ(keep[0].session_id, "3");
  EXPECT_EQ(keep[1].session_id, "4");

  auto unknown = rows;
  retain_unknown(unknown, {"1", "4"});
  EXPECT_EQ(unknown, (std::vector<SessionPathRow>{rows[1], rows[2]}));

  // The predicate picks what stays: only row 4 begins with "/nowhere".
  retain_paths(rows, [](std::string_view p) { return p.starts_with("/nowhere"); });
  EXPECT_EQ(rows.size(), 1u);
}

TEST(HistoryConversions, TranscriptPieces) {
  // Entries that are not strings are skipped without failing the list.
  auto todos = todos_from_strings(json::parse(R"(["write tests", 3, {"x":1}])").value());
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0].content, "write tests");
  EXPECT_EQ(todos[0].status, "pending");
  EXPECT_FALSE(todos[0].id);

  EXPECT_EQ(input_image(json::parse(R"({"type":"input_image","image_url":"data:x"})").value()), "data:x");
  // An empty URL counts as no image.
  EXPECT_FALSE(input_image(json::parse(R"({"type":"input_image","image_url":""})").value()));
  EXPECT_FALSE(input_image(json::parse(R"({"type":"image","image_url":"u"})").value()));
  EXPECT_EQ(entry_id(json::parse(R"({"id":"m1"})").value()), "m1");
  EXPECT_FALSE(entry_id(json::parse(R"({"id":1})").value()));
  EXPECT_EQ(opencode_part_folder("/s", json::parse(R"({"id":"m1"})").value()),
            std::filesystem::path("/s/part/m1"));
  // Without an id an empty name is appended; the trailing slash matters, since path comparison
  // tells "/s/part/" from "/s/part".
  EXPECT_EQ(opencode_part_folder("/s", json::parse("{}").value()), std::filesystem::path("/s/part/"));
}

}  // namespace
}  // namespace quilm::history
