// Following a Codex run's rollout file for token usage.
//
// Codex writes its token usage and context window into a rollout file of its home ("sessions" or
// "archived_sessions", one "rollout-...-<session id>.jsonl" per session). A run's reader opens it
// once the session id is known, positioned at its end, and reads what is appended from then on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/unique_fd.h"

namespace quilm::engine {

namespace reader {

// An open rollout file and how far it has been read.
struct RolloutFile {
  std::filesystem::path path;
  UniqueFd fd;
  std::uint64_t pos = 0;
  std::string partial;                         // the start of a line whose newline has not come yet
  bool skipping = false;                       // inside an over-long line, up to its newline
  std::optional<std::int64_t> context_window;  // the last context window reported
};

// Searches the Codex home (the settings' "codexHome" with a leading "~" expanded, else $CODEX_HOME
// of the environment overlay, else ".codex" in the user's home) in "sessions" and then
// "archived_sessions", recursively, for a file named "rollout-*<session id>.jsonl"; opens the
// first match positioned at its end. Blocking.
std::optional<RolloutFile> open_codex_rollout(std::string_view session_id);
std::optional<RolloutFile> open_codex_rollout(const std::filesystem::path& codex_home,
                                              std::string_view session_id);

// The usages appended since the last call, in file order: the "payload"."usage" of each
// "token_usage_record" line, with the context window added when known and the usage has none.
// A "token_count" event's "info"."model_context_window" sets the window (remembered in the file);
// when a line makes it known or changes it, the last usage of this call's result takes it. Only
// whole lines are read; lines longer than 16 MiB are skipped; at most 8 MiB per call; a read error
// ends the list. Blocking.
std::vector<Json> usage_from_event_msg(RolloutFile& file);

// A copy of `value`; when it is an object without "model_context_window" and a context window is
// known, "model_context_window" is added with it.
Json with_context_window(const Json& value, std::optional<std::int64_t> context_window);

}  // namespace reader
}  // namespace quilm::engine
