// The model list of a provider's service, for the model field of the provider editor. The user
// may have typed the base URL with or without its version path, in the OpenAI or the Anthropic
// style, so a few candidate list URLs are tried in order and the first JSON answer wins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::provider_models {

struct ProviderModelList {
  std::vector<std::string> models;  // in the service's order, without duplicates
  std::string endpoint;             // the candidate that answered
  bool operator==(const ProviderModelList&) const = default;
};
QUILM_JSON_RECORD(ProviderModelList);

void push_candidate(std::vector<std::string>& list, std::string_view url);
std::vector<std::string> candidate_endpoints(std::string_view base);
void model_id_of(std::vector<std::string>& list, const Json& entry);
std::vector<std::string> parse_model_ids(const Json& value);

// Blocking: one GET per candidate (10 s to connect, 15 s per request), with the key both as a
// bearer token and as "x-api-key".
Result<ProviderModelList> fetch_model_list(std::string_view base_url, std::string_view api_key);
// The command body of `fetch_provider_models`.
Result<ProviderModelList> fetch_provider_models(std::string_view base_url, std::string_view api_key);

}  // namespace quilm::provider_models
