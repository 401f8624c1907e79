#include "account/account.h"

#include <gtest/gtest.h>

#include "account/fixture.h"
#include "core/record.h"

namespace quilm::account::testing {
namespace {

NorvKey key(std::string name, std::string text) {
  std::string prefix = first_chars(text, 8);
  return NorvKey{std::move(name), std::move(text), std::move(prefix)};
}

TEST(AccountKeys, Masking) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"", "orv-…"},
      {"sk-1234567", "orv-…"},            // 10 characters: the gateway prefix whatever the key starts with
      {"orv-1234567", "orv-…"},           // 11
      {"orv-12345678", "orv-1234…5678"},  // 12: every character shown
      {"orv-abcdefghijklmnopqrstuvwxyz0123456789", "orv-abcd…6789"},
      {"orv-密钥密钥密钥密钥尾巴尾巴", "orv-密钥密钥…尾巴尾巴"},  // counted in characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(mask_key(c.key), c.want) << c.key;
}

TEST(AccountKeys, CurrentKeyAndSelection) {
  const NorvKey k1 = key("one", "orv-one-0000000000000"), k2 = key("two", "orv-two-0000000000000"),
                k3 = key("three", "orv-three-00000000000");
  struct Case {
    const char* what;
    std::vector<NorvKey> keys;
    uint64_t selected;
    std::string api_key;
    std::optional<std::string> want;
  } cases[] = {
      {"first", {k1, k2, k3}, 0, "", k1.key},
      {"past the end clamps to the last", {k1, k2, k3}, 5, "", k3.key},
      {"blank selected falls back to apiKey only",
       {{"b", "   ", "   "}, k2},
       0,
       " orv-legacy-key ",
       "orv-legacy-key"},
      {"blank selected and blank apiKey", {{"b", "   ", "   "}, k2}, 0, " ", std::nullopt},
      {"legacy apiKey alone", {}, 3, "\torv-old-0000000000\n", "orv-old-0000000000"},
      {"nothing", {}, 0, "", std::nullopt},
      {"selected key trimmed", {{"t", "  orv-spaced-00000000 ", "  orv-sp"}}, 0, "", "orv-spaced-00000000"},
  };
  for (const auto& c : cases) {
    NorvAccount a;
    a.keys = c.keys;
    a.selectedKey = c.selected;
    a.apiKey = c.api_key;
    EXPECT_EQ(selected_api_key(a), c.want) << c.what;
  }
}

TEST(AccountKeys, ViewOfLegacyAndClampedAccounts) {
  NorvAccount legacy;
  legacy.apiKey = " orv-legacy-abcdefghijkl ";
  legacy.apiKeyPrefix = "orv-lega";
  legacy.selectedKey = 4;
  legacy.loginAt = "2026-01-01 10:00";
  const NorvAccountView v = account_view(legacy);
  ASSERT_EQ(v.keys.size(), 1u);
  EXPECT_EQ(v.keys[0].name, "默认密钥");
  EXPECT_EQ(v.keys[0].masked, "orv-lega…ijkl");
  EXPECT_TRUE(v.keys[0].selected);
  // The stored account is not changed by building its view.
  EXPECT_TRUE(legacy.keys.empty());

  NorvAccount a;
  a.keys = {key("a", "orv-aaaa-000000000000"), key("b", "orv-bbbb-000000000000"),
            key("c", "orv-cccc-000000000000")};
  a.selectedKey = 5;
  a.token = "tok-never-shown";
  const Json j = json::to_value(account_view(a));
  EXPECT_EQ(
      j.dump(),
      R"({"userId":0,"phone":"","nickname":"","balance":0.0,"tenantName":null,"tenantBalance":null,)"
      R"("keys":[{"index":0,"name":"a","masked":"orv-aaaa…0000","selected":false,"platformValid":null},)"
      R"({"index":1,"name":"b","masked":"orv-bbbb…0000","selected":false,"platformValid":null},)"
      R"({"index":2,"name":"c","masked":"orv-cccc…0000","selected":true,"platformValid":null}],)"
      R"("loginAt":""})");
  a.keyError = "坏了";
  EXPECT_EQ(json::to_value(account_view(a))["keyError"], "坏了");
}

TEST(AccountKeys, MigrateLegacyKey) {
  NorvAccount a;
  a.apiKey = "  orv-legacy-0000000000 ";
  a.apiKeyPrefix = "orv-lega";
  a.selectedKey = 3;
  migrate_legacy_key(a);
  ASSERT_EQ(a.keys.size(), 1u);
  EXPECT_EQ(a.keys[0], (NorvKey{"默认密钥", "orv-legacy-0000000000", "orv-lega"}));
  EXPECT_EQ(a.selectedKey, 0u);
  EXPECT_EQ(a.apiKey, "  orv-legacy-0000000000 ");
  // A list that has keys already is left alone.
  a.apiKey = "orv-other";
  migrate_legacy_key(a);
  EXPECT_EQ(a.keys.size(), 1u);
}

class AccountStoreTest : public AccountTest {};

TEST_F(AccountStoreTest, PersistFetchesModelsOutsideAndKeepsSecretsInTheStore) {
  edit_settings([](settings::AppSettings& s) { s.customModels["api"] = {"old-model"}; });
  NorvAccount a = signed_in({key("k", "orv-PLANTEDkey-secret-77")});
  struct Step {
    const char* what;
    Json answer;
    std::vector<std::string> want;
  } steps[] = {
      {"failing list", ::quilm::account::testing::answer("<html>oops</html>", 500), {"old-model"}},
      {"empty list", ::quilm::account::testing::answer(Json{{"data", Json::array()}}), {"old-model"}},
      {"a list",
       ::quilm::account::testing::answer(Json{{"data", {{{"id", "m1"}}, {{"id", 5}}, 7, {{"id", "m2"}}}}}),
       {"m1", "m2"}},
  };
  for (const auto& s : steps) {
    gw->set({{"GET /v1/models", s.answer}});
    ASSERT_TRUE(persist_account(a)) << s.what;
    auto loaded = settings::load_settings();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->customModels["api"], s.want) << s.what;
    EXPECT_EQ(loaded->norvAccount, a) << s.what;
  }
  EXPECT_EQ(gw->requests().back().header("authorization"), "Bearer orv-PLANTEDkey-secret-77");
  const std::string file = slurp(settings_file());
  EXPECT_EQ(file.find("tok-PLANTED"), std::string::npos);
  EXPECT_EQ(file.find("PLANTEDkey"), std::string::npos);
  const std::string creds = slurp(app_home() / "credentials.json");
  EXPECT_NE(creds.find("tok-PLANTED-secret-0001"), std::string::npos);
  EXPECT_NE(creds.find("orv-PLANTEDkey-secret-77"), std::string::npos);
}

}  // namespace
}  // namespace quilm::account::testing
