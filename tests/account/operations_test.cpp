/*
 * Runs the account operations (sign-in, adding, selecting and removing keys, refresh, session
 * check, logout) against a scripted gateway `gw`. Tests that reach the platform first load `gw`
 * with a table from "METHOD path" to an answer, then call the operation and compare three views of
 * the outcome: the returned value, the account read back through `stored()`, and the requests the
 * gateway recorded. The table must be in place before the call, and a recorded request stays in
 * the log until `clear_log()`. Sign-in and key tests end with a search for planted secrets in the
 * settings file, the log and the answer.
 */
#include "account/operations.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/fixture.h"
#include "core/record.h"

namespace quilm::account::testing {
namespace {

// The planted values are distinctive strings, so a plain text search can find a leak. The revealed
// and the created key differ, so a test can tell which path produced the stored key.
constexpr const char* kToken = "tok-PLANTED-login-token-9";
constexpr const char* kRevealed = "orv-REVEALsecret-key-000111";
constexpr const char* kCreated = "orv-CREATEDsecret-key-000222";
constexpr const char* kPassword = "pw-PLANTED-password";

// The balance here is 3.5 while the summary says 9.5. A view that shows 9.5 therefore took its
// balance from the summary and not from the login answer.
Json login_answer() {
  return answer(
      envelope({{"token", kToken},
                {"user", {{"id", 42}, {"phone", "13800001234"}, {"nickname", "nick"}, {"balance", 3.5}}}}));
}
Json summary_answer() {
  return answer(
      envelope({{"user", {{"id", 42}, {"balance", 9.5}}}, {"tenant", {{"name", "T"}, {"balance", 100}}}}));
}
// The defaults describe a key that can be revealed: copyable and not revoked. Tests pass the other
// arguments to switch off one condition at a time.
Json row(const std::string& prefix, int64_t id, bool copyable = true, Json revoked = nullptr) {
  return {{"keyPrefix", prefix},   {"keyName", "main"},    {"revokedAt", revoked},
          {"disabledAt", nullptr}, {"copyable", copyable}, {"id", id}};
}
Json keys_answer(Json rows) { return answer(envelope(std::move(rows))); }

class AccountOpsTest : public AccountTest {
 protected:
  // What no file, log or answer may ever hold.
  void expect_no_secret(const std::string& where, const std::string& text) {
    // The last entry is the common stem of the keys built in `AddingKeys`, so one search covers
    // the 19-byte and the 20-byte key.
    for (const char* s :
         {kToken, kRevealed, kCreated, kPassword, "tok-PLANTED-secret-0001", "orv-ADDEDsecret"})
      EXPECT_EQ(text.find(s), std::string::npos) << where << " holds " << s;
  }
  // Reads the files as they are at the time of the call, so it belongs after the operation under
  // test. Keys and tokens must be absent from settings.json too, although the account itself is
  // stored.
  void sweep(const std::string& answer_text) {
    expect_no_secret("settings.json", slurp(settings_file()));
    expect_no_secret("debug log", slurp(log_path()));
    expect_no_secret("answer", answer_text);
    // The phone number is logged as its last four digits only.
    EXPECT_EQ(slurp(log_path()).find("13800001234"), std::string::npos);
  }
  // The path must match in full, so "/api/dev/keys" does not count "/api/dev/keys/7/reveal". The
  // method separates creating a key (POST) from listing the keys (GET) on the same path. Each
  // comparison adds 0 or 1 to the sum.
  size_t count(std::string_view method, std::string_view path) {
    size_t n = 0;
    for (const auto& r : gw->requests()) n += r.method == method && r.path == path;
    return n;
  }
};

TEST_F(AccountOpsTest, LoginRevealsTheFirstRevealableKey) {
  // The first row is revoked and the second is not copyable, so the third, id 7, is the first that
  // qualifies. Only that id has a reveal answer. The key in it is wrapped in spaces, which must be
  // gone by the time it is stored.
  gw->set({{"POST /api/dev/auth/login", login_answer()},
           {"GET /api/dev/me/summary", summary_answer()},
           {"GET /api/dev/keys", keys_answer({row("orv-DISA", 3, true, "2026-01-01"),
                                              row("orv-NOPE", 4, false), row("orv-REVE", 7)})},
           {"GET /api/dev/keys/7/reveal", answer(envelope({{"key", std::string(" ") + kRevealed + " "}}))}});
  // The phone number is padded with spaces here and appears without them in the request body
  // checked below.
  auto v = login_password(" 13800001234 ", kPassword);
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->keys.size(), 1u);
  EXPECT_EQ(v->keys[0].name, "main（自动回显）");
  EXPECT_TRUE(v->keys[0].selected);
  EXPECT_EQ(v->balance, 9.5);
  EXPECT_EQ(v->tenantName, "T");
  EXPECT_EQ(v->keyError, std::nullopt);
  // A successful reveal makes creation needless. A POST here would leave an extra key on the
  // platform at each sign-in.
  EXPECT_EQ(count("POST", "/api/dev/keys"), 0u);
  auto a = stored();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->token, kToken);
  EXPECT_EQ(a->keys[0].key, kRevealed);
  // The stored prefix is the first eight characters of the revealed key, the same form as
  // `keyPrefix` in the listing.
  EXPECT_EQ(a->keys[0].prefix, "orv-REVE");
  EXPECT_EQ(selected_api_key(), kRevealed);
  const auto reqs = gw->requests();
  // The login is the first request because the later ones need its token. The body is compared as
  // exact text, so the order of the fields counts as well.
  EXPECT_EQ(reqs[0].body, R"({"account":"13800001234","password":"pw-PLANTED-password"})");
  sweep(json::dump(json::to_value(*v)));
  const std::string log = slurp(log_path());
  EXPECT_NE(log.find("login_password: start phone=****1234"), std::string::npos) << log;
  // The log may state the token's length, 25 here, but not the token. The sweep above checks the
  // second half of that rule.
  EXPECT_NE(log.find(fmt::format("login_finish: token_len={}", std::string(kToken).size())),
            std::string::npos);
}

