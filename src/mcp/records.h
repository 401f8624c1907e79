// The records the MCP commands exchange with the front end, the error record every one of them
// answers with, and the small helpers all readers share (file text and version, JSON parsing,
// masking of URLs, the workspace argument).
//
// Nothing here keeps state: an entry is tied back to its file only by its id ("<kind>:<name>") and
// by the file version (SHA-256 of the bytes read), which a writer compares before it changes the
// file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "settings/fwd.h"

namespace quilm::mcp {

struct McpError {
  std::string code;
  std::string message;

  static McpError format(std::string message) { return {"format", std::move(message)}; }
  static McpError invalid_input(std::string message) { return {"invalid_input", std::move(message)}; }
  static McpError conflict(std::string message) { return {"conflict", std::move(message)}; }
  static McpError internal(std::string message) { return {"internal", std::move(message)}; }
  static McpError not_found(std::string message) { return {"not_found", std::move(message)}; }
  static McpError permission(std::string message) { return {"permission", std::move(message)}; }
  static McpError readonly(std::string message) { return {"readonly", std::move(message)}; }
  static McpError unsupported(std::string message) { return {"unsupported", std::move(message)}; }
  // "{path}: {os error}" with the code of the errno: ENOENT not_found, EACCES/EPERM permission,
  // anything else internal.
  static McpError from_io(const std::filesystem::path& path, int err);
  // not_found "配置文件中不存在 MCP 服务「{name}」".
  static McpError server_not_found(std::string_view name);

  bool operator==(const McpError&) const = default;
};
QUILM_JSON_RECORD(McpError);
Json to_json(const McpError& e);

template <class T>
using McpResult = std::expected<T, McpError>;

struct McpSourceError {
  std::string source;
  std::string path;
  std::string message;
};
QUILM_JSON_RECORD(McpSourceError);
Json to_json(const McpSourceError& e);

struct McpSourceInfo {
  std::string source;
  std::string path;
  bool exists = false;
};
QUILM_JSON_RECORD(McpSourceInfo);
Json to_json(const McpSourceInfo& s);

struct McpConfigEntry {
  std::string id;
  std::string engine;
  std::string name;
  std::string source;
  std::string scope;
  bool workspace_file = false;
  std::string path;
  std::string format;
  bool enabled = true;
  std::optional<std::string> transport;
  std::optional<std::string> command;
  std::uint64_t args_count = 0;
  std::optional<std::string> url;  // masked
  std::vector<std::string> env_keys;
  std::vector<std::string> header_keys;
  bool writable = false;
  std::optional<std::string> readonly_reason;
  std::optional<std::string> readonly_reason_code;  // left out of the JSON when absent
  std::string version;
  std::string launch_mode = "eager";
  std::optional<std::string> launch_mode_unsupported;
};
QUILM_JSON_RECORD(McpConfigEntry);
Json to_json(const McpConfigEntry& e);

struct McpConfigSection {
  std::vector<McpConfigEntry> entries;
  std::vector<McpSourceError> errors;
};
QUILM_JSON_RECORD(McpConfigSection);
Json to_json(const McpConfigSection& s);

struct McpRuntimeEntry {
  std::string name;
  std::optional<std::string> status;
  bool builtin = false;
  std::vector<std::string> tool_names;
  std::uint64_t resources_count = 0;
  std::uint64_t templates_count = 0;
};
QUILM_JSON_RECORD(McpRuntimeEntry);
Json to_json(const McpRuntimeEntry& e);

struct McpRuntimeSection {
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> workspace;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> collected_at;
  std::vector<McpRuntimeEntry> entries;

  static McpRuntimeSection unsupported() { return {.status = "unsupported"}; }
};
QUILM_JSON_RECORD(McpRuntimeSection);
Json to_json(const McpRuntimeSection& s);

struct McpEngineInventory {
  std::string id;
  bool available = false;
  std::string support;
  std::vector<McpSourceInfo> sources;
  McpConfigSection config;
  McpRuntimeSection runtime;
};
QUILM_JSON_RECORD(McpEngineInventory);
Json to_json(const McpEngineInventory& e);

struct McpInventory {
  std::vector<McpEngineInventory> engines;
  std::uint64_t collected_at = 0;
};
QUILM_JSON_RECORD(McpInventory);
Json to_json(const McpInventory& inv);

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The whole, unmasked definition of one server, for the probe and the launcher. Never shown.
struct McpServerDefinition {
  std::optional<std::string> command;
  std::vector<std::string> args;
  Pairs env;  // file order
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  Pairs headers;
  std::optional<std::string> transport;
  bool workspace_file = false;
};

// An entry id split at its first ":"; the name trimmed.
struct EntryId {
  std::string kind;
  std::string name;
};
// invalid_input "invalid MCP entry id" without a colon, "MCP server name must not be empty" for a
// blank name.
McpResult<EntryId> split_entry_id(std::string_view id);

// The URL with its user name, password and secret-looking query values replaced by "***".
std::string redact_url(std::string_view url);

// format "{path}: invalid JSON: {error}".
McpResult<Json> parse_json_text(std::string_view text, const std::filesystem::path& path);

// The keys of an object value sorted by bytes; empty for anything else.
std::vector<std::string> sorted_keys(const Json* value);

// The trimmed text of a string value, none when missing, not a string or blank.
std::optional<std::string> trimmed_string(const Json* value);

// The workspace argument: blank or absent is "no workspace"; otherwise the guard's canonical path,
// or invalid_input with the guard's text.
McpResult<std::optional<std::string>> resolve_workspace(const std::optional<std::string>& workspace,
                                                        db::Db& db);

const McpConfigEntry* find_entry_by_id(const std::vector<McpConfigEntry>& entries, std::string_view id);

// A path as text the way entries show it (lossy where it is not UTF-8).
std::string path_text(const std::filesystem::path& path);

// Whether the path is an existing regular file (a folder of that name does not count).
bool is_existing_file(const std::filesystem::path& path);

namespace config {

// The whole file as UTF-8 text: McpError::from_io on a read error, format
// "{path}: invalid UTF-8: {detail}" for other bytes.
McpResult<std::string> read_text_file(const std::filesystem::path& path);

// Lowercase hex SHA-256 of the text.
std::string file_version(std::string_view text);

// An empty expected version passes; otherwise the text's version must equal it exactly, else
// conflict "配置文件已被外部修改，请刷新后重试".
McpResult<void> check_version(std::string_view current_text, std::string_view expected);

inline constexpr std::string_view kConflictText = "配置文件已被外部修改，请刷新后重试";

}  // namespace config

}  // namespace quilm::mcp
