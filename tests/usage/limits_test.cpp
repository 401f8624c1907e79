// Usage limits: the request plans, both answer readers, and the per-provider fetch with its
// freshness, back-off and cache file. The transport and the login reader are replaced at the edge.
#include "usage/limits.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "core/json.h"
#include "core/runtime_asio.h"
#include "support/temp_dir.h"

namespace quilm::usage_limits {
namespace {

using quilm::testing::TempDir;
using namespace std::chrono_literals;

const std::string kClaudeToken = "sk-ant-oat01-PLANTED-CLAUDE-SECRET";
const std::string kCodexToken = "PLANTED-CODEX-SECRET-TOKEN";

class Logins final : public CredentialReader {
 public:
  CredentialRead<ClaudeCredentials> claude = CredentialRead<ClaudeCredentials>::of(
      ClaudeCredentials{std::nullopt, kClaudeToken, "pro", std::nullopt});
  CredentialRead<CodexCredentials> codex =
      CredentialRead<CodexCredentials>::of(CodexCredentials{std::nullopt, kCodexToken, "acc-1", "plus"});
  CredentialRead<ClaudeCredentials> read_claude() override { return claude; }
  CredentialRead<CodexCredentials> read_codex() override { return codex; }
};

// The fetches of the providers run at once, so the script answers under a lock.
class Scripted final : public Transport {
 public:
  std::vector<TransportResult> answers;
  std::vector<UsageRequest> seen;
  TransportResult get(const UsageRequest& r) override {
    std::lock_guard lock(mu_);
    seen.push_back(r);
    if (answers.empty()) return NetworkFailure{};
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }

 private:
  std::mutex mu_;
};

TransportResponse ok(std::string body) { return TransportResponse{200, std::nullopt, std::move(body)}; }
TransportResponse status(int s, std::optional<uint64_t> ra = std::nullopt) {
  return TransportResponse{s, ra, ""};
}

const char* kClaudeBody =
    R"({"five_hour":{"utilization":12.5,"resets_at":"2025-01-01T05:00:00Z"},"seven_day":{"utilization":"40"},)"
    R"("seven_day_opus":{"utilization":40},"seven_day_sonnet":{"utilization":"x"},)"
    R"("limits":[{"kind":"weekly_scoped","scope":{"model":{"display_name":"Claude Opus 4"}},"percent":1},)"
    R"({"kind":"weekly_scoped","scope":{"model":{"id":"claude-haiku-4","display_name":"Claude Haiku 4"}},"percent":7},)"
    R"({"kind":"weekly_scoped","scope":{"model":{"display_name":"Big Model"}},"utilization":3},)"
    R"({"kind":"weekly_scoped","scope":{"model":{"display_name":"Bad"}},"percent":"no","utilization":3}],)"
    R"("extra_usage":{"is_enabled":true,"currency":"usd","monthly_limit":5000,"used_credits":1234}})";

TEST(LimitBodies, Claude) {
  auto p = parse_usage("claude", kClaudeBody, 0);
  ASSERT_TRUE(p);
  std::vector<std::string> ids;
  for (const auto& w : p->windows) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"five_hour", "seven_day", "seven_day_opus",
                                           "scoped:claude-haiku-4", "scoped:big-model"}));
  EXPECT_EQ(
      json::dump(Json(p->windows[0])),
      R"({"id":"five_hour","kind":"session","label":null,"usedPercent":12.5,"windowSeconds":18000,"resetsAt":1735707600000})");
  EXPECT_EQ(p->windows[2].label, "Opus");
  EXPECT_EQ(p->windows[3].label, "Claude Haiku 4");
  ASSERT_TRUE(p->extra);
  EXPECT_DOUBLE_EQ(p->extra->limitUsd, 50);
  EXPECT_DOUBLE_EQ(p->extra->usedUsd, 12.34);
  auto eur = parse_usage("claude",
                         R"({"extra_usage":{"is_enabled":true,"currency":"EUR","monthly_limit":5000}})", 0);
  EXPECT_FALSE(eur->extra);
  EXPECT_FALSE(parse_usage("claude", "[]", 0));
  EXPECT_FALSE(parse_usage("codex", "", 0)) << "an oversized body arrives empty and fails";
}

