#include "account/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "account/fixture.h"
#include "core/http.h"

namespace quilm::account::testing {
namespace {

TEST(AccountEnvelope, RuleAndTexts) {
  struct Case {
    const char* body;
    Result<std::string> want;
  } cases[] = {
      {R"({"code":0,"data":{"key":"k1"}})", std::string("k1")},
      {R"({"code":0,"data":{"key":"k1"},"extra":1})", std::string("k1")},
      {R"({"code":401,"message":"登录已过期"})", fail("登录已过期")},
      {R"({"code":7})", fail("请求失败")},
      {R"({"code":7,"message":null})", fail("请求失败")},
      {R"({"code":7,"message":""})", fail("")},
      {R"({"code":0})", fail("平台响应缺少数据")},
      {R"({"code":0,"data":null})", fail("平台响应缺少数据")},
  };
  for (const auto& c : cases) {
    auto r = unwrap_envelope<KeyCreateResp>(c.body, read_key_create_resp);
    if (c.want) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(r->key, *c.want) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.want.error()) << c.body;
    }
  }
  // Not an envelope of the expected payload: a parse failure, before the code is looked at.
  for (const char* body :
       {"<html><body>502 Bad Gateway</body></html>", R"({"message":"x"})", R"({"code":"0","data":{}})",
        R"({"code":1.5})", R"({"code":3,"data":[1]})", R"({"code":0,"data":{"key":5}})"}) {
    auto r = unwrap_envelope<KeyCreateResp>(body, read_key_create_resp);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().starts_with("平台响应解析失败: ")) << body << " -> " << r.error();
    EXPECT_GT(r.error().size(), std::string("平台响应解析失败: ").size()) << body;
  }
}

TEST(AccountEnvelope, LenientBool) {
  struct Case {
    const char* json;
    std::optional<bool> want;  // none: a failure
  } cases[] = {
      {"true", true},
      {"false", false},
      {R"("true")", true},
      {R"("True")", true},
      {R"("TRUE")", true},
      {R"("1")", true},
      {R"("false")", false},
      {R"("yes")", false},
      {R"(" 1")", false},
      {R"("")", false},
      {"1", true},
      {"-3", true},
      {"0", false},
      {"1.0", false},
      {"1e2", false},
      {"18446744073709551615", false},
      {"9223372036854775807", true},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto r = lenient_bool(*v);
    if (c.want) {
      ASSERT_TRUE(r) << c.json;
      EXPECT_EQ(*r, *c.want) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), std::string("无法解析为布尔值: ") + c.json) << c.json;
    }
  }
  // A null `copyable` makes the whole key list unreadable.
  auto rows = unwrap_envelope<std::vector<KeyRow>>(
      R"({"code":0,"data":[{"keyPrefix":"orv-a","copyable":null}]})", read_key_rows);
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().starts_with("平台响应解析失败: 无法解析为布尔值: null")) << rows.error();
}

TEST(AccountPlatformUrl, OnlyHttpsOrLoopback) {
  struct Case {
    const char* value;
    const char* want;  // "" : refused as not https
  } cases[] = {
      {" https://dev.example.com/ ", "https://dev.example.com"},
      {"HTTPS://dev.example.com//", "HTTPS://dev.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:1/", "http://localhost:1"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://dev.example.com", ""},
      {"http://127.0.0.1.example.com", ""},
      {"ftp://dev.example.com", ""},
      {"dev.example.com", ""},
  };
  for (const auto& c : cases) {
    auto r = check_platform_url(c.value);
    if (*c.want) {
      ASSERT_TRUE(r) << c.value << ": " << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error(), "Orvane开发平台地址无效：devPlatformUrl 须为 https 地址（本机地址除外）");
    }
  }
  EXPECT_EQ(check_platform_url("  /").error(), kNoPlatformUrl);
}

class AccountClientTest : public AccountTest {};

