/*
 * Upserts a workspace for a plugin once two gates pass: the plugin must be enabled, and its
 * permissions must cover the given metadata; either failure returns before the database is used.
 */
#include "plugins/workspaces.h"

#include "history/reader.h"
#include "plugins/caps.h"

namespace quilm::plugin_caps {

Result<history::Workspace> plugin_add_workspace(db::Db& db, std::string plugin_id, std::string path,
                                                std::optional<Json> meta) {
  auto permissions = QTRY(require_enabled_plugin(plugin_id));
  QTRY_VOID(check_workspace_permission(plugin_id, permissions, meta));
  return history::reader::upsert_workspace(db, path, meta, std::nullopt, std::nullopt);
}

}  // namespace quilm::plugin_caps
