/*
 * Places managed skills in the engines' skills folders, removes them there, and lists and reads
 * the skills found in any of these places. A sync clears what stands at the engine's entry, links
 * the managed folder there and falls back to a copy if linking fails. Listing joins the registry's
 * entries with a scan of the target and provided folders, leaving out scanned names that are
 * managed. Syncing and removing change the folders under the hub mutex; the state of a target is
 * read from the disk and not taken from the registry alone.
 */
#include "skills_hub/sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/orderings.h"
#include "core/text.h"
#include "skills_hub/folders.h"
#include "skills_hub/targets.h"

namespace quilm::skills_hub::target_sync {

namespace {

// 512 KiB of a SKILL.md at most are returned by skill_content, with a flag when the text was cut.
constexpr size_t kContentCap = 524'288;

// stat follows links, so a dangling link reads as absent. Callers that must notice one ask
// is_symlink as well.
bool exists_following(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::vector<std::string> string_list(const Json* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// "group/demo" gives "demo", and a path without a slash comes back whole.
std::string last_segment(std::string_view p) {
  auto at = p.rfind('/');
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}

// What stands at an engine entry that a sync is about to replace. A link, or a folder whose files
// equal the managed copy's, is ours to replace; anything else is the user's own and is moved into
// the hub's trash, where it can be taken back by hand.
void clear_entry(const stdfs::path& entry, const stdfs::path& managed, const SyncHooks& hooks) {
  struct stat st {};
  // lstat looks at the entry itself, so a link is judged as a link and not by the folder it leads
  // to. With nothing there, there is nothing to clear.
  if (::lstat(entry.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode) ||
      (S_ISDIR(st.st_mode) && fsutil::tree_signature(entry) == fsutil::tree_signature(managed))) {
    fsutil::remove_path(entry);
    return;
  }
  const Clock& clock = hooks.clock ? *hooks.clock : Clock::system();
  const auto trash = trash_dir();
  std::error_code ec;
  quilm::fs::create_dirs(trash, ec);
  // Time and random characters go before the old name, so skills of the same name moved aside from
  // several engines do not collide in the trash.
  const auto aside = trash / ("displaced-" + std::to_string(clock.wall_ms()) + "-" +
                              ids::uuid_v4_simple().substr(0, 8) + "-" + entry.filename().string());
  if (::rename(entry.c_str(), aside.c_str()) != 0) {
    // EXDEV means that the trash lies on another file system, where rename cannot reach. The entry
    // is then copied, and removed only once the copy is complete, so a failure on the way leaves
    // the user's files in place.
    if (errno != EXDEV) return;  // left in place; the link below then fails and the copy refuses
    if (S_ISDIR(st.st_mode)) {
      if (!fs::copy_tree(entry, aside)) return;
    } else {
      auto bytes = fs::read_file(entry);
      if (!bytes || !fs::write_file_atomic(aside, *bytes)) return;
    }
    fsutil::remove_path(entry);
  }
  log::line("skills_hub", "moved " + entry.string() + " aside to " + aside.string() +
                              " before linking the managed copy there");
}

}  // namespace

// Each entry is tested by id and then by key before the next one is looked at. An earlier key
// therefore beats a later id: with entries {id a, key x} and {id x}, the text "x" gives 0.
std::optional<size_t> find_entry(const Json& skills, std::string_view text) {
  if (!skills.is_array()) return std::nullopt;
  for (size_t i = 0; i < skills.size(); ++i) {
    const Json* id = member(skills[i], "id");
    if (id && id->is_string() && id->get_ref<const std::string&>() == text) return i;
    const Json* key = member(skills[i], "key");
    if (key && key->is_string() && key->get_ref<const std::string&>() == text) return i;
  }
  return std::nullopt;
}

std::optional<std::string> source_path_of(std::string_view directory) {
  auto reg = registry::load();
  for (const auto& e : reg.skills) {
    // Entries in the trash are passed over, so an active entry of the same folder name can still
    // be found.
    if (registry::is_trashed(e)) continue;
    if (!same_text_ignoring_case(json_text(member(e, "directory")), directory)) continue;
    const Json* s = member(e, "sourcePath");
    if (s && s->is_string()) return s->get<std::string>();
    // The first active entry of that name decides: without a sourcePath the answer is nothing, and
    // later entries are not asked.
    return std::nullopt;
  }
  return std::nullopt;
}

HubResult<void> sync_one(std::string_view directory, std::string_view target_id, const SyncHooks& hooks) {
  const auto* target = core::find_target(target_id);
  if (!target) return std::unexpected(HubError::internal("Unsupported target: " + std::string(target_id)));
  auto managed = fsutil::managed_path(directory);
  if (!managed) return std::unexpected(managed.error());
  // Checked before any root is touched, since a link to a missing folder would dangle after the
  // old entry had been cleared away.
  if (!exists_following(*managed))
    return std::unexpected(HubError::internal("Managed skill not found: " + std::string(directory)));
  const auto source = source_path_of(directory);
  std::lock_guard lock(hub_mutex());
  // A target may have several roots. The first failure ends the call, and roots already handled
  // keep their new link or copy.
  for (const auto& root : core::skills_roots(*target)) {
    auto entry = fsutil::resolve_inside(root, directory);
    if (!entry)
      return std::unexpected(HubError::internal("Invalid skill directory: " + std::string(directory)));
    // This entry is the folder the skill came from. Going on would make clear_entry remove or move
    // the user's source, so it is left alone.
    if (source && fsutil::lexical_absolute(*source) == fsutil::lexical_absolute(*entry)) continue;
    // Must come before clear_entry: if one folder lay inside the other, clearing the entry could
    // take the managed copy with it.
    if (auto g = fsutil::guard_not_nested(*managed, *entry); !g) return g;
    std::error_code ec;
    quilm::fs::create_dirs(entry->parent_path(), ec);
    if (ec) return std::unexpected(HubError::from_io(ec));
    clear_entry(*entry, *managed, hooks);
    // clear_entry returns nothing, so its outcome is read from the disk. The link test catches a
    // dangling link, which exists_following does not see.
    if (fsutil::is_symlink(*entry) || exists_following(*entry)) {
      // Something could not be moved out of the way; never write over it.
      return std::unexpected(
          HubError::conflict("Could not move the existing folder aside: " + entry->string()));
    }
    // A hook can stand in for the system call. When either answers false the tree is copied, and
    // such a copy does not follow later changes to the managed folder.
    bool linked = hooks.make_link ? hooks.make_link(*managed, *entry)
                                  : ::symlink(managed->c_str(), entry->c_str()) == 0;
    if (linked) continue;
    if (auto c = fsutil::copy_skill_tree(*managed, *entry); !c) return c;
  }
  return {};
}

std::pair<bool, Json> sync_to_targets(std::string_view directory, const std::vector<std::string>& ids,
                                      const SyncHooks& hooks) {
  // Each target is tried even after a failure, and the flag says whether all succeeded. An empty
  // list of ids gives true and an empty array.
  bool all = true;
  Json results = Json::array();
  for (const auto& id : ids) {
    auto r = sync_one(directory, id, hooks);
    if (!r) all = false;
    results.push_back(
        Json{{"target", id}, {"ok", bool(r)}, {"error", r ? Json(nullptr) : Json(r.error().message)}});
  }
  return {all, std::move(results)};
}

bool present_in_target(std::string_view directory, std::string_view target_id) {
  const auto* target = core::find_target(target_id);
  if (!target) return false;
  for (const auto& root : core::skills_roots(*target)) {
    auto entry = fsutil::resolve_inside(root, directory);
    // A dangling link counts as present too, because it still occupies the entry.
    if (entry && (exists_following(*entry) || fsutil::is_symlink(*entry))) return true;
  }
  return false;
}

Json remove_from_targets(std::string_view directory, const std::vector<std::string>& ids) {
  const auto source = source_path_of(directory);
  const auto source_abs = source ? std::optional(fsutil::lexical_absolute(*source)) : std::nullopt;
  // Held over the whole loop, so no sync can put an entry back between its removal and the check.
  // present_in_target takes no lock itself.
  std::lock_guard lock(hub_mutex());
  Json results = Json::array();
  for (const auto& id : ids) {
    bool kept = false;
    if (const auto* target = core::find_target(id)) {
      for (const auto& root : core::skills_roots(*target)) {
        auto entry = fsutil::resolve_inside(root, directory);
        if (!entry) continue;
        // The skill's own source folder is not a copy made by a sync, so it stays and the target
        // is reported as kept, which counts as ok.
        if (source_abs && fsutil::lexical_absolute(*entry) == *source_abs) {
          kept = true;
          continue;
        }
        fsutil::remove_path(*entry);
        // A nested directory such as "group/demo" would otherwise leave an empty "group" behind.
        fsutil::remove_empty_parents(entry->parent_path(), root);
      }
    }
    // Success is judged by what is still on the disk and not by the removal call. An unknown
    // target has nothing present and is reported as ok.
    const bool present = present_in_target(directory, id);
    results.push_back(Json{{"target", id},
                           {"ok", !present || kept},
                           {"kept", kept},
                           {"error", present && !kept ? Json("copy still present") : Json(nullptr)}});
  }
  return results;
}

// Gathers the relative paths of skill folders below a place, going three levels deep: "a", "a/b"
// and "a/b/c" can be found, "a/b/c/d" cannot. The caller starts with an empty prefix and depth 0.
void collect_skill_dirs(const stdfs::path& folder, const std::string& prefix, int depth,
                        std::vector<std::string>& out) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return;
  std::vector<std::pair<std::string, stdfs::file_status>> entries;
  for (; it != end; it.increment(ec)) {
    // An error midway ends the reading, but the names gathered so far are still used.
    if (ec) break;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    entries.emplace_back(it->path().filename().string(), st);
  }
  // Directory order is unspecified. Sorting makes the result repeatable, which matters because
  // local_items takes name and description from the first find.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [raw, st] : entries) {
    const bool link = stdfs::is_symlink(st);
    if (!link && !stdfs::is_directory(st)) continue;
    // The raw name opens the folder below, while the repaired UTF-8 name goes into the result.
    const std::string name = text::from_utf8_lossy(raw);
    if (name.empty() || name[0] == '.') continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // A folder with a skill file is a skill and is not searched further, so skills nested inside
    // another are not listed.
    if (scan::find_skill_md(folder / raw)) {
      out.push_back(rel);
      continue;
    }
    // A link may itself be a skill, but its subfolders are not searched, which keeps a link to a
    // parent folder from looping.
    if (!link && depth < 2) collect_skill_dirs(folder / raw, rel, depth + 1, out);
  }
}

namespace {

// A managed skill as listed: its registry entry with the state of each target's link ("synced",
// "orphan" for a dangling link or a target the registry lists without one, else "off").
Json managed_item(const Json& e, const std::string& dir) {
  const auto& table = core::target_table();
  const auto listed = string_list(member(e, "targets"));
  // A copy is changed and the registry's own entry stays as it is; an entry that is no object
  // becomes an empty one.
  Json item = e.is_object() ? e : Json::object();
  Json synced = Json::array();
  Json states = Json::object();
  for (const auto& t : table) {
    std::string state = "off";
    for (const auto& root : core::skills_roots(t)) {
      auto entry = fsutil::resolve_inside(root, dir);
      if (!entry) continue;
      if (exists_following(*entry)) {
        state = "synced";
        break;
      }
      // No break here: a later root may still hold the skill, and "synced" then replaces "orphan".
      if (fsutil::is_symlink(*entry)) state = "orphan";
    }
    if (state == "off" && std::find(listed.begin(), listed.end(), t.id) != listed.end()) state = "orphan";
    if (state == "synced") synced.push_back(t.id);
    states[std::string(t.id)] = state;
  }
  item["managed"] = true;
  // Replaces the registry's list with the targets where the skill was found, so a recorded target
  // that lost its entry shows up only as "orphan" in the states.
  item["targets"] = std::move(synced);
  item["targetStates"] = std::move(states);
  return item;
}

// A folder that may hold skills the hub does not manage: a target's skills folder or one the
// engines provide.
struct Place {
  stdfs::path root;
  std::string target;  // set for a target's folder
  std::string kind;    // set for a provided folder
};

// A local skill's first listing, every target "off" until a place shows it there.
Json local_item(const std::string& p, const std::string& name, const std::string& description,
                const std::string& kind) {
  // Each target in the table gets a key, so a reader can look up any of them without a test. Only
  // the kind "local" is writable; the others are marked readonly.
  Json states = Json::object();
  for (const auto& t : core::target_table()) states[std::string(t.id)] = "off";
  return Json{{"id", "local:" + p},           {"key", "local:" + p},      {"name", name},
              {"description", description},   {"directory", p},           {"readmeUrl", nullptr},
              {"repoOwner", nullptr},         {"repoName", nullptr},      {"repoBranch", nullptr},
              {"installedAt", nullptr},       {"managed", false},         {"sourceKind", kind},
              {"readonly", kind != "local"},  {"targets", Json::array()}, {"targetStates", std::move(states)},
              {"targetPaths", Json::object()}};
}

// The skills of the places that the hub does not manage, one item per folder name (case
// ignored): the most telling source kind, every target that has it, and where it lies.
Json local_items(const std::vector<Place>& places, const std::vector<std::string>& managed_names) {
  Json locals = Json::array();
  // Maps the lower-case path to its index in locals. An index stays valid when push_back moves the
  // items, which a reference would not.
  std::map<std::string, size_t> by_key;
  for (const auto& place : places) {
    std::vector<std::string> found;
    collect_skill_dirs(place.root, "", 0, found);
    for (const auto& p : found) {
      const std::string lower = text::to_lower(p);
      // managed_names must already be in lower case, as list_skills fills it, for this comparison
      // to ignore case.
      if (p.empty() || std::find(managed_names.begin(), managed_names.end(), lower) != managed_names.end())
        continue;
      const auto full = place.root / p;
      auto md = scan::find_skill_md(full);
      if (!md) continue;
      const std::string text = read_text(*md).value_or("");
      auto seg = fsutil::safe_name(p);
      auto [name, description] = scan::read_skill_meta(text, seg ? *seg : p);
      // The built-in skill's name decides first, wherever the folder lies. Otherwise a provided
      // folder gives its own kind and a target's folder gives "local".
      const std::string kind = last_segment(p) == core::kBuiltinSkill ? "builtin"
                               : place.target.empty()                 ? place.kind
                                                                      : "local";
      auto at = by_key.find(lower);
      if (at == by_key.end()) {
        locals.push_back(local_item(p, name, description, kind));
        at = by_key.emplace(lower, locals.size() - 1).first;
      } else {
        Json& item = locals[at->second];
        // Only a higher rank replaces the kind, so a tie keeps the first one. Name and description
        // stay those of the first find, and readonly must change together with the kind.
        if (core::source_kind_rank(kind) > core::source_kind_rank(json_text(item["sourceKind"]))) {
          item["sourceKind"] = kind;
          item["readonly"] = kind != "local";
        }
      }
      Json& item = locals[at->second];
      if (!place.target.empty()) {
        auto& targets = item["targets"];
        if (std::find(targets.begin(), targets.end(), Json(place.target)) == targets.end())
          targets.push_back(place.target);
        item["targetStates"][place.target] = "synced";
        // With several roots for one target, the path from the first root that has the skill is
        // kept.
        if (!item["targetPaths"].contains(place.target)) item["targetPaths"][place.target] = full.string();
      } else {
        // A provided folder is no target, so its path is filed under kind and root, and targets
        // and targetStates stay untouched.
        const std::string key = kind + ":" + place.root.string();
        if (!item["targetPaths"].contains(key)) item["targetPaths"][key] = full.string();
      }
    }
  }
  return locals;
}

}  // namespace

Json list_skills(const Clock& clock) {
  // Runs before the load, so the registry read next already lacks the expired entries.
  registry::purge_expired_trash(clock);
  const auto reg = registry::load();
  const auto& table = core::target_table();
  Json managed_items = Json::array();
  std::vector<std::string> managed_names;
  for (const auto& e : reg.skills) {
    // A trashed skill is not put into managed_names either, so a folder of that name still lying
    // at an engine is listed as a local skill.
    if (registry::is_trashed(e)) continue;
    const std::string dir = json_text(member(e, "directory"));
    managed_items.push_back(managed_item(e, dir));
    managed_names.push_back(text::to_lower(dir));
  }

  std::vector<Place> places;
  for (const auto& t : table)
    for (auto& r : core::skills_roots(t)) places.push_back({r, std::string(t.id), {}});
  // Provided folders come after the targets, so a skill found in both takes its name and
  // description from the target's folder.
  for (auto& [r, kind] : core::provided_skill_roots()) places.push_back({r, {}, kind});
  Json locals = local_items(places, managed_names);

  std::vector<Json> all;
  for (auto& m : managed_items) all.push_back(std::move(m));
  for (auto& l : locals) all.push_back(std::move(l));
  // The sort is stable: skills that compare equal keep the order built above, managed ones before
  // local ones.
  std::stable_sort(all.begin(), all.end(), orderings::skills_by_name);
  Json out = Json::array();
  for (auto& j : all) out.push_back(std::move(j));
  return out;
}

HubResult<Json> skill_content(std::string_view rel) {
  auto clean = fsutil::visible_rel_path(rel);
  if (!clean) return std::unexpected(HubError::invalid_input("Invalid skill directory"));
  std::vector<stdfs::path> candidates;
  // The order of the candidates is the order of preference: the managed copy, then the targets'
  // folders, then the provided ones. The first that holds a skill file is used.
  if (auto m = fsutil::managed_path(*clean)) candidates.push_back(*m);
  for (const auto& t : core::target_table())
    for (const auto& root : core::skills_roots(t))
      if (auto p = fsutil::resolve_inside(root, *clean)) candidates.push_back(*p);
  for (const auto& [root, kind] : core::provided_skill_roots())
    if (auto p = fsutil::resolve_inside(root, *clean)) candidates.push_back(*p);
  for (const auto& c : candidates) {
    auto md = scan::find_skill_md(c);
    if (!md) continue;
    auto read = read_capped(*md, kContentCap);
    // A skill file that was found but cannot be read ends the search with its error; later
    // candidates are not tried instead.
    if (!read) return std::unexpected(read.error());
    // A cut at the cap can split a multi-byte character, and the lossy conversion below keeps the
    // markdown valid UTF-8 for the JSON.
    const bool truncated = read->second;
    const std::string& kept = read->first;
    return Json{{"directory", *clean},
                {"path", md->string()},
                {"markdown", text::from_utf8_lossy(kept)},
                {"truncated", truncated}};
  }
  return std::unexpected(HubError::not_found("SKILL.md not found for this skill"));
}

}  // namespace quilm::skills_hub::target_sync
