// The market against a scripted repository server: caching on a manual clock, the skip rules and
// their log lines, artwork URLs, the featured list, README caps, the update check, and the bound
// on concurrent detail fetches.
#include "plugins/market.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/record.h"
#include "plugin_fixture.h"
#include "support/loopback_http.h"

namespace quilm::plugins::market {
namespace {

using quilm::testing::LoopbackHttp;
using quilm::testing::SeenRequest;
using namespace std::chrono_literals;

// Files by request path; a missing one answers 404. It counts the detail requests being answered
// at the same time (each held a moment, so that fetches made at once overlap here).
class Repository {
 public:
  // The handler can run for several requests at once, so it touches the counters only through
  // atomics. Requests outside /market/plugins/ are served without being counted.
  Repository()
      : server_([this](const SeenRequest& req, LoopbackHttp::Reply& reply) {
          const bool detail = req.target.starts_with("/market/plugins/");
          if (detail) {
            const int now = ++in_flight_;
            // Raises the peak without a lock. With peak 3 and now 5, another thread may store 4
            // first: the exchange fails, p becomes 4, and the next try stores 5. Had it stored 6,
            // the loop would end with nothing to write.
            for (int p = peak_.load(); now > p && !peak_.compare_exchange_weak(p, now);) {
            }
            // Holds each detail request open a moment so that overlapping fetches overlap here and the
            // peak counts them; no assertion depends on how long it takes.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --in_flight_;
          }
          files_.serve(req, reply);
        }) {}
  void put(const std::string& path, std::string body) { files_.put(path, std::move(body)); }
  void remove(const std::string& path) { files_.remove(path); }
  // Matches the full request target, so the path has to be given with its /market or /raw prefix.
  std::size_t count(std::string_view path) {
    auto all = server_.requests();
    return std::count_if(all.begin(), all.end(), [&](const SeenRequest& r) { return r.target == path; });
  }
  std::size_t total() { return server_.requests().size(); }
  // The prefix /market belongs to the address given to the market, so files must be put under
  // /market/ to be found; raw() works the same way with /raw.
  std::string base() const { return server_.base() + "/market"; }
  std::string raw() const { return server_.base() + "/raw"; }
  int peak_details() const { return peak_.load(); }

 private:
  std::atomic<int> in_flight_{0}, peak_{0};
  quilm::testing::ServedFiles files_;
  // Declared last, so it is constructed after the counters and files its handler uses, and
  // destroyed before them.
  LoopbackHttp server_;
};

Json row(const std::string& id, const std::string& name = "Name") {
  return {{"id", id}, {"repo", "owner/" + id}, {"name", name}};
}
// The digest only has the length of a SHA-256 in hex. No test here downloads an asset, so it is
// never compared with real bytes.
Json detail(const std::string& id, const std::string& version = "1.0.0") {
  return {{"id", id},
          {"version", version},
          {"tier", "js"},
          {"sha256", {{"manifest.json", std::string(64, 'a')}}}};
}

// Time is a plain field here: a test moves now_ forward and the market sees its cache age, with no
// sleeping.
class MarketTest : public plugins::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    MarketConfig c;
    c.base_url = repo_.base();
    c.raw_base = repo_.raw();
    // Captures the fixture and reads now_ at every call, so a later change to now_ reaches the
    // market already built.
    c.now = [this] { return now_; };
    market_ = std::make_unique<Market>(c);
  }
  // Replaces the whole index, unlike a call that adds a row. A market that has loaded the old one
  // keeps answering from its cache until that expires or a load is forced.
  void index(const Json& rows) { repo_.put("/market/community-plugins.json", rows.dump()); }
  // `as` names the file and may differ from the id inside `d`; that is how a detail disagreeing
  // with its row is served.
  void put_detail(const Json& d, const std::string& as) {
    repo_.put("/market/plugins/" + as + ".json", d.dump());
  }
  std::chrono::steady_clock::time_point now_{std::chrono::hours(100)};
  Repository repo_;
  // Declared after now_ and repo_, so it is destroyed while both still exist.
  std::unique_ptr<Market> market_;
};

