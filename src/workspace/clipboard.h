// The clipboard's file list, as the file tree copies and pastes files.
//
// With an X display the list is the system clipboard's (the X11 layer's clipboard thread, opened
// at the first use): files copied in a file manager can be pasted here and the other way round.
// Without one (or when the display cannot be opened) the list lives in the process: a list written
// here is what a later read returns. Either way the change counter starts at 1, so null means no
// clipboard at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "settings/fwd.h"

namespace quilm::clipboard {

struct ClipboardFileSnapshot {
  std::vector<std::string> paths;
  std::optional<uint32_t> change_count;
};
QUILM_JSON_RECORD(ClipboardFileSnapshot);

// Error: "cannot read the clipboard file list: {}" (the owner did not answer within a second).
Result<ClipboardFileSnapshot> clipboard_file_snapshot();
std::optional<uint32_t> clipboard_change_count();
// Puts the paths that the workspace guard admits and that exist on the clipboard, each as the
// guard's canonical path (never the text as sent, which may name something else by the time it is
// pasted). Errors: "no existing path to put on the clipboard", "cannot set the clipboard: {}".
Result<void> clipboard_set_file_paths(db::Db& db, const std::vector<std::string>& paths);

// True when the list is the X display's clipboard.
bool uses_system_clipboard();

// At quit: a list we put on the system clipboard would go with our X connection, so it is handed
// to the clipboard manager when one runs (waiting at most `patience`). Nothing happens when the
// system clipboard was never opened or we no longer own it. What went wrong is logged only.
void save_for_after_quit(std::chrono::milliseconds patience);

// Tests only: an empty in-process clipboard with the counter at 1, and the system clipboard
// closed, so the next call opens the one DISPLAY names now.
void reset_for_tests();

}  // namespace quilm::clipboard
