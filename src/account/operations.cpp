/*
 * Signs in to the platform, keeps the account's key list in step with the platform and checks
 * whether the login still holds. Both logins post their credentials, then finish_login loads the
 * summary, settles on a key and stores the account. Later operations load the stored account into
 * a local copy, change it and save it last, so an early error return leaves the stored one as it
 * was. sync_keys prefers a stored key the platform still lists, then a revealed one, and creates a
 * new one only when neither is found. Trouble with keys is recorded in keyError instead of failing
 * a login or a refresh.
 */
#include "account/operations.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "account/client.h"
#include "core/text.h"
#include "settings/settings.h"

namespace quilm::account {

namespace {

// Local time to the minute, such as "2024-05-01 09:30"; finish_login stores it as the login time.
std::string local_minute_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &tm);
  return out;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

NorvKey make_key(std::string name, std::string key) {
  // The prefix has to be taken before the key is moved into the result. prefix_on_platform
  // compares it for equality with the platform's keyPrefix, so its length of eight characters
  // matters for every match.
  std::string prefix = first_chars(key, 8);
  return NorvKey{std::move(name), std::move(key), std::move(prefix)};
}

std::optional<size_t> find_key_text(const NorvAccount& a, std::string_view key) {
  for (size_t i = 0; i < a.keys.size(); ++i)
    if (a.keys[i].key == key) return i;
  return std::nullopt;
}

// The stored account, migrated; "尚未登录Orvane账号" when there is none.
Result<NorvAccount> stored_account() {
  auto a = load_account();
  if (!a) return fail(std::string(kNotSignedIn));
  migrate_legacy_key(*a);
  return std::move(*a);
}

Result<NorvAccountView> store_and_view(const NorvAccount& a) {
  // The view is built only after the save succeeds, so a caller is never shown a change that was
  // not stored.
  QTRY_VOID(persist_account(a));
  return account_view(a);
}

Result<NorvAccountView> login_with(std::string_view path, const Json& body, std::string_view tag) {
  const std::string text = QTRY(post_json(path, body));
  debug_log(fmt::format("{}: {} responded", tag, path));
  // A refused login ends here with the platform's own message, before finish_login can touch the
  // stored account.
  const LoginResp resp = QTRY(unwrap_envelope<LoginResp>(text, read_login_resp));
  const NorvAccount a = QTRY(finish_login(resp.token, resp.user));
  return account_view(a);
}

// The phone number as the debug log shows it: its last four characters only.
std::string masked_phone(std::string_view phone) {
  // A text of four characters or fewer would be shown whole by the tail, so it becomes plain
  // stars.
  return text::count_code_points(phone) <= 4 ? std::string("****") : "****" + last_chars(phone, 4);
}

// Step 4 of the key sync: reveal the first revealable row. A value: done (key chosen); none: go on
// to creation; an error: the failure to note.
Result<bool> reveal_first(NorvAccount& a) {
  const std::string listing = QTRY(get_json("/api/dev/keys", a.token));
  const std::vector<KeyRow> rows = QTRY(unwrap_envelope<std::vector<KeyRow>>(listing, read_key_rows));
  // The pointer refers into rows, which is const and lives to the end of the function, so it stays
  // valid through the second request.
  const KeyRow* row = nullptr;
  for (const KeyRow& r : rows)
    if (r.revealable()) {
      row = &r;
      break;
    }
  if (!row) return false;
  const std::string body = QTRY(get_json(fmt::format("/api/dev/keys/{}/reveal", row->id), a.token));
  // A refusal by the platform is not an error here: false sends sync_keys on to creating a key. A
  // body that is no envelope passes this test and becomes an error in the unwrap below.
  if (auto env = parse_envelope(body); env && env->code != 0) return false;
  const KeyCreateResp resp = QTRY(unwrap_envelope<KeyCreateResp>(body, read_key_create_resp));
  std::string key(text::trim(resp.key));
  if (key.empty()) return false;
  // A revealed key that is already stored is selected in place, which keeps the list free of
  // duplicates.
  if (auto i = find_key_text(a, key)) {
    a.selectedKey = *i;
    return true;
  }
  std::string name =
      blank(row->keyName) ? std::string("平台密钥（自动回显）") : row->keyName + "（自动回显）";
  a.keys.push_back(make_key(std::move(name), std::move(key)));
  a.selectedKey = a.keys.size() - 1;
  a.keyError.reset();
  return true;
}

}  // namespace

