// Deploying the relay worker into the user's own Cloudflare account through the Cloudflare API
// (version 4): find the account and its workers.dev subdomain, upload the script with a new relay
// key, switch on its public route. Nothing is stored; the token goes only into the Authorization
// header of requests to the API host (https, certificates verified, no redirect followed).
//
// Include this only in .cpp files that use Asio (it declares coroutines).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"

namespace quilm::http {
struct Response;
}

namespace quilm::relay {

inline constexpr std::string_view kCloudflareApiBase = "https://api.cloudflare.com/client/v4";
inline constexpr std::string_view kWorkersDomain = "workers.dev";
// Cloudflare's account-owned API tokens begin with this; such a token may not list accounts.
inline constexpr std::string_view kAccountTokenPrefix = "cfat_";
inline constexpr std::string_view kWorkerName = "quilm-relay";

struct RelayDeployResult {
  std::string url;  // "https://quilm-relay.{subdomain}.workers.dev"
  std::string key;  // the new relay key the worker requires
  std::string accountId;
  std::string accountName;
};
QUILM_JSON_RECORD(RelayDeployResult);

// Where the API is reached: the real one, or a stand-in with its own CA in tests.
struct CloudflareEndpoint {
  std::string api_base = std::string(kCloudflareApiBase);
  std::optional<std::string> ca_file;  // unset: the system's trust store
};

// Reads one API answer: its JSON (null when the body does not parse), or, when the status is not
// 2xx or "success" is false, "{label}失败（HTTP {status}）：{detail}" with the errors' messages
// joined by "; " (else the body's first 200 characters).
Result<Json> cloudflare_call(const http::Response& response, std::string_view label);

// `relay_deploy`.
runtime::Task<Result<RelayDeployResult>> deploy_worker(std::string token,
                                                       std::optional<std::string> account_id,
                                                       CloudflareEndpoint endpoint = {});

}  // namespace quilm::relay
