/*
 * Derives a backup's path purely from the given path's text, without touching the disk.
 */
#include "history/edit/backup.h"

namespace quilm::history::edit {

std::optional<std::filesystem::path> backup_path(const std::filesystem::path& file, bool hidden) {
  std::filesystem::path name = file.filename();
  // A path such as "logs/" has an empty filename, and ".." names a folder.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string n = hidden ? "." : "";
  n += name.string();
  // Appended after the extension, so "a.jsonl" becomes "a.jsonl.quilm-backup" and no longer ends
  // in ".jsonl".
  n += ".quilm-backup";
  return file.parent_path() / n;
}

}  // namespace quilm::history::edit