TEST_F(MarketTest, TheIndexIsCachedForAnHourAndForceRefreshesIt) {
  index(Json::array({row("a.one"), row("b.two", "")}));
  put_detail(detail("a.one"), "a.one");
  put_detail(detail("b.two"), "b.two");
  repo_.put("/market/download-counts.json", R"({"a.one": 7})");

  auto first = market_->load_index(false);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)->size(), 2u);
  // The counts file lists a.one alone. A plugin missing from it has no count at all, which is kept
  // apart from a count of zero.
  EXPECT_EQ((**first)[0].downloads, 7u);
  EXPECT_EQ((**first)[1].downloads, std::nullopt);
  EXPECT_EQ((**first)[1].name, "b.two") << "an empty name shows the id";
  EXPECT_EQ((**first)[0].sha256.at("manifest.json"), std::string(64, 'a'));
  // The pins are there for the installer in the C++ value but are left out of the JSON form.
  EXPECT_FALSE(json::to_value((**first)[0]).contains("sha256"));

  // One second short of the hour: neither the index nor the details are asked for again.
  now_ += 3599s;
  ASSERT_TRUE(market_->load_index(false));
  EXPECT_EQ(repo_.count("/market/community-plugins.json"), 1u);
  EXPECT_EQ(repo_.count("/market/plugins/a.one.json"), 1u);
  ASSERT_TRUE(market_->load_index(true));
  EXPECT_EQ(repo_.count("/market/community-plugins.json"), 2u);
  // This is 7198 seconds after the first load but only 3599 after the forced one, so the age must
  // be counted from the latter.
  now_ += 3599s;
  ASSERT_TRUE(market_->load_index(false)) << "the forced load refreshed the cache";
  EXPECT_EQ(repo_.count("/market/community-plugins.json"), 2u);
  // The age is now exactly 3600 seconds, which already counts as expired.
  now_ += 1s;
  ASSERT_TRUE(market_->load_index(false));
  EXPECT_EQ(repo_.count("/market/community-plugins.json"), 3u);
}

TEST_F(MarketTest, SkipRulesAndDegradedCounts) {
  // Each row meets a different rule: an invalid id, a good one, a detail file holding another id,
  // and a row with no detail file. The counts file is missing as well, which costs the counts but
  // not the list.
  index(Json::array({row("Bad Id"), row("c.ok"), row("d.other"), row("e.none")}));
  put_detail(detail("c.ok"), "c.ok");
  put_detail(detail("x.elsewhere"), "d.other");
  ::testing::internal::CaptureStderr();
  auto list = market_->load_index(false);
  const auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((**list)[0].id, "c.ok");
  EXPECT_EQ((**list)[0].downloads, std::nullopt);
  EXPECT_NE(log.find("[market] download counts unavailable: GET " + repo_.base() +
                     "/download-counts.json: HTTP 404 Not Found\n"),
            std::string::npos)
      << log;
  // Only the start of the line is checked here, and likewise for e.none, so the wording that
  // follows may change freely.
  EXPECT_NE(log.find("[market] skipping index row: "), std::string::npos) << log;
  EXPECT_NE(log.find("[market] skipping d.other: detail id x.elsewhere disagrees\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[market] skipping e.none: GET "), std::string::npos) << log;

  // A row without repo and name fails the whole index, whereas the invalid id above cost only its
  // own row. The load is forced because the cached list would answer otherwise.
  index(Json::array({Json{{"id", "f"}}}));
  auto broken = market_->load_index(true);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse community-plugins.json: ")) << broken.error();
}

