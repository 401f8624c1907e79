/*
 * Fetches one skill folder from a GitHub repository and makes it the managed copy, then hands it
 * to the chosen targets. Input and registry are checked under the hub lock first, and the lock is
 * dropped for the network work. Files are gathered in a private staging folder, each verified
 * against the tree's hash. The lock is then taken again to reload and recheck the registry, swap
 * the folder in and save the new entry. Target syncing comes last, so its failures are reported as
 * results and do not undo the install.
 */
#include "skills_hub/install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/fs.h"
#include "core/ids.h"
#include "core/text.h"
#include "skills_hub/client.h"
#include "skills_hub/discover.h"
#include "skills_hub/folders.h"
#include "skills_hub/sync.h"
#include "skills_hub/targets.h"

namespace quilm::skills_hub::lifecycle {

namespace {

// Lower-cased because GitHub treats owner and repository names as case-insensitive: "Acme" and
// "Tools" give "acme/tools", so a differently typed source still counts as the same repository.
std::string repo_key(std::string_view owner, std::string_view name) {
  return text::to_lower(std::string(owner) + "/" + std::string(name));
}

// Step checks that are made twice: before the downloads, and again under the lock just before the
// new copy goes in, in case another command changed the registry meanwhile.
HubResult<void> check_registry(const registry::Registry& reg, const std::string& folder,
                               const std::string& owner, const std::string& name, const stdfs::path& managed,
                               bool force) {
  // A folder belongs to one repository. This check ignores `force`, which can overwrite local
  // edits but cannot take a folder over from another owner or repository.
  const auto key = repo_key(owner, name);
  for (const auto& e : reg.skills) {
    if (!same_text_ignoring_case(json_text(member(e, "directory")), folder)) continue;
    const std::string eo = json_text(member(e, "repoOwner")), en = json_text(member(e, "repoName"));
    if (repo_key(eo, en) != key)
      return std::unexpected(
          HubError::conflict("Skill directory \"" + folder + "\" is already managed by " + eo + "/" + en));
    break;
  }
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink counts as a managed copy here. Without
  // an entry for the folder, or without a string contentHash in it, there is nothing to compare
  // and the copy may be replaced.
  if (!force && ::lstat(managed.c_str(), &st) == 0) {
    for (const auto& e : reg.skills) {
      if (!same_text_ignoring_case(json_text(member(e, "directory")), folder)) continue;
      const Json* hash = member(e, "contentHash");
      if (hash && hash->is_string() && fsutil::tree_signature(managed) != hash->get<std::string>())
        return std::unexpected(
            HubError::conflict("The managed copy has local changes; reinstalling would overwrite them"));
      break;
    }
  }
  return {};
}

// git's blob name of a file's bytes.
std::string blob_sha(std::string_view bytes) {
  // Git hashes a header before the content: for "hello" the input is "blob 5", a zero byte, then
  // "hello". The zero byte is pushed as a char because appending the literal "\0" would add
  // nothing.
  std::string framed = "blob " + std::to_string(bytes.size());
  framed.push_back('\0');
  framed.append(bytes);
  return ids::sha1_hex(framed);
}

// Removes the staging folder on every way out of install, early error returns included. Clearing
// `path` disarms it once the folder has been moved into place.
struct StagingGuard {
  stdfs::path path;
  ~StagingGuard() {
    if (!path.empty()) fsutil::remove_path(path);
  }
};

HubError from_failure(const HubFailure& f) { return f.into_hub_error(); }

// A file operation's failure as the hub's I/O error, with the operation's own text.
HubError io_error(const fs::PathError& failure) {
  // A failure that carries no errno is reported as EIO, so the error never has code 0, which would
  // read as success.
  HubError e = HubError::from_io(failure.error_number ? failure.error_number : EIO);
  e.message = failure.text;
  return e;
}

// Where a skill comes from in its repository.
struct SkillSource {
  std::string owner, repo;
  // Held by reference: the tree must outlive this object, as the local `tree` in install does.
  const http::RepoTree& tree;
  std::string dir;  // the folder of its SKILL.md in the tree
};

// Downloads every file of the skill's folder into `staging`, each checked against the tree's blob
// hash, within the per-file and per-skill size limits.
HubResult<void> download_files(const http::Client& client, const SkillSource& source, const Json& files,
                               const stdfs::path& staging) {
  std::error_code ec;
  size_t total = 0;
  for (const auto& entry : files) {
    const std::string path = json_text(member(entry, "path"));
    std::string rel;
    // Turns the repository path into one relative to the skill. With dir "skills/pdf" (10
    // characters), "skills/pdf/scripts/run.py" is cut at 11 and gives "scripts/run.py". An entry
    // equal to the dir itself keeps just its last component.
    if (path == source.dir) {
      auto slash = path.rfind('/');
      rel = slash == std::string::npos ? path : path.substr(slash + 1);
    } else {
      rel = path.substr(source.dir.size() + 1);
    }
    auto safe_rel = fsutil::normalize_rel_path(rel);
    // An entry whose path cannot be normalized, or does not resolve inside staging, is left out of
    // the copy and does not fail the install.
    if (!safe_rel) continue;
    auto target = fsutil::resolve_inside(staging, *safe_rel);
    if (!target) continue;
    auto bytes = http::get_text(client, http::raw_url(source.owner, source.repo, source.tree.branch, path),
                                kMaxFileBytes);
    if (!bytes) {
      if (bytes.error().too_large)
        return std::unexpected(
            HubError{"http", "file " + path + " is larger than " + std::to_string(kMaxFileBytes) + " bytes"});
      return std::unexpected(from_failure(bytes.error()));
    }
    // The total is tested after each download but before that file is written. Files adding up to
    // exactly kMaxSkillBytes still pass; one byte more fails.
    total += bytes->size();
    if (total > kMaxSkillBytes)
      return std::unexpected(HubError{
          "http", "skill " + source.dir + " is larger than " + std::to_string(kMaxSkillBytes) + " bytes"});
    // A missing or non-string hash fails like a mismatch, so no file is written unverified.
    const Json* sha = member(entry, "sha");
    if (!sha || !sha->is_string() || blob_sha(*bytes) != sha->get<std::string>())
      return std::unexpected(HubError{"http", "file " + path + " does not match the repository tree"});
    quilm::fs::create_dirs(target->parent_path(), ec);
    if (ec) return std::unexpected(HubError::from_io(ec));
    if (auto w = fs::replace_within(staging, *safe_rel, *bytes); !w)
      return std::unexpected(io_error(w.error()));
  }
  return {};
}

// The registry entry of an installed skill, its name and description read from its SKILL.md (the
// caller's hints where it gives none).
Json installed_entry(const Json& skill, const SkillSource& source, const std::string& folder,
                     const stdfs::path& managed, const Json& target_list, const Clock& clock) {
  const std::string name_hint = json_text(member(skill, "name"));
  const std::string desc_hint = json_text(member(skill, "description"));
  std::string md_text;
  // Read from the managed copy, so this must run after the swap. Without a readable SKILL.md the
  // text is empty and the hints have to serve.
  if (auto md = scan::find_skill_md(managed)) md_text = read_text(*md).value_or("");
  auto [name, description] = scan::read_skill_meta(md_text, name_hint.empty() ? folder : name_hint);
  if (description.empty()) description = desc_hint;
  // For example "acme/tools:skills/pdf". Install later uses this id to drop the entry it replaces.
  const std::string id = source.owner + "/" + source.repo + ":" + source.dir;
  Json entry{
      {"id", id},
      {"key", id},
      {"name", name},
      {"description", description},
      {"directory", folder},
      {"sourceDirectory", source.dir},
      {"readmeUrl", http::blob_url(source.owner, source.repo, source.tree.branch, source.dir + "/SKILL.md")},
      {"repoOwner", source.owner},
      {"repoName", source.repo},
      {"repoBranch", source.tree.branch},
      {"installedAt", clock.wall_ms()},
      {"contentHash", fsutil::tree_signature(managed)}};
  // Left out when no signature can be computed. check_updates passes over entries without one, so
  // such a skill gets no update answer.
  if (auto sig = updates_popular::source_signature(source.tree.tree, source.dir))
    entry["sourceSignature"] = *sig;
  entry["targets"] = target_list;
  return entry;
}

}  // namespace

// Returns the stored entry plus a "managed" flag, and one result list for the targets. Until
// replace_dir succeeds an error leaves the earlier managed copy in place; an error from the
// registry save comes after the swap.
HubResult<Json> install(const Json& skill, const std::vector<std::string>& targets, bool force,
                        const Env& env) {
  const std::string directory = json_text(member(skill, "directory"));
  const std::string owner = json_text(member(skill, "repoOwner"));
  const std::string repo = json_text(member(skill, "repoName"));
  std::string branch = json_text(member(skill, "repoBranch"));
  if (branch.empty()) branch = "main";
  if (owner.empty() || repo.empty())
    return std::unexpected(HubError::invalid_input("Missing GitHub repository information"));
  // `clean` is the path looked up in the repository, while `folder` is the name derived from it
  // for use on disk. Both must exist before anything else is done.
  auto clean = fsutil::normalize_rel_path(directory);
  auto folder = clean ? fsutil::safe_name(*clean) : std::nullopt;
  if (!clean || !folder) return std::unexpected(HubError::invalid_input("Invalid skill directory"));
  // Checked before any request: an unknown target must not cost a download nor the managed copy.
  if (auto v = core::validate_targets(targets); !v) return std::unexpected(v.error());
  auto managed = fsutil::managed_path(*folder);
  if (!managed) return std::unexpected(managed.error());
  {
    // The inner block frees the lock before the requests start, so a slow download does not hold
    // up other hub commands. This early check merely saves a pointless download; the one after
    // staging decides.
    std::lock_guard lock(hub_mutex());
    if (auto c = check_registry(registry::load(), *folder, owner, repo, *managed, force); !c)
      return std::unexpected(c.error());
  }

  auto client = http::client();
  if (!client) return std::unexpected(from_failure(client.error()));
  auto tree = http::repo_tree(*client, owner, repo, branch);
  if (!tree) return std::unexpected(from_failure(tree.error()));
  auto source_dir = discover::resolve_skill_dir(tree->tree, *clean);
  if (!source_dir)
    return std::unexpected(HubError::invalid_input("SKILL.md not found in selected directory"));
  const Json files = discover::entries_under(tree->tree, *source_dir);
  // Counted from the tree, so an oversized skill is refused before its first file is requested.
  if (files.size() > kMaxSkillFiles)
    return std::unexpected(HubError{
        "http", "skill " + *source_dir + " has more than " + std::to_string(kMaxSkillFiles) + " files"});
  const SkillSource source{owner, repo, *tree, *source_dir};

  // Downloaded into a staging folder of its own first, so that a failure leaves the managed copy.
  std::error_code ec;
  quilm::fs::create_dirs(staging_dir(), ec);
  if (ec) return std::unexpected(HubError::from_io(ec));
  // Folder, time and eight characters of a random id keep parallel installs of the same skill
  // apart. The guard is declared before the second lock, so its cleanup runs after that lock is
  // released.
  StagingGuard staging{staging_dir() / (*folder + "-" + std::to_string(env.clock.wall_ms()) + "-" +
                                        ids::uuid_v4_simple().substr(0, 8))};
  fsutil::remove_path(staging.path);
  quilm::fs::create_dirs(staging.path, ec);
  if (ec) return std::unexpected(HubError::from_io(ec));
  if (auto d = download_files(*client, source, files, staging.path); !d) return std::unexpected(d.error());

  // Checked again under the hub's lock, which the swap into place and the registry write hold.
  std::lock_guard lock(hub_mutex());
  // Loaded afresh: saving a registry read before the downloads would discard whatever other
  // commands stored meanwhile.
  auto reg = registry::load();
  if (auto c = check_registry(reg, *folder, owner, repo, *managed, force); !c)
    return std::unexpected(c.error());
  quilm::fs::create_dirs(managed->parent_path(), ec);
  if (ec) return std::unexpected(HubError::from_io(ec));
  if (auto r = fs::replace_dir(staging.path, *managed); !r) return std::unexpected(io_error(r.error()));
  // The folder now lives at the managed path, so the guard has nothing left to remove.
  staging.path.clear();

  Json target_list = Json::array();
  for (const auto& t : targets) target_list.push_back(t);
  const Json entry = installed_entry(skill, source, *folder, *managed, target_list, env.clock);
  // The new entry replaces any with the same id and any for the same folder in whatever case,
  // trashed ones included. Without this, lookups by id or folder could meet a stale record first.
  const std::string& id = entry["id"].get_ref<const std::string&>();
  Json kept = Json::array();
  for (const auto& e : reg.skills) {
    const Json* eid = member(e, "id");
    if (eid && *eid == id) continue;
    if (same_text_ignoring_case(json_text(member(e, "directory")), *folder)) continue;
    kept.push_back(e);
  }
  kept.push_back(entry);
  reg.skills = std::move(kept);
  if (auto s = registry::save(reg, env.clock); !s) return std::unexpected(s.error());
  auto [all, results] = target_sync::sync_to_targets(*folder, targets, env.hooks);
  registry::append_activity(Json{{"action", "install"},
                                 {"name", entry["name"]},
                                 {"directory", *folder},
                                 {"targets", target_list},
                                 {"source", owner + "/" + repo}},
                            env.clock);
  // The flag goes on a copy because it belongs to the answer and is not stored in the registry.
  Json out_skill = entry;
  out_skill["managed"] = true;
  return Json{{"ok", true}, {"skill", out_skill}, {"targetResults", results}};
}

}  // namespace quilm::skills_hub::lifecycle
