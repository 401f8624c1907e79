/*
 * Resolves the hub's service addresses, downloads JSON and text from the code host, and edits the
 * repository list in the registry. Downloads share one routine, which streams the body under an
 * optional cap and turns transport errors, bad statuses and oversized bodies into hub failures.
 * Addresses are built from the endpoints fixed at first use. Changes to the repository list go
 * through one load, replace and save under the hub mutex, which then deletes the cached discovery
 * result.
 */
#include "skills_hub/client.h"

#include "core/env.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"

namespace quilm::skills_hub {

Endpoints endpoints_from_env() {
  auto pick = [](std::string_view var, std::string fallback) {
    auto v = env::get(var);
    std::string value = v && !text::trim(*v).empty() ? std::string(text::trim(*v)) : std::move(fallback);
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
  };
  // Filled by position, so the order must match the fields of Endpoints.
  return Endpoints{
      pick("QUILM_SKILLS_HUB_API_BASE", "https://api.github.com"),
      pick("QUILM_SKILLS_HUB_RAW_BASE", "https://raw.githubusercontent.com"),
      pick("QUILM_SKILLS_HUB_WEB_BASE", "https://github.com"),
      pick("QUILM_SKILLS_HUB_POPULAR_BASE", "https://skills.sh"),
      // The skill store has no client in this build yet; its addresses come only from the
      // environment until then.
      pick("QUILM_SKILLHUB_API_BASE", ""),
      pick("QUILM_SKILLHUB_MIRROR_BASE", ""),
      pick("QUILM_SKILLHUB_DOCUMENT_URL", ""),
  };
}

const Endpoints& endpoints() {
  static const Endpoints e = endpoints_from_env();
  return e;
}

namespace http {

HubTry<Client> client() {
  quilm::http::ClientOptions o;
  o.timeout = std::chrono::seconds(20);
  o.user_agent = std::string(kUserAgent);
  // 32u << 20 is 33,554,432 bytes (32 MiB).
  o.max_body_bytes = 32u << 20;
  return Client{quilm::http::Client(std::move(o))};
}

HubFailure rate_limited(int status) {
  return HubFailure::rate_limit("GitHub rate-limited this request (HTTP " + std::to_string(status) +
                                "). Try again later.");
}

namespace {

// The body up to `max_bytes` (0: no cap). Over the cap: with `keep_prefix` the first bytes and
// `over` set, else a failure.
HubTry<std::string> fetch(const Client& c, const std::string& url, std::string_view accept, size_t max_bytes,
                          bool keep_prefix = false, bool* over = nullptr) {
  quilm::http::Request req;
  req.url = url;
  req.headers = {{"Accept", std::string(accept)}};
  std::string body;
  bool too_big = false;
  // The sum is tested before appending, so `body` never outgrows the cap and the subtraction
  // cannot wrap. With a cap of 10, 8 bytes held and a chunk of 5, 13 > 10: prefix mode takes 2
  // more bytes and stops. A body of exactly 10 bytes is not over.
  auto r = c.client.send(req, [&](std::string_view chunk) {
    if (max_bytes && body.size() + chunk.size() > max_bytes) {
      if (keep_prefix) body.append(chunk.substr(0, max_bytes - body.size()));
      too_big = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (!r) return std::unexpected(HubFailure::of({"network", "request failed: " + r.error()}));
  // Tested before the general status check, so that both codes reach the caller as a rate-limit
  // failure rather than a plain "http" one.
  if (r->status == 403 || r->status == 429) return std::unexpected(rate_limited(r->status));
  if (r->status < 200 || r->status > 299)
    return std::unexpected(HubFailure::of({"http", "HTTP " + std::to_string(r->status)}));
  // The status checks come first, so an oversized error page is reported by its status. `over`
  // must not be null when `keep_prefix` is set.
  if (too_big && keep_prefix) {
    *over = true;
    return body;
  }
  if (too_big) {
    HubFailure f = HubFailure::of(
        {"network", "failed to read response body: more than " + std::to_string(max_bytes) + " bytes"});
    // Lets a caller tell an exceeded cap from other failures that carry the "network" code.
    f.too_large = true;
    return std::unexpected(std::move(f));
  }
  return body;
}

}  // namespace

// Passes 0, so `fetch` itself sets no cap on the JSON. A body that does not parse is an "http"
// failure, like a bad status.
HubTry<Json> github_json(const Client& c, const std::string& url) {
  auto body = fetch(c, url, "application/vnd.github+json", 0);
  if (!body) return std::unexpected(body.error());
  auto value = json::parse(*body);
  if (!value) return std::unexpected(HubFailure::of({"http", "invalid JSON response: " + value.error()}));
  return std::move(*value);
}

HubTry<std::string> get_text(const Client& c, const std::string& url, size_t max_bytes) {
  return fetch(c, url, "text/plain", max_bytes);
}

HubTry<std::pair<std::string, bool>> get_text_prefix(const Client& c, const std::string& url, size_t cap) {
  bool over = false;
  auto body = fetch(c, url, "text/plain", cap, true, &over);
  if (!body) return std::unexpected(body.error());
  return std::pair{std::move(*body), over};
}

// "dev" gives dev, main, master; "HEAD" or an empty name gives main, master; "master" gives
// master, main. The duplicate check is case-sensitive, so "Main" is tried as well as "main".
std::vector<std::string> branch_candidates(std::string_view branch) {
  std::vector<std::string> out;
  if (!branch.empty() && text::ascii_lower(branch) != "head") out.emplace_back(branch);
  for (const char* b : {"main", "master"})
    if (std::find(out.begin(), out.end(), b) == out.end()) out.emplace_back(b);
  return out;
}

// Tries the candidates in order and answers the first whose response has a "tree" array, together
// with the branch that worked, which may differ from the one asked for. Otherwise the latest
// request failure is returned; the plain message is left for when every request succeeded but none
// held such an array.
HubTry<RepoTree> repo_tree(const Client& c, std::string_view owner, std::string_view repo,
                           std::string_view branch) {
  std::optional<HubFailure> last;
  for (const auto& b : branch_candidates(branch)) {
    const std::string url = endpoints().api_base + "/repos/" + std::string(owner) + "/" + std::string(repo) +
                            "/git/trees/" + encode_segment(b) + "?recursive=1";
    auto r = github_json(c, url);
    if (!r) {
      last = r.error();
      continue;
    }
    const Json* tree = member(*r, "tree");
    if (tree && tree->is_array()) return RepoTree{b, *tree};
  }
  if (last) return std::unexpected(*last);
  return std::unexpected(HubFailure::plain("Unable to read " + std::string(owner) + "/" + std::string(repo)));
}

// "/" is not among the characters to keep, so a whole path must go through `encode_path` instead.
std::string encode_segment(std::string_view s) { return ids::percent_encode(s, "-_.!~*'()"); }

// Encodes each piece between slashes and puts the slashes back, so the folder structure survives:
// "my dir/a.md" becomes "my%20dir/a.md". Empty pieces stay, so a leading, doubled or trailing
// slash is preserved.
std::string encode_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out += encode_segment(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string encode_form(std::string_view s) { return ids::percent_encode(s, "*-._", true); }

std::string raw_url(std::string_view owner, std::string_view repo, std::string_view branch,
                    std::string_view path) {
  return endpoints().raw_base + "/" + std::string(owner) + "/" + std::string(repo) + "/" +
         std::string(branch) + "/" + encode_path(path);
}

std::string blob_url(std::string_view owner, std::string_view repo, std::string_view branch,
                     std::string_view path) {
  return endpoints().web_base + "/" + std::string(owner) + "/" + std::string(repo) + "/blob/" +
         std::string(branch) + "/" + encode_path(path);
}

}  // namespace http

namespace repos {

// Builds a new object with just these four keys; anything else in the entry is left out. Owner and
// name may come out empty, which `add_repo` checks for.
Json normalize_repo(const Json& repo) {
  std::string branch(text::trim(json_text(member(repo, "branch"))));
  if (branch.empty()) branch = "main";
  return Json{{"owner", std::string(text::trim(json_text(member(repo, "owner"))))},
              {"name", std::string(text::trim(json_text(member(repo, "name"))))},
              {"branch", branch},
              {"enabled", serde_is_default_enabled(repo)}};
}

Json list_repos() {
  Json out = Json::array();
  for (const auto& r : registry::load().repos) out.push_back(normalize_repo(r));
  return out;
}

Json enabled_repos() {
  Json out = Json::array();
  for (const auto& r : registry::load().repos)
    if (serde_is_default_enabled(r)) out.push_back(normalize_repo(r));
  return out;
}

// The first character must be a letter or digit, which rules out "..", ".git" and "-x". The
// unsigned char casts are needed because `std::isalnum` is undefined for negative values.
bool valid_repo_part(std::string_view t) {
  if (t.empty() || t.size() > 100 || !std::isalnum(static_cast<unsigned char>(t[0]))) return false;
  for (unsigned char c : t)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

namespace {
// Lower-cased, so "Owner/Repo" and "owner/repo" are the same entry.
std::string repo_key(std::string_view owner, std::string_view name) {
  return text::to_lower(std::string(owner) + "/" + std::string(name));
}

// Saves the registry without the repository owner/name, with `added` at the end when given, and
// forgets the discovery that listed the old set.
HubTry<void> replace_repo(std::string_view owner, std::string_view name, const Json* added) {
  // Held from load to save, so that two changes made under this mutex cannot overwrite each other.
  std::lock_guard lock(hub_mutex());
  auto reg = registry::load();
  const auto key = repo_key(owner, name);
  Json kept = Json::array();
  for (const auto& r : reg.repos)
    if (repo_key(json_text(member(r, "owner")), json_text(member(r, "name"))) != key) kept.push_back(r);
  // Goes in after the old entry was filtered out, so adding a known repository replaces it, branch
  // and enabled flag included, and moves it to the end.
  if (added) kept.push_back(*added);
  reg.repos = std::move(kept);
  if (auto s = registry::save(reg); !s) return std::unexpected(HubFailure::of(s.error()));
  // Reached only after a successful save; a failed one leaves the cached discovery in place.
  clear_discover_cache();
  return {};
}

}  // namespace

void clear_discover_cache() {
  // The error code overload keeps a failed removal from throwing; the result is ignored, and a
  // file that does not exist is no error.
  std::error_code ec;
  std::filesystem::remove(discover_cache_path(), ec);
}

HubTry<Json> add_repo(const Json& raw) {
  // A value that is not an object becomes an empty one and so ends in the "required" failure
  // below.
  const Json repo = normalize_repo(raw.is_object() ? raw : Json::object());
  const std::string owner = repo["owner"], name = repo["name"], branch = repo["branch"];
  if (owner.empty() || name.empty())
    return std::unexpected(HubFailure::plain("Repository owner and name are required"));
  if (!valid_repo_part(owner) || !valid_repo_part(name))
    return std::unexpected(
        HubFailure::plain("Repository owner and name may only contain letters, digits, '.', '_', or '-'"));
  // The same rule as for owner and name, so a branch containing a slash, such as "feature/x", is
  // refused.
  if (!valid_repo_part(branch))
    return std::unexpected(HubFailure::plain("Repository branch contains unsupported characters"));
  if (auto s = replace_repo(owner, name, &repo); !s) return std::unexpected(s.error());
  return Json{{"ok", true}, {"repo", repo}};
}

// Succeeds also when no entry matches; the registry is still saved and the discovery cache
// cleared.
HubTry<Json> remove_repo(std::string_view owner, std::string_view name) {
  if (auto s = replace_repo(owner, name, nullptr); !s) return std::unexpected(s.error());
  return Json{{"ok", true}};
}

}  // namespace repos
}  // namespace quilm::skills_hub
