// The plugin usage commands: the cooldowns on given instants, the price download's cap against a
// scripted server, and the gates of the usage and limits commands.
#include "plugins/usage.h"

#include <gtest/gtest.h>

#include "core/runtime_asio.h"
#include "plugin_fixture.h"
#include "support/loopback_http.h"

namespace quilm::plugin_usage {
namespace {

using namespace std::chrono_literals;
using quilm::testing::LoopbackHttp;
using quilm::testing::SeenRequest;

TEST(PluginUsageCooldown, AdmissionSetsTheInstantAndTheRestIsRoundedDown) {
  Cooldown c;
  const Instant t0{};
  EXPECT_FALSE(cooldown_check(c, kRescanCooldown, t0 + 100s)) << "the first request is admitted";
  struct Case {
    std::chrono::nanoseconds after;
    std::string text;
  };
  const Case cases[] = {
      {10s, "a full rescan ran moments ago; try again in 50s"},
      {59500ms, "a full rescan ran moments ago; try again in 1s"},
      {0s, "a full rescan ran moments ago; try again in 60s"},
      {-5s, "a full rescan ran moments ago; try again in 60s"},  // a clock read before the admission
  };
  for (const auto& c2 : cases) {
    auto left = cooldown_check(c, kRescanCooldown, t0 + 100s + c2.after);
    ASSERT_TRUE(left);
    EXPECT_EQ(rescan_refusal(*left), c2.text);
  }
  // Refusals do not move the instant: at 60 s the next one is admitted and starts a new cooldown,
  // whether its work then succeeds or not.
  EXPECT_FALSE(cooldown_check(c, kRescanCooldown, t0 + 160s));
  EXPECT_TRUE(cooldown_check(c, kRescanCooldown, t0 + 161s));
  Cooldown prices;
  EXPECT_FALSE(cooldown_check(prices, kPriceCooldown, t0));
  EXPECT_TRUE(cooldown_check(prices, kPriceCooldown, t0 + 599s));
  EXPECT_FALSE(cooldown_check(prices, kPriceCooldown, t0 + 600s));
}

TEST(PluginUsagePrices, TheDownloadIsCappedAt32MiB) {
  constexpr std::size_t cap = 32u << 20;
  LoopbackHttp server([](const SeenRequest& req, LoopbackHttp::Reply& reply) {
    if (req.target == "/declared") {
      // Only the head: the length alone refuses the answer.
      reply.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cap + 1) +
                 "\r\nConnection: close\r\n\r\n");
      return reply.stall();
    }
    if (req.target == "/streamed") {
      reply.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      const std::string mib(1u << 20, ' ');
      for (int i = 0; i < 33; ++i)
        if (!reply.send(mib)) return;
      return;
    }
    if (req.target == "/broken") return reply.respond(200, "{not json");
    reply.respond(404, "none");
  });
  quilm::testing::TempDir dir;
  const auto cache = dir / "model-prices.json";
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/declared", "price table exceeds the 32MB limit"},
      {"/streamed", "price table exceeds the 32MB limit"},
      {"/missing", "download price table: HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto r = download_prices(server.base() + c.path, cache);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  auto broken = download_prices(server.base() + "/broken", cache);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse price table: ")) << broken.error();
  EXPECT_FALSE(std::filesystem::exists(cache)) << "nothing was installed";
}

