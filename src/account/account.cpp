/*
 * Reads the platform's JSON answers into records and keeps the signed-in account in the settings.
 * The readers check the type of each member they use and pass the first error up through QTRY, so
 * a caller gets either a complete record or a message naming the mismatch. The account half picks
 * the current key, builds masked views for display and stores the account. Storing first asks the
 * gateway which models the current key may use, then loads, changes and saves the settings under
 * their lock.
 */
#include "account/account.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "account/client.h"
#include "core/record.h"
#include "core/text.h"
#include "settings/settings.h"

namespace quilm::account {

QUILM_JSON_DEFINE(NorvKeyView,                  //
                  {"index", &R::index, usize},  //
                  {"name", &R::name},           //
                  {"masked", &R::masked},       //
                  {"selected", &R::selected},   //
                  {"platformValid", &R::platformValid});

QUILM_JSON_DEFINE(NorvAccountView,                        //
                  {"userId", &R::userId},                 //
                  {"phone", &R::phone},                   //
                  {"nickname", &R::nickname},             //
                  {"balance", &R::balance},               //
                  {"tenantName", &R::tenantName},         //
                  {"tenantBalance", &R::tenantBalance},   //
                  {"keys", &R::keys},                     //
                  {"keyError", &R::keyError, skip_none},  //
                  {"loginAt", &R::loginAt});

QUILM_JSON_DEFINE(NorvSessionCheckView,      //
                  {"verdict", &R::verdict},  //
                  {"detail", &R::detail},    //
                  {"hasAccount", &R::hasAccount});

namespace {

// A member of a platform record: absent or null leaves the default, a value of another kind fails.
const Json* member(const Json& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

// When the member is absent or null, `out` is not touched, so the default comes from the record's
// own initialiser. The error text is prefixed with the key.
Result<void> read_text(const Json& o, std::string_view key, std::string& out) {
  if (const Json* v = member(o, key)) {
    if (!v->is_string()) return fail(fmt::format("{}: {}", key, json::err::invalid_type(*v, "a string")));
    out = v->get<std::string>();
  }
  return {};
}

Result<void> read_i64(const Json& o, std::string_view key, int64_t& out) {
  if (const Json* v = member(o, key)) {
    // Unsigned values count as integers too, so one above the int64 maximum, such as
    // 9223372036854775808, is refused here instead of wrapping to a negative number. A fraction or
    // a float such as 5.0 is also refused.
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())))
      return fail(fmt::format("{}: {}", key, json::err::invalid_type(*v, "i64")));
    out = v->get<int64_t>();
  }
  return {};
}

Result<void> read_f64(const Json& o, std::string_view key, double& out) {
  if (const Json* v = member(o, key)) {
    // Integers are accepted as well: a balance sent as 5 reads as 5.0.
    if (!v->is_number()) return fail(fmt::format("{}: {}", key, json::err::invalid_type(*v, "f64")));
    out = v->get<double>();
  }
  return {};
}

// Guards the member lookups that follow: without it an array or a string would have no members to
// find and could pass as a record full of defaults. `name` is used only in the error text.
Result<void> need_object(const Json& v, std::string_view name) {
  if (!v.is_object()) return fail(json::err::invalid_type(v, fmt::format("struct {}", name)));
  return {};
}

Result<LoginUser> read_login_user(const Json& v) {
  QTRY_VOID(need_object(v, "LoginUser"));
  LoginUser u;
  QTRY_VOID(read_i64(v, "id", u.id));
  QTRY_VOID(read_text(v, "phone", u.phone));
  QTRY_VOID(read_text(v, "nickname", u.nickname));
  QTRY_VOID(read_f64(v, "balance", u.balance));
  return u;
}

Result<KeyRow> read_key_row(const Json& v) {
  QTRY_VOID(need_object(v, "KeyRow"));
  KeyRow r;
  QTRY_VOID(read_text(v, "keyPrefix", r.keyPrefix));
  QTRY_VOID(read_text(v, "keyName", r.keyName));
  // Both stamps are kept as unparsed text, and presence alone counts: even an empty `revokedAt`
  // string sets the optional and makes `live()` false.
  for (auto [key, out] : {std::pair{"revokedAt", &r.revokedAt}, std::pair{"disabledAt", &r.disabledAt}}) {
    if (const Json* x = member(v, key)) {
      if (!x->is_string()) return fail(fmt::format("{}: {}", key, json::err::invalid_type(*x, "a string")));
      *out = x->get<std::string>();
    }
  }
  // Null is not a boolean here: the gateway's key list is refused as a whole.
  if (auto c = v.find("copyable"); c != v.end()) r.copyable = QTRY(lenient_bool(*c));
  // A missing id stays 0, which `revealable()` rejects.
  QTRY_VOID(read_i64(v, "id", r.id));
  return r;
}

}  // namespace

Result<LoginResp> read_login_resp(const Json& v) {
  QTRY_VOID(need_object(v, "LoginResp"));
  LoginResp r;
  const Json* token = member(v, "token");
  // The token is the one required member. A null token is reported as missing too, because
  // `member` maps null to nullptr; an empty string is accepted.
  if (!token) return fail(json::err::missing_field("token"));
  if (!token->is_string()) return fail(json::err::invalid_type(*token, "a string"));
  r.token = token->get<std::string>();
  if (const Json* u = member(v, "user")) r.user = QTRY(read_login_user(*u));
  return r;
}

