/*
 * Carries an older sidebar over in two runs, each skipped once its marker row exists. The
 * workspace run reads one JSON array, writes top-level folders before worktree children, then
 * renumbers the remaining rows behind them, in one transaction. The group run merges group lists
 * into the settings document, which gives a map from old group ids to current ones, and uses that
 * map to fill group ids in the workspace rows. Locks follow one order: the settings lock first,
 * the database writer inside it.
 */
#include "settings/legacy_import.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/fs.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "settings/db_query.h"
#include "settings/paths.h"

namespace quilm::db {
namespace stdfs = std::filesystem;

namespace {

// The former version's files are small; anything far larger is not one of them.
constexpr size_t kMaxLegacyFile = size_t(64) << 20;

// The pointer refers into `obj`, so it is valid only while that document lives unchanged; null
// covers a non-object, a missing key and a value that is not a string.
const std::string* string_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The value at "/settings/<key>", when "settings" is an object that has it.
const Json* settings_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto s = obj.find("settings");
  if (s == obj.end() || !s->is_object()) return nullptr;
  auto it = s->find(key);
  return it == s->end() ? nullptr : &*it;
}

const std::string* group_id_of(const Json& obj) {
  const Json* g = settings_member(obj, "groupId");
  return g && g->is_string() ? g->get_ptr<const std::string*>() : nullptr;
}

// nlohmann counts unsigned values as integers too, and its parser stores non-negative numbers as
// unsigned, so the signed case is taken first and the unsigned one is range-checked. 7 and -7 both
// pass; 9223372036854775808, one above the largest value, and 1.5 give nothing.
std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

std::optional<Json> read_json_quietly(const stdfs::path& path) {
  auto text = fs::read_file(path, kMaxLegacyFile);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// ---- workspaces -----------------------------------------------------------------------------

struct LegacyEntry {
  size_t pos;
  // Borrowed from the parsed array, which must outlive the entry and stay unmodified.
  const Json* obj;
  std::string path;  // trimmed
};

// A blank name falls back to the last path component: "/home/me/proj" gives "proj", and a path
// without a slash is used whole.
std::string name_of(const Json& obj, const std::string& trimmed_path) {
  if (const auto* n = string_at(obj, "name"); n && !text::trim(*n).empty()) return *n;
  auto slash = trimmed_path.rfind('/');
  return slash == std::string::npos ? trimmed_path : trimmed_path.substr(slash + 1);
}

std::optional<std::string> stored_group_of(const Json& obj) {
  if (const auto* g = group_id_of(obj); g && !text::trim(*g).empty()) return *g;
  return std::nullopt;
}

// The element's id, or a fresh one when it has none or when the id already names a row for
// another folder (two entries of the file sharing an id, or an id reused since): inserting it
// again would fail the whole import at every start.
Result<std::string> id_for(sqlite::Connection& w, const Json& obj, const std::string& path) {
  const auto* id = string_at(obj, "id");
  if (!id || id->empty()) return ids::uuid_v4();
  // Sees rows inserted earlier in the same transaction too, so the second of two entries sharing
  // an id but not a path gets a fresh one.
  auto other =
      QTRY(sqlite::optional(query_row_string_with_param(w, "SELECT path FROM workspaces WHERE id=?1", *id)));
  if (other && *other != path) return ids::uuid_v4();
  return *id;
}

// Gathers the rows into a vector before returning, so callers can update the same table while
// going through the result.
Result<std::vector<std::pair<std::string, std::string>>> id_path_rows(sqlite::Connection& w,
                                                                      std::string_view sql) {
  auto st = QTRY(w.prepare(sql));
  return QTRY(st.map([](const sqlite::Row& r) -> sqlite::Result<std::pair<std::string, std::string>> {
    auto id = r.text(0);
    if (!id) return std::unexpected(std::move(id).error());
    auto path = r.text(1);
    if (!path) return std::unexpected(std::move(path).error());
    return std::pair{std::move(*id), std::move(*path)};
  }));
}

// An error returned from here keeps the caller from writing the marker, so the import is tried
// again; single entries that are not objects or lack a usable path are skipped instead.
Result<void> import_workspace_file(sqlite::Connection& w, const stdfs::path& legacy) {
  auto text = fs::read_file_reason(legacy, kMaxLegacyFile);
  if (!text) return fail(fmt::format("read {}: {}", legacy.string(), text.error()));
  auto parsed = json::parse(*text);
  if (!parsed) return fail(fmt::format("parse {}: {}", legacy.string(), parsed.error()));
  Json doc = std::move(*parsed);
  if (!doc.is_array())
    return fail(fmt::format("parse {}: {}", legacy.string(), json::err::invalid_type(doc, "a sequence")));

  // Top-level folders and children are kept apart because a child's row needs its parent's row id.
  // The mere presence of a string `parentId`, even an empty one, makes an entry a child.
  std::vector<LegacyEntry> top, children;
  for (size_t i = 0; i < doc.size(); ++i) {
    const Json& e = doc[i];
    if (!e.is_object()) continue;
    const auto* p = string_at(e, "path");
    if (!p) continue;
    std::string path(text::trim(*p));
    if (path.empty()) continue;
    (string_at(e, "parentId") ? children : top).push_back({i, &e, std::move(path)});
  }
  // Ungrouped first, then by group, by position within the group (none last), then file order.
  auto key = [](const LegacyEntry& e) {
    // Ungrouped entries yield false, which sorts before true. With sortOrder 5 and no group the
    // key is (false, "", 5, pos), which precedes (true, "a", 0, pos).
    const auto* g = group_id_of(*e.obj);
    bool has_group = g && !g->empty();
    std::int64_t order = std::numeric_limits<std::int64_t>::max();
    if (const Json* s = settings_member(*e.obj, "sortOrder"))
      if (auto v = as_i64(*s)) order = *v;
    return std::tuple(has_group, has_group ? *g : std::string(), order, e.pos);
  };
  std::stable_sort(top.begin(), top.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });

  auto tx = QTRY(w.transaction());
  // Runs on through all three passes: two top-level entries and one child take 0, 1 and 2, and the
  // remaining rows start at 3.
  std::int64_t counter = 0;
  std::set<std::string> imported;

  // A folder already in the table keeps its id, its name and any group it has; its position comes
  // from the file, and so does the group where it had none.
  auto insert_top =
      QTRY(w.prepare("INSERT INTO workspaces(id, path, name, sort_order, group_id) VALUES(?1,?2,?3,?4,?5) "
                     "ON CONFLICT(path) DO UPDATE SET sort_order=excluded.sort_order, "
                     "group_id=COALESCE(workspaces.group_id, excluded.group_id)"));
  for (const auto& e : top) {
    auto id = QTRY(id_for(w, *e.obj, e.path));
    QTRY_VOID(insert_top.bind_all(id, e.path, name_of(*e.obj, e.path), counter, stored_group_of(*e.obj)));
    QTRY_VOID(insert_top.run());
    imported.insert(e.path);
    ++counter;
  }

  // Parents are looked up among the rows as they are now; children added below do not count.
  std::unordered_map<std::string, std::string> id_by_path;
  // Includes folders known before the import, and gives each the id its row really has, which can
  // differ from the one in the file.
  for (auto& [id, path] : QTRY(id_path_rows(w, "SELECT id, path FROM workspaces")))
    id_by_path.emplace(path, id);

  auto insert_child = QTRY(w.prepare(
      "INSERT INTO workspaces(id, path, name, sort_order, kind, parent_id) VALUES(?1,?2,?3,?4,'worktree',?5) "
      "ON CONFLICT(path) DO UPDATE SET kind=COALESCE(workspaces.kind, excluded.kind), "
      "parent_id=COALESCE(workspaces.parent_id, excluded.parent_id)"));
  for (const auto& e : children) {
    const std::string& parent_id = *string_at(*e.obj, "parentId");
    const Json* parent = nullptr;
    // The parent is found by its id in the file, then by its trimmed path among the rows, because
    // the row may carry another id than the file. If ids repeat, the first entry wins.
    for (const auto& cand : doc) {
      const auto* id = string_at(cand, "id");
      if (id && *id == parent_id) {
        parent = &cand;
        break;
      }
    }
    const auto* parent_path = parent ? string_at(*parent, "path") : nullptr;
    auto found = parent_path ? id_by_path.find(std::string(text::trim(*parent_path))) : id_by_path.end();
    if (found == id_by_path.end()) {
      log::line("db", fmt::format("legacy import: worktree child {} skipped (parent {} not imported)", e.path,
                                  parent_id));
      continue;
    }
    std::error_code ec;
    if (!stdfs::is_directory(e.path, ec)) {
      log::line("db", fmt::format("legacy import: worktree child {} skipped (directory gone)", e.path));
      continue;
    }
    auto id = QTRY(id_for(w, *e.obj, e.path));
    QTRY_VOID(insert_child.bind_all(id, e.path, name_of(*e.obj, e.path), counter, found->second));
    QTRY_VOID(insert_child.run());
    imported.insert(e.path);
    ++counter;
  }

  // Every other row follows the imported ones, in the sidebar's previous order.
  auto rest = QTRY(id_path_rows(w,
                                "SELECT id, path FROM workspaces ORDER BY sort_order IS NULL, sort_order, "
                                "COALESCE(last_opened_at, 0) DESC"));
  auto renumber = QTRY(w.prepare("UPDATE workspaces SET sort_order=?2 WHERE id=?1"));
  for (const auto& [id, path] : rest) {
    // Rows taken from the file are passed over by path, so the counter is spent on the others
    // alone.
    if (imported.contains(path)) continue;
    QTRY_VOID(renumber.bind_all(id, counter));
    QTRY_VOID(renumber.run());
    ++counter;
  }
  QTRY_VOID(tx.commit());
  return {};
}

// ---- groups ---------------------------------------------------------------------------------

// Removes `key` the way the settings file's map type removes a key: the last key takes its place.
void swap_remove(Json& obj, std::string_view key) {
  std::vector<std::pair<std::string, Json>> items;
  items.reserve(obj.size());
  for (auto& [k, v] : obj.items()) items.emplace_back(k, std::move(v));
  auto it = std::find_if(items.begin(), items.end(), [&](const auto& kv) { return kv.first == key; });
  if (it == items.end()) return;
  // Removing b from a, b, c, d gives a, d, c. When the key is already last there is nothing to
  // move, and assigning an element to itself is avoided.
  if (it != items.end() - 1) *it = std::move(items.back());
  items.pop_back();
  Json out = Json::object();
  for (auto& [k, v] : items) out[k] = std::move(v);
  obj = std::move(out);
}

Result<Json> read_current_settings(const stdfs::path& path) {
  // Only a missing or blank file is empty. A file that exists but cannot be read is an error: taken
  // as empty, it would be replaced below by one holding nothing but the groups.
  std::error_code ec;
  if (!stdfs::exists(path, ec) && !ec) return Json::object();
  auto text = fs::read_file_reason(path, kMaxLegacyFile);
  if (!text) return fail(fmt::format("read {}: {}", path.string(), text.error()));
  if (text::trim(*text).empty()) return Json::object();
  auto parsed = json::parse(*text);
  if (!parsed) return fail(fmt::format("parse {}: {}", path.string(), parsed.error()));
  Json doc = std::move(*parsed);
  if (!doc.is_object()) return fail(fmt::format("{}: not a JSON object", path.string()));
  return doc;
}

// Result of laying the old groups over the current ones; `changed` is set only when a group was
// added, not when ids were merely mapped.
struct GroupMerge {
  Json groups = Json::array();
  std::unordered_map<std::string, std::string> id_map;  // legacy id -> id now standing for it
  bool changed = false;
};

// Matches each old group first by exact name, then by id, and adds it only if both fail. Added
// groups join the list being searched, so a second old group of the same name maps to the first.
GroupMerge merge_groups(const Json& current, const Json& legacy_groups) {
  GroupMerge m;
  if (auto it = current.find("workspaceGroups"); it != current.end() && it->is_array()) m.groups = *it;
  std::optional<std::int64_t> max_order;
  for (const auto& g : m.groups)
    if (g.is_object())
      if (auto it = g.find("sortOrder"); it != g.end())
        if (auto v = as_i64(*it)) max_order = std::max(max_order.value_or(*v), *v);
  // New groups go after the highest position in use: 0 and 3 give 4, then 5. With no positions the
  // count starts at 0, and at the largest 64-bit value it stays there instead of overflowing.
  std::int64_t next =
      max_order ? (*max_order == std::numeric_limits<std::int64_t>::max() ? *max_order : *max_order + 1) : 0;

  for (const auto& lg : legacy_groups) {
    const auto* name = string_at(lg, "name");
    if (!name || text::trim(*name).empty()) continue;
    const auto* lid_p = string_at(lg, "id");
    std::string lid = lid_p ? *lid_p : "";
    auto same_name = std::find_if(m.groups.begin(), m.groups.end(), [&](const Json& g) {
      const auto* n = string_at(g, "name");
      return n && *n == *name;
    });
    if (same_name != m.groups.end()) {
      // The current group's id may differ from the old one, so old references are redirected to
      // it.
      if (const auto* gid = string_at(*same_name, "id"); gid && !lid.empty()) m.id_map[lid] = *gid;
      continue;
    }
    // A group renamed since keeps its id: adding the legacy group would give two groups one id.
    if (!lid.empty() && std::any_of(m.groups.begin(), m.groups.end(), [&](const Json& g) {
          const auto* gid = string_at(g, "id");
          return gid && *gid == lid;
        })) {
      m.id_map[lid] = lid;
      continue;
    }
    Json g = Json::object();
    g["id"] = lid.empty() ? ids::uuid_v4() : lid;
    g["name"] = *name;
    g["sortOrder"] = next;
    if (next < std::numeric_limits<std::int64_t>::max()) ++next;
    auto cf = lg.find("copiesFolder");
    g["copiesFolder"] = cf != lg.end() ? *cf : Json(nullptr);
    if (!lid.empty()) m.id_map[lid] = lid;
    m.groups.push_back(std::move(g));
    m.changed = true;
  }
  return m;
}

// The caller holds both the settings lock and the database writer. The settings file is read,
// merged and written here, so without that lock a save by someone else in between would be lost.
Result<void> import_groups_locked(sqlite::Connection& w, const LegacyGroupSources& src,
                                  const SettingsWriter& write_settings) {
  Json current = QTRY(read_current_settings(src.settings_json));

  Json legacy_groups = Json::array();
  if (auto legacy = read_json_quietly(src.legacy_settings_json); legacy && legacy->is_object())
    if (auto it = legacy->find("workspaceGroups"); it != legacy->end() && it->is_array()) legacy_groups = *it;

  const bool had_groups = current.contains("workspaceGroups");
  GroupMerge m = merge_groups(current, legacy_groups);
  bool changed = m.changed;

  // Group ids that exist after the merge; assignments to others are dropped so that no row is
  // pointed at a missing group.
  std::set<std::string> known;
  for (const auto& g : m.groups)
    if (const auto* id = string_at(g, "id")) known.insert(*id);

  std::vector<std::pair<std::string, std::string>> by_id;  // (workspace id, group id)
  if (auto it = current.find("workspaceGroupAssignments"); it != current.end()) {
    if (it->is_object())
      for (auto& [ws, gid] : it->items())
        if (gid.is_string() && known.contains(gid.get<std::string>()))
          by_id.emplace_back(ws, gid.get<std::string>());
    swap_remove(current, "workspaceGroupAssignments");
    changed = true;
  }

  std::vector<std::pair<std::string, std::string>> by_path;  // (trimmed path, group id)
  if (auto legacy = read_json_quietly(src.legacy_workspaces_json); legacy && legacy->is_array()) {
    for (const auto& e : *legacy) {
      const auto* p = string_at(e, "path");
      const auto* g = group_id_of(e);
      if (!p || !g || text::trim(*p).empty()) continue;
      // The mapping is tried before the plain id, because an old id can stand for a group that now
      // has another one. An id found in neither place skips the entry.
      std::string gid;
      if (auto mapped = m.id_map.find(*g); mapped != m.id_map.end())
        gid = mapped->second;
      else if (known.contains(*g))
        gid = *g;
      else
        continue;
      by_path.emplace_back(std::string(text::trim(*p)), std::move(gid));
    }
  }

  if (!m.groups.empty() || had_groups) current["workspaceGroups"] = m.groups;
  if (changed) {
    std::string body = json::dump_pretty(current);
    if (write_settings)
      QTRY_VOID(write_settings(src.settings_json, body));
    else
      QTRY_VOID(fs::write_file_atomic(src.settings_json, body));
  }

  auto tx = QTRY(w.transaction());
  // Assignments from the settings file run before those from the old workspace list. Since both
  // touch only rows without a group, the first to match a row wins, and a group already stored is
  // kept.
  auto set_by_id = QTRY(w.prepare("UPDATE workspaces SET group_id=?2 WHERE id=?1 AND group_id IS NULL"));
  for (const auto& [ws, gid] : by_id) {
    QTRY_VOID(set_by_id.bind_all(ws, gid));
    QTRY_VOID(set_by_id.run());
  }
  auto set_by_path = QTRY(w.prepare("UPDATE workspaces SET group_id=?2 WHERE path=?1 AND group_id IS NULL"));
  for (const auto& [path, gid] : by_path) {
    QTRY_VOID(set_by_path.bind_all(path, gid));
    QTRY_VOID(set_by_path.run());
  }
  QTRY_VOID(tx.commit());
  return {};
}

}  // namespace

