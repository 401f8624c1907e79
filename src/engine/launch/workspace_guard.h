// The check that keeps a path handed in by a client inside the folders the user opened.
//
// Paths from remote clients (web access, relay) name files to copy or read; a path is accepted only
// when its real location, every symbolic link resolved, lies inside one of the allowed roots (also
// resolved). A link inside a workspace that points elsewhere is therefore refused.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quilm::db {
class Db;
}

namespace quilm::engine::launch {

// The canonical form of `path` (it must exist), when it lies inside one of `roots`; a root that
// cannot be resolved counts for nothing. "cannot resolve {}: {}", "path is outside every workspace: {}".
Result<std::filesystem::path> guard_path(std::string_view path,
                                         const std::vector<std::filesystem::path>& roots);

// The registered workspaces, then the granted roots, then the pasted-images folder. A table that
// cannot be read adds nothing.
std::vector<std::filesystem::path> allowed_roots(db::Db& db);

}  // namespace quilm::engine::launch
