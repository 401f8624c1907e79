// The gateway account kept in the settings under `norvAccount`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace quilm::settings {

// One gateway API key of the account. `key` is a credential.
struct NorvKey {
  std::string name;
  std::string key;
  std::string prefix;

  bool operator==(const NorvKey&) const = default;
};
QUILM_JSON_RECORD(NorvKey);

// The signed-in gateway account. `token`, `apiKey` and every `keys[i].key` are credentials: in
// memory they hold the real values, in settings.json they are written empty (the credential store
// keeps them).
struct NorvAccount {
  std::string token;
  int64_t userId = 0;
  std::string phone;
  std::string nickname;
  double balance = 0;
  std::optional<std::string> tenantName;
  std::optional<double> tenantBalance;
  std::vector<NorvKey> keys;
  uint64_t selectedKey = 0;
  std::string apiKey;
  std::string apiKeyPrefix;
  std::optional<std::string> keyError;  // left out of the JSON when none
  std::string loginAt;

  bool operator==(const NorvAccount&) const = default;
};

QUILM_JSON_RECORD(NorvAccount);

// The effective selection: the selected index clamped to the list, 0 for an empty list.
size_t effective_key_index(const NorvAccount& a);

// The API key in use: the key at the effective selection when the list is not empty and that key
// is not blank (a blank selected key does not fall back to another key of the list), else
// `apiKey` when it is not blank, else none. Trimmed.
std::optional<std::string> selected_api_key(const NorvAccount& a);

}  // namespace quilm::settings