// The price update as the command runs it, on a manual clock: one download, then for 600 s the
// current table's summary without any request; a failed download blocks the next one just the same.
class PluginPriceUpdate : public plugins::testing::PluginTest {
 protected:
  static std::string price_list(int models) {
    Json j = Json::object();
    for (int i = 0; i < models; ++i)
      j["m" + std::to_string(1000 + i)] = {
          {"mode", "chat"}, {"input_cost_per_token", 1e-6}, {"output_cost_per_token", 2e-6}};
    return j.dump();
  }
  Result<usage_stats::PriceInfo> update(const std::string& path, Cooldown& cooldown, Instant now) {
    return runtime::block_on(update_prices(PriceUpdate{.url = server_.base() + path,
                                                       .cache = usage_stats::pricing::cache_path(),
                                                       .cooldown = &cooldown,
                                                       .now = now}));
  }
  std::size_t asked(std::string_view path) {
    auto all = server_.requests();
    return std::ranges::count_if(all, [&](const SeenRequest& r) { return r.target == path; });
  }
  LoopbackHttp server_{[](const SeenRequest& req, LoopbackHttp::Reply& reply) {
    if (req.target == "/prices.json") return reply.respond(200, price_list(120));
    reply.respond(500, "down");
  }};
};

TEST_F(PluginPriceUpdate, ASecondUpdateWithinTheCooldownMakesNoRequest) {
  using namespace std::chrono_literals;
  const Instant t0 = std::chrono::steady_clock::time_point(1000h);
  Cooldown cooldown;
  auto first = update("/prices.json", cooldown, t0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->models, 120);
  EXPECT_TRUE(std::filesystem::exists(usage_stats::pricing::cache_path())) << "the download was installed";
  EXPECT_EQ(asked("/prices.json"), 1u);

  for (auto later : {1s, 10s, 599s}) {
    auto again = update("/prices.json", cooldown, t0 + later);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(json::dump(Json(*again)), json::dump(Json(*first))) << "the current table's summary";
  }
  EXPECT_EQ(asked("/prices.json"), 1u) << "no request inside the cooldown";
  ASSERT_TRUE(update("/prices.json", cooldown, t0 + 600s));
  EXPECT_EQ(asked("/prices.json"), 2u) << "after 600 s the list is fetched again";

  // A failure is counted from its admission as well.
  Cooldown failing;
  auto down = update("/down", failing, t0);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "download price table: HTTP 500 Internal Server Error");
  auto blocked = update("/down", failing, t0 + 10s);
  ASSERT_TRUE(blocked) << "inside the cooldown the current table answers: " << blocked.error();
  EXPECT_EQ(blocked->models, 120);
  EXPECT_EQ(asked("/down"), 1u);
}

class PluginUsageGates : public plugins::testing::PluginTest {};

TEST_F(PluginUsageGates, UsageAndLimitsAreSeparateGrants) {
  install("lim", {"limits.read"});
  auto sources = runtime::block_on(plugin_usage_sources("lim"));
  ASSERT_FALSE(sources);
  EXPECT_EQ(sources.error(), "lim: missing permission usage.read");
  auto rescan = runtime::block_on(plugin_usage_rescan("lim"));
  ASSERT_FALSE(rescan);
  EXPECT_EQ(rescan.error(), "lim: missing permission usage.read") << "the gate comes before the cooldown";

  // The limits gate passes; the providers are checked before the consent.
  auto bad = runtime::block_on(
      plugin_limits_get("lim", std::vector<std::string>{" codex ", "gemini"}, std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown limits provider: gemini");
  EXPECT_EQ(usage_limits::parse_providers(std::vector<std::string>{"codex", "claude", "codex"})->size(), 2u);
  auto no_consent = runtime::block_on(
      plugin_limits_get("lim", std::vector<std::string>{" codex ", "claude", "codex"}, true));
  ASSERT_FALSE(no_consent);
  EXPECT_EQ(no_consent.error(),
            "CredentialConsentRequired: Velamor has not been allowed to read local CLI logins");

  install("use", {"usage.read"});
  auto limits = runtime::block_on(plugin_limits_get("use", std::nullopt, std::nullopt));
  ASSERT_FALSE(limits);
  EXPECT_EQ(limits.error(), "use: missing permission limits.read");
  // (A passing usage gate starts the process-wide usage watcher, which outlives a test; it is not
  // started here.)
}

}  // namespace
}  // namespace quilm::plugin_usage
