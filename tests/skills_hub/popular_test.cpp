/*
 * Checks the popular list, the skill search and the update check against local HTTP servers.
 * Search and popular requests go to a server that picks its answer by query word, while the update
 * check reads a test repository host. Results are cached in files under the hub, so the tests
 * compare request counts, cached flags and file contents to tell a fresh answer from a stored one.
 * A manual clock decides when the popular cache would expire.
 */
#include "skills_hub/popular.h"

#include "code_host.h"
#include "hub_fixture.h"
#include "hub_http.h"
#include "skills_hub/commands.h"
#include "skills_hub/discover.h"
#include "skills_hub/install.h"

namespace quilm::skills_hub {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using testing::Answer;
using testing::CodeHost;
using testing::HubHttp;
using testing::HubTest;

// Holds a keyword service whose answers a test sets up before it queries.
class PopularTest : public HubTest {
 protected:
  // Guards by_keyword, which the request handler reads while the test changes it. Both are
  // declared before service, so they are destroyed after it.
  std::mutex mu;
  std::map<std::string, Answer> by_keyword;  // q= value -> answer
  HubHttp service{[this](const HubHttp::Request& r) -> Answer {
    // Cuts out the text between "q=" and the next "&" without decoding it, so answers must be
    // registered in encoded form, such as "pdf+%C3%A9".
    auto q = r.target.find("q=");
    std::string word = r.target.substr(q + 2, r.target.find('&', q) - q - 2);
    std::lock_guard lk(mu);
    // A word with no registered answer gets a successful empty list, so a test sets only the words
    // it cares about.
    if (auto it = by_keyword.find(word); it != by_keyword.end()) return it->second;
    return {200, "{\"skills\": []}"};
  }};
  void SetUp() override {
    HubTest::SetUp();
    // Must be set before the first query, so that requests reach the local server.
    env::set("QUILM_SKILLS_HUB_POPULAR_BASE", service.base());
  }
  void answer(const std::string& word, int status, Json body) {
    std::lock_guard lk(mu);
    // A second answer for the same word replaces the first.
    by_keyword[word] = {status, body.dump()};
  }
  static Json item(std::string source, std::string id, double installs, std::string name = "") {
    return Json{{"source", source}, {"id", id}, {"skillId", id}, {"name", name}, {"installs", installs}};
  }
};

TEST(PopularItems, ServiceItemsBecomeRepositorySkills) {
  struct Case {
    Json item;
    // Empty optionals mark an item that must be rejected, as for a source that is not text, has no
    // slash or has a dot in the owner.
    std::optional<std::string> key, name, directory;
    // Numeric text becomes a number, a missing count becomes 0, and a negative count passes
    // through unchanged.
    Json installs;
  } cases[] = {
      {Json{{"source", "a/b"}, {"id", "k"}, {"skillId", "s"}, {"name", "N"}, {"installs", 12.5}}, "k", "N",
       "s", 12.5},
      {Json{{"source", "a/b"}, {"skillId", "s"}, {"installs", -3}}, "a/b:s", "s", "s", -3},
      {Json{{"source", "a/b"}, {"name", "only"}}, "a/b:only", "only", "only", 0},
      {Json{{"source", "a/b"}, {"installs", "7"}}, "a/b:", "Skill", "", 7},
      {Json{{"source", "a.b/c"}}, {}, {}, {}, nullptr},
      {Json{{"source", "a"}}, {}, {}, {}, nullptr},
      {Json{{"source", 5}}, {}, {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = updates_popular::popular_item(c.item);
    ASSERT_EQ(r.has_value(), c.key.has_value()) << c.item;
    if (!r) continue;
    // The key is the service id if given, else the source joined with skillId or name: "a/b" and
    // "s" give "a/b:s".
    EXPECT_EQ((*r)["key"], *c.key);
    EXPECT_EQ((*r)["name"], *c.name);
    EXPECT_EQ((*r)["directory"], *c.directory);
    EXPECT_EQ((*r)["installs"], c.installs);
    EXPECT_EQ((*r)["repoBranch"], "main");
  }
}

TEST_F(PopularTest, SearchBoundsItsParametersAndSkipsShortQueries) {
  // The reported count of 0 is lower than the one skill returned, and totalCount must then be 1.
  answer("pdf+%C3%A9", 200, Json{{"skills", {item("o/r", "x", 1)}}, {"count", 0}});
  EXPECT_EQ((*query("search", Json{{"q", " é "}}))["totalCount"], 0);        // one unit: no request
  EXPECT_EQ((*query("search", Json{{"q", "😀"}}))["skills"], Json::array());  // two units: asked
  // The query is trimmed, limit 100 is lowered to 50 and offset -3 is raised to 0.
  auto r = query("search", Json{{"q", " pdf é "}, {"limit", 100}, {"offset", -3}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["query"], "pdf é");
  EXPECT_EQ((*r)["totalCount"], 1);
  auto targets = service.targets();
  // Only the emoji and "pdf é" reached the service, so index 1 is the latter.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1], "/api/search?q=pdf+%C3%A9&limit=50&offset=0");
  answer("slow", 429, Json::object());
  EXPECT_EQ(query("search", Json{{"q", "slow"}}).error().code, "rate_limited");
}

TEST_F(PopularTest, PopularMergesKeepsTheLargerCountAndCachesSixHours) {
  answer("agent", 200, Json{{"skills", {item("o/r", "x", 10), item("o/r", "y", 20)}}});
  answer("code", 200, Json{{"skills", {item("o/r", "X", 15), item("o/r", "x", 5)}}});
  answer("test", 500, Json::object());  // a failing keyword adds nothing
  // Together with x and y this makes 252 distinct skills, enough to exceed both the 200 stored and
  // the 60 returned.
  Json many = Json::array();
  for (int i = 0; i < 250; ++i) many.push_back(item("o/r", "m" + std::to_string(i), 1));
  answer("docs", 200, Json{{"skills", many}});
  ManualClock clock(1'000);
  // A limit of 0 means the default of 60.
  auto first = updates_popular::popular(0, false, clock);
  ASSERT_TRUE(first) << first.error().into_hub_error().message;
  EXPECT_EQ((*first)["cached"], false);
  auto skills = (*first)["skills"];
  ASSERT_EQ(skills.size(), 60u);
  EXPECT_EQ(skills[0]["key"], "y");
  EXPECT_EQ(skills[1]["key"], "X");  // 15 replaced 10 in x's place
  EXPECT_EQ(skills[1]["installs"], 15);
  EXPECT_EQ(Json::parse(slurp(popular_cache_path()))["skills"].size(), 200u);

  const size_t asked = service.count();
  // One millisecond short of six hours (21600000), so the stored list still counts.
  clock.advance(std::chrono::milliseconds(21'599'999));
  // The limit is applied to the stored list when reading, so a different limit needs no new
  // request.
  auto cached = updates_popular::popular(2, false, clock);
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["cached"], true);
  EXPECT_EQ((*cached)["skills"].size(), 2u);
  EXPECT_EQ((*cached)["generatedAt"], 1'000);
  EXPECT_EQ(service.count(), asked);

  const std::string before = slurp(popular_cache_path());
  // Unlike the 500 above, a rate limit fails the whole refresh, and the stored file must stay byte
  // for byte the same.
  answer("git", 429, Json::object());
  auto limited = updates_popular::popular(60, true, clock);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().into_hub_error().code, "rate_limited");
  EXPECT_EQ(slurp(popular_cache_path()), before);
}

TEST_F(PopularTest, UpdateCheckComparesSourceSignatures) {
  ManualClock clock(10);
  // With nothing installed the result is an empty object, not an error.
  auto empty = updates_popular::check_updates(false, clock);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["updates"], Json::object());
  EXPECT_EQ((*updates_popular::check_updates(false, clock))["cached"],
            true);  // an empty covered set is cached too

  CodeHost host(dir / "repo");
  host.commit({{"skills/a/SKILL.md", "---\nname: a\n---\n"}, {"skills/ab/SKILL.md", "x"}});
  ASSERT_TRUE(lifecycle::install(Json{{"directory", "skills/a"}, {"repoOwner", "o"}, {"repoName", "r"}}, {},
                                 false, {clock, {}}));
  auto same = updates_popular::check_updates(false, clock);
  ASSERT_TRUE(same) << same.error().into_hub_error().message;
  // The clock has not moved, so age is not the reason: installing a skill made the stored result
  // unusable.
  EXPECT_EQ((*same)["cached"], false);  // the covered set changed
  EXPECT_EQ((*same)["updates"], Json({{"o/r:skills/a", false}}));
  host.commit({{"skills/ab/SKILL.md", "sibling changed"}});  // "ab" is not inside "a"
  // Forced, because the covered set and the time are unchanged and a plain call could return the
  // stored result.
  EXPECT_EQ((*updates_popular::check_updates(true, clock))["updates"], Json({{"o/r:skills/a", false}}));
  // A new file inside the folder is enough to report an update; SKILL.md itself is untouched.
  host.commit({{"skills/a/extra.md", "new"}});
  EXPECT_EQ((*updates_popular::check_updates(true, clock))["updates"], Json({{"o/r:skills/a", true}}));
  // A 403 while reading the tree is reported as rate_limited and leaves the stored result alone.
  host.fail_when("/git/trees/", 403);
  const std::string before = slurp(updates_cache_path());
  EXPECT_EQ(updates_popular::check_updates(true, clock).error().into_hub_error().code, "rate_limited");
  EXPECT_EQ(slurp(updates_cache_path()), before);
}

TEST(SourceSignature, CoversTheFolderOnly) {
  // Only "a/x" counts: "ab/x" merely shares a prefix, "a/y" is a tree and "a/z" has an empty sha.
  Json tree = Json::array({Json{{"path", "a/x"}, {"type", "blob"}, {"sha", "1"}},
                           Json{{"path", "ab/x"}, {"type", "blob"}, {"sha", "2"}},
                           Json{{"path", "a/y"}, {"type", "tree"}, {"sha", "3"}},
                           Json{{"path", "a/z"}, {"type", "blob"}, {"sha", ""}}});
  auto sig = updates_popular::source_signature(tree, "a");
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, "cd9c85f17dcae257d6a85c60fc87de03a18156d3a8e05fa095e21114ec141094");  // sha256("a/x:1")
  tree[1]["sha"] = "changed";
  EXPECT_EQ(updates_popular::source_signature(tree, "a"), sig);
  // An empty folder name, or one that matches no file, gives no signature rather than the hash of
  // nothing.
  EXPECT_FALSE(updates_popular::source_signature(tree, ""));
  EXPECT_FALSE(updates_popular::source_signature(tree, "none"));
}

}  // namespace
}  // namespace quilm::skills_hub
