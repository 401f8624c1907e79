// A plugin's HTTP exchange against real loopback servers: the gate and grant texts, each redirect
// rule, the credential and content headers across hops, the body cap on both sides of 8 MiB, a URL
// read differently by two parsers, and the overall time-out.
#include <gtest/gtest.h>

#include <filesystem>

#include "plugin_fixture.h"
#include "plugins/caps.h"
#include "support/loopback_http.h"

namespace quilm::plugin_caps {
namespace {

using quilm::testing::LoopbackHttp;
using quilm::testing::SeenRequest;
using Reply = LoopbackHttp::Reply;

class PluginHttp : public plugins::testing::PluginTest {
 protected:
  void install(const std::vector<std::string>& permissions) { PluginTest::install("net", permissions); }
  static std::string grant(const LoopbackHttp& s) { return "network:127.0.0.1:" + std::to_string(s.port()); }
  Result<PluginHttpResponse> call(std::string method, std::string url,
                                  std::optional<std::map<std::string, std::string>> headers = std::nullopt,
                                  std::optional<std::string> body = std::nullopt) {
    return plugin_http_request("net", std::move(method), std::move(url), std::move(headers), std::move(body));
  }
};

// Redirects by path: "/r/<status>/<target>" answers <status> with Location <target>; "/echo"
// answers the method and body it saw.
void redirecting(const SeenRequest& req, Reply& reply) {
  if (req.target.starts_with("/r/")) {
    auto status = std::stoi(req.target.substr(3, 3));
    reply.respond(status, "", {{"Location", req.target.substr(7)}});
  } else {
    reply.respond(200, req.method + " " + req.body);
  }
}

TEST_F(PluginHttp, GateAndUrlRefusalsSendNothing) {
  LoopbackHttp server(redirecting);
  const auto port = std::to_string(server.port());
  auto r = call("GET", server.base() + "/echo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "net: plugin is not installed");

  install({"network:localhost:" + port});
  struct Case {
    std::string method, url, error;
  };
  const Case cases[] = {
      {"OPTIONS", server.base(), "method not allowed: OPTIONS"},
      {" trace ", server.base(), "method not allowed: TRACE"},
      {"GET", "ftp://127.0.0.1/x", "net: url scheme not allowed: ftp"},
      {"GET", "file:///etc/passwd", "net: url scheme not allowed: file"},
      {"GET", "http:///x", "net: url has no host"},
      {"GET", server.base() + "/echo", "net: missing network grant for 127.0.0.1:" + port},
      // The grant names a port: the scheme's default is another port.
      {"GET", "http://localhost/echo", "net: missing network grant for localhost:80"},
      {"GET", "http://sub.localhost:" + port + "/", "net: missing network grant for sub.localhost:" + port},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.url);
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error(), c.error) << c.url;
  }
  auto bad = call("GET", "http://exa mple.com/");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("net: invalid url: ")) << bad.error();
  EXPECT_TRUE(server.requests().empty());

  // The grant host is matched without case, the method trimmed and upper-cased, the URL trimmed.
  auto ok = call(" post ", "  http://LOCALHOST:" + port + "/echo  ", std::nullopt, std::string("hi"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "POST hi");

  ASSERT_TRUE(plugins::plugin_set_enabled("net", false));
  auto off = call("GET", "http://localhost:" + port + "/echo");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "net: plugin is disabled");
}