TEST(MarketArtwork, UrlsStayInsideTheRepository) {
  const std::string raw = "https://raw.example";
  struct Case {
    std::string repo, path;
    // nullopt means the path or the repository name is refused.
    std::optional<std::string> url;
  };
  // Parent steps are resolved here: "shots/../c.png" stays in the repository and becomes c.png,
  // while "shots/../../../x.png" climbs out and is refused. A full https address is returned
  // unchanged. The repository must be exactly two parts, owner and name, with no blanks.
  const Case cases[] = {
      {"owner/name", "shots/a.png", "https://raw.example/owner/name/HEAD/shots/a.png"},
      {"owner/name", "  shots/b.png ", "https://raw.example/owner/name/HEAD/shots/b.png"},
      {"owner/name", "shots/../c.png", "https://raw.example/owner/name/HEAD/c.png"},
      {"owner/name", "shots/../../../x.png", std::nullopt},
      {"owner/name", "../x.png", std::nullopt},
      {"owner/name", "/abs.png", std::nullopt},
      {"owner/name", "//evil.example/x.png", std::nullopt},
      {"owner/name", "http://plain.example/x.png", std::nullopt},
      {"owner/name", "a\\b.png", std::nullopt},
      {"owner/name", "a\x01.png", std::nullopt},
      {"owner/name", "", std::nullopt},
      {"owner/name", "https://cdn.example/i.png", "https://cdn.example/i.png"},
      {"owner", "a.png", std::nullopt},
      {"owner/na me", "a.png", std::nullopt},
      {"o/n/x", "a.png", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(artwork_url(raw, c.repo, c.path), c.url) << c.repo << " " << c.path;
}

TEST_F(MarketTest, FeaturedKeepsEightKnownRows) {
  Json rows = Json::array(), featured = Json::array();
  for (int i = 0; i < 10; ++i) {
    const auto id = "p.n" + std::to_string(i);
    rows.push_back(row(id));
    put_detail(detail(id), id);
    // The tagline should come back trimmed. The note holds a DEL control character, which costs
    // the row its note but not its place in the list.
    featured.push_back({{"id", id}, {"tagline", "  hi  "}, {"note", "bad\x7f"}, {"image", "img.png"}});
    // The list becomes p.n0, p.n1, p.n1 again, p.n2, not.listed, p.n3 and so on to p.n9: twelve
    // rows for eight places.
    if (i == 1) featured.push_back({{"id", "p.n1"}});
    if (i == 2) featured.push_back({{"id", "not.listed"}});
  }
  index(rows);
  repo_.put("/market/featured.json", featured.dump());
  ::testing::internal::CaptureStderr();
  auto list = market_->fetch_featured(false);
  const auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 8u);
  EXPECT_EQ((*list)[0].tagline, "hi");
  EXPECT_EQ((*list)[0].note, std::nullopt);
  EXPECT_EQ((*list)[0].image, repo_.raw() + "/owner/p.n0/HEAD/img.png");
  // Index 2 holds p.n2 and index 7 holds p.n7, so neither the duplicate nor the unlisted row used
  // up a place.
  EXPECT_EQ((*list)[2].id, "p.n2");
  EXPECT_EQ((*list)[7].id, "p.n7");
  const std::string more = "[market] featured.json has more than 8 rows — ignoring the rest\n";
  // Equal first and last positions mean the line occurs at most once, though both are npos if it
  // is absent; the next check rules that out.
  EXPECT_EQ(log.find(more), log.rfind(more)) << log;
  EXPECT_NE(log.find(more), std::string::npos) << log;
  EXPECT_NE(log.find("[market] featured row not.listed is not in the index — skipped\n"), std::string::npos);
  EXPECT_EQ(log.find("p.n1 is not"), std::string::npos) << "a duplicate goes silently";

  // With the file gone only the cache can answer the next call, and the forced one after it has to
  // meet the 404.
  repo_.remove("/market/featured.json");
  auto cached = market_->fetch_featured(false);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 8u) << "the hour-old rows are reused";
  auto forced = market_->fetch_featured(true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->empty()) << "a failed featured list degrades to none";
}

TEST_F(MarketTest, ReadmeCapAndFallback) {
  index(Json::array({row("r.me")}));
  put_detail(detail("r.me"), "r.me");
  // A README of exactly the cap is accepted; the limit is broken by the first byte beyond it.
  repo_.put("/raw/owner/r.me/HEAD/README.md", std::string(kReadmeCap, 'r'));
  auto ok = market_->fetch_readme("r.me");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), kReadmeCap);

  // A full hour, so that the README just fetched is no longer served from the cache.
  now_ += 3600s;
  // Both spellings are over the cap, so the fallback from README.md to readme.md is tried and
  // fails as well. The error names the last address asked.
  repo_.put("/raw/owner/r.me/HEAD/README.md", std::string(kReadmeCap + 1, 'r'));
  repo_.put("/raw/owner/r.me/HEAD/readme.md", std::string(kReadmeCap + 1, 'r'));
  auto over = market_->fetch_readme("r.me");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "GET " + repo_.raw() + "/owner/r.me/HEAD/readme.md: exceeds the 524288 byte cap");
  // The clock has not moved since the refusal, so this call succeeds only because a failed fetch
  // is not cached.
  repo_.put("/raw/owner/r.me/HEAD/readme.md", "lower");
  EXPECT_EQ(*market_->fetch_readme("r.me"), "lower");
  EXPECT_EQ(market_->fetch_readme("zz.none").error(), "zz.none: not in the marketplace index");
}