TEST_F(AccountOpsTest, RefusedRevealCreatesAKeyWithoutNotingIt) {
  // The refusal arrives as code 403 in the JSON body. Sign-in then falls back to creating a key,
  // and as that succeeds, `keyError` stays unset: the user has a working key and needs no message.
  gw->set({{"POST /api/dev/auth/sms/login", login_answer()},
           {"GET /api/dev/me/summary", summary_answer()},
           {"GET /api/dev/keys", keys_answer({row("orv-REVE", 7)})},
           {"GET /api/dev/keys/7/reveal", answer(Json{{"code", 403}, {"message", "不可回显"}})},
           {"POST /api/dev/keys", answer(envelope({{"key", kCreated}}))}});
  auto v = login_sms("13800001234", " 123456 ");
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->keys.size(), 1u);
  EXPECT_EQ(v->keys[0].name, "Velamor（自动创建）");
  EXPECT_EQ(v->keyError, std::nullopt);
  EXPECT_EQ(gw->requests()[0].body, R"({"phone":"13800001234","code":"123456"})");
  // The creation request must carry the token that the login has just returned. The key name sent
  // to the platform is shorter than the name shown in the local list.
  for (const auto& r : gw->requests())
    if (r.method == "POST" && r.path == "/api/dev/keys") {
      EXPECT_EQ(r.body, R"({"keyName":"Velamor"})");
      EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken);
    }
  sweep(json::dump(json::to_value(*v)));
}