Result<void> send_sms_code(const std::string& phone_in) {
  const std::string phone(text::trim(phone_in));
  if (phone.empty()) return fail("请输入手机号");
  const std::string body = QTRY(post_json("/api/dev/auth/sms/send", Json{{"phone", phone}}));
  // The envelope is checked by hand because unwrap_envelope treats missing data as a failure, and
  // here a reply with code 0 is enough.
  auto env = parse_envelope(body);
  if (!env) return fail("平台响应解析失败: " + env.error());
  if (env->code != 0) return fail(envelope_failure(*env));
  return {};
}

Result<NorvAccountView> login_sms(const std::string& phone_in, const std::string& code_in) {
  const std::string phone(text::trim(phone_in)), code(text::trim(code_in));
  if (phone.empty() || code.empty()) return fail("请输入手机号和验证码");
  debug_log("login_sms: start");
  return login_with("/api/dev/auth/sms/login", Json{{"phone", phone}, {"code", code}}, "login_sms");
}

Result<NorvAccountView> login_password(const std::string& phone_in, const std::string& password) {
  // Only the phone number is trimmed; the password goes out exactly as typed, since spaces can
  // belong to it.
  const std::string phone(text::trim(phone_in));
  if (phone.empty() || password.empty()) return fail("请输入手机号和密码");
  debug_log(fmt::format("login_password: start phone={}", masked_phone(phone)));
  return login_with("/api/dev/auth/login", Json{{"account", phone}, {"password", password}},
                    "login_password");
}

Result<NorvAccount> finish_login(const std::string& token, const LoginUser& user) {
  NorvAccount a;
  a.token = token;
  a.userId = user.id;
  a.phone = user.phone;
  a.nickname = user.nickname;
  a.balance = user.balance;
  a.loginAt = local_minute_now();
  debug_log(fmt::format("login_finish: token_len={}", token.size()));
  // fetch_summary reports an error only when the request itself could not be made, and that ends
  // the login before anything is stored. A reply it cannot use leaves the values from the login
  // response in place.
  if (auto r = fetch_summary(a); !r) {
    debug_log("login_finish: summary ERR: " + r.error());
    return fail(r.error());
  }
  debug_log("login_finish: summary OK");
  // Failing to get a key does not undo the login: the reason is kept in keyError and the account
  // is still stored.
  if (auto r = sync_keys(a); !r) {
    debug_log("login_finish: api_key ERR: " + r.error());
    a.keyError = r.error();
  } else {
    debug_log("login_finish: api_key OK");
  }
  if (auto r = persist_account(a); !r) {
    debug_log("login_finish: persist ERR: " + r.error());
    return fail(r.error());
  }
  debug_log("login_finish: persisted");
  return a;
}

Result<void> fetch_summary(NorvAccount& a) {
  const std::string body = QTRY(get_json("/api/dev/me/summary", a.token));
  auto env = parse_envelope(body);
  // A refused or expired token is not judged here: the login check does that.
  if (!env || env->code != 0) return {};
  SummaryResp s;
  if (env->data) {
    auto r = read_summary_resp(*env->data);
    if (!r) return {};
    s = std::move(*r);
  }
  a.userId = s.user.id;
  // An empty phone or nickname in the summary does not wipe the value already known.
  if (!s.user.phone.empty()) a.phone = s.user.phone;
  if (!s.user.nickname.empty()) a.nickname = s.user.nickname;
  a.balance = s.user.balance;
  // The tenant fields are cleared when the summary names no tenant, so values from an earlier
  // summary do not linger.
  if (s.tenant) {
    a.tenantName = s.tenant->name;
    a.tenantBalance = s.tenant->balance;
  } else {
    a.tenantName.reset();
    a.tenantBalance.reset();
  }
  return {};
}

