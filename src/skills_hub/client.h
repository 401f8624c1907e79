// Requests to the code host (repository trees, raw files) and the repository list in the registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "skills_hub/hub.h"

namespace quilm::skills_hub {

// Where the hub's outside services live. Public defaults; each can be replaced once at start
// through the environment (tests point them at loopback servers).
struct Endpoints {
  std::string api_base;            // QUILM_SKILLS_HUB_API_BASE
  std::string raw_base;            // QUILM_SKILLS_HUB_RAW_BASE
  std::string web_base;            // QUILM_SKILLS_HUB_WEB_BASE
  std::string popular_base;        // QUILM_SKILLS_HUB_POPULAR_BASE
  std::string store_api_base;      // QUILM_SKILLHUB_API_BASE
  std::string store_mirror_base;   // QUILM_SKILLHUB_MIRROR_BASE (ends in "/skills")
  std::string store_document_url;  // QUILM_SKILLHUB_DOCUMENT_URL
};
Endpoints endpoints_from_env();
// Read from the environment at the first call, then kept.
const Endpoints& endpoints();

template <class T = void>
using HubTry = std::expected<T, HubFailure>;

namespace http {

inline constexpr std::string_view kUserAgent = "quilm-next-skills-hub";

struct Client {
  quilm::http::Client client;
};
HubTry<Client> client();

struct Fetched {
  int status = 0;
  std::string body;
};

HubTry<Json> github_json(const Client& c, const std::string& url);
// The body as bytes, unchanged; `max_bytes` bounds the download ("response body exceeds ...").
HubTry<std::string> get_text(const Client& c, const std::string& url, size_t max_bytes = 0);
// At most `cap` bytes of the body and whether it held more; the transfer stops at cap + 1 bytes.
HubTry<std::pair<std::string, bool>> get_text_prefix(const Client& c, const std::string& url, size_t cap);
HubFailure rate_limited(int status);

struct RepoTree {
  std::string branch;
  Json tree = Json::array();
};
// Branch candidates: the given one (not empty, not "head" in any case), then "main", "master".
std::vector<std::string> branch_candidates(std::string_view branch);
HubTry<RepoTree> repo_tree(const Client& c, std::string_view owner, std::string_view repo,
                           std::string_view branch);

std::string raw_url(std::string_view owner, std::string_view repo, std::string_view branch,
                    std::string_view path);
std::string blob_url(std::string_view owner, std::string_view repo, std::string_view branch,
                     std::string_view path);
std::string encode_path(std::string_view path);
std::string encode_segment(std::string_view segment);
std::string encode_form(std::string_view text);

}  // namespace http

namespace repos {
Json normalize_repo(const Json& repo);
Json list_repos();
Json enabled_repos();
bool valid_repo_part(std::string_view text);
HubTry<Json> add_repo(const Json& repo);
HubTry<Json> remove_repo(std::string_view owner, std::string_view name);
void clear_discover_cache();
}  // namespace repos

}  // namespace quilm::skills_hub
