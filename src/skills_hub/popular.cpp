/*
 * Searches a skill index, builds a cached list of popular skills from it, and tells which
 * installed skills have changed in their repositories. The popular list merges one search per
 * keyword, drops duplicates and sorts by installs. The update check groups installed skills by
 * repository and branch, so that one tree request serves the whole group, and compares source
 * signatures. Both keep their last answer in a cache file, which `force` bypasses. A rate limit
 * fails the whole call, while other failures of single requests just leave their results out.
 */
#include "skills_hub/popular.h"

#include <cmath>
#include <map>

#include "core/text.h"
#include "skills_hub/concurrent.h"
#include "skills_hub/discover.h"

namespace quilm::skills_hub::updates_popular {

namespace {

// Each word costs one search per refresh of the popular list, twelve in all.
constexpr const char* kKeywords[] = {"agent",  "code", "test", "review", "git", "web",
                                     "design", "data", "docs", "python", "api", "deploy"};

// Counts as UTF-16 would: bytes from 0xF0 up start a character that needs a surrogate pair. "é" is
// two bytes but one unit; an emoji of four bytes is two units and so meets search's minimum of two
// by itself.
size_t utf16_units(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Zero and NaN mean "not given" and take the fallback. Clamping before the cast keeps it in range
// even for infinity. With bounds 1 to 50 and fallback 20: 0 gives 20, 0.5 gives 1, 12.9 gives 12
// and 75 gives 50.
int64_t bounded(double v, double lo, double hi, double fallback) {
  if (v == 0 || std::isnan(v)) return int64_t(fallback);
  return int64_t(std::trunc(std::clamp(v, lo, hi)));
}

// NaN becomes 0 because it would break the ordering the sort in popular depends on.
double installs_of(const Json& s) {
  const Json* v = member(s, "installs");
  if (!v) return 0;
  double d = json_number(*v);
  return std::isnan(d) ? 0 : d;
}

Json first_n(const Json& list, int64_t n) {
  Json out = Json::array();
  for (const auto& s : list) {
    if (int64_t(out.size()) >= n) break;
    out.push_back(s);
  }
  return out;
}

}  // namespace

// Turns one search result into the hub's skill shape, or nothing if its source does not name a
// usable repository.
std::optional<Json> popular_item(const Json& item) {
  const std::string source = json_text(member(item, "source"));
  auto slash = source.find('/');
  const std::string owner = source.substr(0, slash);
  std::string repo;
  if (slash != std::string::npos) {
    // Just the first two parts count: "acme/tools/x" gives owner "acme" and repo "tools". Without
    // a slash the repo stays empty and the item is rejected below, as is any name with a dot.
    auto next = source.find('/', slash + 1);
    repo = source.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
  }
  if (owner.empty() || repo.empty() || owner.find('.') != std::string::npos ||
      repo.find('.') != std::string::npos)
    return std::nullopt;
  const std::string id = json_text(member(item, "id")), skill_id = json_text(member(item, "skillId")),
                    name = json_text(member(item, "name"));
  const std::string directory = skill_id.empty() ? name : skill_id;
  std::string display = !name.empty() ? name : !skill_id.empty() ? skill_id : "Skill";
  // The fallback key has the same owner/repo:directory form as the ids install writes.
  return Json{{"key", id.empty() ? owner + "/" + repo + ":" + directory : id},
              {"name", display},
              {"description", ""},
              {"directory", directory},
              {"repoOwner", owner},
              {"repoName", repo},
              {"repoBranch", "main"},
              {"readmeUrl", endpoints().web_base + "/" + owner + "/" + repo},
              {"installs", number_value(json_number_or(member(item, "installs"), 0))}};
}

HubTry<Json> search(const http::Client& c, std::string_view query, double limit_in, double offset_in) {
  const std::string q(text::trim(query));
  // Too short a query is answered with an empty result and no request.
  if (utf16_units(q) < 2) return Json{{"query", q}, {"totalCount", 0}, {"skills", Json::array()}};
  const int64_t limit = bounded(limit_in, 1, 50, 20);
  // The cap of 1e15 is applied before the cast, since converting an out-of-range double to an
  // integer is undefined.
  const int64_t offset =
      std::isnan(offset_in) || offset_in < 0 ? 0 : int64_t(std::trunc(std::min(offset_in, 1e15)));
  auto answer =
      http::github_json(c, endpoints().popular_base + "/api/search?q=" + http::encode_form(q) +
                               "&limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset));
  if (!answer) return std::unexpected(answer.error());
  Json skills = Json::array();
  if (const Json* list = member(*answer, "skills"); list && list->is_array())
    for (const auto& item : *list)
      if (auto s = popular_item(item)) skills.push_back(std::move(*s));
  // The service's own count is preferred, as it can exceed this page. If it is missing, zero or
  // not a number, the usable items on the page are counted instead.
  double total = double(skills.size());
  if (const Json* count = member(*answer, "count")) {
    double n = json_number(*count);
    if (n != 0 && !std::isnan(n)) total = n;
  }
  std::string answered = json_text(member(*answer, "query"));
  return Json{
      {"query", answered.empty() ? q : answered}, {"totalCount", number_value(total)}, {"skills", skills}};
}

HubTry<Json> popular(double limit_in, bool force, const Clock& clock) {
  const int64_t limit = bounded(limit_in, 1, 200, 60);
  // The cache holds the full merged list, not the shortened answer, so one file serves requests
  // with different limits.
  if (!force) {
    if (auto cache = read_json(popular_cache_path())) {
      const Json* at = member(*cache, "generatedAt");
      const Json* skills = member(*cache, "skills");
      if (at && at->is_number() && double(clock.wall_ms()) - at->get<double>() < double(kPopularLifetimeMs) &&
          skills && skills->is_array())
        return Json{{"skills", first_n(*skills, limit)}, {"cached", true}, {"generatedAt", *at}};
    }
  }
  auto client = http::client();
  if (!client) return std::unexpected(client.error());
  std::vector<std::string> words(std::begin(kKeywords), std::end(kKeywords));
  auto results = run_concurrent<Json>(words, 4, [&](const std::string& w) -> HubTry<Json> {
    auto r = search(*client, w, 30, 0);
    if (!r) {
      // A rate limit would hit the other searches too, so it is passed on. Any other failure
      // yields an empty list and the remaining words still count.
      if (r.error().kind == HubFailure::Kind::rate_limit) return std::unexpected(r.error());
      return Json::array();
    }
    return (*r)["skills"];
  });
  std::vector<Json> merged;
  // Maps each key to its position in `merged`. Positions stay valid because the list is just
  // appended to or overwritten in place until the loop ends.
  std::map<std::string, size_t> seen;
  for (auto& r : results) {
    if (!r) return std::unexpected(r.error());
    for (auto& s : *r) {
      std::string key = json_text(member(s, "key"));
      if (key.empty())
        key = json_text(member(s, "repoOwner")) + "/" + json_text(member(s, "repoName")) + ":" +
              json_text(member(s, "directory"));
      key = text::to_lower(key);
      if (auto it = seen.find(key); it != seen.end()) {
        // The duplicate with more installs wins; on a tie the first one found stays.
        if (installs_of(s) > installs_of(merged[it->second])) merged[it->second] = s;
      } else {
        seen.emplace(key, merged.size());
        merged.push_back(s);
      }
    }
  }
  // Sorted before the cut, so the entries dropped are those with the fewest installs. The stable
  // sort keeps equal counts in merge order.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Json& a, const Json& b) { return installs_of(a) > installs_of(b); });
  if (merged.size() > kPopularKept) merged.resize(kPopularKept);
  Json list = Json::array();
  for (auto& m : merged) list.push_back(std::move(m));
  const int64_t now = clock.wall_ms();
  if (auto w = write_json_pretty(popular_cache_path(), Json{{"generatedAt", now}, {"skills", list}}); !w)
    return std::unexpected(HubFailure::of(w.error()));
  return Json{{"skills", first_n(list, limit)}, {"cached", false}, {"generatedAt", now}};
}

// Answers with a map from skill id to whether its source has changed. A skill that could not be
// compared is absent from the map, which is different from false.
HubTry<Json> check_updates(bool force, const Clock& clock) {
  const auto reg = registry::load();
  std::vector<Json> covered;
  for (const auto& e : reg.skills) {
    if (registry::is_trashed(e)) continue;
    if (json_text(member(e, "repoOwner")).empty() || json_text(member(e, "repoName")).empty() ||
        json_text(member(e, "sourceSignature")).empty())
      continue;
    covered.push_back(e);
  }
  std::vector<std::string> parts;
  for (const auto& e : covered)
    parts.push_back(json_text(member(e, "id")) + "@" + json_text(member(e, "sourceSignature")));
  // Sorted so that the order of the registry does not matter: the text is like
  // "a/x:p@s1|b/y:q@s2". Installing, removing or updating a covered skill alters it, and a cached
  // answer for another set can be told apart.
  std::sort(parts.begin(), parts.end());
  std::string fingerprint;
  for (size_t i = 0; i < parts.size(); ++i) fingerprint += (i ? "|" : "") + parts[i];
  if (!force)
    if (auto cache = read_json(updates_cache_path());
        cache && core::cache_is_fresh(*cache, fingerprint, "checkedAt", kUpdatesLifetimeMs, "updates", true,
                                      clock.wall_ms()))
      return Json{{"updates", (*cache)["updates"]}, {"checkedAt", (*cache)["checkedAt"]}, {"cached", true}};

  struct Group {
    std::string owner, repo, branch;
    std::vector<Json> skills;
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> by_key;
  for (const auto& e : covered) {
    std::string branch = json_text(member(e, "repoBranch"));
    if (branch.empty()) branch = "main";
    const std::string owner = json_text(member(e, "repoOwner")), repo = json_text(member(e, "repoName"));
    const std::string key = text::to_lower(owner + "/" + repo + "@" + branch);
    // The index offered is the position the new group is about to take, so it is right only if the
    // push follows at once. An existing key keeps its old index.
    auto [it, fresh] = by_key.try_emplace(key, groups.size());
    if (fresh) groups.push_back({owner, repo, branch, {}});
    groups[it->second].skills.push_back(e);
  }
  auto client = http::client();
  if (!client) return std::unexpected(client.error());
  using Pairs = std::vector<std::pair<std::string, bool>>;
  auto results = run_concurrent<Pairs>(groups, 2, [&](const Group& g) -> HubTry<Pairs> {
    auto tree = http::repo_tree(*client, g.owner, g.repo, g.branch);
    if (!tree) {
      if (tree.error().kind == HubFailure::Kind::rate_limit) return std::unexpected(tree.error());
      return Pairs{};
    }
    Pairs out;
    for (const auto& s : g.skills) {
      std::string dir = json_text(member(s, "sourceDirectory"));
      // Entries without a recorded source folder fall back to the installed folder name as the
      // path in the repository.
      if (dir.empty()) dir = json_text(member(s, "directory"));
      // No signature means the folder cannot be compared in this tree, so the skill is left out
      // and not reported as changed.
      if (auto sig = source_signature(tree->tree, dir))
        out.emplace_back(json_text(member(s, "id")), *sig != json_text(member(s, "sourceSignature")));
    }
    return out;
  });
  Json updates = Json::object();
  for (auto& r : results) {
    if (!r) return std::unexpected(r.error());
    for (auto& [id, changed] : *r) updates[id] = changed;
  }
  const int64_t now = clock.wall_ms();
  if (auto w = write_json_pretty(
          updates_cache_path(), Json{{"fingerprint", fingerprint}, {"checkedAt", now}, {"updates", updates}});
      !w)
    return std::unexpected(HubFailure::of(w.error()));
  return Json{{"updates", updates}, {"checkedAt", now}, {"cached", false}};
}

}  // namespace quilm::skills_hub::updates_popular
