// settings.json of an application home signed in to the model gateway, for tests whose runs go
// through it: the account record as the application stores it, with one API key and no key list.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quilm::testing {

inline std::string gateway_settings(std::string_view base_url, std::string_view api_key) {
  const Json account = Json::object({{"token", "t"},
                                     {"userId", 7},
                                     {"phone", ""},
                                     {"nickname", "n"},
                                     {"balance", 0},
                                     {"keys", Json::array()},
                                     {"selectedKey", 0},
                                     {"apiKey", std::string(api_key)},
                                     {"apiKeyPrefix", "sk-"},
                                     {"loginAt", ""}});
  return json::dump(Json::object({{"gatewayBaseUrl", std::string(base_url)}, {"norvAccount", account}}));
}

}  // namespace quilm::testing
