#include "settings/account_records.h"

#include "core/record.h"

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

}  // namespace quilm::settings
