// Discovery of the sessions every engine keeps on disk: per workspace for the engines that store
// sessions per project, and whole session trees for codex, pi, omp and dsh.
//
// Discovery never writes and never reports an error: whatever cannot be read gives no candidates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fwd.h"
#include "core/json.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "history/text.h"
#include "settings/db.h"

namespace quilm::history::discovery {

struct SessionCandidate {
  std::optional<std::string> session_id;
  std::optional<std::string> workspace;
  std::string path;  // a file, or "<opencode.db>\x1f<id>"
  std::string engine;
  friend bool operator==(const SessionCandidate&, const SessionCandidate&) = default;
};

struct SessionHeader {
  std::string session_id;
  std::string cwd;
  friend bool operator==(const SessionHeader&, const SessionHeader&) = default;
};

// The stored stat of an indexed session, keyed by its exact file path.
struct StoredStat {
  std::string engine;
  std::string session_id;
  std::string accepted_frames_signature;
  std::int64_t file_size = 0;
  std::int64_t file_mtime_ms = 0;
};

// One row for `sessions`.
struct SessionRow {
  std::string engine;
  std::string session_id;
  std::string workspace_path;
  std::string file_path;
  std::int64_t file_size = 0;
  std::int64_t file_mtime_ms = 0;
  std::string title;
  std::string preview;
  std::optional<std::int64_t> first_ts;
  std::optional<std::int64_t> last_ts;
  std::int64_t message_count = 0;
  std::string accepted_frames_signature;
  bool operator==(const SessionRow&) const = default;
};

// Every candidate session file for the workspaces; no two share a path. The engines' shared
// indexes, databases and JSON trees (kimi, grok, agy, minimax, each OpenCode home) are read once
// per pass and every workspace is matched against what was read.
std::vector<SessionCandidate> discover_sessions(const std::vector<std::string>& workspaces);
// The same candidates given one by one, in the same order, as they are found.
void discover_sessions(const std::vector<std::string>& workspaces,
                       const std::function<void(SessionCandidate&&)>& found);
// How many such shared reads the passes of this process have made.
std::uint64_t shared_reads();

// The index row of a new or changed candidate; none when its stored row is unchanged (and it is not
// forced) or it yields no session. `opened`, where given, is the candidate's file open for reading
// (see `summary_opens_file`): it is read from there instead of being opened by its path.
std::optional<SessionRow> summarize_candidate(const SessionCandidate& c, std::int64_t size,
                                              std::int64_t mtime_ms,
                                              const std::map<std::string, StoredStat, std::less<>>& existing,
                                              const std::set<std::string, std::less<>>& forced,
                                              const std::vector<std::string>& workspaces,
                                              const db::AcceptedFrameMap& frames, UniqueFd opened = {});
// Whether the summary of a candidate reads its file, lines from the start, so that a pass may open
// it first and give it to `summarize_candidate`.
bool summary_opens_file(const SessionCandidate& c);

// The first `n` lines of a file (zstd-decoded when `compressed`) parsed as JSON; lines that do not
// parse are skipped but counted. Reads at most about 1 MiB. With `only_type` (a text that JSON
// writes without escapes), the lines whose top-level "type" cannot be that text are skipped
// unparsed as well: every line that could have it is given, the others may be.
Result<std::vector<Json>> read_head_lines(const std::filesystem::path& path, bool compressed, std::size_t n,
                                          std::string_view only_type = {});
// The session id and working folder the first 64 lines of a Claude-format transcript record; cached
// per (path, size, mtime) when a stat is given.
Result<std::optional<SessionHeader>> read_session_header(const std::filesystem::path& path,
                                                         const std::optional<FileStat>& stat);
// The recorded session id of a transcript (error: the file cannot be read).
Result<std::optional<std::string>> recorded_session_id(const std::filesystem::path& path);
// Empties the header cache (tests); its size.
void clear_header_cache();
std::size_t header_cache_size();
inline constexpr std::size_t kHeaderCacheLimit = 4096;

// Whether `path` lies under `root` (component by component, then by canonical forms).
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);
// (true, version) for "session.jsonl.zstd" (0) and "session.v<N>.jsonl.zstd" (N without leading 0,
// fitting 32 bits).
std::pair<bool, std::uint32_t> is_dsh_session_log(std::string_view file_name);
// Both sub-agent tests and `read_json_file` keep what they read by (device, inode, size, mtime in ns)
// across passes; the head readers below are the uncached forms.
bool is_codex_subagent_rollout(const std::filesystem::path& path);
bool codex_subagent_head(const std::filesystem::path& path);
bool dsh_subagent_head(const std::filesystem::path& path);
std::optional<Json> read_json_file_uncached(const std::filesystem::path& path);
void clear_file_caches();
bool is_dsh_subagent_log(const std::filesystem::path& path);
bool is_subagent_source(const Json& source);
bool is_delegated_session(const Json& line);

// The folders the engine's sessions are looked for in (kimi, grok, dsh, minimax; others none).
std::vector<std::filesystem::path> session_roots(std::string_view engine);
// The sub-folders of <legacy app home>/<name>.
std::vector<std::filesystem::path> provider_homes(std::string_view name);
// Every codebuddy ".jsonl" directly inside a folder of its projects folder.
std::vector<std::filesystem::path> list_codebuddy_files();
// The Codex homes: the resolved one, then the provider homes.
std::vector<std::filesystem::path> codex_homes();

std::optional<Json> read_json_file(const std::filesystem::path& path);
bool sql_probe(sqlite::Connection& conn, std::string_view sql);

// OpenCode.
std::vector<std::filesystem::path> opencode_homes(std::string_view workspace);
std::map<std::string, std::int64_t, std::less<>> opencode_db_updates(const std::filesystem::path& home);
bool opencode_json_superseded(const std::map<std::string, std::int64_t, std::less<>>& updates,
                              std::string_view id, const Json& record);
std::string opencode_session_filter(sqlite::Connection& conn);
bool opencode_superseded_at(const std::map<std::string, std::int64_t, std::less<>>& updates,
                            std::string_view id, std::int64_t updated);
// What the lookups and the clean-up take from an OpenCode JSON session record: its "directory"
// string (empty when it has none), its "id" string and its "time"."updated" value (0 when missing);
// none when the file does not parse. Kept by (device, inode, size, mtime) across passes.
struct OpencodeRecord {
  std::string directory;
  std::optional<std::string> id;
  std::int64_t updated = 0;
};
std::optional<OpencodeRecord> opencode_session_record(const std::filesystem::path& path);

// Claude's folder name of a workspace: every character but ASCII letters and digits becomes "-".
std::string claude_folder_name(std::string_view workspace);
// Qoder's: "\" to "/", trailing "/" removed, then "/" and ":" to "-".
std::string qoder_folder_name(std::string_view workspace);
// "%xx" decoding of a name, invalid UTF-8 replaced.
std::string percent_decode_lossy(std::string_view text);

}  // namespace quilm::history::discovery