// Once the login itself has succeeded, trouble with listing, revealing or creating a key must not
// undo it. The account is stored without keys, and the reason is kept in `keyError`, in the view
// and in the store alike.
TEST_F(AccountOpsTest, KeyStepFailuresStillSignIn) {
  Json ten = Json::array();
  // Ten live keys that cannot be revealed, `orv-K000` to `orv-K009`, are followed by one revoked
  // key. The expected message speaks of 10 although 11 rows are listed, so the revoked one is not
  // counted.
  for (int i = 0; i < 10; ++i) ten.push_back(row(fmt::format("orv-K{:03}", i), 0, false));
  ten.push_back(row("orv-GONE", 0, false, "2026-01-02"));
  // A null `reveal` or `create` means that the case gives no answer for that endpoint. `key_error`
  // is the full text expected, not a prefix.
  struct Case {
    const char* what;
    Json keys, reveal, create;
    std::string key_error;
  } cases[] = {
      {"the limit of ten keys", keys_answer(ten), nullptr,
       answer(Json{{"code", 400}, {"message", "每个账号最多 10 个密钥"}}),
       "平台上已有 10 个密钥（达上限），已无需新建：请到Orvane开发平台 "
       "「密钥管理」复制任意一把密钥，粘贴到下方「添加密钥」即可使用"},
      {"the listing refused", answer(Json{{"code", 500}, {"message", "列表不可用"}}), nullptr, nullptr,
       "列表不可用"},
      {"a broken reveal, then a refused creation", keys_answer({row("orv-REVE", 7)}),
       answer("<html>x</html>", 502), answer(Json{{"code", 9}}), "创建密钥失败：请求失败"},
      {"no key created", keys_answer(Json::array()), nullptr, answer(envelope({{"key", "  "}})),
       "平台未返回密钥，请稍后在Orvane开发平台手动创建"},
  };
  // The account is not cleared between cases: each login replaces what the previous case stored,
  // including its `keyError`.
  for (const auto& c : cases) {
    Json table = {{"POST /api/dev/auth/login", login_answer()},
                  {"GET /api/dev/me/summary", summary_answer()},
                  {"GET /api/dev/keys", c.keys}};
    if (!c.reveal.is_null()) table["GET /api/dev/keys/7/reveal"] = c.reveal;
    if (!c.create.is_null()) table["POST /api/dev/keys"] = c.create;
    gw->set(table);
    auto v = login_password("13800001234", kPassword);
    ASSERT_TRUE(v) << c.what << ": " << v.error();
    EXPECT_EQ(v->keyError, c.key_error) << c.what;
    EXPECT_TRUE(v->keys.empty()) << c.what;
    auto a = stored();
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->keyError, c.key_error) << c.what;
    // With an empty key list there is no selected key, whatever the stored index says.
    EXPECT_EQ(selected_api_key(), std::nullopt) << c.what;
    sweep(json::dump(json::to_value(*v)));
  }
}

TEST_F(AccountOpsTest, FailedLoginLeavesTheStoredAccount) {
  store(signed_in());
  // The whole account is compared before and after, so a failed login that changed just the token
  // or a single field would be noticed.
  const auto before = stored();
  gw->set({{"POST /api/dev/auth/login", answer(Json{{"code", 1001}, {"message", "密码错误"}})},
           {"POST /api/dev/auth/sms/send", answer(Json{{"code", 0}})}});
  EXPECT_EQ(login_password("13800001234", "bad").error(), "密码错误");
  // This answer reports success but holds only a user. Without a token the login must fail as a
  // parse error, and it must do so before anything is stored.
  gw->set({{"POST /api/dev/auth/login", answer(envelope({{"user", {{"id", 1}}}}))}});
  EXPECT_EQ(login_password("13800001234", "x").error(), "平台响应解析失败: missing field `token`");
  EXPECT_EQ(stored(), before);
  // Empty input is refused before anything is sent.
  gw->clear_log();
  // Blank means empty after trimming: two spaces are refused like an empty string. The password
  // and SMS sign-ins need both of their fields, so one missing half is enough for a refusal.
  EXPECT_EQ(send_sms_code("  ").error(), "请输入手机号");
  EXPECT_EQ(login_sms("1", " ").error(), "请输入手机号和验证码");
  EXPECT_EQ(login_password(" ", "x").error(), "请输入手机号和密码");
  EXPECT_EQ(login_password("1", "").error(), "请输入手机号和密码");
  EXPECT_TRUE(gw->requests().empty());
  EXPECT_EQ(stored(), before);
}

