// The access gate and pairing over HTTP against a running server.
#include "web/gate.h"

#include "settings/pairing_key.h"
#include "web/support.h"

namespace quilm::web::testing {
namespace {

class WebGate : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    // An empty front end answers 503 past the gate, which tells a pass from a page.
    info_ = start();
  }
  std::optional<db::WebDevice> row(const std::string& id) { return *db_->get_web_device(id); }
  void pairing_on(const std::string& key) {
    settings::AppSettings s = *settings::load_settings();
    s.webAuthEnabled = true;
    s.webAuthKey = key;
    ASSERT_FALSE(settings::save_settings(s).value_or(std::nullopt).has_value());
  }
  std::string stored_key() { return settings::load_settings()->webAuthKey.value_or(""); }
  Reply post_key(const std::string& cookie, const std::string& body, Headers extra = {}) {
    Headers h = relayed(cookie);
    h.emplace_back("content-type", "application/x-www-form-urlencoded");
    for (auto& e : extra) h.push_back(e);
    return http_call(port(), "POST", "/unlock", h, body);
  }
};

TEST_F(WebGate, RelayedAndDirectRequestsOnEveryRoute) {
  device("waiting", false);
  device("approved", true);
  const std::string pairing = unlock_page_body(std::nullopt);
  const std::string waiting = waiting_page_body();
  enum Want { kPairing, kWaiting, kPass };
  struct Case {
    bool relay;
    std::string cookie;
    Want want;
  };
  const Case cases[] = {
      {true, "", kPairing},      {true, "unknown", kPairing}, {true, "waiting", kWaiting},
      {true, "approved", kPass}, {false, "", kPass},          {false, "unknown", kPass},
      {false, "waiting", kPass}, {false, "approved", kPass},
  };
  // What each route answers past the gate without a token: the front end is not built (503), the
  // data routes need the token on direct requests (403), relayed ones do not.
  struct Route {
    std::string target;
    int direct_pass;
    int relayed_pass;
  };
  const Route routes[] = {
      {"/", 503, 503},
      {"/file?path=/nonexistent", 403, 404},
      // No such plugin: the asset protocol's own refusal once past the gate (served assets, relayed
      // with any first segment, are in the plugin-asset test).
      {"/plugin-asset/x/p.x/bundle/a.js", 403, 403},
  };
  for (const auto& c : cases) {
    for (const auto& r : routes) {
      Headers h = c.relay ? relayed(c.cookie) : Headers{};
      if (!c.relay && !c.cookie.empty()) h.emplace_back("cookie", "quilm_device=" + c.cookie);
      const Reply got = http_call(port(), "GET", r.target, h);
      const std::string what = (c.relay ? "relayed " : "direct ") + c.cookie + " " + r.target;
      switch (c.want) {
        case kPairing: {
          EXPECT_EQ(got.status, 403) << what;
          EXPECT_EQ(got.body, pairing) << what;
          EXPECT_EQ(got.header("content-type"), "text/html; charset=utf-8") << what;
          const std::string cookie = got.header("set-cookie");
          ASSERT_EQ(
              cookie.size(),
              std::string("quilm_device=; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly").size() + 36)
              << what << ": " << cookie;
          EXPECT_TRUE(cookie.starts_with("quilm_device=")) << cookie;
          EXPECT_TRUE(cookie.ends_with("; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly")) << cookie;
          EXPECT_EQ(cookie.find("unknown"), std::string::npos) << "a new id replaces an unknown one";
          break;
        }
        case kWaiting:
          EXPECT_EQ(got.status, 403) << what;
          EXPECT_EQ(got.body, waiting) << what;
          EXPECT_FALSE(got.has("set-cookie")) << what;
          break;
        case kPass:
          EXPECT_EQ(got.status, c.relay ? r.relayed_pass : r.direct_pass) << what;
          EXPECT_FALSE(got.has("set-cookie")) << what;
          break;
      }
    }
    // The socket route: the gate's page, or past it the token rule for direct requests.
    Headers h = c.relay ? relayed(c.cookie) : Headers{};
    if (!c.relay && !c.cookie.empty()) h.emplace_back("cookie", "quilm_device=" + c.cookie);
    WsClient ws(port(), "/ws", h);
    const std::string what = (c.relay ? "relayed " : "direct ") + c.cookie + " /ws";
    if (c.want == kPass && c.relay) {
      EXPECT_TRUE(ws.open) << what;
    } else {
      EXPECT_FALSE(ws.open) << what;
      EXPECT_EQ(ws.refused_status, 403) << what;
      if (c.want == kPass) {
        EXPECT_EQ(ws.refused_body, "") << what;
      }
    }
  }
  // The relay mark is byte for byte.
  EXPECT_EQ(http_call(port(), "GET", "/", {{"x-quilm-via", "Relay"}}).status, 503);
  // Two separate pairing pages give two different ids; a browser that already holds an id of ours
  // without a row (its icon request beside the pairing page, a revoked device) keeps it.
  EXPECT_NE(http_call(port(), "GET", "/", relayed()).header("set-cookie"),
            http_call(port(), "GET", "/", relayed()).header("set-cookie"));
  const std::string ours = "0f6e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_TRUE(http_call(port(), "GET", "/favicon.ico", relayed(ours))
                  .header("set-cookie")
                  .starts_with("quilm_device=" + ours + ";"));
}

