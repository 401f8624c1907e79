// One-time imports of the former version's sidebar: its workspaces (into the `workspaces` table)
// and its workspace groups (into the current settings file and `workspaces.group_id`).
//
// Each keeps a marker in `meta` once it succeeded; until then every start runs it again, so a
// failure is logged by the caller and retried at the next start.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include "core/result.h"
#include "settings/db.h"

namespace quilm::db {

inline constexpr std::string_view kLegacyWorkspacesMarker = "legacy_workspaces_import_v1";
inline constexpr std::string_view kLegacyGroupsMarker = "legacy_groups_import_v1";

// The `meta` markers of the one-time imports: whether the row exists (any failure to read it counts
// as not imported yet), and writing it with the value "1". The caller holds the writer.
bool marker_set(sqlite::Connection& w, std::string_view key);
Result<void> write_marker(sqlite::Connection& w, std::string_view key);

// Copies the workspaces of the former version's workspaces.json (with their worktree children,
// groups and order) into `workspaces`. Holds the writer lock for the whole import.
Result<void> import_legacy_workspaces(Db& db);
Result<void> import_legacy_workspaces_from(Db& db, const std::filesystem::path& legacy_workspaces_json);

struct LegacyGroupSources {
  std::filesystem::path settings_json;         // the current settings file, rewritten when it changes
  std::filesystem::path legacy_settings_json;  // the former version's settings (its "workspaceGroups")
  std::filesystem::path
      legacy_workspaces_json;  // the former version's workspaces (their "/settings/groupId")
};
// The files named by the application paths.
LegacyGroupSources default_legacy_group_sources();

// Writes the settings file in place of the settings store's own writer; fs::write_file_atomic when
// empty.
using SettingsWriter = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;

// Merges the former version's workspace groups into the current settings file's "workspaceGroups",
// drops its "workspaceGroupAssignments" after applying them, and fills `workspaces.group_id` of
// rows that have none. `settings_lock` is the lock that every load-modify-save of the settings file
// takes; it is held for the whole import and never waited for while the database lock is held.
Result<void> import_legacy_groups(Db& db, const LegacyGroupSources& sources, std::mutex& settings_lock,
                                  const SettingsWriter& write_settings = {});

}  // namespace quilm::db
