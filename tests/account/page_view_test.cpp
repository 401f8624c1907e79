/*
 * Checks the page view beacon from its pure parts up to a whole run. The first tests call the
 * helpers directly: the visit bookkeeping, the cookie reader, the language, size and query
 * encoders, and the URL builder. The `PageViewRun` tests then call `run_page_view` against the
 * scripted gateway, which reads the visitor record, asks for a visitor id if none is known, sends
 * the beacon and saves the record. What one run saves decides what the next one sends, so these
 * tests look at both the recorded requests and the record file.
 */
#include "account/page_view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "account/fixture.h"
#include "core/record.h"

namespace quilm::analytics {
namespace {

using account::testing::answer;
using account::testing::slurp;
using account::testing::write_text;

TEST(PageView, VisitRules) {
  // A fixed time instead of the clock makes the expected time stamps exact.
  const int64_t now = 1'800'000'000;
  // `before` is the record going in; `visits` is its list afterwards; `lt` and `lv` are the
  // expected start and level. A start after 600 seconds continues the last visit, while one after
  // 7200 seconds opens a new one. Visits older than 30 days are dropped, and at most four are
  // kept: in the fourth case the visit of nine days ago makes room for `now`. The level is 1 for a
  // first start, 2 with one visit in the list and 3 with several.
  struct Case {
    const char* what;
    VisitorRecord before;
    std::vector<int64_t> visits;
    std::optional<int64_t> lt;
    int lv;
  } cases[] = {
      {"first start", {}, {now}, std::nullopt, 1},
      {"10 minutes later", {std::nullopt, {now - 600}, now - 600}, {now - 600}, now - 600, 2},
      {"31 days after the only visit", {std::nullopt, {now - 31 * 86400}, now - 31 * 86400}, {now}, now, 2},
      {"four visits within 30 days, 2 hours later",
       {std::nullopt, {now - 9 * 86400, now - 5 * 86400, now - 3 * 86400, now - 7200}, now - 7200},
       {now - 5 * 86400, now - 3 * 86400, now - 7200, now},
       now,
       3},
      {"four visits, 10 minutes later",
       {std::nullopt, {now - 9000, now - 7000, now - 5000, now - 600}, now - 600},
       {now - 9000, now - 7000, now - 5000, now - 600},
       now - 600,
       3},
  };
  // The case is copied because `record_visit` changes the record it is given, and the checks below
  // read that changed copy.
  for (auto c : cases) {
    const Visit v = record_visit(c.before, now);
    EXPECT_EQ(c.before.visits, c.visits) << c.what;
    // The last page view moves to `now` even when no new visit begins, as in the 10-minute cases.
    EXPECT_EQ(c.before.lastPageview, now) << c.what;
    EXPECT_EQ(v.start, c.lt) << c.what;
    EXPECT_EQ(v.level, c.lv) << c.what;
  }
}

TEST(PageView, CookiesLanguagesSizesAndEncoding) {
  // The header name and the cookie name match in any case, but the value keeps its own. In the
  // second line the cookie follows another one in the same header, after a comma.
  EXPECT_EQ(hmaccount_from_cookies({{"Set-Cookie", "hmaccount=Ab_1-2.x; Path=/"}}), "Ab_1-2.x");
  EXPECT_EQ(hmaccount_from_cookies({{"set-cookie", "a=1, HMACCOUNT=X9; Path=/"}}), "X9");
  // An empty value and one of 129 characters are refused. An unusable value does not end the
  // search: in the two-header case the reader goes on to the next header and takes "ok" from
  // there.
  EXPECT_EQ(hmaccount_from_cookies({{"Set-Cookie", "HMACCOUNT=; Path=/"}}), std::nullopt);
  EXPECT_EQ(hmaccount_from_cookies({{"Set-Cookie", "HMACCOUNT=" + std::string(129, 'a')}}), std::nullopt);
  EXPECT_EQ(hmaccount_from_cookies({{"Set-Cookie", "HMACCOUNT=has space"}, {"Set-Cookie", "HMACCOUNT=ok"}}),
            "ok");
  EXPECT_EQ(hmaccount_from_cookies({{"Cookie", "HMACCOUNT=ok"}}), std::nullopt);

  // Short known codes gain a region, and a well-formed tag is only put in lower case. The rest
  // falls back to zh-cn: text that is not ASCII, nothing at all, a single letter, 13 letters in a
  // row, or an underscore as separator.
  for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{{"zh", "zh-cn"},
                                                                                   {"en", "en-us"},
                                                                                   {"ko", "ko-kr"},
                                                                                   {"EN-GB", "en-gb"},
                                                                                   {"中文", "zh-cn"},
                                                                                   {"", "zh-cn"},
                                                                                   {"x", "zh-cn"},
                                                                                   {"abcdefghijklm", "zh-cn"},
                                                                                   {"pt_BR", "zh-cn"}})
    EXPECT_EQ(language_code(in), out) << in;

