// Workspaces a plugin registers: only with its "host:workspace" grant (and "host:workspace:remote"
// for a WSL one), through the same registration the workspace list uses.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "history/records.h"
#include "settings/fwd.h"

namespace quilm::plugin_caps {

// `plugin_add_workspace`: the gate, the grant, then the registration (no kind, no parent), whose
// own checks apply. Blocking: the dispatcher runs it on the blocking pool.
Result<history::Workspace> plugin_add_workspace(db::Db& db, std::string plugin_id, std::string path,
                                                std::optional<Json> meta);

}  // namespace quilm::plugin_caps
