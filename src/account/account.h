// The gateway account kept in the settings (`norvAccount`): which key is current, the older
// single-key form, storing, the views the front end receives, and the platform's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "settings/account_records.h"

namespace quilm::account {

using settings::NorvAccount;
using settings::NorvKey;

// The first characters of every key the gateway issues; both engines' hints and the key check use it.
inline constexpr std::string_view kGatewayKeyPrefix = "orv-";

// ---- the platform's records -------------------------------------------------------------------

struct LoginUser {
  int64_t id = 0;
  std::string phone;
  std::string nickname;
  double balance = 0;
};
struct LoginResp {
  std::string token;
  LoginUser user;
};
struct SummaryTenant {
  std::string name;
  double balance = 0;
};
struct SummaryResp {
  LoginUser user;
  std::optional<SummaryTenant> tenant;
};
struct KeyRow {
  std::string keyPrefix;
  std::string keyName;
  std::optional<std::string> revokedAt;
  std::optional<std::string> disabledAt;
  bool copyable = false;
  int64_t id = 0;

  bool live() const { return !revokedAt; }
  bool revealable() const { return live() && !disabledAt && copyable && id > 0; }
};
struct KeyCreateResp {
  std::string key;
};

// Readers of `data`: keys matched exactly, others ignored, a missing key (or null) takes the default.
Result<LoginResp> read_login_resp(const Json& v);
Result<SummaryResp> read_summary_resp(const Json& v);
Result<std::vector<KeyRow>> read_key_rows(const Json& v);
Result<KeyCreateResp> read_key_create_resp(const Json& v);

// ---- the views --------------------------------------------------------------------------------

struct NorvKeyView {
  uint64_t index = 0;
  std::string name;
  std::string masked;
  bool selected = false;
  std::optional<bool> platformValid;
};
QUILM_JSON_RECORD(NorvKeyView);

struct NorvAccountView {
  int64_t userId = 0;
  std::string phone;
  std::string nickname;
  double balance = 0;
  std::optional<std::string> tenantName;
  std::optional<double> tenantBalance;
  std::vector<NorvKeyView> keys;
  std::optional<std::string> keyError;  // left out when none
  std::string loginAt;
};
QUILM_JSON_RECORD(NorvAccountView);

struct NorvSessionCheckView {
  std::string verdict;  // "none", "ok", "expired", "network"
  std::string detail;
  bool hasAccount = false;
};
QUILM_JSON_RECORD(NorvSessionCheckView);

// ---- the account ------------------------------------------------------------------------------

// The stored account; none when signed out or when the settings cannot be read.
std::optional<NorvAccount> load_account();
// min(selectedKey, n - 1), 0 for an empty list.
size_t effective_selection(const NorvAccount& a);
// The key at the effective selection when its text is not blank; else the older `apiKey` as
// "默认密钥"; else none. A blank selected key never falls back to another key of the list.
std::optional<NorvKey> current_key(const NorvAccount& a);
// The current key's text, trimmed; none when empty. The no-argument form reads the stored account.
// The one key rule lives beside the account record; this is the same function.
using settings::selected_api_key;
std::optional<std::string> selected_api_key();
// Brings an older single `apiKey` into an empty key list.
void migrate_legacy_key(NorvAccount& a);
// The key as shown: under 12 characters the gateway prefix and "…", else 8 + "…" + 4.
std::string mask_key(std::string_view key);
NorvKeyView key_view(const NorvKey& key, size_t index, size_t selection);
NorvAccountView account_view(const NorvAccount& a);
// The models the key may use (GET /v1/models on the platform); none on any failure.
std::optional<std::vector<std::string>> fetch_gateway_models(std::string_view api_key);
// Stores the account under the settings lock; the model list is fetched before the lock is taken
// and, when not empty, replaces the "api" entry of `customModels`.
Result<void> persist_account(const NorvAccount& a);

}  // namespace quilm::account