TEST(LimitBodies, Codex) {
  const int64_t now = 1'000'000;
  auto p = parse_usage(
      "codex",
      R"({"plan_type":"pro","rate_limit":{"primary_window":{"used_percent":80,"limit_window_seconds":604800,)"
      R"("reset_after_seconds":315360000},"secondary_window":{"used_percent":"5","limit_window_seconds":18000}}})",
      now);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->windows.size(), 2u);
  EXPECT_EQ(p->windows[0].id, "session") << "session first whatever the order";
  EXPECT_EQ(p->windows[1].id, "weekly");
  EXPECT_EQ(p->windows[1].resetsAt, now + 31536000LL * 1000) << "capped at 365 days";
  EXPECT_EQ(p->plan, "Pro");
  auto same =
      parse_usage("codex",
                  R"({"rate_limit":{"primary_window":{"used_percent":1,"limit_window_seconds":18000},)"
                  R"("secondary_window":{"used_percent":2,"limit_window_seconds":18000}}})",
                  now);
  ASSERT_EQ(same->windows.size(), 1u);
  EXPECT_EQ(same->windows[0].usedPercent, 1);
  auto other = parse_usage("codex",
                           R"({"rate_limit":{"primary_window":{"used_percent":1,"limit_window_seconds":0},)"
                           R"("secondary_window":{"used_percent":2,"limit_window_seconds":2592000}}})",
                           now);
  ASSERT_EQ(other->windows.size(), 2u);
  EXPECT_EQ(other->windows[0].id, "other:primary");
  EXPECT_EQ(other->windows[0].windowSeconds, std::nullopt);
  EXPECT_EQ(other->windows[1].id, "other:2592000");
}

