// Editing a transcript that lives in a remote (WSL or SSH) workspace. Every file operation and
// re-check happens on the host inside one bash script, so a save is decided there in one run; the
// file's version is the host's own stat signature of it, and its bytes travel as one line of
// Base64 over the script's output (a read) or inside the script (a save).
//
// Include only in .cpp files that use Asio (it declares coroutines).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/task.h"
#include "engine/wsl_transport.h"
#include "history/edit/native.h"
#include "history/reader/remote.h"

namespace quilm::history::edit {

// The engine, the id, the path's layout on the host; OpenCode is refused.
Result<void> validate_remote_target(std::string_view engine, std::string_view session_id,
                                    std::string_view remote_path);
// The transport registered for the workspace (blocking: reads the database).
Result<engine::RemoteTransport> remote_workspace_of(db::Db& db,
                                                    const std::optional<std::string>& workspace_path,
                                                    std::string_view engine, std::string_view session_id,
                                                    std::string_view remote_path);

// The script lines that bind "$src" to the quoted path and check it; then the lines that print its
// signature and Base64; then the whole save script.
std::string remote_source_prelude(std::string_view quoted_path);
std::string remote_read_script(std::string_view quoted_path);
Result<std::string> remote_write_script(std::string_view engine, std::string_view session_id,
                                        std::string_view remote_path, std::string_view content,
                                        std::string_view expected_version);

struct RemoteText {
  std::string text;
  std::string signature;
};
// The response "<signature>\n<base64>", decoded and checked as a transcript of the session.
Result<RemoteText> decode_remote_response(std::string_view engine, std::string_view session_id,
                                          std::string_view output);
Result<SessionFileDocument> remote_document_from_output(std::string_view engine, std::string_view session_id,
                                                        std::string_view remote_path,
                                                        std::string_view output);

// The same decoding fed chunk by chunk, so the response is never held whole as text.
// Decoded bytes past the complete-document limit fail at once.
class RemoteResponseDecoder {
 public:
  RemoteResponseDecoder();
  RemoteResponseDecoder(const RemoteResponseDecoder&) = delete;
  RemoteResponseDecoder& operator=(const RemoteResponseDecoder&) = delete;
  Result<void> feed(std::string_view chunk);
  // The raw bytes (for "dsh" still compressed) and the signature.
  Result<RemoteText> finish();

 private:
  bool have_signature_ = false;
  std::string signature_;
  std::string bytes_;
  reader::Base64Stream base64_;
};

runtime::Task<Result<RemoteText>> read_remote_source(engine::RemoteTransport transport, std::string engine,
                                                     std::string session_id, std::string remote_path);

// `read_session_file` / `write_session_file` with a remote path (the command's own argument checks
// done before, for a save).
runtime::Task<Result<SessionFileDocument>> read_remote_session(HistoryServices& services, std::string engine,
                                                               std::string session_id,
                                                               std::optional<std::string> workspace_path,
                                                               std::string remote_path);
runtime::Task<Result<SessionFileDocument>> write_remote_session(HistoryServices& services, std::string engine,
                                                                std::string session_id, std::string content,
                                                                std::string expected_version,
                                                                std::optional<std::string> workspace_path,
                                                                std::string remote_path, StageHook hook = {});

}  // namespace quilm::history::edit