TEST_F(PluginHttp, RedirectsChangeMethodAndBodyByStatus) {
  LoopbackHttp server(redirecting);
  install({grant(server)});
  struct Case {
    std::string method;
    int status;
    std::string answer;  // what the final hop saw
  };
  const Case cases[] = {
      {"POST", 302, "GET "},    {"POST", 301, "GET "}, {"PUT", 302, "PUT data"}, {"POST", 307, "POST data"},
      {"PUT", 308, "PUT data"}, {"POST", 303, "GET "}, {"DELETE", 303, "GET "},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, server.base() + "/r/" + std::to_string(c.status) + "//echo",
                  std::map<std::string, std::string>{{"Content-Type", "text/plain"}}, std::string("data"));
    ASSERT_TRUE(r) << c.method << c.status << r.error();
    EXPECT_EQ(r->body, c.answer) << c.method << " " << c.status;
    const auto last = server.requests().back();
    EXPECT_EQ(last.has_header("content-type"), c.answer.ends_with("data")) << c.method << " " << c.status;
  }

  // HEAD answered by 303 stays HEAD.
  auto head = call("HEAD", server.base() + "/r/303//echo");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(server.requests().back().method, "HEAD");
}

TEST_F(PluginHttp, CredentialsStayWithTheirOriginAndEveryHopIsChecked) {
  LoopbackHttp server(redirecting);
  const auto port = std::to_string(server.port());
  install({grant(server), "network:localhost:" + port});
  const std::map<std::string, std::string> secrets{
      {"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"Proxy-Authorization", "p"}, {"X-Keep", "k"}};

  auto same = call("GET", server.base() + "/r/302//echo", secrets);
  ASSERT_TRUE(same) << same.error();
  auto seen = server.requests().back();
  EXPECT_EQ(seen.header("authorization"), "Bearer t");
  EXPECT_EQ(seen.header("cookie"), "c=1");

  auto cross = call("GET", server.base() + "/r/302/http://localhost:" + port + "/echo", secrets);
  ASSERT_TRUE(cross) << cross.error();
  seen = server.requests().back();
  EXPECT_EQ(seen.header("host"), "localhost:" + port);
  for (auto name : {"authorization", "cookie", "proxy-authorization"})
    EXPECT_FALSE(seen.has_header(name)) << name;
  EXPECT_EQ(seen.header("x-keep"), "k");

  struct Case {
    std::string location, error;
  };
  const Case refused[] = {
      {"http://user@127.0.0.1:" + port + "/echo", "net: redirect target carries credentials"},
      {"http://:pw@127.0.0.1:" + port + "/echo", "net: redirect target carries credentials"},
      {"ftp://127.0.0.1/x", "net: redirect to unsupported scheme: ftp"},
      {"http://127.0.0.1:1/echo", "net: redirect to 127.0.0.1:1 is not covered by a network grant"},
  };
  for (const auto& c : refused) {
    const auto before = server.requests().size();
    auto r = call("GET", server.base() + "/r/302/" + c.location);
    ASSERT_FALSE(r) << c.location;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(server.requests().size(), before + 1) << "the refused target is never asked";
  }

  // The first URL may carry user information; it is sent as the plugin wrote it.
  auto userinfo = call("GET", "http://me:pw@127.0.0.1:" + port + "/echo");
  ASSERT_TRUE(userinfo) << userinfo.error();
  EXPECT_EQ(server.requests().back().header("authorization"), "Basic bWU6cHc=");
}

TEST_F(PluginHttp, TenRedirectsAreFollowedTheEleventhIsNot) {
  // "/n/<k>" redirects to "/n/<k-1>" until 0.
  LoopbackHttp server([](const SeenRequest& req, Reply& reply) {
    int k = std::stoi(req.target.substr(3));
    if (k == 0) return reply.respond(200, "end");
    reply.respond(302, "", {{"Location", "/n/" + std::to_string(k - 1)}});
  });
  install({grant(server)});
  auto ten = call("GET", server.base() + "/n/10");
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->body, "end");
  EXPECT_EQ(server.requests().size(), 11u);

  auto eleven = call("GET", server.base() + "/n/11");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), "net: too many redirects");
}

