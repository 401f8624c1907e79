/*
 * Checks how the release manifest is fetched and read: which endpoint is asked, which fields are
 * accepted, and what the error text says. Each call names a path on the scripted gateway that
 * serves one kind of manifest, good or bad.
 */
#include "account/updater.h"

#include <gtest/gtest.h>

#include "account/fixture.h"
#include "core/record.h"

namespace quilm::account::testing {
namespace {

class UpdateCheck : public AccountTest {};

TEST_F(UpdateCheck, ManifestCases) {
  using updater::fetch_latest_release_info;
  // An empty list and a list with an empty address are the same to the caller: no endpoint is
  // configured.
  for (const auto& none : {std::vector<std::string>{}, std::vector<std::string>{""}})
    EXPECT_EQ(fetch_latest_release_info(none).error(), "updater endpoint not configured");

  gw->set(
      {{"GET /plain.json", answer(Json{{"version", "1.4.0"}, {"notes", "n"}, {"platforms", Json::object()}})},
       {"GET /dated.json", answer(Json{{"version", "1.4.1"}, {"pub_date", "2026-03-01T00:00:00Z"}})},
       {"GET /numdate.json", answer(Json{{"version", "1.4.2"}, {"pub_date", 20260301}})},
       {"GET /numver.json", answer(Json{{"version", 140}})},
       {"GET /html.json", answer("<html><body>hi</body></html>")},
       {"GET /second.json", answer(Json{{"version", "9.9.9"}})},
       {"GET /slow.json", Json{{"status", 200}, {"body", "{}"}, {"sleep", 3}}}});
  const std::string u = gw->url();
  auto plain = fetch_latest_release_info({u + "/plain.json"});
  ASSERT_TRUE(plain) << plain.error();
  // Notes and platforms are dropped, and a missing date appears as null instead of being left out.
  EXPECT_EQ(json::dump(json::to_value(*plain)), R"({"version":"1.4.0","pubDate":null})");
  EXPECT_EQ(fetch_latest_release_info({u + "/dated.json"})->pubDate, "2026-03-01T00:00:00Z");
  // The date is optional, so one of the wrong type is treated as absent. The version is required,
  // so a number in its place is an error.
  EXPECT_EQ(fetch_latest_release_info({u + "/numdate.json"})->pubDate, std::nullopt);
  EXPECT_EQ(fetch_latest_release_info({u + "/numver.json"}).error(), "update manifest missing version");
  EXPECT_TRUE(fetch_latest_release_info({u + "/html.json"}).error().starts_with("parse update manifest: "));
  // Only the first endpoint is fetched, also when it fails.
  gw->clear_log();
  // The second endpoint would succeed with 9.9.9, so falling back to it would make this check
  // fail.
  EXPECT_EQ(fetch_latest_release_info({u + "/missing.json", u + "/second.json"}).error(),
            u + "/missing.json: HTTP status client error (404 Not Found)");
  ASSERT_EQ(gw->requests().size(), 1u);
  EXPECT_EQ(gw->requests()[0].path, "/missing.json");
  // A server that does not answer in time: the endpoint and the client's time-out text.
  auto slow = fetch_latest_release_info({u + "/slow.json"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with(u + "/slow.json: ")) << slow.error();
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();
}

}  // namespace
}  // namespace quilm::account::testing
