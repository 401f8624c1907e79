// Pasting the files the clipboard holds into a workspace folder. The target is guarded; the
// sources may come from anywhere on the machine (files copied in another program), but links,
// FIFOs, devices and sockets among them are never copied.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/fwd.h"
#include "settings/fwd.h"
#include "workspace/file_ops.h"

namespace quilm::files {

struct PasteClipboardResult {
  std::vector<FileOpResult> created;
  std::vector<std::string> failed;  // one text per source that was not pasted
};
QUILM_JSON_RECORD(PasteClipboardResult);

// The clipboard is read on the application's main thread, the copies are made on the caller's
// (blocking) thread.
Result<PasteClipboardResult> paste_clipboard_items(host::Host& host, db::Db& db,
                                                   const std::string& target_dir);

}  // namespace quilm::files
