/*
 * Decides which gateway API key is in use, and maps the account records to JSON through member
 * tables. selected_api_key builds on effective_key_index, so an index past the end still names a
 * key.
 */
#include "settings/account_records.h"

#include <algorithm>

#include "core/record.h"
#include "core/text.h"

namespace quilm::settings {

// clang-format off
QUILM_JSON_DEFINE(NorvKey,
    {"name", &R::name},
    {"key", &R::key},
    {"prefix", &R::prefix});
// clang-format on

// clang-format off
QUILM_JSON_DEFINE(NorvAccount,
    {"token", &R::token},
    {"userId", &R::userId},
    {"phone", &R::phone},
    {"nickname", &R::nickname},
    {"balance", &R::balance},
    {"tenantName", &R::tenantName},
    {"tenantBalance", &R::tenantBalance},
    {"keys", &R::keys, defaulted},
    {"selectedKey", &R::selectedKey, defaulted},
    {"apiKey", &R::apiKey, defaulted},
    {"apiKeyPrefix", &R::apiKeyPrefix, defaulted},
    {"keyError", &R::keyError, defaulted | skip_none},
    {"loginAt", &R::loginAt});
// clang-format on

size_t effective_key_index(const NorvAccount& a) {
  // The empty list returns first because size() - 1 would wrap there. With 3 keys, selectedKey 7
  // gives 2.
  if (a.keys.empty()) return 0;
  return static_cast<size_t>(std::min<uint64_t>(a.selectedKey, a.keys.size() - 1));
}

std::optional<std::string> selected_api_key(const NorvAccount& a) {
  std::string_view key;
  if (!a.keys.empty()) key = text::trim(a.keys[effective_key_index(a)].key);
  // An empty list or a blank selected key leaves `key` empty here, and apiKey is tried.
  if (key.empty()) key = text::trim(a.apiKey);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

}  // namespace quilm::settings