Result<std::vector<LiveRow>> list_keys(const std::string& token) {
  const std::string body = QTRY(get_json("/api/dev/keys", token));
  const std::vector<KeyRow> rows = QTRY(unwrap_envelope<std::vector<KeyRow>>(body, read_key_rows));
  std::vector<LiveRow> live;
  // Rows that are not live are dropped, so a key deleted on the platform no longer matches a
  // stored one.
  for (const KeyRow& r : rows)
    if (r.live()) live.emplace_back(r.keyPrefix, r.keyName);
  return live;
}

bool prefix_on_platform(const std::vector<LiveRow>& rows, const NorvKey& key) {
  for (const auto& [prefix, name] : rows)
    if (prefix == key.prefix) return true;
  return false;
}

// Makes sure the selected key is one the platform lists, trying the cheapest way first. An error
// means no usable key was settled on; both callers copy it into keyError.
Result<void> sync_keys(NorvAccount& a) {
  a.keyError.reset();
  const std::vector<LiveRow> rows = QTRY(list_keys(a.token));
  auto usable = [&](const NorvKey& k) { return !blank(k.key) && prefix_on_platform(rows, k); };
  // The current selection is tested before the scan so that a working choice is not replaced by an
  // earlier key in the list. The empty test must come first, because the selection is used as an
  // index.
  if (!a.keys.empty() && usable(a.keys[effective_selection(a)])) return {};
  for (size_t i = 0; i < a.keys.size(); ++i)
    if (usable(a.keys[i])) {
      a.selectedKey = i;
      return {};
    }

  auto revealed = reveal_first(a);
  // Only true ends the sync. Both false and an error go on to creation, so a failed reveal does
  // not stop a new key from being made.
  if (revealed && *revealed) return {};
  if (!revealed) a.keyError = "自动回显平台密钥未成：" + revealed.error();

  const std::string body = QTRY(post_json_with_token("/api/dev/keys", Json{{"keyName", "Velamor"}}, a.token));
  // The key limit is recognised by the wording of the platform's message, so a change in that text
  // would send the case to the general creation error below.
  if (auto env = parse_envelope(body);
      env && env->code != 0 && env->message && env->message->find("最多 10 个") != std::string::npos) {
    auto again = list_keys(a.token);
    return fail(
        fmt::format("平台上已有 {} 个密钥（达上限），已无需新建：请到Orvane开发平台 "
                    "「密钥管理」复制任意一把密钥，粘贴到下方「添加密钥」即可使用",
                    again ? again->size() : 0));
  }
  auto created = unwrap_envelope<KeyCreateResp>(body, read_key_create_resp);
  if (!created) return fail("创建密钥失败：" + created.error());
  std::string key(text::trim(created->key));
  if (key.empty()) return fail("平台未返回密钥，请稍后在Orvane开发平台手动创建");
  a.keys.push_back(make_key("Velamor（自动创建）", std::move(key)));
  a.selectedKey = a.keys.size() - 1;
  // Drops the note a failed reveal may have left, since a usable key now exists.
  a.keyError.reset();
  return {};
}

std::optional<NorvAccountView> account_state() {
  debug_log("state_blocking: enter");
  // Answers from the stored account alone and sends no request, so a login that has expired on the
  // platform still shows here.
  auto a = load_account();
  if (!a) return std::nullopt;
  return account_view(*a);
}

Result<NorvAccountView> refresh() {
  NorvAccount a = QTRY(stored_account());
  // A summary request that cannot be made ends the refresh with nothing saved, whereas a key
  // failure is noted in the account and saved with it.
  QTRY_VOID(fetch_summary(a));
  if (auto r = sync_keys(a); !r) a.keyError = r.error();
  return store_and_view(a);
}

