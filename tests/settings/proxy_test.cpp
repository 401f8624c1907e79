#include "settings/proxy.h"

#include <gtest/gtest.h>

#include "core/env.h"
#include "platform/process.h"
#include "settings/settings.h"

namespace quilm::proxy {
namespace {
using settings::AppSettings;

TEST(ProxyUrl, WhatwgParsing) {
  struct Case {
    const char* url;
    const char* scheme;  // nullptr: parsing fails with `error`
    const char* host;    // nullptr: no host
    int port;            // -1: none
    const char* error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, ""},
      {"HTTP://Proxy.Example.COM:3128/", "http", "proxy.example.com", 3128, ""},
      {"http://proxy:80", "http", "proxy", -1, ""},  // the default port is dropped
      {"https://user:pa%40ss@proxy:443", "https", "proxy", -1, ""},
      {"socks5://127.0.0.1:1080", "socks5", "127.0.0.1", 1080, ""},
      {"socks5h://[::1]:1080", "socks5h", "[::1]", 1080, ""},
      {"http://[0:0::1]", "http", "[::1]", -1, ""},
      {"http://0x7f.1:9", "http", "127.0.0.1", 9, ""},  // WHATWG IPv4 forms
      {"http:proxy:8080", "http", "proxy", 8080, ""},   // special schemes need no slashes
      {"http:\\\\proxy\\x", "http", "proxy", -1, ""},
      {"http://b\xc3\xbc"
       "cher.example",
       "http", "xn--bcher-kva.example", -1, ""},
      {"socks5:proxy", "socks5", nullptr, -1, ""},  // no authority: no host
      {"socks5://", "socks5", "", -1, ""},
      {"127.0.0.1:8080", nullptr, nullptr, -1, "relative URL without a base"},
      {"//proxy:8080", nullptr, nullptr, -1, "relative URL without a base"},
      {"proxy", nullptr, nullptr, -1, "relative URL without a base"},
      {"http://", nullptr, nullptr, -1, "empty host"},
      {"http://user@", nullptr, nullptr, -1, "empty host"},
      {"http://:8080", nullptr, nullptr, -1, "empty host"},
      {"http://proxy:65536", nullptr, nullptr, -1, "invalid port number"},
      {"http://proxy:80a", nullptr, nullptr, -1, "invalid port number"},
      {"http://[::1", nullptr, nullptr, -1, "invalid IPv6 address"},
      {"http://[1:2:3]", nullptr, nullptr, -1, "invalid IPv6 address"},
      {"http://1.2.3.256", nullptr, nullptr, -1, "invalid IPv4 address"},
      {"http://1.2.3.4.5", nullptr, nullptr, -1, "invalid IPv4 address"},
      {"http://pro xy", nullptr, nullptr, -1, "invalid domain character"},
      {"http://pro%25xy", nullptr, nullptr, -1, "invalid domain character"},
      {"socks5://pro^xy", nullptr, nullptr, -1, "invalid domain character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_url(c.url);
    if (!c.scheme) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->scheme, c.scheme);
    if (c.host) {
      ASSERT_TRUE(r->host);
      EXPECT_EQ(*r->host, c.host);
    } else {
      EXPECT_FALSE(r->host);
    }
    EXPECT_EQ(r->port ? int(*r->port) : -1, c.port);
  }
}

AppSettings proxy_settings(bool enabled, std::optional<std::string> url) {
  AppSettings s;
  s.systemProxyEnabled = enabled;
  s.systemProxyUrl = std::move(url);
  return s;
}

TEST(ProxySettings, Validation) {
  struct Case {
    bool enabled;
    std::optional<std::string> url;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {false, "not a url at all", ""},
      {false, std::nullopt, ""},
      {true, "  http://127.0.0.1:7890  ", ""},
      {true, "socks5h://proxy.local:1080", ""},
      {true, std::nullopt, "Proxy URL is required when network proxy is enabled."},
      {true, "   ", "Proxy URL is required when network proxy is enabled."},
      {true, "127.0.0.1:7890", "Invalid proxy URL: relative URL without a base"},
      {true, "localhost:7890",
       "Invalid proxy URL: unsupported scheme \"localhost\" (expected http, https or socks5)."},
      {true, "ftp://files.example",
       "Invalid proxy URL: unsupported scheme \"ftp\" (expected http, https or socks5)."},
      {true, "SOCKS4://h:1",
       "Invalid proxy URL: unsupported scheme \"socks4\" (expected http, "
       "https or socks5)."},
      {true, "socks5://", "Invalid proxy URL: missing host."},
      {true, "socks5:h", "Invalid proxy URL: missing host."},
      {true, "http://:1", "Invalid proxy URL: empty host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("<none>"));
    auto r = validate_proxy_settings(proxy_settings(c.enabled, c.url));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

class ProxyEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::reset_overlay_for_tests();
    // The variables as the user's environment had them before the application touched any.
    for (auto v : kManagedVars) env::set(v, std::nullopt);
    reset_for_tests();
  }
  void TearDown() override {
    env::reset_overlay_for_tests();
    reset_for_tests();
  }
};

TEST_F(ProxyEnvTest, EnabledSetsSixVariablesAndTheDefaultBypass) {
  ASSERT_TRUE(apply_proxy_settings(proxy_settings(true, " http://127.0.0.1:7890 ")));
  for (auto v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    EXPECT_EQ(env::get(v), "http://127.0.0.1:7890") << v;
  EXPECT_EQ(env::get("NO_PROXY"), "localhost,127.0.0.1,::1");
  EXPECT_EQ(env::get("no_proxy"), "localhost,127.0.0.1,::1");
}

TEST_F(ProxyEnvTest, UserBypassComesFirstAndDuplicatesGo) {
  env::set("NO_PROXY", "corp.example, LOCALHOST");
  env::set("no_proxy", " ,corp.example,intranet");
  reset_for_tests();
  ASSERT_TRUE(apply_proxy_settings(proxy_settings(true, "http://127.0.0.1:7890")));
  EXPECT_EQ(env::get("NO_PROXY"), "corp.example,LOCALHOST,intranet,127.0.0.1,::1");
  // Applying again starts from the inherited values: the list does not grow.
  ASSERT_TRUE(apply_proxy_settings(proxy_settings(true, "http://127.0.0.1:7891")));
  EXPECT_EQ(env::get("no_proxy"), "corp.example,LOCALHOST,intranet,127.0.0.1,::1");
  EXPECT_EQ(env::get("HTTP_PROXY"), "http://127.0.0.1:7891");
}

TEST_F(ProxyEnvTest, DisablingRestoresTheInheritedValues) {
  env::set("https_proxy", "http://user-proxy:1");
  reset_for_tests();
  ASSERT_TRUE(apply_proxy_settings(proxy_settings(true, "http://127.0.0.1:7890")));
  EXPECT_EQ(env::get("https_proxy"), "http://127.0.0.1:7890");
  ASSERT_TRUE(apply_proxy_settings(proxy_settings(false, "garbage")));
  EXPECT_EQ(env::get("https_proxy"), "http://user-proxy:1");
  for (auto v : kManagedVars)
    if (v != "https_proxy") {
      EXPECT_FALSE(env::get(v)) << v;
    }
}

TEST_F(ProxyEnvTest, InvalidSettingsLeaveTheEnvironmentAlone) {
  ASSERT_TRUE(apply_proxy_settings(proxy_settings(true, "http://127.0.0.1:7890")));
  auto r = apply_proxy_settings(proxy_settings(true, "127.0.0.1:7891"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Invalid proxy URL: ")) << r.error();
  EXPECT_EQ(env::get("ALL_PROXY"), "http://127.0.0.1:7890");
}

// Runs `env` the way every child starts: with the overlay's environment.
std::string child_env() {
  platform::SpawnOptions opts;
  opts.argv = {"env"};
  auto r = platform::run_captured(opts);
  return r ? r->out.data : "";
}

TEST_F(ProxyEnvTest, SpawnedChildSeesTheProxy) {
  ASSERT_TRUE(apply_proxy_settings(proxy_settings(true, "socks5://127.0.0.1:1080")));
  std::string out = "\n" + child_env();
  for (auto v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    EXPECT_NE(out.find(std::string("\n") + v + "=socks5://127.0.0.1:1080\n"), std::string::npos)
        << v << " in\n"
        << out;
  EXPECT_NE(out.find("\nno_proxy=localhost,127.0.0.1,::1\n"), std::string::npos) << out;
  ASSERT_TRUE(apply_proxy_settings(proxy_settings(false, std::nullopt)));
  out = "\n" + child_env();
  EXPECT_EQ(out.find("HTTP_PROXY="), std::string::npos) << out;
}

}  // namespace
}  // namespace quilm::proxy
