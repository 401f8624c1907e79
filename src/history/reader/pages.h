// Session pages: one page of a stored session's messages, newest first through `nextBefore`, cut
// from the parsed transcript that the page cache keeps; the "api" engine's own history view; and
// the accepted internal frames every later reading of a session leaves out.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "history/history.h"
#include "history/page_cache.h"
#include "history/records.h"
#include "settings/fwd.h"

namespace quilm::history::reader {

inline constexpr std::uint64_t kDefaultPageLimit = 100;
inline constexpr std::uint64_t kMaxPageLimit = 500;
inline constexpr std::int64_t kMaxFramesPerSession = 5000;
inline constexpr std::int64_t kMaxFrames = 100000;

// ---- page sources ----
std::uint64_t json_approx_size(const Json& value);
// A full copy keeps seq, role, text, args, todos and a reduced result; a placeholder only seq and role.
Message subagent_copy(const Message& message, bool full);
// The sub-agent and task tool runs with the user turn before them and the first assistant or
// thinking message after them.
std::vector<SubagentEntry> group_subagent_runs(const std::vector<Message>& messages);
// Parses (or takes from the cache) the session's transcript without its accepted frames.
Result<SharedPageSource> build_page_source(PageCache& cache, std::string_view engine, const std::string& path,
                                           const std::set<std::string>& accepted,
                                           const std::string& signature, bool force_reload);

// ---- pages ----
// Never fails: the limit is 100 when absent, 0 reads as 1, above 500 as 500.
SessionPage slice_page(const PageSource& source, std::optional<std::uint64_t> limit,
                       std::optional<std::int64_t> before_seq);

// The "api" engine's history as messages (seq 1..N): user and assistant turns, one tool message per
// call with its result; calls without a result come last.
Message api_history_message(std::int64_t seq, std::string role, std::string text, std::optional<Json> args,
                            std::optional<Json> result);
std::vector<Message> api_history_messages(const std::vector<Json>& history);
// Its own paging: no limit means the whole history; a limit of 0 reads as 1 (a page of nothing
// would point `nextBefore` at itself).
SessionPage api_history_page(const std::vector<Message>& messages, std::optional<std::uint64_t> limit,
                             std::optional<std::int64_t> before_seq);

Result<SessionPage> load_local_page(db::Db& db, PageCache& cache, std::string_view engine,
                                    std::string_view session_id, std::optional<std::uint64_t> limit,
                                    std::optional<std::int64_t> before_seq, bool force_reload);
Result<SessionPage> load_remote_page(db::Db& db, PageCache& cache, std::string_view engine,
                                     std::string_view session_id, const std::string& copy_path,
                                     std::optional<std::uint64_t> limit,
                                     std::optional<std::int64_t> before_seq, bool force_reload);
// The command body (run on the blocking pool).
Result<SessionPage> load_session_page(HistoryServices& services, std::string engine, std::string session_id,
                                      std::optional<std::uint64_t> limit,
                                      std::optional<std::int64_t> before_seq,
                                      std::optional<bool> force_reload);

// ---- accepted frames ----
// The trimmed (engine, session id) when the engine is registered and the id 1 to 128 bytes long.
Result<std::pair<std::string, std::string>> validate_frame_target(std::string_view engine,
                                                                  std::string_view session_id);
// Stores the frame under one writer hold; answers whether it was new for an indexed session.
Result<bool> store_accepted_frame(db::Db& db, std::string_view engine, std::string_view session_id,
                                  std::string_view frame_hash, std::string_view workspace_path);
// The command body (run on the blocking pool): validates, stores, and asks for a scan when the
// frame was new for an indexed session.
Result<void> record_accepted_internal_frame(HistoryServices& services, std::string engine,
                                            std::string session_id, std::string frame,
                                            std::string workspace_path);

}  // namespace quilm::history::reader