TEST_F(AccountClientTest, StatusDoesNotDecideTheEnvelopeDoes) {
  gw->set({{"GET /api/dev/keys", answer(Json{{"code", 401}, {"message", "令牌无效"}}, 401)},
           {"POST /api/dev/auth/sms/send", answer(Json{{"code", 0}})}});
  auto body = get_json("/api/dev/keys", "tok-1");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(unwrap_envelope<std::vector<KeyRow>>(*body, read_key_rows).error(), "令牌无效");
  ASSERT_TRUE(post_json("/api/dev/auth/sms/send", Json{{"phone", "1"}}));
  auto reqs = gw->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
  // No User-Agent or other default header is sent, and a POST carries no authorization.
  EXPECT_EQ(reqs[0].header("user-agent"), std::nullopt);
  EXPECT_EQ(reqs[1].header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"phone":"1"})");
}

TEST_F(AccountClientTest, UnreachableAndUnconfigured) {
  set_platform_url("http://127.0.0.1:" + std::to_string(closed_port()));
  auto r = get_json("/api/dev/keys", "t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法连接Orvane开发平台: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("无法连接Orvane开发平台: ").size());

  set_platform_url(std::nullopt);
  EXPECT_EQ(get_json("/api/dev/keys", "t").error(), kNoPlatformUrl);
  EXPECT_EQ(post_json("/api/dev/auth/login", Json::object()).error(), kNoPlatformUrl);
  set_platform_url("http://dev.example.com");
  EXPECT_FALSE(get_json("/api/dev/keys", "t"));
  EXPECT_TRUE(gw->requests().empty());
}

TEST_F(AccountClientTest, ProxyVariablesAreIgnored) {
  ScriptedService proxy(home.path() / "proxy", /*proxy=*/true);
  ASSERT_FALSE(proxy.url().empty());
  // A host that does not resolve: through a proxy the request would reach the stub.
  const std::string url = "https://platform.invalid";
  set_platform_url(url);  // before the variables: saving settings applies their own proxy choice
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    env::set(v, proxy.url());
  auto r = get_json("/api/dev/keys", "t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法连接Orvane开发平台: ")) << r.error();
  EXPECT_EQ(proxy.raw_log(), "");
  // The stub does see a client that honours the variables, so the check above can fail.
  auto via = http::Client(http::ClientOptions{.connect_timeout = std::chrono::seconds(5),
                                              .timeout = std::chrono::seconds(5)})
                 .get(url + "/x");
  EXPECT_NE(proxy.raw_log(), "") << (via ? std::to_string(via->status) : via.error());
}

TEST_F(AccountClientTest, DebugLogIsPrivateAndRefusesLinks) {
  debug_log("first");
  debug_log("second");
  const std::string text = slurp(log_path());
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << text;
  // "YYYY-MM-DD HH:MM:SS.mmm", two spaces, the text.
  EXPECT_EQ(lines[0].size(), 23u + 2 + 5);
  EXPECT_EQ(lines[0].substr(23), "  first");
  EXPECT_EQ(lines[1].substr(23), "  second");
  EXPECT_EQ(lines[0][19], '.');
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the log's place is not written through.
  std::filesystem::remove(log_path());
  const auto victim = home.path() / "victim.txt";
  write_text(victim, "untouched");
  std::filesystem::create_symlink(victim, log_path());
  debug_log("third");
  EXPECT_EQ(slurp(victim), "untouched");

  // Without a runtime folder the log goes under the application home.
  env::set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(debug_log_path(), (paths::app_home() / "logs" / "norv-debug.log").string());
  debug_log("fourth");
  EXPECT_NE(slurp(paths::app_home() / "logs" / "norv-debug.log").find("  fourth\n"), std::string::npos);
}

TEST_F(AccountClientTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) debug_log(fmt::format("thread {} line {}", t, i));
    });
  for (auto& th : threads) th.join();
  std::istringstream in(slurp(log_path()));
  int n = 0;
  for (std::string l; std::getline(in, l); ++n) EXPECT_TRUE(l.substr(23).starts_with("  thread ")) << l;
  EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace quilm::account::testing