TEST_F(MarketTest, UpdatesCompareVersionsNumerically) {
  index(Json::array({row("u.one"), row("u.two"), row("u.three")}));
  // As text "1.10.0" sorts before "1.9.0", so only a comparison by number reports this update.
  put_detail(detail("u.one", "1.10.0"), "u.one");
  // Not of the form x.y.z, so no update is reported although it looks newer than the installed
  // 1.0.0. The row after it is older than what is installed.
  put_detail(detail("u.two", "1.2"), "u.two");
  put_detail(detail("u.three", "0.9.0"), "u.three");
  // The first element spells out the pair type, and the braced ones after it take theirs from it.
  for (auto [id, version] : {std::pair{"u.one", "1.9.0"}, {"u.two", "1.0.0"}, {"u.three", "1.0.0"}}) {
    const auto pkg = home_ / ("pkg-" + std::string(id));
    quilm::testing::write(
        pkg / "manifest.json",
        Json({{"id", id}, {"name", "N"}, {"version", version}, {"tier", "declarative"}}).dump());
    // Installs through the ordinary path, which fills the registry and plugin folder that
    // check_updates reads below.
    ASSERT_TRUE(plugin_install_from_path(pkg.string(), nullptr));
  }
  auto updates = market_->check_updates(registry_path(), plugins_dir());
  ASSERT_TRUE(updates) << updates.error();
  ASSERT_EQ(updates->size(), 1u);
  EXPECT_EQ(json::to_value((*updates)[0]),
            Json({{"id", "u.one"}, {"currentVersion", "1.9.0"}, {"latestVersion", "1.10.0"}}));
}

TEST_F(MarketTest, ManyRowsNeverOpenMoreThanSixteenDetailFetches) {
  Json rows = Json::array();
  for (int i = 0; i < 500; ++i) {
    const auto id = "m.p" + std::to_string(i);
    rows.push_back(row(id));
    put_detail(detail(id), id);
  }
  index(rows);
  auto list = market_->load_index(false);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ((*list)->size(), 500u) << "no plugin silently lost";
  // The details arrive in no fixed order, yet the list has to keep the order of the index.
  for (int i = 0; i < 500; ++i) EXPECT_EQ((**list)[i].id, "m.p" + std::to_string(i));
  EXPECT_LE(repo_.peak_details(), 16);
  EXPECT_GT(repo_.peak_details(), 1) << "the details are fetched side by side";
}

// Without a market repository address every market answer is the same refusal, and nothing is
// fetched from anywhere (the code host's addresses alone name no market).
TEST_F(MarketTest, WithoutAnAddressTheMarketIsNotConfigured) {
  // base_url is deliberately left unset while the other two addresses point at the live test
  // server, so a stray fetch would show up in its request count.
  MarketConfig c;
  c.raw_base = repo_.raw();
  c.release_base = repo_.base();
  Market unset(c);
  const std::string text(kMarketNotConfigured);
  // Both loads are asked because force must not get past the check for an address.
  EXPECT_EQ(unset.load_index(false).error(), text);
  EXPECT_EQ(unset.load_index(true).error(), text);
  EXPECT_EQ(unset.fetch_featured(false).error(), text);
  EXPECT_EQ(unset.fetch_readme("a.one").error(), text);
  EXPECT_EQ(unset.fetch_detail("a.one").error(), text);
  EXPECT_EQ(unset.check_updates(registry_path(), plugins_dir()).error(), text);
  EXPECT_EQ(text, "the plugin market's address is not configured (QUILM_MARKET_BASE_URL)");
  // The fixture's own market_ exists too but is never asked, so building a market fetches nothing
  // either.
  EXPECT_EQ(repo_.total(), 0u);
}

}  // namespace
}  // namespace quilm::plugins::market
