// Where a transcript edit keeps the copy of what it replaced.
#pragma once

#include <filesystem>
#include <optional>

namespace quilm::history::edit {

// <folder>/<name>.quilm-backup, or <folder>/.<name>.quilm-backup when hidden; none for a path
// without a file name.
std::optional<std::filesystem::path> backup_path(const std::filesystem::path& file, bool hidden);

}  // namespace quilm::history::edit
