// The argument records of the commands that web-access clients may call.
//
// A remote invocation carries its arguments as one JSON value. Before the command's line runs, the
// value is checked against the command's record here: a browser or phone gets the record's exact
// reading error ("invalid type: null, expected struct GitDiffArgs") instead of whatever the line's
// own argument readers would say, and a call that does not fit never reaches a body. Several
// commands may share a record; records of the same shape stay separate types because their names
// show in the errors.
//
// The record is read once, as the check, and then thrown away: the command's line reads its
// arguments from the object that `RemoteRecord::read` hands back, exactly as it reads an IPC call,
// so there is one copy of every argument reader and body.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/official_config.h"
#include "agents/prompts.h"
#include "bots/records.h"
#include "core/json.h"
#include "engine/prompt_contributions.h"
#include "engine/run_start.h"
#include "git/git.h"
#include "history/records.h"
#include "settings/settings.h"
#include "usage/query.h"

namespace quilm::web::dispatch {

// One record as the remote dispatcher uses it. `read` checks a remote call's arguments and gives the
// object the command's line reads: an object as sent; an array (the positional form) as an object
// under the record's keys in order; either way with every absent defaulted key set to its default.
// A failure is the reading error, without the "invalid args: " that the dispatcher puts before it.
struct RemoteRecord {
  std::string_view name;
  Result<Json> (*read)(Json&& args);
};

// Declares the record's JSON hooks and its RemoteRecord, `k` + the record's name.
#define QUILM_REMOTE_RECORD(T) \
  QUILM_JSON_RECORD(T);        \
  extern const RemoteRecord k##T

// ---- Providers and engine configuration ----

struct UpsertProviderArgs {
  std::string engine;
  std::string id;
  Json json;
};
QUILM_REMOTE_RECORD(UpsertProviderArgs);

struct EngineIdArgs {
  std::string engine;
  std::string id;
};
QUILM_REMOTE_RECORD(EngineIdArgs);

struct EngineArgs {
  std::string engine;
  std::optional<std::string> workspace;
};
QUILM_REMOTE_RECORD(EngineArgs);

struct OfficialConfigWriteArgs {
  std::string engine;
  std::vector<official_config::OfficialConfigDraft> files;
};
QUILM_REMOTE_RECORD(OfficialConfigWriteArgs);

struct ReorderProvidersArgs {
  std::string engine;
  std::vector<std::string> ids;
};
QUILM_REMOTE_RECORD(ReorderProvidersArgs);

struct SetEngineEnabledArgs {
  std::string engine;
  bool enabled = false;
};
QUILM_REMOTE_RECORD(SetEngineEnabledArgs);

struct HashArgs {
  std::string hash;
};
QUILM_REMOTE_RECORD(HashArgs);

struct ImportCcSwitchFromPathArgs {
  std::string path;
  std::string engine;
};
QUILM_REMOTE_RECORD(ImportCcSwitchFromPathArgs);

struct FetchProviderModelsArgs {
  std::string base_url;
  std::string api_key;  // defaulted: empty, a model list asked for without a key
};
QUILM_REMOTE_RECORD(FetchProviderModelsArgs);

struct UpdateSettingsArgs {
  settings::AppSettings settings;
};
QUILM_REMOTE_RECORD(UpdateSettingsArgs);

// ---- Agent runs (send_message reads engine::SendMessageArgs, kSendMessageArgs below) ----

struct SessionIdArgs {
  std::string session_id;
};
QUILM_REMOTE_RECORD(SessionIdArgs);

struct RunIdsArgs {
  std::vector<std::string> run_ids;
};
QUILM_REMOTE_RECORD(RunIdsArgs);

struct AnswerQuestionArgs {
  std::string session_id;
  std::string request_id;
  std::optional<Json> answers;  // defaulted (no value)
};
QUILM_REMOTE_RECORD(AnswerQuestionArgs);

// ---- Plugin host and plugin usage ----

struct PluginHostArgs {
  std::string plugin_id;
};
QUILM_REMOTE_RECORD(PluginHostArgs);

struct PluginEngineArgs {
  std::string plugin_id;
  std::string engine;
  std::optional<std::string> workspace;
};
QUILM_REMOTE_RECORD(PluginEngineArgs);

struct PluginCatalogArgs {
  std::string plugin_id;
  std::optional<std::string> workspace;
  std::optional<bool> refresh_providers;  // defaulted (no value)
};
QUILM_REMOTE_RECORD(PluginCatalogArgs);

struct PluginUsageQueryArgs {
  std::string plugin_id;
  usage_stats::QueryRequest query;
};
QUILM_REMOTE_RECORD(PluginUsageQueryArgs);

struct PluginLimitsArgs {
  std::string plugin_id;
  std::optional<std::vector<std::string>> providers;
  std::optional<bool> refresh;
};
QUILM_REMOTE_RECORD(PluginLimitsArgs);

// ---- Attachments and path lists ----

struct SavePastedImageArgs {
  std::string data_base64;
  std::string extension;
};
QUILM_REMOTE_RECORD(SavePastedImageArgs);

struct PathsArgs {
  std::vector<std::string> paths;
};
QUILM_REMOTE_RECORD(PathsArgs);

// ---- Sessions ----

struct ArchiveSessionArgs {
  history::SessionMeta session;
};
QUILM_REMOTE_RECORD(ArchiveSessionArgs);

struct EngineSessionArgs {
  std::string engine;
  std::string session_id;
};
QUILM_REMOTE_RECORD(EngineSessionArgs);

// The page keys are defaulted (no value), so a two-element array reads; the remote page's are only
// optional and need their elements.
struct LoadSessionPageArgs {
  std::string engine;
  std::string session_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::int64_t> before_seq;
  std::optional<bool> force_reload;
};
QUILM_REMOTE_RECORD(LoadSessionPageArgs);

struct LoadRemoteSessionPageArgs {
  std::string workspace_path;
  std::string engine;
  std::string session_id;
  std::string remote_path;
  std::optional<std::uint64_t> limit;
  std::optional<std::int64_t> before_seq;
  std::optional<bool> force_reload;
};
QUILM_REMOTE_RECORD(LoadRemoteSessionPageArgs);

struct SessionFileArgs {
  std::string engine;
  std::string session_id;
  std::optional<std::string> workspace_path;
  std::optional<std::string> remote_path;
};
QUILM_REMOTE_RECORD(SessionFileArgs);

struct WriteSessionFileArgs {
  std::string engine;
  std::string session_id;
  std::string content;
  std::string expected_version;
  std::optional<std::string> workspace_path;
  std::optional<std::string> remote_path;
};
QUILM_REMOTE_RECORD(WriteSessionFileArgs);

struct DeleteRemoteSessionArgs {
  std::string workspace_path;
  std::string engine;
  std::string session_id;
  std::string remote_path;
};
QUILM_REMOTE_RECORD(DeleteRemoteSessionArgs);

struct PinSessionArgs {
  std::string engine;
  std::string session_id;
  bool pinned = false;
};
QUILM_REMOTE_RECORD(PinSessionArgs);

struct RenameSessionArgs {
  std::string engine;
  std::string session_id;
  std::string title;
};
QUILM_REMOTE_RECORD(RenameSessionArgs);

struct ForkSessionArgs {
  std::string engine;
  std::string session_id;
  std::optional<history::ForkAnchor> at;
};
QUILM_REMOTE_RECORD(ForkSessionArgs);

struct RememberModelArgs {
  std::string engine;
  std::string session_id;
  std::string model;
};
QUILM_REMOTE_RECORD(RememberModelArgs);

struct RememberEffortArgs {
  std::string engine;
  std::string session_id;
  std::string effort;
};
QUILM_REMOTE_RECORD(RememberEffortArgs);

struct RememberProviderArgs {
  std::string engine;
  std::string session_id;
  std::string provider_id;
};
QUILM_REMOTE_RECORD(RememberProviderArgs);

struct RecordAcceptedFrameArgs {
  std::string engine;
  std::string session_id;
  std::string frame;
  std::string workspace_path;
};
QUILM_REMOTE_RECORD(RecordAcceptedFrameArgs);

// ---- Workspaces, files and search ----

// Fifteen commands on one path; only add_workspace uses the other three keys, but every command
// checks them all.
struct PathArgs {
  std::string path;
  std::optional<Json> meta;
  std::optional<std::string> kind;
  std::optional<std::string> parent_id;
};
QUILM_REMOTE_RECORD(PathArgs);

struct PluginAddWorkspaceArgs {
  std::string plugin_id;
  std::string path;
  std::optional<Json> meta;
};
QUILM_REMOTE_RECORD(PluginAddWorkspaceArgs);

struct IdsArgs {
  std::vector<std::string> ids;
};
QUILM_REMOTE_RECORD(IdsArgs);

struct SetWorkspacePinnedArgs {
  std::string id;
  bool pinned = false;
};
QUILM_REMOTE_RECORD(SetWorkspacePinnedArgs);

struct IdArgs {
  std::string id;
};
QUILM_REMOTE_RECORD(IdArgs);

struct SetWorkspaceGroupArgs {
  std::string id;
  std::optional<std::string> group_id;
};
QUILM_REMOTE_RECORD(SetWorkspaceGroupArgs);

struct ListDirArgs {
  std::string path;
  std::optional<std::string> git_ignore_root;
};
QUILM_REMOTE_RECORD(ListDirArgs);

struct WriteFileArgs {
  std::string path;
  std::string content;
};
QUILM_REMOTE_RECORD(WriteFileArgs);

struct RenameItemArgs {
  std::string from;
  std::string to;
};
QUILM_REMOTE_RECORD(RenameItemArgs);

struct PasteItemArgs {
  std::string source;
  std::string target_dir;
};
QUILM_REMOTE_RECORD(PasteItemArgs);

struct SearchTextArgs {
  std::string path;
  std::string query;
};
QUILM_REMOTE_RECORD(SearchTextArgs);

struct SearchMessagesArgs {
  std::string query;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
};
QUILM_REMOTE_RECORD(SearchMessagesArgs);

struct FileIndexArgs {
  std::string path;
  std::optional<bool> include_ignored;  // defaulted (no value)
};
QUILM_REMOTE_RECORD(FileIndexArgs);

// ---- Bots and memory ----

struct BotCreateArgs {
  bots::BotCreate input;
};
QUILM_REMOTE_RECORD(BotCreateArgs);

struct BotUpdateArgs {
  std::string id;
  bots::BotPatch patch;
};
QUILM_REMOTE_RECORD(BotUpdateArgs);

struct MemoryListArgs {
  std::optional<std::string> bot_id;
};
QUILM_REMOTE_RECORD(MemoryListArgs);

struct MemoryAddArgs {
  std::optional<std::string> bot_id;
  std::string target;
  std::string content;
};
QUILM_REMOTE_RECORD(MemoryAddArgs);

struct MemoryUpdateArgs {
  std::string id;
  std::string content;
};
QUILM_REMOTE_RECORD(MemoryUpdateArgs);

struct MemoryClearArgs {
  std::optional<std::string> bot_id;
  std::string target;
};
QUILM_REMOTE_RECORD(MemoryClearArgs);

struct MemoryReviewArgs {
  std::string bot_id;
  std::string engine;
  std::optional<std::string> provider_id;  // defaulted (no value)
  std::optional<std::string> model;        // defaulted (no value)
  std::string transcript;
};
QUILM_REMOTE_RECORD(MemoryReviewArgs);

// ---- Built-in agents and prompts ----

struct LocaleArgs {
  std::string locale;
};
QUILM_REMOTE_RECORD(LocaleArgs);

struct BuiltInAgentEnabledArgs {
  std::string agent_id;
  bool enabled = false;
};
QUILM_REMOTE_RECORD(BuiltInAgentEnabledArgs);

struct BuiltInAgentDivisionEnabledArgs {
  std::string division_id;
  bool enabled = false;
};
QUILM_REMOTE_RECORD(BuiltInAgentDivisionEnabledArgs);

struct BuiltInAgentIdArgs {
  std::string agent_id;
};
QUILM_REMOTE_RECORD(BuiltInAgentIdArgs);

struct PromptsCreateArgs {
  std::string path;
  std::string scope;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
  std::string content;
};
QUILM_REMOTE_RECORD(PromptsCreateArgs);

struct PromptUpdateArgs {
  std::string path;
  std::string prompt_path;
  prompts::PromptUpdates updates;
};
QUILM_REMOTE_RECORD(PromptUpdateArgs);

struct PromptPathArgs {
  std::string path;
  std::string prompt_path;
};
QUILM_REMOTE_RECORD(PromptPathArgs);

struct PromptMoveArgs {
  std::string path;
  std::string prompt_path;
  std::string scope;
};
QUILM_REMOTE_RECORD(PromptMoveArgs);

// ---- Git ----

struct GitFilesArgs {
  std::string path;
  std::vector<std::string> files;
};
QUILM_REMOTE_RECORD(GitFilesArgs);

struct GitTreeArgs {
  std::vector<git::GitTreeLevel> levels;
};
QUILM_REMOTE_RECORD(GitTreeArgs);

struct GitDiffArgs {
  std::string path;
  std::string file;
  bool staged = false;
};
QUILM_REMOTE_RECORD(GitDiffArgs);

struct GitCommitArgs {
  std::string path;
  std::string message;
};
QUILM_REMOTE_RECORD(GitCommitArgs);

struct GitCheckoutArgs {
  std::string path;
  std::string branch;
};
QUILM_REMOTE_RECORD(GitCheckoutArgs);

struct GitCreateBranchArgs {
  std::string path;
  std::string name;
};
QUILM_REMOTE_RECORD(GitCreateBranchArgs);

// ---- Programs and terminals ----

struct OpenWorkspaceArgs {
  std::string path;
  std::optional<std::string> app;
  std::vector<std::string> args;  // defaulted: no extra arguments
};
QUILM_REMOTE_RECORD(OpenWorkspaceArgs);

struct OpenCustomProgramArgs {
  std::string executable_path;
  std::string path;
};
QUILM_REMOTE_RECORD(OpenCustomProgramArgs);

struct GetProgramIconArgs {
  std::string executable_path;
};
QUILM_REMOTE_RECORD(GetProgramIconArgs);

struct TerminalOpenArgs {
  std::string id;
  std::string cwd;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
QUILM_REMOTE_RECORD(TerminalOpenArgs);

struct TerminalWriteArgs {
  std::string id;
  std::string data;
};
QUILM_REMOTE_RECORD(TerminalWriteArgs);

struct TerminalResizeArgs {
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
QUILM_REMOTE_RECORD(TerminalResizeArgs);

// ---- Diagnostics and web devices ----

struct DiagnosticsEnabledArgs {
  bool enabled = false;
};
QUILM_REMOTE_RECORD(DiagnosticsEnabledArgs);

struct DeviceIdArgs {
  std::string id;
};
QUILM_REMOTE_RECORD(DeviceIdArgs);

// ---- Plugins ----

struct PluginReadArtworkArgs {
  std::string id;
  std::string path;
};
QUILM_REMOTE_RECORD(PluginReadArtworkArgs);

struct PluginReadFileArgs {
  std::string id;
  std::string name;
};
QUILM_REMOTE_RECORD(PluginReadFileArgs);

struct PluginStorageKeyArgs {
  std::string id;
  std::string key;
};
QUILM_REMOTE_RECORD(PluginStorageKeyArgs);

// `value` is any JSON value, null included: a stored null is a value like any other.
struct PluginStorageSetArgs {
  std::string id;
  std::string key;
  Json value;
};
QUILM_REMOTE_RECORD(PluginStorageSetArgs);

struct PluginAssetPathArgs {
  std::string plugin_id;
  std::string path;
};
QUILM_REMOTE_RECORD(PluginAssetPathArgs);

struct PluginAssetIdArgs {
  std::string plugin_id;
};
QUILM_REMOTE_RECORD(PluginAssetIdArgs);

struct PluginAssetRevokeArgs {
  std::string plugin_id;
  std::string grant_id;
};
QUILM_REMOTE_RECORD(PluginAssetRevokeArgs);

struct PluginIdArgs {
  std::string id;
};
QUILM_REMOTE_RECORD(PluginIdArgs);

#undef QUILM_REMOTE_RECORD

// send_message's record is the engine's own.
extern const RemoteRecord kSendMessageArgs;

// Every record above, kSendMessageArgs included, in no particular order (for the tests).
std::span<const RemoteRecord* const> all_records();

}  // namespace quilm::web::dispatch