Result<void> write_marker(sqlite::Connection& w, std::string_view key) {
  QTRY(w.execute("INSERT OR REPLACE INTO meta(key, value) VALUES(?1, '1')", key));
  return {};
}

bool marker_set(sqlite::Connection& w, std::string_view key) {
  // A missing row, and any failure to read it, count as "not imported yet".
  return query_row_string_with_param(w, "SELECT value FROM meta WHERE key=?1", std::string(key)).has_value();
}

Result<void> import_legacy_workspaces(Db& db) {
  return import_legacy_workspaces_from(db, paths::legacy_workspaces_json_path());
}

Result<void> import_legacy_workspaces_from(Db& db, const stdfs::path& legacy) {
  auto w = db.writer();
  if (marker_set(*w, kLegacyWorkspacesMarker)) return {};
  std::error_code ec;
  // An absent file is not an error: the marker is written anyway, so a file that turns up later is
  // not imported. An import error returns before the marker.
  if (stdfs::is_regular_file(legacy, ec)) QTRY_VOID(import_workspace_file(*w, legacy));
  return write_marker(*w, kLegacyWorkspacesMarker);
}

LegacyGroupSources default_legacy_group_sources() {
  return {paths::settings_json_path(), paths::legacy_settings_json_path(),
          paths::legacy_workspaces_json_path()};
}

Result<void> import_legacy_groups(Db& db, const LegacyGroupSources& sources, std::mutex& settings_lock,
                                  const SettingsWriter& write_settings) {
  {
    // An early look at the marker spares later starts the settings lock; the writer is released at
    // the end of this block.
    auto w = db.writer();
    if (marker_set(*w, kLegacyGroupsMarker)) return {};
  }  // never wait for the settings lock while holding the database lock
  {
    std::lock_guard settings(settings_lock);
    auto w = db.writer();
    QTRY_VOID(import_groups_locked(*w, sources, write_settings));
  }
  auto w = db.writer();
  return write_marker(*w, kLegacyGroupsMarker);
}

}  // namespace quilm::db