TEST(LimitRequests, PlansAndExpiry) {
  const int64_t now = 1'700'000'000'000;
  auto claude = CredentialRead<ClaudeCredentials>::of({now + 30000, kClaudeToken, "max", "t_max_20x"});
  auto c = claude::usage_request(claude, now);
  ASSERT_TRUE(std::holds_alternative<NoRequest>(c)) << "within a minute of expiry";
  EXPECT_EQ(std::get<NoRequest>(c).status, "expired");
  EXPECT_EQ(std::get<NoRequest>(c).plan, "Max 20x");
  claude.value.expiresAt = now + 120000;
  auto send = std::get<SendPlan>(claude::usage_request(claude, now));
  EXPECT_EQ(send.request.url, "https://api.anthropic.com/api/oauth/usage");
  EXPECT_EQ(send.request.headers[0].second, "Bearer " + kClaudeToken);
  EXPECT_EQ(send.request.headers[1],
            (std::pair<std::string, std::string>("anthropic-beta", "oauth-2025-04-20")));

  auto codex =
      CredentialRead<CodexCredentials>::of({now + 30000, kCodexToken, std::nullopt, "free_workspace"});
  auto x = std::get<SendPlan>(codex_usage_request(codex, now));
  EXPECT_EQ(x.request.url, "https://chatgpt.com/backend-api/wham/usage");
  EXPECT_EQ(x.request.headers.size(), 2u) << "no account id, no header";
  EXPECT_EQ(x.plan, "Free Workspace");
  EXPECT_EQ(
      std::get<NoRequest>(codex_usage_request(CredentialRead<CodexCredentials>::unreadable(), now)).error,
      "credentials unreadable");

  struct Case {
    std::optional<std::string> sub, tier, want;
  };
  const Case plans[] = {{"max", "t_max_20x", "Max 20x"},    {"max", "t_max", "Max"},
                        {std::nullopt, "max-5x", "Max 5x"}, {"pro", std::nullopt, "Pro"},
                        {"unknown", "", std::nullopt},      {std::nullopt, "t_20x", std::nullopt}};
  for (const auto& p : plans)
    EXPECT_EQ(claude::plan(ClaudeCredentials{std::nullopt, "t", p.sub, p.tier}), p.want)
        << p.sub.value_or("-");
  EXPECT_EQ(plan_label("UNKNOWN"), std::nullopt);
  EXPECT_EQ(transport::retry_after_secs(" 7200 "), 7200u);
  EXPECT_EQ(transport::retry_after_secs("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(transport::retry_after_secs("0"), std::nullopt);
}

TEST(LimitProviders, Parsing) {
  EXPECT_EQ(*parse_providers(std::nullopt), (std::vector<Provider>{Provider::claude, Provider::codex}));
  EXPECT_EQ(*parse_providers(std::vector<std::string>{"codex", "claude", "codex"}),
            (std::vector<Provider>{Provider::codex, Provider::claude}));
  EXPECT_EQ(parse_providers(std::vector<std::string>{"Claude"}).error(), "unknown limits provider: Claude");
  EXPECT_EQ(parse_providers(std::vector<std::string>{std::string(40, 'z')}).error(),
            "unknown limits provider: " + std::string(32, 'z'));
  EXPECT_TRUE(parse_providers(std::vector<std::string>{})->empty());
}

class Fetch : public ::testing::Test {
 protected:
  Fetch() : state_(std::make_unique<LimitsState>(dir_.path() / "usage-limits-cache.json")) {}
  ProviderLimits get(Provider p, bool refresh = false) {
    FetchDeps deps{transport_, logins_, clock_, Endpoints{}};
    return runtime::block_on(fetch_provider(*state_, deps, p, refresh));
  }
  void restart() { state_ = std::make_unique<LimitsState>(dir_.path() / "usage-limits-cache.json"); }
  TempDir dir_;
  ManualClock clock_;
  Logins logins_;
  Scripted transport_;
  std::unique_ptr<LimitsState> state_;
};

TEST_F(Fetch, FreshAnswersAreReusedAndRefreshShortensTheirLife) {
  transport_.answers = {ok(kClaudeBody), ok(kClaudeBody)};
  auto a = get(Provider::claude);
  EXPECT_EQ(a.status, "ok");
  EXPECT_EQ(a.plan, "Pro") << "the login's plan";
  EXPECT_EQ(a.host, "api.anthropic.com");
  clock_.advance(30s);
  EXPECT_EQ(get(Provider::claude).fetchedAt, a.fetchedAt);
  EXPECT_EQ(transport_.seen.size(), 1u) << "two calls within 60 s make one request";
  auto b = get(Provider::claude, true);
  EXPECT_EQ(transport_.seen.size(), 2u) << "refresh after 30 s asks again";
  EXPECT_EQ(b.fetchedAt, clock_.wall_ms());
}

TEST_F(Fetch, BackoffGrowsAndRetryAfterCountsWhenLonger) {
  transport_.answers = {status(429), status(503), status(429), status(429), status(429)};
  std::vector<int64_t> waits;
  for (int i = 0; i < 5; ++i) {
    auto r = get(Provider::codex);
    EXPECT_EQ(r.status, "rateLimited");
    waits.push_back(*r.retryAt - clock_.wall_ms());
    auto again = get(Provider::codex);
    EXPECT_EQ(again.retryAt, r.retryAt) << "no request while waiting";
    clock_.advance(std::chrono::milliseconds(waits.back()));
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{60000, 120000, 300000, 600000, 600000}));
  EXPECT_EQ(transport_.seen.size(), 5u);

  transport_.answers = {NetworkFailure{}, status(429, 7200)};
  EXPECT_EQ(get(Provider::codex).status, "offline");
  clock_.advance(61s);
  auto r = get(Provider::codex);
  EXPECT_EQ(*r.retryAt - clock_.wall_ms(), 3600000) << "Retry-After 7200 s, capped at an hour";

  clock_.advance(3601s);
  transport_.answers = {ok(R"({"rate_limit":{}})"), status(429)};
  EXPECT_EQ(get(Provider::codex).status, "ok");
  clock_.advance(61s);
  EXPECT_EQ(*get(Provider::codex).retryAt - clock_.wall_ms(), 60000) << "a 200 resets the count";
}

TEST_F(Fetch, StatusesKeepOrDropTheLastGoodData) {
  transport_.answers = {ok(kClaudeBody), status(500), status(401), ok("not json"), status(302)};
  auto good = get(Provider::claude);
  clock_.advance(61s);
  auto e500 = get(Provider::claude);
  EXPECT_EQ(e500.status, "error");
  EXPECT_EQ(e500.error, "HTTP 500");
  EXPECT_EQ(e500.windows, good.windows);
  EXPECT_EQ(e500.fetchedAt, good.fetchedAt);
  clock_.advance(61s);
  auto e401 = get(Provider::claude);
  EXPECT_EQ(e401.status, "expired");
  EXPECT_TRUE(e401.windows.empty());
  clock_.advance(61s);
  EXPECT_EQ(get(Provider::claude).error, "unexpected response");
  clock_.advance(61s);
  EXPECT_EQ(get(Provider::claude).error, "HTTP 302");

  logins_.codex = CredentialRead<CodexCredentials>::missing();
  EXPECT_EQ(get(Provider::codex).status, "signedOut");
  logins_.codex = CredentialRead<CodexCredentials>::unreadable();
  clock_.advance(61s);
  auto u = get(Provider::codex);
  EXPECT_EQ(u.status, "error");
  EXPECT_EQ(u.error, "credentials unreadable");
}

TEST_F(Fetch, TheCacheFileAnswersAtStartAndKeepsTheOtherProvider) {
  transport_.answers = {ok(kClaudeBody)};
  get(Provider::claude);
  restart();
  clock_.advance(10s);
  auto cached = get(Provider::claude);
  EXPECT_EQ(cached.status, "ok");
  EXPECT_EQ(transport_.seen.size(), 1u) << "a 10 s old entry answers without a request";

  transport_.answers = {ok(R"({"plan_type":"team","rate_limit":{}})")};
  auto codex = get(Provider::codex);
  EXPECT_EQ(codex.plan, "Team");
  auto file = json::parse(*fs::read_file(state_->cache_path()));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["version"], 1);
  EXPECT_TRUE((*file)["providers"].contains("claude")) << "the other provider's entry survives";
  EXPECT_TRUE((*file)["providers"].contains("codex"));

  restart();
  clock_.advance(120s);
  transport_.answers = {status(500)};
  get(Provider::claude);
  EXPECT_EQ(transport_.seen.size(), 3u) << "a 2 min old entry asks again";
}