TEST_F(AccountOpsTest, AddingKeys) {
  store(signed_in({{"first", "orv-FIRST-key-00000000", "orv-FIRS"}}));
  // The pair marks the length limit: 19 bytes are refused as badly formed and 20 are accepted. The
  // size check below keeps the limit exact if someone edits the literal.
  const std::string k19 = "orv-ADDEDsecret-xyz";  // 19 bytes
  const std::string k20 = k19 + "1";
  ASSERT_EQ(k19.size(), 19u);
  const std::string bad_form = "密钥格式不正确：应为 orv- 开头的完整密钥";
  gw->set({{"GET /api/dev/keys", keys_answer({row("orv-FIRS", 1), row("orv-ADDE", 2)})}});
  EXPECT_EQ(key_add("", k19).error(), bad_form);
  // At 23 bytes this key is long enough, so only its wrong beginning can be the reason for the
  // refusal.
  EXPECT_EQ(key_add("", "sk-" + k20).error(), bad_form);
  // A blank name is replaced by the default name, and the spaces around the key are removed. The
  // platform check passes because the listing has a row with the key's first eight characters,
  // `orv-ADDE`.
  auto v = key_add("  ", " " + k20 + " ");
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->keys.size(), 2u);
  EXPECT_EQ(v->keys[1].name, "我添加的密钥");
  // A key that was just added becomes the selected one, so `selected_api_key()` changes without a
  // separate `key_select`.
  EXPECT_TRUE(v->keys[1].selected);
  EXPECT_EQ(selected_api_key(), k20);
  EXPECT_EQ(key_add("again", k20).error(), "该密钥已在列表中");

  // Not on the platform: refused, nothing stored.
  const auto before = stored();
  // The form is right, but no row of the listing has the prefix `orv-NOTT`. A listing that was
  // read and lacks the key refuses it, unlike one that could not be read, as in the next step.
  EXPECT_EQ(key_add("x", "orv-NOTTHERE-000000000").error(), "该密钥在Orvane开发平台不存在或已删除，请核对");
  EXPECT_EQ(stored(), before);
  // The listing down: accepted unchecked.
  gw->set({{"GET /api/dev/keys", answer("<html>down</html>", 503)}});
  auto unchecked = key_add("mine", "orv-UNCHECKED-00000000");
  ASSERT_TRUE(unchecked) << unchecked.error();
  EXPECT_EQ(unchecked->keys.size(), 3u);
  EXPECT_EQ(unchecked->keys[2].name, "mine");
  sweep(json::dump(json::to_value(*unchecked)));
}

TEST_F(AccountOpsTest, SelectingAndRemovingKeys) {
  // The last argument is the selected index, so "b" is the current key. The selection is stored as
  // a position and not as a key, which is what the removals below depend on.
  store(signed_in({{"a", "orv-aaaa-000000000000", "orv-aaaa"},
                   {"b", "orv-bbbb-000000000000", "orv-bbbb"},
                   {"c", "orv-cccc-000000000000", "orv-cccc"}},
                  1));
  auto v = key_remove(0);
  ASSERT_TRUE(v) << v.error();
  // The index stays 1, which now selects the former third key.
  EXPECT_EQ(stored()->selectedKey, 1u);
  EXPECT_EQ(selected_api_key(), "orv-cccc-000000000000");
  EXPECT_TRUE(v->keys[1].selected);
  // Two keys are left, so index 2 is one past the end. Both operations must refuse it instead of
  // moving it into range.
  EXPECT_EQ(key_remove(2).error(), "密钥不存在");
  EXPECT_EQ(key_select(2).error(), "密钥不存在");
  ASSERT_TRUE(key_select(0));
  EXPECT_EQ(selected_api_key(), "orv-bbbb-000000000000");
  ASSERT_TRUE(key_select(1));
  // Key 1 is both the last and the selected one. Removing it leaves index 1 past the end, so the
  // selection falls back to 0. Removing the final key keeps 0 as well, with an empty list.
  ASSERT_TRUE(key_remove(1));
  EXPECT_EQ(stored()->selectedKey, 0u);
  ASSERT_TRUE(key_remove(0));
  EXPECT_EQ(stored()->selectedKey, 0u);
  EXPECT_TRUE(stored()->keys.empty());
}

