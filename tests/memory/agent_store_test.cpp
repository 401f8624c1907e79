// The agent-memory store: normalisation, vectors, similarity, the duplicate merge, the superseding
// insert, listing and recall with its score, on a real app.db.
#include "memory/agent_store.h"

#include <gtest/gtest.h>

#include "core/ids.h"
#include "core/sqlite.h"
#include "memory/agent_commands.h"
#include "support.h"

namespace quilm::memory::agent_store {
namespace {

using testing::Home;

// Normalisation keeps letters and digits of every script used here, drops spaces and punctuation
// and lowers case. Vectors and Jaccard both work on neighbouring character pairs of that text.
TEST(AgentMemoryVectors, NormalisationHashesAndSimilarity) {
  EXPECT_EQ(normalize("Hello, World! 你好"), "helloworld你好");
  EXPECT_EQ(normalize("ÀB-ǅ ②"), "àbǆ②");
  // FNV-1a 64 test vectors.
  EXPECT_EQ(ids::fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(ids::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(ids::fnv1a64("foobar"), 0x85944171f73967e8ull);
  // Both spellings normalise to "ab", which has one bigram, so a single bucket holds the full
  // weight of 255 and the rest stay zero.
  for (const char* t : {"ab", "A-b"}) {
    Vector v = embed(t);
    for (size_t i = 0; i < kDims; ++i) EXPECT_EQ(v[i], i == 42 ? 255 : 0) << t << " at " << i;
  }
  // One letter has no bigram, so the vector is all zero, and cosine must answer 0 for it instead
  // of dividing by a zero length.
  EXPECT_EQ(embed("a"), Vector{});
  EXPECT_EQ(cosine(embed("a"), embed("abc")), 0.0f);
  EXPECT_EQ(embed("Hello, World!"), embed("hello world"));
  EXPECT_FLOAT_EQ(jaccard("Hello, World!", "hello world"), 1.0f);
  // The two vectors are equal, yet their cosine stays near 0.97. A threshold on cosine must not
  // expect 1 for identical text.
  float c = cosine(embed("Hello, World!"), embed("hello world"));
  EXPECT_GT(c, 0.96f);
  EXPECT_LT(c, 0.98f);
  // Without bigrams even equal texts count as unlike, which is why one-letter entries are never
  // merged.
  EXPECT_EQ(jaccard("a", "a"), 0.0f);
  std::string long_text = "  " + std::string(600, 'x') + "  ";
  EXPECT_EQ(clip_text(long_text).size(), 500u);
  // The limit counts characters after trimming, not bytes: the three-byte 你 and 499 y make 500
  // characters, and the tail is cut.
  EXPECT_EQ(clip_text(" 你" + std::string(499, 'y') + " z"), "你" + std::string(499, 'y'));
}

// Leaves the recall fields untouched, so a test can set them one at a time and score the entry
// without a database.
AgentMemoryEntry fresh(std::string content, std::int64_t importance, std::int64_t now) {
  AgentMemoryEntry e;
  e.scope = "global";
  e.content = std::move(content);
  e.importance = importance;
  e.createdAt = now;
  return e;
}

// The query shares nothing with "zzqx", so similarity adds nothing and each remaining term can be
// checked alone.
TEST(AgentMemoryScore, TheTermsOfTheScore) {
  const std::int64_t now = 1'800'000'000;
  const std::string q = normalize("完全无关的查询");
  const Vector qv = embed("完全无关的查询");
  std::vector<std::string> global = {"global"};
  // Importance only: 0.075 is dropped, 0.09 kept; importance is clamped to 1..10.
  EXPECT_FALSE(score_candidate(fresh("zzqx", 5, now), q, qv, global, now));
  // Importance adds 0.15 * importance / 10 for an entry of age zero: 6 gives 0.09, 15 counts as 10
  // and gives 0.15.
  EXPECT_NEAR(score_candidate(fresh("zzqx", 6, now), q, qv, global, now).value(), 0.09f, 1e-6);
  EXPECT_NEAR(score_candidate(fresh("zzqx", 15, now), q, qv, global, now).value(), 0.15f, 1e-6);
  EXPECT_FALSE(score_candidate(fresh("zzqx", 0, now), q, qv, global, now));
  // Importance 9 would pass by itself with 0.135, so only the scope list can reject this entry.
  EXPECT_FALSE(score_candidate(fresh("zzqx", 9, now), q, qv, {"other"}, now));
  // Access count: 4 recalls carry any entry over the threshold, 3 do not.
  auto old = fresh("zzqx", 1, now - 3000 * 86400);
  // At 3000 days the importance term has faded to almost nothing. The count adds ln(1 + count) /
  // 20: 3 gives 0.069 and is dropped, 4 gives 0.080 and is kept.
  old.accessCount = 3;
  old.lastAccessedAt = now - 3000 * 86400;
  EXPECT_FALSE(score_candidate(old, q, qv, global, now));
  old.accessCount = 4;
  EXPECT_NEAR(score_candidate(old, q, qv, global, now).value(), std::log(5.0f) / 20.0f, 1e-4);
  // Age runs from the last recall when there was one.
  auto recalled = fresh("zzqx", 10, now - 900 * 86400);
  // A new entry of importance 10 scores 0.15, but 900 days of decay take it below the threshold.
  EXPECT_FALSE(score_candidate(recalled, q, qv, global, now));
  recalled.lastAccessedAt = now;
  EXPECT_TRUE(score_candidate(recalled, q, qv, global, now));
  // Keywords: pieces under 2 characters are dropped; a hit adds its share of 0.3.
  auto kw = fresh("zzqx", 1, now);
  kw.keywords = ", ,a";
  EXPECT_FALSE(score_candidate(kw, q, qv, global, now));
  // The full-width semicolon separates keywords too. 无关 occurs in the query and 别的 does not, so
  // one of two hits adds half of 0.3 to the 0.015 from importance.
  kw.keywords = "无关；别的";
  EXPECT_NEAR(score_candidate(kw, q, qv, global, now).value(), 0.015f + 0.15f, 1e-5);
}

TEST(AgentMemoryStore, AddMergesNearDuplicatesAndListsFilter) {
  Home h;
  auto& db = *h.db;
  ASSERT_TRUE(ensure_schema(db));
  auto first = add(db, "global", "semantic", "用户喜欢用 Vim 编辑器", "vim", 5, "model", "s1").value();
  // Only the full-width exclamation mark differs, and normalisation drops it. The different kind
  // does not prevent the merge.
  auto second =
      add(db, "global", "procedural", "用户喜欢用 Vim 编辑器！", "vim,编辑器", 7, "model", "s2").value();
  EXPECT_EQ(second, first);
  auto e = get(db, first).value().value();
  // A merge takes the new keywords and importance but keeps the kind and session of the first
  // entry.
  EXPECT_EQ(e.keywords, "vim,编辑器");
  EXPECT_EQ(e.importance, 7);
  EXPECT_EQ(e.kind, "semantic");
  EXPECT_EQ(e.originSession, "s1");
  // Fewer than two letters: no bigrams, never merged.
  EXPECT_NE(add(db, "global", "semantic", "x", "", 5, "user", "").value(),
            add(db, "global", "semantic", "x", "", 5, "user", "").value());
  // Merging stays within one scope, so the same text elsewhere gets its own id.
  EXPECT_NE(add(db, "other", "semantic", "用户喜欢用 Vim 编辑器", "", 5, "user", "").value(), first);

  ASSERT_TRUE(add(db, "global", "episodic", "budget went up 50% in May", "", 5, "user", ""));
  EXPECT_EQ(list(db, std::nullopt, std::nullopt, std::string("50%"), 100)->size(), 1u);
  // A blank search means no filter. The five are the merged entry, the two "x", the copy in
  // "other" and the budget line.
  EXPECT_EQ(list(db, std::nullopt, std::nullopt, std::string("  "), 100)->size(), 5u);
  // An empty kind is still a filter and matches nothing, unlike nullopt.
  EXPECT_EQ(list(db, std::string(""), std::nullopt, std::nullopt, 100)->size(), 0u);
  EXPECT_EQ(list(db, std::string("episodic"), std::string("active"), std::nullopt, 100)->size(), 1u);
  EXPECT_EQ(list(db, std::nullopt, std::nullopt, std::nullopt, 2)->size(), 2u);
  // An unknown id is no error: get succeeds with an empty optional, and remove and set_status
  // succeed too.
  EXPECT_FALSE(get(db, "missing").value());
  EXPECT_TRUE(remove(db, "missing"));
  EXPECT_TRUE(set_status(db, "missing", "expired"));
}

TEST(AgentMemoryStore, SupersedingLeavesOneActiveVersion) {
  Home h;
  auto& db = *h.db;
  ASSERT_TRUE(ensure_schema(db));
  auto old_id = add(db, "team", "procedural", "deploys on Fridays", "deploy", 5, "model", "s1").value();
  // The new version inherits scope, kind and session from the entry it replaces; the caller passes
  // only content, keywords, importance and source.
  auto new_id = insert_superseding(db, old_id, "deploys on Mondays", "deploy", 6, "model").value();
  auto old_e = get(db, old_id)->value();
  auto new_e = get(db, new_id)->value();
  EXPECT_EQ(old_e.status, "superseded");
  EXPECT_EQ(old_e.supersededBy, new_id);
  EXPECT_EQ(new_e.status, "active");
  EXPECT_EQ(new_e.scope, "team");
  EXPECT_EQ(new_e.kind, "procedural");
  EXPECT_EQ(new_e.originSession, "s1");
  // An unknown old entry: the defaults, and nothing else changes.
  auto orphan = insert_superseding(db, "nope", "fact", "", 5, "model").value();
  EXPECT_EQ(get(db, orphan)->value().scope, "global");
  // A failing mark leaves no new active entry behind: the insert is undone with it.
  {
    // The trigger refuses updates that set status but lets inserts through, so the failure comes
    // from marking the old entry. The block ends the writer's lifetime before the store is called
    // again.
    auto w = db.writer();
    ASSERT_TRUE(
        w->exec("CREATE TRIGGER no_mark BEFORE UPDATE OF status ON agent_memory BEGIN SELECT RAISE(ABORT, "
                "'marking refused'); END"));
  }
  auto before = list(db, std::nullopt, std::string("active"), std::nullopt, 100)->size();
  auto failed = insert_superseding(db, new_id, "deploys daily", "", 5, "model");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("marking refused"), std::string::npos);
  EXPECT_EQ(list(db, std::nullopt, std::string("active"), std::nullopt, 100)->size(), before);
}

TEST(AgentMemoryStore, RecallOrdersCountsAndStopsAtTheBudget) {
  Home h;
  auto& db = *h.db;
  ASSERT_TRUE(ensure_schema(db));
  auto vim = add(db, "global", "semantic", "用户喜欢用 Vim 编辑代码", "vim", 8, "model", "").value();
  ASSERT_TRUE(add(db, "global", "semantic", "喜欢喝绿茶", "茶", 3, "model", ""));
  auto hits = recall(db, "我该用什么编辑器？vim 还是别的", {"global"}, 8, 1200).value();
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].entry.id, vim);
  EXPECT_EQ(hits[0].entry.accessCount, 0);  // the value read before this recall
  // Recall writes the count and time back for its hits, after taking the values it returns.
  EXPECT_EQ(get(db, vim)->value().accessCount, 1);
  EXPECT_TRUE(get(db, vim)->value().lastAccessedAt);
  EXPECT_TRUE(recall(db, "vim", {"global"}, 0, 1200)->empty());
  // A budget smaller than the best hit: nothing, even when a later hit would fit.
  EXPECT_TRUE(recall(db, "vim 编辑代码", {"global"}, 8, 5)->empty());
  EXPECT_TRUE(recall(db, "vim", {"elsewhere"}, 8, 1200)->empty());
}

TEST(AgentMemoryCommands, ArgumentRules) {
  Home h;
  EXPECT_EQ(agent_commands::agent_memory_add(" a ", std::nullopt, std::nullopt, std::nullopt).error(),
            "内容太短");
  struct {
    std::optional<std::string> kind;
    std::optional<std::int64_t> importance;
    const char* want_kind;
    std::int64_t want_importance;
  } cases[] = {
      {std::nullopt, std::nullopt, "semantic", 6},
      {"episodic", 0, "episodic", 1},
      {"Episodic", 42, "semantic", 10},
      {"procedural", 7, "procedural", 7},
  };
  // The texts must differ clearly: a merge would return an earlier id and keep that entry's kind.
  const char* contents[] = {"prefers dark themes", "shipped release 2.0 on Monday",
                            "rebuild with ninja after edits", "the staging server runs Debian"};
  int i = 0;
  for (const auto& c : cases) {
    std::string content = contents[i];
    auto id = agent_commands::agent_memory_add(content, c.kind, std::nullopt, c.importance).value();
    Json e = agent_commands::agent_memory_get(id.get<std::string>()).value();
    EXPECT_EQ(e["kind"], std::string(c.want_kind));
    EXPECT_EQ(e["importance"], c.want_importance);
    EXPECT_EQ(e["source"], "user");
    // An unset recall time is left out of the JSON, while an unset supersededBy is present as
    // null.
    EXPECT_FALSE(e.contains("lastAccessedAt"));
    EXPECT_TRUE(e["supersededBy"].is_null());
    ++i;
  }
  Json counts = agent_commands::agent_memory_counts().value();
  EXPECT_EQ(counts.size(), 3u);
  auto id = agent_commands::agent_memory_list(std::string("procedural"), std::nullopt, std::nullopt, 5000)
                .value()[0]["id"];
  ASSERT_TRUE(agent_commands::agent_memory_set_status(id, true));
  EXPECT_EQ(agent_commands::agent_memory_get(id).value()["status"], "expired");
  ASSERT_TRUE(agent_commands::agent_memory_set_status(id, false));
  EXPECT_EQ(agent_commands::agent_memory_get(id).value()["status"], "active");
  ASSERT_TRUE(agent_commands::agent_memory_delete(id));
  EXPECT_TRUE(agent_commands::agent_memory_get(id).value().is_null());
  EXPECT_TRUE(agent_commands::agent_memory_search("fact", 0).value().empty());
}

}  // namespace
}  // namespace quilm::memory::agent_store
