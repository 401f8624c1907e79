#include "workspace/clipboard.h"

#include <sys/stat.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "settings/workspace_guard.h"

namespace quilm::clipboard {

namespace {

struct InProcessClipboard {
  std::mutex mu;
  std::vector<std::string> paths;
  uint32_t change_count = 1;
};

InProcessClipboard& board() {
  static InProcessClipboard b;
  return b;
}

}  // namespace

Json to_json(const ClipboardFileSnapshot& s) {
  Json j = Json::object();
  j["paths"] = s.paths;
  j["changeCount"] = s.change_count ? Json(*s.change_count) : Json(nullptr);
  return j;
}

ClipboardFileSnapshot clipboard_file_snapshot() {
  auto& b = board();
  std::lock_guard lock(b.mu);
  return {b.paths, b.change_count};
}

std::optional<uint32_t> clipboard_change_count() {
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
  auto& b = board();
  std::lock_guard lock(b.mu);
  b.paths = std::move(kept);
  // Zero is never a live count: it would read as "no clipboard".
  if (++b.change_count == 0) b.change_count = 1;
  return {};
}

void reset_for_tests() {
  auto& b = board();
  std::lock_guard lock(b.mu);
  b.paths.clear();
  b.change_count = 1;
}

}  // namespace quilm::clipboard
