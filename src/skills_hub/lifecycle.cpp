/*
 * Moves installed skills through the rest of their life: into the trash and back, between targets,
 * and from a target's own folder into management. The operations take the hub lock, load the
 * registry, change folders on disk, save the registry where it changed, and log the action. An
 * uninstalled skill whose folder reached the trash keeps its registry entry, marked with the trash
 * name and former targets, and restore works from that entry. Results for single targets are
 * returned in the answer and do not abort the operation.
 */
#include "skills_hub/lifecycle.h"

#include <sys/stat.h>

#include <cstdio>

#include "core/fs.h"
#include "core/ids.h"
#include "skills_hub/folders.h"
#include "skills_hub/targets.h"

namespace quilm::skills_hub {

std::optional<std::vector<std::string>> string_list(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // Other element types are dropped silently: ["a", 3] gives {"a"}. An empty array gives an empty
  // list, which callers can tell from a missing one.
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

namespace lifecycle {

namespace {

// Uninstall clears this whole table and not just the entry's recorded targets, so a copy the
// registry does not know of goes too.
std::vector<std::string> all_target_ids() {
  std::vector<std::string> ids;
  for (const auto& t : core::target_table()) ids.emplace_back(t.id);
  return ids;
}

// Gives JSON null for a missing name, so the log record still has the key.
Json name_of(const Json& entry) {
  const Json* n = member(entry, "name");
  return n ? *n : Json(nullptr);
}

// Takes a copy, so the flag never reaches the registry. A non-object is replaced first because
// arrays and strings cannot be indexed by key.
Json with_managed(Json entry) {
  if (!entry.is_object()) entry = Json::object();
  entry["managed"] = true;
  return entry;
}

// Starts from an explicit array so that an empty list is stored as [] and not as null.
Json text_list(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Records `action` on the managed skill `entry` in the activity log and answers with the skill and
// the results of its targets.
Json logged_skill_answer(const char* action, const Json& entry, const std::string& directory,
                         const std::vector<std::string>& targets, Json results, const Env& env) {
  registry::append_activity(Json{{"action", action},
                                 {"name", name_of(entry)},
                                 {"directory", directory},
                                 {"targets", text_list(targets)}},
                            env.clock);
  return Json{{"ok", true}, {"skill", with_managed(entry)}, {"targetResults", std::move(results)}};
}

// Requested targets are synced, every other target of the table loses its copy.
Json apply_targets(const std::string& directory, const std::vector<std::string>& requested, const Env& env) {
  // Walks the table, not the request, so results come in table order and an unknown requested id
  // would be passed over unnoticed; callers validate first. An empty request removes the skill
  // from every target. A failed sync becomes a result with ok false and the loop goes on.
  Json results = Json::array();
  for (const auto& t : core::target_table()) {
    const std::string id(t.id);
    if (std::find(requested.begin(), requested.end(), id) != requested.end()) {
      auto r = target_sync::sync_one(directory, id, env.hooks);
      results.push_back(
          Json{{"target", id}, {"ok", bool(r)}, {"error", r ? Json(nullptr) : Json(r.error().message)}});
    } else {
      for (auto& r : target_sync::remove_from_targets(directory, {id})) results.push_back(r);
    }
  }
  return results;
}

// Finds the first entry for a folder, ignoring case. With `live_only` trashed entries are passed
// over: import_local counts them as occupying the folder, delete_local does not.
std::optional<size_t> entry_by_directory(const Json& skills, std::string_view directory, bool live_only) {
  for (size_t i = 0; i < skills.size(); ++i) {
    if (live_only && registry::is_trashed(skills[i])) continue;
    if (same_text_ignoring_case(json_text(member(skills[i], "directory")), directory)) return i;
  }
  return std::nullopt;
}

// Compares as JSON values, so type and case must match. Entries without an id are kept.
Json without_id(const Json& skills, const Json& id) {
  Json kept = Json::array();
  for (const auto& e : skills) {
    const Json* eid = member(e, "id");
    if (!(eid && *eid == id)) kept.push_back(e);
  }
  return kept;
}

}  // namespace

// Takes the skill away from every target, then tries to move the managed copy to the trash. The
// answer's "trashed" tells whether restore is possible; a managed folder that is already gone
// still has its entry removed.
HubResult<Json> uninstall(std::string_view id, const Env& env) {
  std::lock_guard lock(hub_mutex());
  auto reg = registry::load();
  auto at = target_sync::find_entry(reg.skills, id);
  if (!at) return std::unexpected(HubError::not_found("Managed skill not found"));
  const Json entry = reg.skills[*at];
  const std::string directory = json_text(member(entry, "directory"));
  const Json* eid = member(entry, "id");
  const Json entry_id = eid && eid->is_string() ? *eid : Json(nullptr);
  auto managed = fsutil::managed_path(directory);
  // Resolved before anything is deleted, so an entry with an unusable directory fails with the
  // target copies untouched.
  if (!managed) return std::unexpected(managed.error());
  Json removed = target_sync::remove_from_targets(directory, all_target_ids());
  Json record{{"action", "uninstall"}, {"name", name_of(entry)}, {"directory", directory}};

  struct stat st {};
  if (::lstat(managed->c_str(), &st) == 0) {
    std::error_code ec;
    quilm::fs::create_dirs(trash_dir(), ec);
    if (ec) return std::unexpected(HubError::from_io(ec));
    const int64_t now = env.clock.wall_ms();
    // A directory may contain slashes, and base64url has none, so the trash name is a single
    // component: "a/b" at time 1700 becomes "YS9i-1700". The time keeps repeated uninstalls of one
    // skill apart.
    const std::string trashed = ids::base64url_encode(directory) + "-" + std::to_string(now);
    if (::rename(managed->c_str(), (trash_dir() / trashed).c_str()) == 0) {
      fsutil::remove_empty_parents(managed->parent_path(), managed_dir());
      // The entry stays in the registry as the record restore needs. Its targets move to
      // previousTargets and the live list is emptied, since no target holds a copy any more.
      Json copy = entry.is_object() ? entry : Json::object();
      copy["trashedAt"] = now;
      copy["trashedDirectory"] = trashed;
      const Json* prev = member(entry, "targets");
      copy["previousTargets"] = prev ? *prev : Json::array();
      copy["targets"] = Json::array();
      reg.skills = without_id(reg.skills, entry_id);
      reg.skills.push_back(copy);
      if (auto s = registry::save(reg, env.clock); !s) return std::unexpected(s.error());
      // Runs after the save, so the registry on disk already describes the newly trashed copy.
      registry::purge_expired_trash(env.clock);
      registry::append_activity(record, env.clock);
      return Json{{"ok", true},
                  {"trashed", true},
                  {"restoreId", entry_id},
                  {"ttlMs", registry::kRestoreWindowMs},
                  {"targetResults", removed}};
    }
    // Reached when the rename failed, for instance with the trash on another filesystem. The copy
    // is then deleted outright and the answer says it was not trashed.
    fsutil::remove_path(*managed);
    fsutil::remove_empty_parents(managed->parent_path(), managed_dir());
  }
  reg.skills = without_id(reg.skills, entry_id);
  if (auto s = registry::save(reg, env.clock); !s) return std::unexpected(s.error());
  registry::append_activity(record, env.clock);
  return Json{{"ok", true}, {"trashed", false}, {"targetResults", removed}};
}

// Reverses an uninstall within the restore window: moves the folder back, turns the entry live
// again and syncs it to the targets it had before.
HubResult<Json> restore(std::string_view id, const Env& env) {
  std::lock_guard lock(hub_mutex());
  auto reg = registry::load();
  auto at = target_sync::find_entry(reg.skills, id);
  if (!at) return std::unexpected(HubError::internal("Nothing to restore"));
  const Json entry = reg.skills[*at];
  auto trashed_at = registry::is_trashed(entry);
  if (!trashed_at) return std::unexpected(HubError::not_found("Nothing to restore"));
  // An age of exactly kRestoreWindowMs is still accepted; one millisecond more is refused.
  if (double(env.clock.wall_ms()) - *trashed_at > double(registry::kRestoreWindowMs))
    return std::unexpected(HubError::conflict("Restore window expired"));
  const std::string trashed_name = json_text(member(entry, "trashedDirectory"));
  const std::string directory = json_text(member(entry, "directory"));
  auto managed = fsutil::managed_path(directory);
  if (!managed) return std::unexpected(managed.error());
  // The trash name comes from the registry file; it must name something inside the trash.
  auto trashed = fsutil::resolve_inside(trash_dir(), trashed_name);
  struct stat st {};
  if (!trashed || ::lstat(trashed->c_str(), &st) != 0)
    return std::unexpected(HubError::not_found("Trashed copy is missing"));
  std::error_code ec;
  quilm::fs::create_dirs(managed->parent_path(), ec);
  if (ec) return std::unexpected(HubError::from_io(ec));
  // rename cannot replace a non-empty directory, so whatever occupies the managed path is cleared
  // first. This comes after the check that the trashed copy exists, so a missing one costs
  // nothing.
  fsutil::remove_path(*managed);
  if (::rename(trashed->c_str(), managed->c_str()) != 0) return std::unexpected(HubError::from_io(errno));
  const auto targets = string_list(entry, "previousTargets").value_or(std::vector<std::string>{});
  Json restored = entry.is_object() ? entry : Json::object();
  restored["targets"] = text_list(targets);
  // These three keys mark a trashed record and have no place on a live one.
  restored.erase("trashedAt");
  restored.erase("trashedDirectory");
  restored.erase("previousTargets");
  // `at` is still the right index because reg.skills has not been changed since the lookup.
  reg.skills[*at] = restored;
  if (auto s = registry::save(reg, env.clock); !s) return std::unexpected(s.error());
  if (auto v = core::validate_targets(targets); !v) return std::unexpected(v.error());
  auto [all, results] = target_sync::sync_to_targets(directory, targets, env.hooks);
  return logged_skill_answer("restore", restored, directory, targets, std::move(results), env);
}

// Makes `targets` the complete set: those named are synced and all others lose their copy. An
// empty list therefore takes the skill out of every target while the managed copy stays.
HubResult<Json> set_targets(std::string_view id, const std::vector<std::string>& targets, const Env& env) {
  std::lock_guard lock(hub_mutex());
  auto reg = registry::load();
  auto at = target_sync::find_entry(reg.skills, id);
  if (!at) return std::unexpected(HubError::internal("Managed skill not found"));
  Json entry = reg.skills[*at];
  const std::string directory = json_text(member(entry, "directory"));
  // Must precede apply_targets, which would ignore an unknown id yet remove the copies of all
  // targets not named.
  if (auto v = core::validate_targets(targets); !v) return std::unexpected(v.error());
  Json results = apply_targets(directory, targets, env);
  if (!entry.is_object()) entry = Json::object();
  entry["targets"] = text_list(targets);
  reg.skills[*at] = entry;
  if (auto s = registry::save(reg, env.clock); !s) return std::unexpected(s.error());
  return logged_skill_answer("set_targets", entry, directory, targets, std::move(results), env);
}

// Adopts a skill found in a target's folder by copying it into management under an id starting
// with "local:". Importing one that is already adopted changes its targets, or with none given
// just returns its entry.
HubResult<Json> import_local(std::string_view raw, const std::vector<std::string>& targets, const Env& env) {
  auto clean = fsutil::visible_rel_path(raw);
  if (!clean) return std::unexpected(HubError::internal("Invalid skill directory"));
  if (auto kind = core::provided_skill_kind(*clean))
    return std::unexpected(HubError::readonly("This skill is provided by the app or a plugin (" + *kind +
                                              "); importing it as a managed copy is not supported"));
  std::lock_guard lock(hub_mutex());
  auto reg = registry::load();
  if (auto at = entry_by_directory(reg.skills, *clean, false)) {
    const Json& entry = reg.skills[*at];
    std::string ref = json_text(member(entry, "id"));
    if (ref.empty()) ref = json_text(member(entry, "key"));
    // The prefix tells adopted skills from repository ones: "local:notes" may be imported again,
    // "acme/tools:notes" is a conflict.
    if (!ref.starts_with("local:"))
      return std::unexpected(HubError::conflict("Skill directory \"" + *clean +
                                                "\" is already managed by another installed skill"));
    // set_targets locks hub_mutex() again while this function holds it, which relies on that mutex
    // being recursive.
    if (!targets.empty()) return set_targets(json_text(member(entry, "id")), targets, env);
    Json out = with_managed(entry);
    const Json* t = member(entry, "targets");
    out["targets"] = t ? *t : Json::array();
    return Json{{"ok", true}, {"skill", out}};
  }
  // The first folder with a SKILL.md wins, in table order and then root order. The inner break
  // leaves just the roots loop, hence the second test of `source`.
  std::optional<stdfs::path> source;
  for (const auto& t : core::target_table()) {
    for (const auto& root : core::skills_roots(t)) {
      auto p = fsutil::resolve_inside(root, *clean);
      if (p && scan::find_skill_md(*p)) {
        source = p;
        break;
      }
    }
    if (source) break;
  }
  if (!source) return std::unexpected(HubError::not_found("Local skill not found"));
  auto managed = fsutil::managed_path(*clean);
  if (!managed) return std::unexpected(managed.error());
  if (auto v = core::validate_targets(targets); !v) return std::unexpected(v.error());
  if (auto c = fsutil::copy_skill_tree(*source, *managed); !c) return std::unexpected(c.error());
  std::string text;
  if (auto md = scan::find_skill_md(*managed)) text = read_text(*md).value_or("");
  auto [name, description] = scan::read_skill_meta(text, fsutil::safe_name(*clean).value_or(""));
  // With no targets given, those that already have the skill are kept. Passing the empty list on
  // would make apply_targets delete the very copies being adopted.
  std::vector<std::string> effective = targets;
  if (effective.empty())
    for (const auto& t : core::target_table())
      if (target_sync::present_in_target(*clean, t.id)) effective.emplace_back(t.id);
  // No sourceSignature is stored and the repository fields are null, so check_updates does not
  // cover adopted skills.
  Json entry{{"id", "local:" + *clean},
             {"key", "local:" + *clean},
             {"name", name},
             {"description", description},
             {"directory", *clean},
             {"sourceDirectory", *clean},
             {"readmeUrl", nullptr},
             {"repoOwner", nullptr},
             {"repoName", nullptr},
             {"repoBranch", nullptr},
             {"installedAt", env.clock.wall_ms()},
             {"contentHash", fsutil::tree_signature(*managed)},
             {"sourcePath", source->string()},
             {"targets", text_list(effective)}};
  // Appending cannot create a duplicate, as entry_by_directory found no entry for this folder
  // under the same lock.
  reg.skills.push_back(entry);
  if (auto s = registry::save(reg, env.clock); !s) return std::unexpected(s.error());
  Json results = apply_targets(*clean, effective, env);
  return logged_skill_answer("import", entry, *clean, effective, std::move(results), env);
}

// Deletes copies from targets for a skill the hub does not manage. The registry is read but not
// saved; the activity log is the one record of it.
HubResult<Json> delete_local(std::string_view raw, const std::vector<std::string>& targets, const Env& env) {
  auto clean = fsutil::visible_rel_path(raw);
  if (!clean) return std::unexpected(HubError::internal("Invalid skill directory"));
  if (auto kind = core::provided_skill_kind(*clean))
    return std::unexpected(HubError::readonly("This skill is provided by the app, the engine, or a plugin (" +
                                              *kind + "); it is read-only here"));
  std::lock_guard lock(hub_mutex());
  auto reg = registry::load();
  if (entry_by_directory(reg.skills, *clean, true))
    return std::unexpected(HubError::conflict(
        "This skill is managed by the app; uninstall it instead of deleting the engine copies"));
  // An empty request means every target here, whereas in set_targets it means none.
  const auto chosen = targets.empty() ? all_target_ids() : targets;
  if (auto v = core::validate_targets(chosen); !v) return std::unexpected(v.error());
  Json removed = target_sync::remove_from_targets(*clean, chosen);
  registry::append_activity(
      Json{{"action", "delete_local"}, {"directory", *clean}, {"targets", text_list(chosen)}}, env.clock);
  return Json{{"ok", true}, {"targetResults", removed}};
}

}  // namespace lifecycle
}  // namespace quilm::skills_hub