Result<SummaryResp> read_summary_resp(const Json& v) {
  QTRY_VOID(need_object(v, "SummaryResp"));
  SummaryResp r;
  if (const Json* u = member(v, "user")) r.user = QTRY(read_login_user(*u));
  // An absent or null tenant leaves the optional empty, while `{}` yields a tenant with an empty
  // name and a balance of 0.
  if (const Json* t = member(v, "tenant")) {
    QTRY_VOID(need_object(*t, "SummaryTenant"));
    SummaryTenant tenant;
    QTRY_VOID(read_text(*t, "name", tenant.name));
    QTRY_VOID(read_f64(*t, "balance", tenant.balance));
    r.tenant = std::move(tenant);
  }
  return r;
}

Result<std::vector<KeyRow>> read_key_rows(const Json& v) {
  if (!v.is_array()) return fail(json::err::invalid_type(v, "a sequence"));
  std::vector<KeyRow> rows;
  rows.reserve(v.size());
  // One malformed row fails the whole list; no partial list is returned.
  for (const Json& e : v) rows.push_back(QTRY(read_key_row(e)));
  return rows;
}

// An answer without `key` still succeeds, with an empty string, so success alone does not prove
// that a key came back.
Result<KeyCreateResp> read_key_create_resp(const Json& v) {
  QTRY_VOID(need_object(v, "KeyCreateResp"));
  KeyCreateResp r;
  QTRY_VOID(read_text(v, "key", r.key));
  return r;
}

// ---- the account ------------------------------------------------------------------------------

std::optional<NorvAccount> load_account() {
  auto s = settings::load_settings();
  if (!s) return std::nullopt;
  return s->norvAccount;
}

size_t effective_selection(const NorvAccount& a) { return settings::effective_key_index(a); }

std::optional<NorvKey> current_key(const NorvAccount& a) {
  if (!a.keys.empty()) {
    const NorvKey& k = a.keys[effective_selection(a)];
    // The trim only tests for blankness; the key is returned as stored.
    if (!text::trim(k.key).empty()) return k;
  }
  if (!text::trim(a.apiKey).empty()) return NorvKey{"默认密钥", a.apiKey, a.apiKeyPrefix};
  return std::nullopt;
}

std::optional<std::string> selected_api_key() {
  auto a = load_account();
  if (!a) return std::nullopt;
  return settings::selected_api_key(*a);
}

void migrate_legacy_key(NorvAccount& a) {
  // A second call changes nothing, since the list is no longer empty. Only the record passed in is
  // altered; storing it is up to the caller.
  if (!a.keys.empty() || text::trim(a.apiKey).empty()) return;
  a.keys.push_back(NorvKey{"默认密钥", std::string(text::trim(a.apiKey)), a.apiKeyPrefix});
  a.selectedKey = 0;
}

std::string mask_key(std::string_view key) {
  // Length is counted in code points, not bytes. A short or empty key shows none of its own text,
  // while "orv-abcdefgh1234" becomes "orv-abcd…1234".
  if (text::count_code_points(key) < 12) return std::string(kGatewayKeyPrefix) + "…";
  return first_chars(key, 8) + "…" + last_chars(key, 4);
}

// `platformValid` is left unset here.
NorvKeyView key_view(const NorvKey& key, size_t index, size_t selection) {
  return NorvKeyView{
      .index = index, .name = key.name, .masked = mask_key(key.key), .selected = index == selection};
}

NorvAccountView account_view(const NorvAccount& stored) {
  // The migration runs on a copy, so an older single key appears in the view without changing the
  // caller's record. The selection is computed afterwards because it must index the migrated list.
  NorvAccount a = stored;
  migrate_legacy_key(a);
  const size_t sel = effective_selection(a);
  NorvAccountView v{.userId = a.userId,
                    .phone = a.phone,
                    .nickname = a.nickname,
                    .balance = a.balance,
                    .tenantName = a.tenantName,
                    .tenantBalance = a.tenantBalance,
                    .keyError = a.keyError,
                    .loginAt = a.loginAt};
  for (size_t i = 0; i < a.keys.size(); ++i) v.keys.push_back(key_view(a.keys[i], i, sel));
  return v;
}

std::optional<std::vector<std::string>> fetch_gateway_models(std::string_view api_key) {
  auto base = platform_base_url();
  if (!base) return std::nullopt;
  auto r = http_client().get(*base + "/v1/models", {{"Authorization", "Bearer " + std::string(api_key)}});
  if (!r) return std::nullopt;
  auto doc = json::parse(r->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto data = doc->find("data");
  // An answer without a `data` array gives none, whereas an empty array gives an empty list.
  // Entries lacking a string `id` are skipped.
  if (data == doc->end() || !data->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const Json& e : *data)
    if (e.is_object())
      if (auto id = e.find("id"); id != e.end() && id->is_string()) ids.push_back(id->get<std::string>());
  return ids;
}

Result<void> persist_account(const NorvAccount& a) {
  std::optional<std::vector<std::string>> models;
  if (auto k = current_key(a)) {
    models = fetch_gateway_models(k->key);
    // An empty list is treated like a failed fetch, so the stored "api" models stay as they are.
    // Neither case stops the account from being saved.
    if (models && models->empty()) models.reset();
  }
  // The lock is taken before loading and held through the save, so that a change made by another
  // holder of the lock in between is not overwritten with older settings.
  auto lock = settings::lock_settings();
  settings::AppSettings s = QTRY(settings::load_settings());
  s.norvAccount = a;
  if (models) s.customModels["api"] = std::move(*models);
  if (auto saved = settings::save_settings(s); !saved) return fail(saved.error());
  return {};
}

}  // namespace quilm::account
