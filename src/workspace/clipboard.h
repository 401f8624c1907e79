// The clipboard's file list, as the file tree copies and pastes files. This build keeps the list in
// the process (the headless host's clipboard): a list written here is what a later read returns,
// and the change counter counts writes from 1, so null means no clipboard at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::db {
class Db;
}

namespace quilm::clipboard {

struct ClipboardFileSnapshot {
  std::vector<std::string> paths;
  std::optional<uint32_t> change_count;
};
Json to_json(const ClipboardFileSnapshot& s);

ClipboardFileSnapshot clipboard_file_snapshot();
std::optional<uint32_t> clipboard_change_count();
// Puts the paths that the workspace guard admits and that exist on the clipboard, each as the
// guard's canonical path (never the text as sent, which may name something else by the time it is
// pasted). Error: "no existing path to put on the clipboard".
Result<void> clipboard_set_file_paths(db::Db& db, const std::vector<std::string>& paths);

// Tests only: an empty clipboard with the counter at 1.
void reset_for_tests();

}  // namespace quilm::clipboard
