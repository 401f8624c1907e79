// The session history commands: list and archive, per-session bookkeeping, workspaces, deletion
// and the rescan. Each body takes the history services; a change the session list shows is
// followed by "sessions://changed".
//
// Include this only in .cpp files that use Asio (it declares coroutines).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/json_text.h"
#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "history/fwd.h"
#include "history/records.h"
#include "history/transcripts.h"

namespace quilm::app::dispatch::history_commands {

void rescan_sessions(history::HistoryServices& h);
// The two lists answer the JSON text of their records, written straight from the rows.
Result<JsonText> list_sessions(history::HistoryServices& h);
Result<JsonText> list_archived_sessions(history::HistoryServices& h);
Result<void> archive_session(history::HistoryServices& h, history::SessionMeta session);
Result<void> restore_session(history::HistoryServices& h, std::string engine, std::string session_id);
Result<void> pin_session(history::HistoryServices& h, std::string engine, std::string session_id,
                         bool pinned);
Result<void> rename_session(history::HistoryServices& h, std::string engine, std::string session_id,
                            std::string title);
// The stamp is taken when the command starts, before its database task, so two calls made one
// after the other are stamped in that order.
runtime::Task<Result<void>> remember_session_model(history::HistoryServices& h, std::string engine,
                                                   std::string session_id, std::string model);
runtime::Task<Result<void>> remember_session_effort(history::HistoryServices& h, std::string engine,
                                                    std::string session_id, std::string effort);
runtime::Task<Result<void>> remember_session_provider(history::HistoryServices& h, std::string engine,
                                                      std::string session_id, std::string provider_id);

Result<std::vector<history::Workspace>> list_workspaces(history::HistoryServices& h);
Result<history::Workspace> add_workspace(history::HistoryServices& h, std::string path,
                                         std::optional<Json> meta, std::optional<std::string> kind,
                                         std::optional<std::string> parent_id);
Result<void> remove_workspace(history::HistoryServices& h, std::string id);
Result<void> reorder_workspaces(history::HistoryServices& h, std::vector<std::string> ids);
Result<void> set_workspace_pinned(history::HistoryServices& h, std::string id, bool pinned);
Result<void> set_workspace_group(history::HistoryServices& h, std::string id,
                                 std::optional<std::string> group_id);

Result<void> delete_session(history::HistoryServices& h, std::string engine, std::string session_id);
runtime::Task<Result<void>> delete_remote_session(history::HistoryServices& h, std::string workspace_path,
                                                  std::string engine, std::string session_id,
                                                  std::string remote_path);

// A session's own transcript as text: a local one on the blocking pool, one in a remote workspace
// (a remotePath) through the workspace's transport.
runtime::Task<Result<history::edit::SessionFileDocument>> read_session_file(
    history::HistoryServices& h, std::string engine, std::string session_id,
    std::optional<std::string> workspace_path, std::optional<std::string> remote_path);
runtime::Task<Result<history::edit::SessionFileDocument>> write_session_file(
    history::HistoryServices& h, std::string engine, std::string session_id, std::string content,
    std::string expected_version, std::optional<std::string> workspace_path,
    std::optional<std::string> remote_path);
Result<void> open_session_file_in_default_editor(history::HistoryServices& h, std::string engine,
                                                 std::string session_id);

// Forks on the blocking pool; "sessions://changed" after a fork that got through.
Result<history::fork::ForkPlan> fork_session(history::HistoryServices& h, std::string engine,
                                             std::string session_id, std::optional<history::ForkAnchor> at);

}  // namespace quilm::app::dispatch::history_commands
