// Canonical paths and the containment test that keeps a path a client names inside the folders the
// user opened. The list of those folders lives in the settings area (settings/workspace_guard.h);
// these functions take it as a plain list so the engine and the workspace commands share one check.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quilm::files {

// The real path of `path`, every symbolic link resolved, also for a path whose last components do
// not exist yet: the longest existing prefix is resolved and the missing names are appended as
// given. A missing path is never resolved lexically through "..", and a dangling link is an error.
// Errors: "cannot resolve {}: {}" (the path as given, the system error text), "cannot resolve {}".
Result<std::filesystem::path> canonicalize(const std::filesystem::path& path);

// The canonical form of `text` when it lies inside one of `roots` (each canonicalised here; a root
// that cannot be resolved counts for nothing). The first containing root decides; containment is
// by whole components, case kept. Errors: "empty path" (blank text; otherwise the text is used
// untrimmed), canonicalize's, "path is outside the registered workspaces: {}" (the text as given).
Result<std::filesystem::path> guard_within(std::string_view text,
                                           const std::vector<std::filesystem::path>& roots);

// The folder a path names or would live in: the canonical path itself when it is an existing
// folder, else its parent. Errors: canonicalize's, "cannot resolve {}" when there is no parent.
Result<std::filesystem::path> canonical_dir(std::string_view text);

// Paths on Linux carry no extended-length prefix; kept so callers read the same on every platform.
std::filesystem::path strip_extended_prefix(const std::filesystem::path& path);

}  // namespace quilm::files
