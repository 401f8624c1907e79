#include "engine/stream/rollout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "core/env.h"
#include "core/fs.h"
#include "core/text.h"
#include "engine/json_util.h"
#include "engine/resolve.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::engine {

namespace fs = std::filesystem;

namespace reader {

namespace {

// Rollout lines longer than this are skipped, like over-long agent output lines.
constexpr std::size_t kMaxRolloutLine = 16 * 1024 * 1024;
// At most this much is read per call, so one call never stalls on a huge append.
constexpr std::size_t kMaxReadPerCall = 8 * 1024 * 1024;

std::optional<fs::path> find_rollout(const fs::path& root, const std::string& suffix) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::nullopt;
  // Symbolic links to folders are not followed: a link cycle would never end the walk.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with("rollout-") && name.size() >= suffix.size() + 8 && name.ends_with(suffix))
      return it->path();
  }
  return std::nullopt;
}

// One whole rollout line: a usage record is appended to `out`; a token-count event only moves the
// window. When the window becomes known or changes, the last usage of this call takes it, because
// Codex writes the window after the record it belongs to; usages of earlier calls are already
// reported and stay as they were.
void read_rollout_line(const Json& line, std::optional<std::int64_t>& context_window,
                       std::vector<Json>& out) {
  const std::string* type = json_util::text_at(line, "type");
  if (!type) return;
  const Json* payload = json_util::member(line, "payload");
  if (!payload || !payload->is_object()) return;
  if (*type == "token_usage_record") {
    if (const Json* usage = json_util::member(*payload, "usage"))
      out.push_back(with_context_window(*usage, context_window));
    return;
  }
  if (*type != "event_msg") return;
  const std::string* ptype = json_util::text_at(*payload, "type");
  if (!ptype || *ptype != "token_count") return;
  const Json* info = json_util::member(*payload, "info");
  if (!info || !info->is_object()) return;
  const Json* w = json_util::member(*info, "model_context_window");
  if (!w || !w->is_number_integer()) return;
  const std::int64_t window =
      w->is_number_unsigned() && w->get<std::uint64_t>() > INT64_MAX ? INT64_MAX : w->get<std::int64_t>();
  if (context_window == window) return;
  context_window = window;
  if (!out.empty() && out.back().is_object()) out.back()["model_context_window"] = window;
}

}  // namespace

std::optional<RolloutFile> open_codex_rollout(const fs::path& codex_home, std::string_view session_id) {
  if (session_id.empty() || session_id.find('/') != std::string_view::npos) return std::nullopt;
  const std::string suffix = std::string(session_id) + ".jsonl";
  for (const char* sub : {"sessions", "archived_sessions"}) {
    auto found = find_rollout(codex_home / sub, suffix);
    if (!found) continue;
    UniqueFd fd = quilm::fs::open_placed(*found, {.follow_links = false}).value_or(UniqueFd());
    if (!fd) continue;
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) continue;
    RolloutFile file;
    file.path = *found;
    file.fd = std::move(fd);
    file.pos = static_cast<std::uint64_t>(end);
    return file;
  }
  return std::nullopt;
}

std::optional<RolloutFile> open_codex_rollout(std::string_view session_id) {
  return open_codex_rollout(engine::resolve_codex_home(), session_id);
}

std::vector<Json> usage_from_event_msg(RolloutFile& file) {
  std::vector<Json> out;
  if (!file.fd) return out;
  std::string chunk(64 * 1024, '\0');
  std::size_t total = 0;
  while (total < kMaxReadPerCall) {
    const ssize_t n = ::pread(file.fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(file.pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end for now, or a read error: the list ends here
    file.pos += static_cast<std::uint64_t>(n);
    total += static_cast<std::size_t>(n);
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      const auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (!file.skipping && file.partial.size() + data.size() <= kMaxRolloutLine) {
          file.partial.append(data);
        } else {
          file.partial.clear();
          file.skipping = true;
        }
        break;
      }
      std::string_view piece = data.substr(0, nl);
      data.remove_prefix(nl + 1);
      if (file.skipping) {
        file.skipping = false;
        continue;
      }
      std::string line;
      if (!file.partial.empty()) {
        line = std::exchange(file.partial, {});
        if (line.size() + piece.size() > kMaxRolloutLine) continue;
        line.append(piece);
        piece = line;
      } else if (piece.size() > kMaxRolloutLine) {
        continue;
      }
      auto parsed = json::parse(text::trim(piece));
      if (!parsed) continue;
      read_rollout_line(*parsed, file.context_window, out);
    }
  }
  return out;
}

Json with_context_window(const Json& value, std::optional<std::int64_t> context_window) {
  Json out = value;
  if (out.is_object() && context_window && !out.contains("model_context_window"))
    out["model_context_window"] = *context_window;
  return out;
}

}  // namespace reader
}  // namespace quilm::engine