  EXPECT_EQ(logical_size(2560, 1440, 1.25), (Size{2048, 1152}));
  EXPECT_EQ(logical_size(3, 5, 2.0), (Size{2, 3}));  // halves away from zero
  EXPECT_EQ(logical_size(0, 1440, 1.0), std::nullopt);
  EXPECT_EQ(logical_size(10, 10, 0), std::nullopt);

  // Spaces become %20 and not a plus sign, and Chinese characters are escaped byte by byte from
  // their UTF-8 form. The marks ( ) ~ * ' and ! stay as they are.
  EXPECT_EQ(encode_query({{"tt", "Velamor (测试) a~b*c'd!"}}),
            "tt=Velamor%20(%E6%B5%8B%E8%AF%95)%20a~b*c'd!");
  // Only the kind of failure is put into the text. A failed name lookup counts as connect, and
  // kinds without a word of their own become transport.
  EXPECT_EQ(error_kind("page view request", http::Error::Kind::timed_out), "page view request: timeout");
  EXPECT_EQ(error_kind("x", http::Error::Kind::connect), "x: connect");
  EXPECT_EQ(error_kind("x", http::Error::Kind::resolve), "x: connect");
  EXPECT_EQ(error_kind("x", http::Error::Kind::transport), "x: transport");
  EXPECT_EQ(error_kind("x", http::Error::Kind::body_too_large), "x: transport");

