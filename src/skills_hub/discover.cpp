/*
 * Finds skills in the enabled repositories from their file trees and the beginning of each
 * SKILL.md. discover answers from a cache while the repository set is unchanged and the entry is
 * recent; otherwise it runs discover_repo over the repositories in parallel, which runs
 * read_repo_skill over the files in parallel, and then merges, sorts and stores the result. The
 * path helpers are pure functions over tree entries with a path and a type, and commands.cpp uses
 * them too. source_signature condenses one folder of a tree into a hash, so that two states of it
 * can be compared.
 */
#include "skills_hub/discover.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "core/ids.h"
#include "core/orderings.h"
#include "core/text.h"
#include "skills_hub/concurrent.h"
#include "skills_hub/folders.h"

namespace quilm::skills_hub {
namespace discover {

// "skill.md" has 8 characters and "/skill.md" has 9. A path of exactly 8 must be the name itself;
// a longer one needs the slash, so "myskill.md" is refused. Letter case is ignored.
bool is_skill_file_path(std::string_view path) {
  if (path.size() == 8) return text::ascii_lower(path) == "skill.md";
  return path.size() > 8 && text::ascii_lower(path.substr(path.size() - 9)) == "/skill.md";
}

// Cuts the 9 characters of "/SKILL.md" off the end: "tools/pdf/SKILL.md" gives "tools/pdf". A file
// at the root gives an empty string, and a path that is no skill file comes back unchanged.
std::string skill_dir_of(std::string_view path) {
  if (path.size() == 8 && text::ascii_lower(path) == "skill.md") return {};
  if (path.size() > 8 && text::ascii_lower(path.substr(path.size() - 9)) == "/skill.md")
    return std::string(path.substr(0, path.size() - 9));
  return std::string(path);
}

namespace {
bool is_blob(const Json& e) {
  const Json* t = member(e, "type");
  return t && t->is_string() && *t == "blob";
}
std::string path_of(const Json& e) {
  const Json* p = member(e, "path");
  return p && p->is_string() ? p->get<std::string>() : std::string();
}
// The slash check keeps siblings apart: "skills/pdf" covers "skills/pdf/a.md" but not
// "skills/pdf-tools/a.md". An empty folder does not stand for the whole tree, since ordinary
// relative paths do not begin with a slash.
bool under(std::string_view path, std::string_view folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}
}  // namespace

Json entries_under(const Json& tree, std::string_view folder) {
  Json out = Json::array();
  if (!tree.is_array()) return out;
  for (const auto& e : tree)
    if (is_blob(e) && member(e, "path") && under(path_of(e), folder)) out.push_back(e);
  return out;
}

// Counts a skill file at any depth, so "tools" qualifies through "tools/pdf/SKILL.md".
bool dir_has_skill_md(const Json& tree, std::string_view folder) {
  for (const auto& e : entries_under(tree, folder))
    if (is_skill_file_path(path_of(e))) return true;
  return false;
}

std::string normalize_skill_name(std::string_view t) {
  std::string s = text::to_lower(text::trim(t));
  std::replace(s.begin(), s.end(), ':', '-');
  return s;
}

// Matches the request against the last component of each skill folder. Score, then depth, then
// path order decide, so the result does not depend on the order of the tree. Returns nullopt when
// nothing matches.
std::optional<std::string> best_skill_dir(const Json& tree, std::string_view requested) {
  const std::string target = normalize_skill_name(requested);
  if (target.empty() || !tree.is_array()) return std::nullopt;
  std::optional<std::string> best;
  int best_score = 0;
  size_t best_depth = 0;
  for (const auto& e : tree) {
    if (!is_blob(e)) continue;
    const std::string path = path_of(e);
    if (!is_skill_file_path(path)) continue;
    std::string folder = skill_dir_of(path);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    auto slash = folder.rfind('/');
    const std::string name =
        normalize_skill_name(slash == std::string::npos ? folder : folder.substr(slash + 1));
    // A SKILL.md at the root has no folder name to compare, so this search never returns the root.
    if (name.empty()) continue;
    // An exact name scores 3, and a name that differs by a dashed prefix on either side scores 2.
    // For the target "acme-pdf", the folder "acme-pdf" gets 3, "pdf" gets 2 and "pdf2" gets
    // nothing.
    int score = 0;
    if (name == target)
      score = 3;
    else if (target.ends_with("-" + name) || name.ends_with("-" + target))
      score = 2;
    if (!score) continue;
    const size_t depth = size_t(std::count(folder.begin(), folder.end(), '/')) + 1;
    // The higher score wins, then the shallower folder, then the smaller path: with equal scores
    // "skills/pdf" (depth 2) beats "extra/skills/pdf" (depth 3).
    if (!best || score > best_score || (score == best_score && depth < best_depth) ||
        (score == best_score && depth == best_depth && folder < *best)) {
      best = folder;
      best_score = score;
      best_depth = depth;
    }
  }
  return best;
}

// Prefers the recorded folder and searches by its last component only when no skill file is left
// there, so a skill moved from "old/pdf" to "skills/pdf" is still found.
std::optional<std::string> resolve_skill_dir(const Json& tree, std::string_view folder) {
  if (dir_has_skill_md(tree, folder)) return std::string(folder);
  auto slash = folder.rfind('/');
  auto found = best_skill_dir(tree, slash == std::string_view::npos ? folder : folder.substr(slash + 1));
  if (found && !found->empty() && dir_has_skill_md(tree, *found)) return found;
  return std::nullopt;
}

// Sorting makes the order of the repositories irrelevant, for example "a/x@main|b/y@dev". Adding,
// removing or re-branching one changes the text and thereby invalidates the cache. Each entry must
// have all three keys, as operator[] on a const object cannot add a missing one.
std::string repo_fingerprint(const Json& repos) {
  std::vector<std::string> parts;
  for (const auto& r : repos)
    parts.push_back(json_text(r["owner"]) + "/" + json_text(r["name"]) + "@" + json_text(r["branch"]));
  std::stable_sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
  return out;
}

// Has three outcomes: a skill, an empty optional for a file to leave out, or an error, which after
// the request is raised only for a rate limit.
HubTry<std::optional<Json>> read_repo_skill(const http::Client& c, const std::string& owner,
                                            const std::string& name, const std::string& branch,
                                            const std::string& tree_path) {
  std::string file = tree_path;
  std::replace(file.begin(), file.end(), '\\', '/');
  std::string folder = skill_dir_of(file);
  // A skill at the repository root takes the repository's name as its directory, so its key and
  // directory are not empty.
  if (folder.empty()) folder = name;
  auto fallback = fsutil::safe_name(folder);
  // A folder without an acceptable name drops this one skill, not the repository.
  if (!fallback) return std::optional<Json>();
  std::string skill_name = *fallback, description;
  // A skill file is small; a larger answer is cut, which keeps its front matter.
  auto text = http::get_text_prefix(c, http::raw_url(owner, name, branch, file), 1u << 20);
  // Any failure other than a rate limit still lists the skill, under its fallback name and with an
  // empty description. A rate limit is passed up instead, so the caller can tell it from a
  // repository without skills.
  if (text) {
    auto meta = scan::read_skill_meta(text::from_utf8_lossy(text->first), *fallback);
    skill_name = std::move(meta.first);
    description = std::move(meta.second);
  } else if (text.error().kind == HubFailure::Kind::rate_limit) {
    return std::unexpected(text.error());
  }
  return std::optional<Json>(Json{{"key", owner + "/" + name + ":" + folder},
                                  {"name", skill_name},
                                  {"description", description},
                                  {"directory", folder},
                                  {"readmeUrl", http::blob_url(owner, name, branch, file)},
                                  {"repoOwner", owner},
                                  {"repoName", name},
                                  {"repoBranch", branch}});
}

// A disabled or incomplete repository gives an empty list, not an error.
HubTry<Json> discover_repo(const http::Client& c, const Json& raw) {
  const Json repo = repos::normalize_repo(raw);
  const std::string owner = repo["owner"], name = repo["name"];
  if (owner.empty() || name.empty() || repo["enabled"] == false) return Json::array();
  auto tree = http::repo_tree(c, owner, name, repo["branch"].get<std::string>());
  if (!tree) return std::unexpected(tree.error());
  std::vector<std::string> paths;
  for (const auto& e : tree->tree) {
    const std::string p = json_text(member(e, "path"));
    if (json_text(member(e, "type")) == "blob" && member(e, "path") && is_skill_file_path(p)) {
      paths.push_back(p);
      // Each path costs one request, so the first kMaxSkillFilesPerRepo in tree order are taken
      // and the rest ignored.
      if (paths.size() == kMaxSkillFilesPerRepo) break;
    }
  }
  const std::string branch = tree->branch;
  // run_concurrent joins its threads before it returns, so the captured references stay valid.
  // discover already runs up to 4 repositories at once, which allows up to 16 file reads in
  // parallel.
  auto results = run_concurrent<std::optional<Json>>(
      paths, 4, [&](const std::string& p) { return read_repo_skill(c, owner, name, branch, p); });
  Json out = Json::array();
  // Results come in path order, and the first error discards the whole repository, skills already
  // read included.
  for (auto& r : results) {
    if (!r) return std::unexpected(r.error());
    if (*r) out.push_back(std::move(**r));
  }
  return out;
}

// Owner, repository and directory are compared without letter case, so "Acme/Tools:PDF" and
// "acme/tools:pdf" are one skill.
Json dedupe_and_sort(const Json& skills) {
  std::vector<Json> merged;
  std::map<std::string, size_t> seen;
  for (const auto& s : skills) {
    const std::string key =
        text::to_lower(json_text(member(s, "repoOwner")) + "/" + json_text(member(s, "repoName")) + ":" +
                       json_text(member(s, "directory")));
    if (auto it = seen.find(key); it != seen.end()) {
      // The later entry replaces the content but keeps the earlier position, which matters for
      // entries that the stable sort below considers equal.
      merged[it->second] = s;
    } else {
      seen.emplace(key, merged.size());
      merged.push_back(s);
    }
  }
  std::stable_sort(merged.begin(), merged.end(), orderings::skills_by_name);
  Json out = Json::array();
  for (auto& m : merged) out.push_back(std::move(m));
  return out;
}

// Whatever is missing, mistyped, too old or made for another repository set counts as a miss, so a
// damaged cache only costs a fresh scan.
std::optional<std::pair<Json, int64_t>> read_cache(std::string_view fingerprint, const Clock& clock) {
  auto v = read_json(discover_cache_path());
  if (!v) return std::nullopt;
  const Json* skills = member(*v, "skills");
  const Json* fp = member(*v, "fingerprint");
  const Json* at = member(*v, "generatedAt");
  if (!skills || !skills->is_array() || !fp || !fp->is_string() || *fp != fingerprint || !at ||
      !at->is_number())
    return std::nullopt;
  const double t = at->get<double>();
  // Compared as doubles, because the stored number may lie outside the int64 range. An age equal
  // to the lifetime is still accepted.
  if (double(clock.wall_ms()) - t > double(kCacheLifetimeMs)) return std::nullopt;
  // 9.2e18 lies just below the int64 maximum of about 9.22e18, so the cast that follows is always
  // defined.
  const double clamped = std::clamp(std::trunc(t), -9.2e18, 9.2e18);
  return std::pair{*skills, int64_t(clamped)};
}

HubResult<void> write_cache(std::string_view fingerprint, const Json& skills, const Clock& clock) {
  return write_json_pretty(
      discover_cache_path(),
      Json{{"fingerprint", fingerprint}, {"generatedAt", clock.wall_ms()}, {"skills", skills}});
}

HubTry<Json> discover(bool force, const Clock& clock) {
  const Json repos_list = repos::enabled_repos();
  // With nothing enabled there is neither a request nor a cache write.
  if (repos_list.empty())
    return Json{{"skills", Json::array()}, {"cached", false}, {"generatedAt", clock.wall_ms()}};
  const std::string fingerprint = repo_fingerprint(repos_list);
  // force skips only the reading; the fresh result is still stored for later calls.
  if (!force)
    if (auto cached = read_cache(fingerprint, clock))
      return Json{{"skills", cached->first}, {"cached", true}, {"generatedAt", cached->second}};
  auto client = http::client();
  if (!client) return std::unexpected(client.error());
  std::vector<Json> items(repos_list.begin(), repos_list.end());
  auto results = run_concurrent<Json>(items, 4, [&](const Json& r) { return discover_repo(*client, r); });
  Json combined = Json::array();
  // Only the first rate limit is remembered. Other failures merely leave their repository out of
  // the list.
  std::optional<HubFailure> rate_limit;
  for (auto& r : results) {
    if (r) {
      for (auto& s : *r) combined.push_back(std::move(s));
    } else if (r.error().kind == HubFailure::Kind::rate_limit && !rate_limit) {
      rate_limit = r.error();
    }
  }
  Json merged = dedupe_and_sort(combined);
  // A rate limit is reported only when no skill was found at all. Returning before write_cache
  // keeps that empty result from being served as valid later.
  if (merged.empty() && rate_limit) return std::unexpected(*rate_limit);
  if (auto w = write_cache(fingerprint, merged, clock); !w) return std::unexpected(HubFailure::of(w.error()));
  return Json{{"skills", merged}, {"cached", false}, {"generatedAt", clock.wall_ms()}};
}

}  // namespace discover

namespace updates_popular {

// Hashes one "path:sha" line for each file in the folder, so changed content, an added or removed
// file and a rename each change the result.
std::optional<std::string> source_signature(const Json& tree, std::string_view directory) {
  if (directory.empty() || !tree.is_array()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& e : tree) {
    const Json* t = member(e, "type");
    const Json* sha = member(e, "sha");
    const Json* p = member(e, "path");
    if (!t || *t != "blob" || !sha || !sha->is_string() || sha->get_ref<const std::string&>().empty() || !p ||
        !p->is_string())
      continue;
    const std::string& path = p->get_ref<const std::string&>();
    if (path == directory ||
        (path.starts_with(directory) && path.size() > directory.size() && path[directory.size()] == '/'))
      lines.push_back(path + ":" + sha->get<std::string>());
  }
  // No matching files means no signature, which keeps a vanished folder distinct from one that has
  // content.
  if (lines.empty()) return std::nullopt;
  // Makes the hash independent of the order in which the tree lists its entries.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return ids::sha256_hex(joined);
}

}  // namespace updates_popular
}  // namespace quilm::skills_hub