TEST_F(PluginHttp, FinalAnswersAndHeaders) {
  LoopbackHttp server([](const SeenRequest& req, Reply& reply) {
    if (req.target == "/nolocation") return reply.respond(302, "moved");
    if (req.target == "/badlocation") return reply.respond(301, "x", {{"Location", "/\xff\xfe"}});
    if (req.target == "/latin1") return reply.respond(404, "caf\xe9");
    reply.respond(200, req.header("x-good") + "|" + req.header("x-bad") + "|" + req.header("bad name"));
  });
  install({grant(server)});
  auto r = call("GET", server.base() + "/nolocation");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
  r = call("GET", server.base() + "/badlocation");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 301);
  r = call("GET", server.base() + "/latin1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "caf\xEF\xBF\xBD");

  r = call("GET", server.base() + "/h",
           std::map<std::string, std::string>{
               {"X-Good", "1"}, {"X-Bad", "a\r\nX-Injected: 1"}, {"bad name", "v"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "1||");
  EXPECT_FALSE(server.requests().back().has_header("x-injected"));

  // Of two names equal but for case, one header goes out.
  auto headers = build_headers({{"X-A", "1"}, {"x-a", "2"}});
  ASSERT_EQ(headers.size(), 1u);
}

TEST_F(PluginHttp, TheBodyCapHoldsOnBothSidesWithAndWithoutALength) {
  constexpr std::size_t cap = 8u << 20;
  LoopbackHttp server([](const SeenRequest& req, Reply& reply) {
    const std::size_t size = req.target.ends_with("/over") ? cap + 1 : cap;
    const std::string body(size, 'b');
    if (req.target.starts_with("/length")) return reply.respond(200, body);
    // No length: the body ends when the connection closes.
    reply.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    reply.send(body);
  });
  install({grant(server)});
  for (std::string kind : {"/length", "/close"}) {
    auto exact = call("GET", server.base() + kind + "/exact");
    ASSERT_TRUE(exact) << kind << exact.error();
    EXPECT_EQ(exact->body.size(), cap);
    auto over = call("GET", server.base() + kind + "/over");
    ASSERT_FALSE(over) << kind;
    EXPECT_EQ(over.error(), "response body exceeds the 8MB limit");
  }
}

TEST_F(PluginHttp, TheHostCheckedIsTheHostConnectedTo) {
  LoopbackHttp granted(redirecting);
  LoopbackHttp other(redirecting);
  install({grant(granted)});
  const auto a = "127.0.0.1:" + std::to_string(granted.port());
  const auto b = "localhost:" + std::to_string(other.port());
  for (const auto& url : {"http://" + a + "\\@" + b + "/echo", "http://" + b + "\\@" + a + "/echo",
                          "http://" + a + "\\\\@" + b + "/echo"}) {
    auto r = call("GET", url);
    if (r) {
      EXPECT_EQ(r->body, "GET ") << url;
    }
    EXPECT_TRUE(other.requests().empty()) << url << " reached the host without a grant";
  }
}

TEST_F(PluginHttp, AStalledServerEndsInTheOverallTimeOut) {
  LoopbackHttp server([](const SeenRequest&, Reply& reply) { reply.stall(); });
  install({grant(server)});
  auto url = http::parse_url_parts(server.base() + "/slow");
  ASSERT_TRUE(url);
  auto r =
      http_request("net", {grant(server)}, "GET", *url, {}, std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "net: request timed out");

  LoopbackHttp dripping([](const SeenRequest&, Reply& reply) {
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    reply.stall();
  });
  url = http::parse_url_parts(dripping.base() + "/");
  r = http_request("net", {grant(dripping)}, "GET", *url, {}, std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "net: request timed out");

  // A server that is not there is a send failure, with no URL in the text.
  auto dead = http::parse_url_parts("http://u:secretpw@127.0.0.1:1/x");
  r = http_request("net", {"network:127.0.0.1:1"}, "GET", *dead, {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("net: request failed: ")) << r.error();
  EXPECT_EQ(r.error().find("secretpw"), std::string::npos);
}

}  // namespace
}  // namespace quilm::plugin_caps