  // The second 70000 is sent as `sn=4465`, the remainder after division by 65535; with 65536 it
  // would be 4464. The window size is split over two fields, its height in `vl` and its width in
  // `ww`.
  const std::string url = beacon_url("https://svc", std::string("vid"), Visit{1000, 2}, Size{2048, 1152},
                                     Size{1200, 800}, "zh-cn", 70000, 12345);
  EXPECT_EQ(
      url,
      "https://svc/hm.gif?hca=vid&cc=1&ck=1&cl=24-bit&ds=2048x1152&vl=800&et=0&ja=0&ln=zh-cn&lo=0&lt=1000"
      "&rnd=12345&si=5c2e9d40a7f3168be0d4c9a2f61b7e35&v=1.3.2&lv=2&sn=4465&r=0&ww=1200&tt=Velamor");
  // Values that are not known are left out instead of being sent empty: no `hca`, `ds`, `vl`, `ln`
  // or `lt` here. The exception is `ww`, which is sent as 0.
  EXPECT_EQ(
      beacon_url("https://svc", std::nullopt, Visit{std::nullopt, 1}, std::nullopt, std::nullopt, "", 5, 0),
      "https://svc/"
      "hm.gif?cc=1&ck=1&cl=24-bit&et=0&ja=0&lo=0&rnd=0&si=5c2e9d40a7f3168be0d4c9a2f61b7e35&v=1.3.2"
      "&lv=1&sn=5&r=0&ww=0&tt=Velamor");
}

class PageViewRun : public account::testing::AccountTest {
 protected:
  // The first origin receives the requests, so it points at the gateway. The second one is only
  // named in the Referer header and is never contacted.
  Origins origins() const { return {gw->url(), "https://app.example"}; }
  // Splits the query of the recorded beacons into a map, with values left in their escaped form.
  // If several beacons are in the log, later values overwrite earlier ones, so tests clear the log
  // between runs. Without a beacon the map is empty.
  std::map<std::string, std::string> beacon_query() {
    std::map<std::string, std::string> q;
    for (const auto& r : gw->requests())
      if (r.path.starts_with("/hm.gif?")) {
        // Eight is the length of "/hm.gif?", so `rest` begins at the first name.
        std::string_view rest = std::string_view(r.path).substr(8);
        while (!rest.empty()) {
          const size_t amp = rest.find('&');
          const std::string_view pair = rest.substr(0, amp);
          const size_t eq = pair.find('=');
          q[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
          // The last pair has no & after it. Without this exit `amp + 1` would wrap round to 0,
          // nothing would be removed and the loop would not end.
          if (amp == std::string_view::npos) break;
          rest.remove_prefix(amp + 1);
        }
      }
    return q;
  }
  // Matches by prefix because the recorded path includes the query. It returns the first match, or
  // nothing if no such request was made.
  std::optional<account::testing::Recorded> request_to(std::string_view prefix) {
    for (const auto& r : gw->requests())
      if (r.path.starts_with(prefix)) return r;
    return std::nullopt;
  }
};

TEST_F(PageViewRun, FirstStartAsksForTheVisitorIdOnce) {
  gw->set({{"GET /hm.js",
            Json{{"status", 200},
                 {"body", "x"},
                 {"headers", Json::array({Json::array({"Set-Cookie", "HMACCOUNT=VID-1; Path=/"})})}}},
           {"GET /hm.gif", answer("")}});
  run_page_view(origins(), logical_size(2560, 1440, 1.25), Size{1000, 700});
  auto js = request_to("/hm.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->path, "/hm.js?5c2e9d40a7f3168be0d4c9a2f61b7e35");
  EXPECT_EQ(js->header("accept"), "*/*");
  EXPECT_EQ(js->header("referer"), "https://app.example/");
  EXPECT_EQ(js->header("user-agent"), std::string(user_agent()));
  auto q = beacon_query();
  EXPECT_EQ(q["lv"], "1");
  // Uses `count` because `q["lt"]` would insert an empty entry and hide whether the field was
  // sent.
  EXPECT_EQ(q.count("lt"), 0u);
  // The id from the cookie is used at once, in the same run: as a query field here and as the
  // beacon's Cookie header below.
  EXPECT_EQ(q["hca"], "VID-1");
  EXPECT_EQ(q["ds"], "2048x1152");
  EXPECT_EQ(q["ww"], "1000");
  EXPECT_EQ(q["ln"], "zh-cn");
  auto gif = request_to("/hm.gif");
  EXPECT_EQ(gif->header("cookie"), "HMACCOUNT=VID-1");
  EXPECT_EQ(gif->header("accept"), "image/*");
  auto rec = json::read_text<VisitorRecord>(slurp(record_path()));
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->hmacCount, "VID-1");
  ASSERT_EQ(rec->visits.size(), 1u);
  EXPECT_EQ(rec->visits[0], rec->lastPageview);

  // The next start knows the id: no second visitor-id request, and a new cookie from the beacon
  // replaces the stored one.
  gw->clear_log();
  gw->set(
      {{"GET /hm.gif", Json{{"status", 200},
                            {"body", ""},
                            {"headers", Json::array({Json::array({"Set-Cookie", "HMACCOUNT=VID-2"})})}}}});
  run_page_view(origins(), std::nullopt, std::nullopt);
  EXPECT_FALSE(request_to("/hm.js"));
  // The beacon goes out with the id stored by the first run. The replacement arrives only with its
  // answer, so it is saved for the next start.
  EXPECT_EQ(beacon_query()["hca"], "VID-1");
  EXPECT_EQ(json::read_text<VisitorRecord>(slurp(record_path()))->hmacCount, "VID-2");
}

TEST_F(PageViewRun, NothingWhenSwitchedOffOrUnconfigured) {
  gw->set({{"GET /hm.gif", answer("")}});
  edit_settings([](settings::AppSettings& s) { s.analyticsEnabled = false; });
  run_page_view(origins(), std::nullopt, std::nullopt);
  // Clears the switch again, so that in the next two runs only the missing origins can hold the
  // request back. An empty second origin is enough to do so.
  edit_settings([](settings::AppSettings& s) { s.analyticsEnabled.reset(); });
  run_page_view(Origins{}, std::nullopt, std::nullopt);
  run_page_view(Origins{gw->url(), ""}, std::nullopt, std::nullopt);
  EXPECT_TRUE(gw->requests().empty());
  // A run that is held back must not even create the folder of the record, so nothing about the
  // visit is left on disk.
  EXPECT_FALSE(std::filesystem::exists(record_path().parent_path()));
  // Unset counts as on.
  run_page_view(origins(), std::nullopt, std::nullopt);
  EXPECT_TRUE(request_to("/hm.gif"));
}

TEST_F(PageViewRun, UnreadableRecordsAreQuarantined) {
  // Three ways to be unreadable: no JSON at all, sound JSON with an id that breaks the cookie
  // rules, and an object that repeats a key.
  for (const char* bad :
       {"not json", R"({"hmacCount":"has space","visits":[]})", R"({"visits":[1],"visits":[2]})"}) {
    // Starting from an empty folder matters because the check below expects exactly one
    // quarantined file for each case.
    std::filesystem::remove_all(record_path().parent_path());
    std::filesystem::create_directories(record_path().parent_path());
    write_text(record_path(), bad);
    gw->set({{"GET /hm.gif", answer("", 502)}});
    ::testing::internal::CaptureStderr();
    run_page_view(origins(), std::nullopt, std::nullopt);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("quarantined=true"), std::string::npos) << bad << "\n" << log;
    EXPECT_NE(log.find("page view not sent: page view returned HTTP 502 Bad Gateway"), std::string::npos)
        << log;
    // The port stands for the service's address in this test: the logged error may give the status
    // but not the URL.
    EXPECT_EQ(log.find(gw->port()), std::string::npos) << "an error text names the service: " << log;
    int quarantined = 0;
    for (const auto& e : std::filesystem::directory_iterator(record_path().parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("baidu-tongji.json.corrupted-")) {
        ++quarantined;
        // The bad file is moved aside with its content intact, so it can still be examined later.
        EXPECT_EQ(slurp(e.path()), bad);
      }
    }
    EXPECT_EQ(quarantined, 1) << bad;
    // The page view went on with an empty record.
    EXPECT_EQ(beacon_query()["lv"], "1") << bad;
    gw->clear_log();
  }
}

TEST_F(PageViewRun, RequestsCarryNothingPersonal) {
  store(signed_in({{"k", "orv-PRIVATEkey-000000000", "orv-PRIV"}}));
  edit_settings([](settings::AppSettings& s) { s.language = "en"; });
  // One byte is held back from the call, so the zeroed buffer stays terminated even if the name is
  // cut off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  gw->set({{"GET /hm.js", answer("")}, {"GET /hm.gif", answer("")}});
  run_page_view(origins(), Size{1920, 1080}, Size{800, 600});
  const std::string all = gw->raw_log();
  // Without this check the searches below would also pass if no beacon had been sent at all.
  ASSERT_NE(all.find("/hm.gif?"), std::string::npos);
  for (std::string planted : {std::string("13800001234"), std::string("nick"), std::string("tok-PLANTED"),
                              std::string("orv-PRIVATE"), home.path().string(),
                              std::string(std::getenv("USER") ? std::getenv("USER") : "nobody-here")}) {
    EXPECT_EQ(all.find(planted), std::string::npos) << planted;
  }
  // A host name of up to three characters could turn up in a request by chance, so it is not
  // searched for.
  if (std::string(host).size() > 3) {
    EXPECT_EQ(all.find(host), std::string::npos) << host;
  }
  EXPECT_EQ(beacon_query()["ln"], "en-us");
}

}  // namespace
}  // namespace quilm::analytics