Result<NorvAccountView> key_add(const std::string& name_in, const std::string& key_in) {
  NorvAccount a = QTRY(stored_account());
  std::string key(text::trim(key_in));
  // The length is counted in bytes and includes the prefix, so a bare prefix or a cut-off paste is
  // refused before any request.
  if (!key.starts_with(kGatewayKeyPrefix) || key.size() < 20)
    return fail(fmt::format("密钥格式不正确：应为 {} 开头的完整密钥", kGatewayKeyPrefix));
  if (find_key_text(a, key)) return fail("该密钥已在列表中");
  std::string name(text::trim(name_in));
  if (name.empty()) name = "我添加的密钥";
  a.keys.push_back(make_key(std::move(name), std::move(key)));
  a.selectedKey = a.keys.size() - 1;
  a.keyError.reset();
  // A listing that fails leaves the key unchecked rather than refusing a key that may be good.
  if (auto rows = list_keys(a.token); rows && !prefix_on_platform(*rows, a.keys.back()))
    return fail("该密钥在Orvane开发平台不存在或已删除，请核对");
  return store_and_view(a);
}

Result<NorvAccountView> key_select(uint64_t index) {
  NorvAccount a = QTRY(stored_account());
  // The index comes from the caller; this bound also refuses every index when the list is empty.
  if (index >= a.keys.size()) return fail("密钥不存在");
  a.selectedKey = index;
  return store_and_view(a);
}

Result<NorvAccountView> key_remove(uint64_t index) {
  NorvAccount a = QTRY(stored_account());
  // Erasing past the end of a vector is undefined, so the bound is checked before the iterator is
  // formed.
  if (index >= a.keys.size()) return fail("密钥不存在");
  a.keys.erase(a.keys.begin() + static_cast<std::ptrdiff_t>(index));
  if (a.selectedKey >= a.keys.size()) a.selectedKey = a.keys.empty() ? 0 : a.keys.size() - 1;
  return store_and_view(a);
}

Result<void> logout() {
  // The lock is held until the function returns, so that the load, the change and the save form
  // one step.
  auto lock = settings::lock_settings();
  settings::AppSettings s = QTRY(settings::load_settings());
  s.norvAccount.reset();
  s.customModels.erase("api");
  if (auto saved = settings::save_settings(s); !saved) return fail(saved.error());
  return {};
}

NorvSessionCheckView session_check() {
  debug_log("session_check: enter");
  auto a = load_account();
  if (!a) {
    debug_log("session_check: none (no local account)");
    return {"none", "", false};
  }
  // Uses get_response rather than get_json because the HTTP status is needed when the body is not
  // an envelope.
  auto r = get_response("/api/dev/me/summary", a->token);
  if (!r) {
    debug_log("session_check: send ERR: " + r.error());
    return {"network", r.error(), true};
  }
  debug_log(fmt::format("session_check: http {} body[0..160]={}", r->status, first_chars(r->body, 160)));
  auto env = parse_envelope(r->body);
  if (!env) {
    const int st = r->status;
    // Without an envelope, server errors and 404 or 405 count as a platform problem, not a verdict
    // on the login: 502 gives "network", while 401 gives "expired".
    const bool network = st >= 500 || st == 404 || st == 405;
    return {network ? "network" : "expired", fmt::format("平台返回 HTTP {}", st), true};
  }
  // With a readable envelope the code alone decides, and the HTTP status is not consulted.
  if (env->code != 0)
    return {"expired", env->message ? *env->message : fmt::format("平台返回 code={}", env->code), true};
  return {"ok", "", true};
}

NorvSessionCheckView session_check_command() {
  try {
    return session_check();
  } catch (...) {
    return {"network", "校验任务异常结束", true};
  }
}

}  // namespace quilm::account
