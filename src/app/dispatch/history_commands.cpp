#include "app/dispatch/history_commands.h"

#include <fmt/format.h>

#include "core/runtime_asio.h"
#include "core/time.h"
#include "engine/wsl_transport.h"
#include "history/history.h"
#include "history/reader.h"
#include "history/scanner.h"
#include "history/transcripts.h"
#include "settings/db.h"

namespace quilm::app::dispatch::history_commands {

namespace reader = history::reader;

namespace {

// Sends "sessions://changed" after a successful change.
Result<void> changed(const history::HistoryServices& h, Result<void> r) {
  if (r) h.emit_sessions_changed();
  return r;
}

using RememberFn = Result<bool> (*)(db::Db&, std::string_view, std::string_view, std::string_view,
                                    std::int64_t);

Result<bool> remember_on(std::shared_ptr<db::Db> db, RememberFn fn, std::string engine,
                         std::string session_id, std::string value, std::int64_t stamp) {
  return fn(*db, engine, session_id, value, stamp);
}

runtime::Task<Result<void>> remember(history::HistoryServices& h, RememberFn fn, std::string engine,
                                     std::string session_id, std::string value) {
  std::int64_t stamp = util::unique_now_ms();
  Result<bool> wrote = co_await runtime::on_blocking(remember_on, h.db, fn, std::move(engine),
                                                     std::move(session_id), std::move(value), stamp);
  if (!wrote) co_return std::unexpected(std::move(wrote).error());
  if (*wrote) h.emit_sessions_changed();
  co_return Result<void>{};
}

std::optional<engine::RemoteTransport> transport_of(std::shared_ptr<db::Db> db, std::string path) {
  return engine::wsl_transport::transport_for_workspace(*db, path);
}

Result<void> forget_frames(std::shared_ptr<db::Db> db, std::string engine, std::string session_id) {
  return reader::forget_accepted_frames(*db, engine, session_id);
}

}  // namespace

void rescan_sessions(history::HistoryServices& h) { history::scanner::request_rescan(h); }

Result<JsonText> list_sessions(history::HistoryServices& h) {
  return JsonText{QTRY(reader::query_sessions_json(*h.db))};
}

Result<JsonText> list_archived_sessions(history::HistoryServices& h) {
  return JsonText{QTRY(reader::list_archives_json(*h.db))};
}

Result<void> archive_session(history::HistoryServices& h, history::SessionMeta session) {
  return changed(h, reader::store_archive(*h.db, session));
}

Result<void> restore_session(history::HistoryServices& h, std::string engine, std::string session_id) {
  return changed(h, reader::delete_archive(*h.db, engine, session_id));
}

Result<void> pin_session(history::HistoryServices& h, std::string engine, std::string session_id,
                         bool pinned) {
  return changed(h, reader::store_pinned(*h.db, engine, session_id, pinned));
}

Result<void> rename_session(history::HistoryServices& h, std::string engine, std::string session_id,
                            std::string title) {
  return changed(h, reader::store_custom_title(*h.db, engine, session_id, title));
}

runtime::Task<Result<void>> remember_session_model(history::HistoryServices& h, std::string engine,
                                                   std::string session_id, std::string model) {
  co_return co_await remember(h, &reader::remember_model, std::move(engine), std::move(session_id),
                              std::move(model));
}

runtime::Task<Result<void>> remember_session_effort(history::HistoryServices& h, std::string engine,
                                                    std::string session_id, std::string effort) {
  co_return co_await remember(h, &reader::remember_effort, std::move(engine), std::move(session_id),
                              std::move(effort));
}

runtime::Task<Result<void>> remember_session_provider(history::HistoryServices& h, std::string engine,
                                                      std::string session_id, std::string provider_id) {
  co_return co_await remember(h, &reader::remember_provider, std::move(engine), std::move(session_id),
                              std::move(provider_id));
}

Result<std::vector<history::Workspace>> list_workspaces(history::HistoryServices& h) {
  return reader::query_workspaces(*h.db);
}

Result<history::Workspace> add_workspace(history::HistoryServices& h, std::string path,
                                         std::optional<Json> meta, std::optional<std::string> kind,
                                         std::optional<std::string> parent_id) {
  QTRY_VOID(reader::check_new_workspace(*h.db, meta, kind, parent_id));
  return reader::register_workspace(h, path, meta, kind, parent_id);
}

Result<void> remove_workspace(history::HistoryServices& h, std::string id) {
  return changed(h, reader::delete_workspace_rows(*h.db, id));
}

Result<void> reorder_workspaces(history::HistoryServices& h, std::vector<std::string> ids) {
  return reader::store_workspace_order(*h.db, ids);
}

Result<void> set_workspace_pinned(history::HistoryServices& h, std::string id, bool pinned) {
  return reader::store_workspace_pinned(*h.db, id, pinned);
}

Result<void> set_workspace_group(history::HistoryServices& h, std::string id,
                                 std::optional<std::string> group_id) {
  return reader::set_workspace_group(*h.db, id, group_id);
}

Result<void> delete_session(history::HistoryServices& h, std::string engine, std::string session_id) {
  return changed(h, reader::delete_session_files(*h.db, engine, session_id));
}

runtime::Task<Result<void>> delete_remote_session(history::HistoryServices& h, std::string workspace_path,
                                                  std::string engine, std::string session_id,
                                                  std::string remote_path) {
  Result<std::string> script = reader::remote_delete_script(engine, remote_path);
  if (!script) co_return std::unexpected(std::move(script).error());
  auto transport = co_await runtime::on_blocking(transport_of, h.db, workspace_path);
  if (!transport) co_return fail(fmt::format("工作区 {} 未登记远程传输", workspace_path));
  // Named first: g++ 12 mishandles temporaries made inside a co_await expression.
  auto run = engine::wsl_transport::run_remote_script(std::move(*transport), std::move(*script));
  QCO_RETURN_IF_ERROR(co_await std::move(run));
  co_return co_await runtime::on_blocking(forget_frames, h.db, std::move(engine), std::move(session_id));
}

namespace {

Result<history::edit::SessionFileDocument> read_local_file(history::HistoryServices* h, std::string engine,
                                                           std::string session_id) {
  return history::edit::read_session_file(*h, std::move(engine), std::move(session_id));
}

Result<history::edit::SessionFileDocument> write_local_file(history::HistoryServices* h, std::string engine,
                                                            std::string session_id, std::string content,
                                                            std::string expected_version) {
  return history::edit::write_session_file(*h, std::move(engine), std::move(session_id), std::move(content),
                                           std::move(expected_version));
}

}  // namespace

runtime::Task<Result<history::edit::SessionFileDocument>> read_session_file(
    history::HistoryServices& h, std::string engine, std::string session_id,
    std::optional<std::string> workspace_path, std::optional<std::string> remote_path) {
  if (remote_path) {
    auto read = history::edit::read_remote_session(h, std::move(engine), std::move(session_id),
                                                   std::move(workspace_path), std::move(*remote_path));
    co_return co_await std::move(read);
  }
  co_return co_await runtime::on_blocking(read_local_file, &h, std::move(engine), std::move(session_id));
}

runtime::Task<Result<history::edit::SessionFileDocument>> write_session_file(
    history::HistoryServices& h, std::string engine, std::string session_id, std::string content,
    std::string expected_version, std::optional<std::string> workspace_path,
    std::optional<std::string> remote_path) {
  if (!remote_path)
    co_return co_await runtime::on_blocking(write_local_file, &h, std::move(engine), std::move(session_id),
                                            std::move(content), std::move(expected_version));
  // The command's own checks come first, in their order, as for a local save.
  if (auto r = history::edit::require_supported_engine(engine); !r)
    co_return std::unexpected(std::move(r).error());
  if (auto r = history::edit::validate_session_id(session_id); !r)
    co_return std::unexpected(std::move(r).error());
  if (auto r = history::edit::check_document_limit(content.size()); !r)
    co_return std::unexpected(std::move(r).error());
  if (expected_version.empty()) co_return fail(std::string(history::edit::kConflict));
  auto save = history::edit::write_remote_session(h, std::move(engine), std::move(session_id),
                                                  std::move(content), std::move(expected_version),
                                                  std::move(workspace_path), std::move(*remote_path));
  co_return co_await std::move(save);
}

Result<void> open_session_file_in_default_editor(history::HistoryServices& h, std::string engine,
                                                 std::string session_id) {
  return history::edit::open_session_file_in_default_editor(h, std::move(engine), std::move(session_id));
}

Result<history::fork::ForkPlan> fork_session(history::HistoryServices& h, std::string engine,
                                             std::string session_id, std::optional<history::ForkAnchor> at) {
  Result<history::fork::ForkPlan> plan = fail(std::string());
  try {
    plan = history::fork::run_fork(*h.db, engine, session_id, at);
  } catch (const std::exception& e) {
    return fail(std::string("会话分叉任务异常结束: ") + e.what());
  }
  if (plan) h.emit_sessions_changed();
  return plan;
}

}  // namespace quilm::app::dispatch::history_commands
