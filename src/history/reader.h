// The session list and archive, the per-session bookkeeping (pin, custom title, remembered model,
// effort and provider), the workspace list and session deletion.
//
// Reads run on the database's reader connection, writes on its writer; each holds its connection
// only for its own statement or transaction. Only deletion takes the scan lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fwd.h"
#include "core/json.h"
#include "core/result.h"
#include "history/history.h"
#include "history/records.h"
#include "settings/fwd.h"

namespace quilm::history::reader {

// ---- sessions ----
// The sixteen list columns of one index row.
Result<SessionMeta> session_meta_from_row(const sqlite::Row& row);
// The index without archived sessions, newest first; undecodable rows skipped with a line.
Result<std::vector<SessionMeta>> query_sessions(db::Db& db);
// The archive snapshots, newest first; unreadable or corrupt ones skipped with a line.
Result<std::vector<SessionMeta>> list_archives(db::Db& db);
// The same two lists as the compact JSON text of the array (the bytes the answer line writes for
// the records), written straight from the rows, with the same rows skipped and the same lines. The
// bytes come in the container an answer payload holds, so that they are handed over, not copied.
Result<std::vector<std::uint8_t>> query_sessions_json(db::Db& db);
Result<std::vector<std::uint8_t>> list_archives_json(db::Db& db);
Result<void> store_archive(db::Db& db, const SessionMeta& session);
Result<void> delete_archive(db::Db& db, std::string_view engine, std::string_view session_id);
Result<void> store_pinned(db::Db& db, std::string_view engine, std::string_view session_id, bool pinned);
// A title blank after trimming clears the custom title.
Result<void> store_custom_title(db::Db& db, std::string_view engine, std::string_view session_id,
                                std::string_view title);
// The remember operations answer whether they wrote (a blank value writes nothing).
Result<bool> remember_model(db::Db& db, std::string_view engine, std::string_view session_id,
                            std::string_view model, std::int64_t stamp);
Result<bool> remember_effort(db::Db& db, std::string_view engine, std::string_view session_id,
                             std::string_view effort, std::int64_t stamp);
Result<bool> remember_provider(db::Db& db, std::string_view engine, std::string_view session_id,
                               std::string_view provider_id, std::int64_t stamp);

// Lookups by (engine, session id), archived sessions included.
Result<std::optional<std::string>> find_session_file_path(db::Db& db, std::string_view engine,
                                                          std::string_view session_id);
Result<std::string> session_file_path(db::Db& db, std::string_view engine, std::string_view session_id);
Result<std::optional<SessionMeta>> load_session_meta(db::Db& db, std::string_view engine,
                                                     std::string_view session_id);
// Whether a remote transcript path has the shape of the engine's native transcript.
bool is_native_session_path(std::string_view engine, std::string_view path);

// ---- workspaces ----
Result<std::vector<Workspace>> query_workspaces(db::Db& db);
Result<Workspace> workspace_from_row(const sqlite::Row& row);
// The kind, parent and meta checks of the add command (the parent looked up on the reader).
Result<void> check_new_workspace(db::Db& db, const std::optional<Json>& meta,
                                 const std::optional<std::string>& kind,
                                 const std::optional<std::string>& parent_id);
// Registers a path (or refreshes its registration) and answers the stored row. It asks for no scan:
// `register_workspace` does.
Result<Workspace> upsert_workspace(db::Db& db, std::string_view path, const std::optional<Json>& meta,
                                   const std::optional<std::string>& kind,
                                   const std::optional<std::string>& parent_id);
// upsert_workspace, then a scan request.
Result<Workspace> register_workspace(const HistoryServices& services, std::string_view path,
                                     const std::optional<Json>& meta, const std::optional<std::string>& kind,
                                     const std::optional<std::string>& parent_id);
Result<void> delete_workspace_rows(db::Db& db, std::string_view id);
Result<void> store_workspace_order(db::Db& db, const std::vector<std::string>& ids);
Result<void> store_workspace_pinned(db::Db& db, std::string_view id, bool pinned);
// Checks the group against the settings' workspace groups, then stores it.
Result<void> set_workspace_group(db::Db& db, std::string_view id, const std::optional<std::string>& group_id);

// ---- deletion ----
// Removes the engine's own record of a session (only files matching its layout), its backups, then
// every row the application keeps about it.
Result<void> delete_session_files(db::Db& db, std::string_view engine, std::string_view session_id);
// The same without the registered-engine check (every engine's layout; the command serves only the
// registered ones).
Result<void> delete_native_session(db::Db& db, std::string_view engine, std::string_view session_id);
// The shell script that removes a remote transcript and its backups.
Result<std::string> remote_delete_script(std::string_view engine, std::string_view remote_path);
// After a remote removal: the session's accepted frames go (its other rows are not ours to touch).
Result<void> forget_accepted_frames(db::Db& db, std::string_view engine, std::string_view session_id);

}  // namespace quilm::history::reader
