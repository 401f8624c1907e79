// The folders a client may reach, read from the application database at every call, and the guard
// every file command passes a client's path through.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "settings/fwd.h"

namespace quilm::files {

// The registered workspace folders, then the granted roots in grant order, then the pasted-images
// folder, as stored (the guard canonicalises each). A table that cannot be read adds nothing.
std::vector<std::filesystem::path> allowed_roots(db::Db& db);

// `guard_within` over `allowed_roots`, both tables read afresh: the canonical path, or the guard's
// error text for the caller to answer unchanged.
Result<std::filesystem::path> resolve_workspace_path(std::string_view text, db::Db& db);

}  // namespace quilm::files