TEST_F(Fetch, TheCacheFileIsCleanedOnLoad) {
  const std::string label(100, 'L');
  Json file = {{"version", 1},
               {"providers",
                {{"claude",
                  {{"windows", {{{"id", "w"}, {"kind", "weekly"}, {"label", label}, {"usedPercent", 250}}}},
                   {"fetchedAt", clock_.wall_ms()}}},
                 {"other", {{"windows", Json::array()}, {"fetchedAt", 1}}}}}};
  std::ofstream(state_->cache_path()) << json::dump(file);
  auto r = get(Provider::claude);
  ASSERT_EQ(r.windows.size(), 1u);
  EXPECT_EQ(r.windows[0].usedPercent, 100);
  EXPECT_EQ(r.windows[0].label, std::string(64, 'L'));

  file["version"] = 2;
  std::ofstream(state_->cache_path(), std::ios::trunc) << json::dump(file);
  restart();
  transport_.answers = {status(500)};
  EXPECT_TRUE(get(Provider::claude).windows.empty()) << "another version is ignored";
}

TEST_F(Fetch, AFailingCacheWriteStillAnswersOk) {
  std::filesystem::create_directories(state_->cache_path() / "blocker");
  transport_.answers = {ok(kClaudeBody)};
  auto r = get(Provider::claude);
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(get(Provider::claude).fetchedAt, r.fetchedAt);
}

TEST_F(Fetch, NoTokenReachesAnAnswerOrTheCacheFile) {
  transport_.answers = {ok(kClaudeBody), ok(R"({"rate_limit":{}})")};
  FetchDeps deps{transport_, logins_, clock_, Endpoints{}};
  auto all = runtime::block_on(fetch_limits(*state_, deps, {Provider::claude, Provider::codex}, false));
  ASSERT_EQ(all.providers.size(), 2u);
  EXPECT_EQ(all.providers[0].id, "claude");
  EXPECT_EQ(all.providers[1].id, "codex");
  const std::string answer = json::dump(Json(all));
  const std::string cache = *fs::read_file(state_->cache_path());
  for (const auto& secret : {kClaudeToken, kCodexToken}) {
    EXPECT_EQ(answer.find(secret), std::string::npos);
    EXPECT_EQ(cache.find(secret), std::string::npos);
  }
  // Each token went to its own provider only.
  for (const auto& req : transport_.seen) {
    bool claude = req.url.find("api.anthropic.com") != std::string::npos;
    EXPECT_EQ(req.headers[0].second, "Bearer " + (claude ? kClaudeToken : kCodexToken)) << req.url;
  }
}

}  // namespace
}  // namespace quilm::usage_limits
