// The HTTP transport of the usage limits against a real loopback server: no redirect is followed,
// a 2xx body over 1 MiB arrives empty, Retry-After is read, and the login goes in its header only.
#include <gtest/gtest.h>

#include "support/loopback_http.h"
#include "usage/limits_request.h"

namespace quilm::usage_limits {
namespace {

// Answers by the request's path.
void answer(const testing::SeenRequest& req, testing::LoopbackHttp::Reply& reply) {
  // Both usage paths share one server, so the path alone picks the answer; a path matching neither
  // falls through to the 429 branch.
  if (req.target == "/api/oauth/usage") {
    reply.respond(302, "", {{"Location", "/elsewhere"}});
  } else if (req.target == "/backend-api/wham/usage") {
    // 2 << 20 is 2,097,152 characters, twice the 1 MiB cap, so the reply is over it even without
    // the JSON around the padding.
    reply.respond(200, "{\"pad\":\"" + std::string(2 << 20, 'x') + "\"}");
  } else {
    reply.respond(429, "{}", {{"Retry-After", "7200"}});
  }
}

TEST(LimitsTransport, RedirectsBodyCapAndRetryAfter) {
  testing::LoopbackHttp server(answer);
  // Reads the newest request the server has recorded, so it must be called after the get it checks
  // and before the next one.
  auto last_request = [&] { return server.requests().back().head; };
  Endpoints ep{server.base(), server.base()};
  transport::HttpTransport http;
  const int64_t now = 1'700'000'000'000;

  auto claude = claude::usage_request(
      CredentialRead<ClaudeCredentials>::of({std::nullopt, "tok-c", std::nullopt, std::nullopt}), now, ep);
  // std::get throws if the planner chose something other than sending, which ends the test here.
  auto r = http.get(std::get<SendPlan>(claude).request);
  ASSERT_TRUE(std::holds_alternative<TransportResponse>(r));
  EXPECT_EQ(std::get<TransportResponse>(r).status, 302) << "not followed";
  auto seen = last_request();
  EXPECT_NE(seen.find("Authorization: Bearer tok-c\r\n"), std::string::npos);
  EXPECT_NE(seen.find("User-Agent: QUILM/1.3.23\r\n"), std::string::npos);

  auto codex = codex_usage_request(
      CredentialRead<CodexCredentials>::of({std::nullopt, "tok-x", "acc", std::nullopt}), now, ep);
  r = http.get(std::get<SendPlan>(codex).request);
  ASSERT_TRUE(std::holds_alternative<TransportResponse>(r));
  EXPECT_EQ(std::get<TransportResponse>(r).status, 200);
  EXPECT_TRUE(std::get<TransportResponse>(r).body.empty()) << "2 MiB arrives empty";
  // A body dropped for its size must read as no usage, not as a usage of zero.
  EXPECT_FALSE(parse_usage("codex", std::get<TransportResponse>(r).body, now));
  EXPECT_NE(last_request().find("ChatGPT-Account-Id: acc\r\n"), std::string::npos);

  // No branch of answer names /busy, so this request gets the 429 with its 7200 second wait.
  r = http.get(UsageRequest{server.base() + "/busy", {}});
  ASSERT_TRUE(std::holds_alternative<TransportResponse>(r));
  EXPECT_EQ(std::get<TransportResponse>(r).status, 429);
  EXPECT_EQ(std::get<TransportResponse>(r).retryAfterSecs, 7200u);
  EXPECT_TRUE(std::get<TransportResponse>(r).body.empty()) << "a non-2xx body is not read";

  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails and
  // the result holds the other alternative, with no status to read.
  auto dead = http.get(UsageRequest{"http://127.0.0.1:1/x", {}});
  EXPECT_TRUE(std::holds_alternative<NetworkFailure>(dead));
}

}  // namespace
}  // namespace quilm::usage_limits
