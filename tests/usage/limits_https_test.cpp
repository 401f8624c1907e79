// The usage-limit transport over real TLS: a loopback server with a certificate from a CA the test
// makes, trusted only through the transport's CA file. Verification is never switched off, so a
// client without that CA, or a certificate for another name, gets no answer at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/runtime_asio.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait.h"
#include "usage/limits.h"

namespace quilm::usage_limits {
namespace {

using quilm::testing::LoopbackHttp;
using quilm::testing::SeenRequest;
using quilm::testing::TempDir;
using quilm::testing::TestCa;
using quilm::testing::TlsFiles;
using namespace std::chrono_literals;

class HttpsLogins final : public CredentialReader {
 public:
  CredentialRead<ClaudeCredentials> read_claude() override {
    return CredentialRead<ClaudeCredentials>::of(
        ClaudeCredentials{std::nullopt, "tls-claude-token", "max", std::nullopt});
  }
  CredentialRead<CodexCredentials> read_codex() override {
    return CredentialRead<CodexCredentials>::of(
        CodexCredentials{std::nullopt, "tls-codex-token", "acc-9", "plus"});
  }
};

using Answer = std::function<void(LoopbackHttp::Reply&)>;

// Answers the requests in order from a queue; an empty queue answers 404.
class Answers {
 public:
  void push(Answer a) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(a));
  }
  void operator()(const SeenRequest&, LoopbackHttp::Reply& reply) {
    Answer a;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) a = std::move(queue_.front()), queue_.pop_front();
    }
    if (a)
      a(reply);
    else
      reply.respond(404);
  }

 private:
  std::mutex mu_;
  std::deque<Answer> queue_;
};

Answer reply_with(int status, std::string body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  return [=](LoopbackHttp::Reply& r) { r.respond(status, body, headers); };
}

class LimitsHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ca_.ok()) GTEST_FAIL() << "openssl could not make the test CA";
  }
  TestCa ca_;
  Answers answers_;
};

TEST_F(LimitsHttps, OnlyTheGivenCaIsTrustedAndTheHostNameIsChecked) {
  LoopbackHttp server([this](const SeenRequest& q, LoopbackHttp::Reply& r) { answers_(q, r); },
                      ca_.files("server"));
  ASSERT_EQ(server.base().rfind("https://127.0.0.1:", 0), 0u);
  answers_.push(reply_with(200, R"({"five_hour":{"utilization":3}})"));

  transport::HttpTransport trusting(ca_.ca());
  auto r = trusting.get(UsageRequest{server.base() + "/api/oauth/usage", {{"Authorization", "Bearer x"}}});
  ASSERT_TRUE(std::holds_alternative<TransportResponse>(r));
  EXPECT_EQ(std::get<TransportResponse>(r).status, 200);
  EXPECT_EQ(std::get<TransportResponse>(r).body, R"({"five_hour":{"utilization":3}})");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer x");

  // The system's trust store does not hold the test CA: the handshake fails and nothing is sent.
  transport::HttpTransport system_trust;
  EXPECT_TRUE(
      std::holds_alternative<NetworkFailure>(system_trust.get(UsageRequest{server.base() + "/x", {}})));
  // The server's thread counts the refused handshake once the client's alert reaches it, which can
  // be after the client's call has returned.
  EXPECT_TRUE(quilm::testing::wait_until([&] { return server.tls_handshake_failures() != 0; }));
  EXPECT_EQ(server.tls_handshake_failures(), 1);
  EXPECT_EQ(server.requests().size(), 1u) << "no request after a refused certificate";

  // A certificate from the trusted CA, but for another name.
  LoopbackHttp wrong_name([this](const SeenRequest& q, LoopbackHttp::Reply& rr) { answers_(q, rr); },
                          ca_.files("other"));
  EXPECT_TRUE(
      std::holds_alternative<NetworkFailure>(trusting.get(UsageRequest{wrong_name.base() + "/x", {}})));
  EXPECT_TRUE(wrong_name.requests().empty()) << "the client hangs up before sending the request";
}

// The fetch as the command runs it, through the real transport over TLS: statuses, the redirect
// left alone, the body cap, Retry-After, each login only in its own provider's request.
TEST_F(LimitsHttps, AFetchSequenceOverTls) {
  LoopbackHttp server([this](const SeenRequest& q, LoopbackHttp::Reply& r) { answers_(q, r); },
                      ca_.files("server"));
  TempDir home;
  LimitsState state(home.path() / "usage-limits-cache.json");
  transport::HttpTransport https(ca_.ca());
  HttpsLogins logins;
  ManualClock clock;
  FetchDeps deps{https, logins, clock, Endpoints{server.base(), server.base()}};
  auto get = [&](Provider p) { return runtime::block_on(fetch_provider(state, deps, p, false)); };

  answers_.push(reply_with(200, R"({"five_hour":{"utilization":12.5,"resets_at":"2025-01-01T05:00:00Z"}})"));
  auto good = get(Provider::claude);
  EXPECT_EQ(good.status, "ok");
  ASSERT_EQ(good.windows.size(), 1u);
  EXPECT_EQ(good.windows[0].usedPercent, 12.5);

  answers_.push(reply_with(500, "{}"));
  clock.advance(61s);
  auto e500 = get(Provider::claude);
  EXPECT_EQ(e500.error, "HTTP 500");
  EXPECT_EQ(e500.windows, good.windows) << "the last good windows stay";

  answers_.push(reply_with(302, "", {{"Location", "/followed"}}));
  clock.advance(61s);
  EXPECT_EQ(get(Provider::claude).error, "HTTP 302");

  answers_.push(reply_with(200, "{\"pad\":\"" + std::string(2 << 20, 'x') + "\"}"));
  clock.advance(61s);
  EXPECT_EQ(get(Provider::claude).error, "unexpected response") << "a 2 MiB body reads as empty";

  answers_.push(reply_with(429, "{}", {{"Retry-After", "7200"}}));
  clock.advance(61s);
  auto limited = get(Provider::claude);
  EXPECT_EQ(limited.status, "rateLimited");
  ASSERT_TRUE(limited.retryAt);
  EXPECT_EQ(*limited.retryAt - clock.wall_ms(), 3'600'000);

  answers_.push(reply_with(401, "{}"));
  clock.advance(3601s);
  auto expired = get(Provider::claude);
  EXPECT_EQ(expired.status, "expired");
  EXPECT_TRUE(expired.windows.empty());

  answers_.push(reply_with(200, R"({"rate_limit":{}})"));
  EXPECT_EQ(get(Provider::codex).status, "ok");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 7u) << "one request per fetch, the redirect not followed";
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(seen[i].target, "/api/oauth/usage");
    EXPECT_EQ(seen[i].header("Authorization"), "Bearer tls-claude-token");
  }
  EXPECT_EQ(seen[6].target, "/backend-api/wham/usage");
  EXPECT_EQ(seen[6].header("Authorization"), "Bearer tls-codex-token");
  EXPECT_EQ(seen[6].header("ChatGPT-Account-Id"), "acc-9");
  EXPECT_EQ(server.tls_handshake_failures(), 0);
}

}  // namespace
}  // namespace quilm::usage_limits
