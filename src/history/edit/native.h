// Editing an engine's own transcript of a session as plain text: the checks that keep an edit from
// damaging it (engine, session id, file shape, size, UTF-8, session identity, version), the read
// and the save, and what a save does to the history index.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "history/edit/replace.h"
#include "history/fwd.h"
#include "settings/fwd.h"

namespace quilm::history::edit {

struct SessionFileDocument {
  std::string path;
  std::string name;
  std::string text;
  std::string version;
  friend bool operator==(const SessionFileDocument&, const SessionFileDocument&) = default;
};
QUILM_JSON_RECORD(SessionFileDocument);

Result<void> require_supported_engine(std::string_view engine);
Result<void> validate_session_id(std::string_view id);
// Passes only for a non-empty expected version equal to the current one.
Result<void> check_expected_version(std::string_view expected, std::string_view current);
std::string sha256_hex(std::string_view bytes);

Result<void> check_native_path_shape(std::string_view engine, std::string_view session_id,
                                     const std::string& path);
Result<std::string> resolve_native_path(db::Db& db, std::string_view engine, std::string_view session_id);
Result<std::filesystem::path> native_location(std::string_view engine, std::string_view session_id,
                                              const std::string& file_path);
Result<std::string> native_document_name(std::string_view engine, const std::filesystem::path& path,
                                         std::string_view session_id);

// DSH logs are one zstd stream (decoded up to one byte past the limit); every other transcript must
// be valid UTF-8 as it is.
Result<std::string> decode_native_text(std::string_view engine, std::string bytes);
// The pieces of that decoding: one zstd stream decoded up to one byte past the limit (errors begin
// with `label`), and the limit and UTF-8 checks of a transcript's bytes.
Result<std::string> decode_dsh_bytes(std::string_view bytes, std::string_view label);
Result<std::string> owned_native_text(std::string bytes);
// The same checks on bytes in place.
Result<void> check_native_text(std::string_view bytes);
// A DSH log's bytes: the text as one zstd frame at level 3.
Result<std::string> encode_dsh_bytes(std::string_view content, std::string_view label);

// The session's identity record (id and workspace of the metadata lines, or the session id the
// Claude-family lines carry), or none for engines that have none.
Result<std::optional<Json>> check_session_identity(std::string_view engine, std::string_view session_id,
                                                   std::string_view text);
Result<void> check_identity_unchanged(std::string_view engine, std::string_view session_id,
                                      std::string_view old_text, std::string_view new_text);

Result<SessionFileDocument> read_native_session(db::Db& db, std::string_view engine,
                                                std::string_view session_id);
// Run while the session's edit claim is held. Whatever the outcome once the file is located, the
// file's cached pages are dropped and its index row is marked for the next scan.
Result<SessionFileDocument> write_native_session(const HistoryServices& services, std::string_view engine,
                                                 std::string_view session_id, std::string content,
                                                 std::string_view expected_version,
                                                 const StageHook& hook = {});
Result<std::filesystem::path> open_in_editor(db::Db& db, std::string_view engine,
                                             std::string_view session_id);

// The command bodies: the argument checks in their order, then the work under the edit claim.
Result<SessionFileDocument> read_session_file(const HistoryServices& services, std::string engine,
                                              std::string session_id);
Result<SessionFileDocument> write_session_file(const HistoryServices& services, std::string engine,
                                               std::string session_id, std::string content,
                                               std::string expected_version);
Result<void> open_session_file_in_default_editor(const HistoryServices& services, std::string engine,
                                                 std::string session_id);

}  // namespace quilm::history::edit