TEST_F(AccountOpsTest, SignedOutAndSignOut) {
  // Without an account, asking for the state gives an empty value and not an error, while the
  // operations that need an account fail with `kNotSignedIn`. The key passed to `key_add` is well
  // formed, so its form cannot be the reason for the refusal.
  EXPECT_EQ(account_state(), std::nullopt);
  EXPECT_EQ(refresh().error(), kNotSignedIn);
  EXPECT_EQ(key_add("", "orv-aaaa-000000000000").error(), kNotSignedIn);
  EXPECT_EQ(key_select(0).error(), kNotSignedIn);
  EXPECT_EQ(key_remove(0).error(), kNotSignedIn);

  NorvAccount a = signed_in({{"a", "orv-aaaa-000000000000", "orv-aaaa"}});
  store(a);
  // Logout removes the custom models stored under "api" together with the account, but must leave
  // those of other entries such as "codex" alone.
  edit_settings([](settings::AppSettings& s) {
    s.customModels["api"] = {"m"};
    s.customModels["codex"] = {"c"};
  });
  ASSERT_TRUE(account_state());
  ASSERT_TRUE(logout());
  auto s = settings::load_settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->norvAccount, std::nullopt);
  EXPECT_EQ(s->customModels.count("api"), 0u);
  EXPECT_EQ(s->customModels.count("codex"), 1u);
  EXPECT_EQ(slurp(app_home() / "credentials.json").find("tok-PLANTED-secret-0001"), std::string::npos);
}

TEST_F(AccountOpsTest, RefreshKeepsASelectedKeyThePlatformKnows) {
  // Key "a" is selected, but the listing below knows only "b". That row is not copyable, which
  // does not matter: the full key is already held locally and only its prefix has to match.
  store(
      signed_in({{"a", "orv-aaaa-000000000000", "orv-aaaa"}, {"b", "orv-bbbb-000000000000", "orv-bbbb"}}, 0));
  gw->set({{"GET /api/dev/me/summary", summary_answer()},
           {"GET /api/dev/keys", keys_answer({row("orv-bbbb", 0, false)})}});
  auto v = refresh();
  ASSERT_TRUE(v) << v.error();
  // The selected key is gone from the platform: the first known one is chosen, nothing is created.
  EXPECT_TRUE(v->keys[1].selected);
  EXPECT_EQ(v->tenantBalance, 100);
  EXPECT_EQ(count("POST", "/api/dev/keys"), 0u);
  // A summary that cannot be reached fails the refresh and stores nothing.
  const auto before = stored();
  // Nothing listens on this port, so the connection itself fails. The stored account must survive
  // this unchanged, including the selection made by the refresh before.
  set_platform_url("http://127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_FALSE(refresh());
  EXPECT_EQ(stored(), before);
}

TEST_F(AccountOpsTest, SessionCheckVerdicts) {
  EXPECT_EQ(json::to_value(session_check()).dump(), R"({"verdict":"none","detail":"","hasAccount":false})");
  store(signed_in());
  // The cases fix how an answer is judged. HTTP 401 means expired even with an HTML body, while
  // 404 and 502 pages count as network trouble, so a broken gateway does not look like a lost
  // session. A non-zero JSON code means expired even under HTTP 200, as with 40101. The detail is
  // the platform's message if there is one, else the code or the HTTP status.
  struct Case {
    const char* what;
    Json answer;
    std::string verdict, detail;
  } cases[] = {
      {"502 html", answer("<html>bad gateway</html>", 502), "network", "平台返回 HTTP 502"},
      {"404 html", answer("<html>nope</html>", 404), "network", "平台返回 HTTP 404"},
      {"401 html", answer("<html>who</html>", 401), "expired", "平台返回 HTTP 401"},
      {"code without message", answer(Json{{"code", 40101}}, 200), "expired", "平台返回 code=40101"},
      {"code with message", answer(Json{{"code", 401}, {"message", "登录已失效"}}, 401), "expired",
       "登录已失效"},
      {"ok", answer(Json{{"code", 0}, {"data", nullptr}}), "ok", ""},
  };
  for (const auto& c : cases) {
    gw->set({{"GET /api/dev/me/summary", c.answer}});
    const NorvSessionCheckView v = session_check_command();
    EXPECT_EQ(v.verdict, c.verdict) << c.what;
    EXPECT_EQ(v.detail, c.detail) << c.what;
    EXPECT_TRUE(v.hasAccount) << c.what;
  }
  set_platform_url("http://127.0.0.1:" + std::to_string(closed_port()));
  const NorvSessionCheckView down = session_check();
  EXPECT_EQ(down.verdict, "network");
  EXPECT_TRUE(down.detail.starts_with("无法连接Orvane开发平台: ")) << down.detail;
  // The check changes nothing stored.
  EXPECT_EQ(stored(), signed_in());
  // There is no answer text to search here; the call checks the settings file and the log after
  // all verdicts have been written.
  sweep("");
}

}  // namespace
}  // namespace quilm::account::testing