TEST_F(WebGate, LastSeenIsRefreshedAtMostOnceAMinute) {
  const int64_t now = clock_.wall_ms();
  device("a", true, now - 59'999);
  device("b", true, now - 60'000);
  EXPECT_EQ(http_call(port(), "GET", "/", relayed("a")).status, 503);
  EXPECT_EQ(http_call(port(), "GET", "/", relayed("b")).status, 503);
  EXPECT_EQ(row("a")->last_seen_at, now - 59'999);
  EXPECT_EQ(row("b")->last_seen_at, now);
  EXPECT_EQ(row("b")->user_agent, "UA/1") << "a refresh keeps the stored user agent";
}

TEST_F(WebGate, UnlockPosts) {
  EXPECT_EQ(http_call(port(), "GET", "/unlock").status, 303);
  EXPECT_EQ(http_call(port(), "GET", "/unlock").header("location"), "/");

  pairing_on("BCDF2345");
  const std::string wrong = unlock_page_body("密钥不正确");
  struct Case {
    std::string what;
    std::string cookie;
    std::string body;
    std::string page;
  };
  // Each refusal leaves the key in place (fewer than five of them).
  const Case refused[] = {
      {"no cookie", "", "key=BCDF2345", unlock_page_body("浏览器没有拿到设备标识，请重新打开链接")},
      {"a blank before", "d1", "key=+BCDF2345", wrong},
      {"a blank after", "d1", "key=BCDF2345%20", wrong},
      {"an escape taken literally", "d1", "key=%zzBCDF23", wrong},
      {"no key field", "d1", "other=BCDF2345", wrong},
  };
  for (const auto& c : refused) {
    Reply r = c.cookie.empty() ? http_call(port(), "POST", "/unlock", relayed(), c.body)
                               : post_key(c.cookie, c.body);
    EXPECT_EQ(r.status, 403) << c.what;
    EXPECT_EQ(r.body, c.page) << c.what;
    EXPECT_FALSE(r.has("set-cookie")) << c.what;
  }
  EXPECT_EQ(stored_key(), "BCDF2345");
  EXPECT_FALSE(row("d1"));

  // Typed in lower case: accepted; the device waits, the key is replaced and announced.
  const size_t settings_events = recorder_->count("settings://changed");
  Reply ok = post_key("d1", "key=bcdf2345", {{"user-agent", "Phone/2"}});
  EXPECT_EQ(ok.status, 403);
  EXPECT_EQ(ok.body, waiting_page_body());
  ASSERT_TRUE(row("d1"));
  EXPECT_EQ(row("d1")->user_agent, "Phone/2");
  EXPECT_FALSE(row("d1")->approved_at);
  EXPECT_NE(stored_key(), "BCDF2345");
  EXPECT_EQ(recorder_->count("settings://changed"), settings_events + 1);
  EXPECT_EQ(recorder_->count("web://devices"), 1u);
  EXPECT_EQ(post_key("d2", "key=BCDF2345").body, wrong) << "a used key is refused";

  // Pairing again with an approved device keeps its approval and name.
  device("d3", true);
  ASSERT_TRUE(db_->rename_web_device("d3", std::string_view("phone")));
  pairing_on("ZZZZ2222");
  EXPECT_EQ(post_key("d3", "key=ZZZZ2222", {{"user-agent", "New/3"}}).body, waiting_page_body());
  EXPECT_EQ(row("d3")->approved_at, 100);
  EXPECT_EQ(row("d3")->name, "phone");
  EXPECT_EQ(row("d3")->user_agent, "New/3");

  // Pairing switched off: the stored key is refused too.
  settings::AppSettings s = *settings::load_settings();
  s.webAuthEnabled = false;
  s.webAuthKey = "HHHH3333";
  (void)settings::save_settings(s);
  EXPECT_EQ(post_key("d4", "key=HHHH3333").body, wrong);

  // A body over 16 KiB, and one that is not UTF-8.
  EXPECT_EQ(post_key("d5", "key=" + std::string(17 * 1024, 'A')).status, 400);
  EXPECT_EQ(post_key("d5", "key=\xff").status, 400);
}

TEST_F(WebGate, GuessesAreLimitedAndRefusalsReplaceTheKey) {
  pairing_on("BCDF2345");
  // Four refusals, then the key changes hands (the desktop rotated it): the count starts again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post_key("d", "key=WRONG000").body, unlock_page_body("密钥不正确"));
  EXPECT_EQ(stored_key(), "BCDF2345");
  pairing_on("CCCC2222");
  for (int i = 0; i < 4; ++i) (void)post_key("d", "key=WRONG000");
  EXPECT_EQ(stored_key(), "CCCC2222") << "four refusals of this key";
  const size_t announced = recorder_->count("settings://changed");
  (void)post_key("d", "key=WRONG000");
  EXPECT_NE(stored_key(), "CCCC2222") << "the fifth refusal replaces the key";
  EXPECT_EQ(recorder_->count("settings://changed"), announced + 1);

  // Ten checks in the minute so far; the eleventh is refused even with the right key.
  clock_.advance(std::chrono::seconds(61));
  pairing_on("DDDD3333");
  for (int i = 0; i < 4; ++i) (void)post_key("d", "key=WRONG000");
  pairing_on("FFFF4444");
  for (int i = 0; i < 4; ++i) (void)post_key("d", "key=WRONG000");
  pairing_on("GGGG5555");
  (void)post_key("d", "key=WRONG000");
  (void)post_key("d", "key=WRONG000");
  EXPECT_EQ(stored_key(), "GGGG5555");
  EXPECT_EQ(post_key("d", "key=GGGG5555").body, unlock_page_body("密钥不正确"));
  EXPECT_EQ(stored_key(), "GGGG5555") << "not even looked at";
  clock_.advance(std::chrono::seconds(60));
  EXPECT_EQ(post_key("d", "key=GGGG5555").body, waiting_page_body());
}

TEST_F(WebGate, AFailedDeviceWriteAsksToRetry) {
  pairing_on("BCDF2345");
  // The table cannot take the row: a trigger refuses every insert.
  ASSERT_TRUE(db_->writer()->exec(
      "CREATE TRIGGER no_devices BEFORE INSERT ON web_devices BEGIN SELECT RAISE(ABORT, 'full'); END"));
  ::testing::internal::CaptureStderr();
  Reply r = post_key("d1", "key=BCDF2345");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.body, unlock_page_body("无法读取本机设置，请重试"));
  EXPECT_NE(err.find("[web] pairing: recording the device failed: "), std::string::npos) << err;
  EXPECT_EQ(recorder_->count("web://devices"), 0u);
}

TEST_F(WebGate, PagesAsRecorded) {
  expect_golden("unlock_page.html", unlock_page_body(std::nullopt));
  expect_golden("unlock_page_wrong_key.html", unlock_page_body("密钥不正确"));
  expect_golden("waiting_page.html", waiting_page_body());
}

}  // namespace
}  // namespace quilm::web::testing
