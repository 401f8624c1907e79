#include "workspace/clipboard.h"

#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "platform/x11/clipboard.h"
#include "settings/workspace_guard.h"

namespace quilm::clipboard {

namespace {

// How long a read waits for the clipboard's owner to hand over its list.
constexpr std::chrono::milliseconds kOwnerPatience{1000};

struct Board {
  std::mutex mu;
  bool probed = false;
  std::unique_ptr<platform::x11::Clipboard> system;
  // The in-process clipboard, used when there is no display.
  std::vector<std::string> paths;
  uint32_t change_count = 1;
};

Board& board() {
  static Board b;
  return b;
}

// The system clipboard, opened at the first call; null without a usable display. The object is
// safe to use from any thread and lives until the process ends (or a test resets it).
platform::x11::Clipboard* system_clipboard() {
  auto& b = board();
  std::lock_guard lock(b.mu);
  if (!b.probed) {
    b.probed = true;
    if (auto display = env::get("DISPLAY"); display && !display->empty()) {
      auto opened = platform::x11::Clipboard::open();
      if (opened) {
        b.system = std::move(*opened);
      } else {
        log::info("clipboard", "the system clipboard is not available, keeping the list in the process: {}",
                  opened.error());
      }
    }
  }
  return b.system.get();
}

}  // namespace

QUILM_JSON_DEFINE(ClipboardFileSnapshot, {"paths", &R::paths}, {"changeCount", &R::change_count});

Result<ClipboardFileSnapshot> clipboard_file_snapshot() {
  if (auto* sys = system_clipboard()) {
    auto paths = sys->read_file_paths(kOwnerPatience);
    if (!paths) return fail(fmt::format("cannot read the clipboard file list: {}", paths.error()));
    return ClipboardFileSnapshot{std::move(*paths), sys->change_count()};
  }
  auto& b = board();
  std::lock_guard lock(b.mu);
  return ClipboardFileSnapshot{b.paths, b.change_count};
}

std::optional<uint32_t> clipboard_change_count() {
  if (auto* sys = system_clipboard()) return sys->change_count();
  auto& b = board();
  std::lock_guard lock(b.mu);
  return b.change_count;
}

Result<void> clipboard_set_file_paths(db::Db& db, const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const auto& p : paths) {
    auto real = files::resolve_workspace_path(p, db);
    if (!real) continue;
    struct ::stat st {};
    if (::stat(real->c_str(), &st) != 0) continue;
    kept.push_back(text::from_utf8_lossy(real->native()));
  }
  if (kept.empty()) return fail("no existing path to put on the clipboard");
  if (auto* sys = system_clipboard()) {
    auto set = sys->set_file_paths(std::move(kept));
    if (!set) return fail(fmt::format("cannot set the clipboard: {}", set.error()));
    return {};
  }
  auto& b = board();
  std::lock_guard lock(b.mu);
  b.paths = std::move(kept);
  // Zero is never a live count: it would read as "no clipboard".
  if (++b.change_count == 0) b.change_count = 1;
  return {};
}

bool uses_system_clipboard() { return system_clipboard() != nullptr; }

void save_for_after_quit(std::chrono::milliseconds patience) {
  platform::x11::Clipboard* sys = nullptr;
  {
    // Only a clipboard already open can hold a list of ours; a display is not opened for this.
    auto& b = board();
    std::lock_guard lock(b.mu);
    sys = b.system.get();
  }
  if (!sys) return;
  auto saved = sys->save_to_manager(patience);
  if (!saved)
    log::info("clipboard", "the clipboard manager did not take the copied files: {}", saved.error());
  else if (*saved)
    log::info("clipboard", "the clipboard manager keeps the copied files after quit");
}

void reset_for_tests() {
  std::unique_ptr<platform::x11::Clipboard> closing;
  {
    auto& b = board();
    std::lock_guard lock(b.mu);
    b.paths.clear();
    b.change_count = 1;
    b.probed = false;
    closing = std::move(b.system);
  }
}

}  // namespace quilm::clipboard
