/*
 * Checks the JSON arguments of commands against the record each command expects and brings them
 * into object form. The field tables name a record's keys, read_as checks against such a table,
 * and the constants near the end pair a record's name with its read_as instance, so a holder of a
 * RemoteRecord can run the check without knowing the C++ type. The result is JSON, not the C++
 * record, whether the arguments came as an object or as an array. Key order in a table is part of
 * the format, since array elements are matched to keys by position.
 */
#include "web/dispatch/records.h"

#include <array>
#include <utility>

#include "core/record.h"

namespace quilm::web::dispatch {

// ---- field tables, keys in declared order ----

QUILM_JSON_DEFINE(UpsertProviderArgs, {"engine", &R::engine}, {"id", &R::id}, {"json", &R::json});
// Order matters for the array form: ["x","y"] becomes {"engine":"x","id":"y"}. Swapping two
// entries of a table would silently change what such a call means, while the object form would go
// on working.
QUILM_JSON_DEFINE(EngineIdArgs, {"engine", &R::engine}, {"id", &R::id});
QUILM_JSON_DEFINE(EngineArgs, {"engine", &R::engine}, {"workspace", &R::workspace});
QUILM_JSON_DEFINE(OfficialConfigWriteArgs, {"engine", &R::engine}, {"files", &R::files});
QUILM_JSON_DEFINE(ReorderProvidersArgs, {"engine", &R::engine}, {"ids", &R::ids});
QUILM_JSON_DEFINE(SetEngineEnabledArgs, {"engine", &R::engine}, {"enabled", &R::enabled});
QUILM_JSON_DEFINE(HashArgs, {"hash", &R::hash});
QUILM_JSON_DEFINE(ImportCcSwitchFromPathArgs, {"path", &R::path}, {"engine", &R::engine});
// The key is the name in the JSON and is spelled out next to the member, so baseUrl and base_url
// can differ. A defaulted key may be absent: read_as then adds it with the value it has in a
// default-constructed record, so a new default belongs in the struct.
QUILM_JSON_DEFINE(FetchProviderModelsArgs, {"baseUrl", &R::base_url}, {"apiKey", &R::api_key, defaulted});
QUILM_JSON_DEFINE(UpdateSettingsArgs, {"settings", &R::settings});

QUILM_JSON_DEFINE(SessionIdArgs, {"sessionId", &R::session_id});
QUILM_JSON_DEFINE(RunIdsArgs, {"runIds", &R::run_ids});
// The defaulted key stands last, so the array form can leave it out as well: two elements fill
// sessionId and requestId, and read_as appends answers.
QUILM_JSON_DEFINE(AnswerQuestionArgs, {"sessionId", &R::session_id}, {"requestId", &R::request_id},
                  {"answers", &R::answers, defaulted});

// The plugin is named by "pluginId" here, but by "id" in PluginReadFileArgs, the storage records
// and PluginIdArgs. The two spellings are not interchangeable, as read_as renames nothing in an
// object.
QUILM_JSON_DEFINE(PluginHostArgs, {"pluginId", &R::plugin_id});
QUILM_JSON_DEFINE(PluginEngineArgs, {"pluginId", &R::plugin_id}, {"engine", &R::engine},
                  {"workspace", &R::workspace});
// refreshProviders is flagged defaulted, while the similar refresh of PluginLimitsArgs is not, so
// read_as fills in the first and leaves a missing refresh missing.
QUILM_JSON_DEFINE(PluginCatalogArgs, {"pluginId", &R::plugin_id}, {"workspace", &R::workspace},
                  {"refreshProviders", &R::refresh_providers, defaulted});
QUILM_JSON_DEFINE(PluginUsageQueryArgs, {"pluginId", &R::plugin_id}, {"query", &R::query});
QUILM_JSON_DEFINE(PluginLimitsArgs, {"pluginId", &R::plugin_id}, {"providers", &R::providers},
                  {"refresh", &R::refresh});

// Nothing here decodes dataBase64 or judges the extension: read_as passes on the values as they
// came, so that work falls to whoever uses its result.
QUILM_JSON_DEFINE(SavePastedImageArgs, {"dataBase64", &R::data_base64}, {"extension", &R::extension});
QUILM_JSON_DEFINE(PathsArgs, {"paths", &R::paths});

QUILM_JSON_DEFINE(ArchiveSessionArgs, {"session", &R::session});
QUILM_JSON_DEFINE(EngineSessionArgs, {"engine", &R::engine}, {"sessionId", &R::session_id});
// An object with just engine and sessionId comes out with five keys, limit, beforeSeq and
// forceReload being added from the defaults in that order.
QUILM_JSON_DEFINE(LoadSessionPageArgs, {"engine", &R::engine}, {"sessionId", &R::session_id},
                  {"limit", &R::limit, defaulted}, {"beforeSeq", &R::before_seq, defaulted},
                  {"forceReload", &R::force_reload, defaulted});
// The paging keys share their names with LoadSessionPageArgs but carry no defaulted flag, so
// read_as adds none of them here. Code that reads its result has to cope with their absence
// wherever the check accepts it.
QUILM_JSON_DEFINE(LoadRemoteSessionPageArgs, {"workspacePath", &R::workspace_path}, {"engine", &R::engine},
                  {"sessionId", &R::session_id}, {"remotePath", &R::remote_path}, {"limit", &R::limit},
                  {"beforeSeq", &R::before_seq}, {"forceReload", &R::force_reload});
QUILM_JSON_DEFINE(SessionFileArgs, {"engine", &R::engine}, {"sessionId", &R::session_id},
                  {"workspacePath", &R::workspace_path}, {"remotePath", &R::remote_path});
// The two path keys follow expectedVersion, so in array form workspacePath is the fifth element
// here and the third in SessionFileArgs.
QUILM_JSON_DEFINE(WriteSessionFileArgs, {"engine", &R::engine}, {"sessionId", &R::session_id},
                  {"content", &R::content}, {"expectedVersion", &R::expected_version},
                  {"workspacePath", &R::workspace_path}, {"remotePath", &R::remote_path});
// workspacePath leads here and in LoadRemoteSessionPageArgs, but comes third in SessionFileArgs.
// An array laid out for one of these records would put its values under the wrong keys of the
// other.
QUILM_JSON_DEFINE(DeleteRemoteSessionArgs, {"workspacePath", &R::workspace_path}, {"engine", &R::engine},
                  {"sessionId", &R::session_id}, {"remotePath", &R::remote_path});
QUILM_JSON_DEFINE(PinSessionArgs, {"engine", &R::engine}, {"sessionId", &R::session_id},
                  {"pinned", &R::pinned});
QUILM_JSON_DEFINE(RenameSessionArgs, {"engine", &R::engine}, {"sessionId", &R::session_id},
                  {"title", &R::title});
QUILM_JSON_DEFINE(ForkSessionArgs, {"engine", &R::engine}, {"sessionId", &R::session_id}, {"at", &R::at});
QUILM_JSON_DEFINE(RememberModelArgs, {"engine", &R::engine}, {"sessionId", &R::session_id},
                  {"model", &R::model});
QUILM_JSON_DEFINE(RememberEffortArgs, {"engine", &R::engine}, {"sessionId", &R::session_id},
                  {"effort", &R::effort});
QUILM_JSON_DEFINE(RememberProviderArgs, {"engine", &R::engine}, {"sessionId", &R::session_id},
                  {"providerId", &R::provider_id});
QUILM_JSON_DEFINE(RecordAcceptedFrameArgs, {"engine", &R::engine}, {"sessionId", &R::session_id},
                  {"frame", &R::frame}, {"workspacePath", &R::workspace_path});

// None of the four keys is flagged, so meta, kind and parentId are not filled in when they are
// left out; the output then has no such key rather than a null.
QUILM_JSON_DEFINE(PathArgs, {"path", &R::path}, {"meta", &R::meta}, {"kind", &R::kind},
                  {"parentId", &R::parent_id});
QUILM_JSON_DEFINE(PluginAddWorkspaceArgs, {"pluginId", &R::plugin_id}, {"path", &R::path},
                  {"meta", &R::meta});
QUILM_JSON_DEFINE(IdsArgs, {"ids", &R::ids});
QUILM_JSON_DEFINE(SetWorkspacePinnedArgs, {"id", &R::id}, {"pinned", &R::pinned});
QUILM_JSON_DEFINE(IdArgs, {"id", &R::id});
QUILM_JSON_DEFINE(SetWorkspaceGroupArgs, {"id", &R::id}, {"groupId", &R::group_id});
QUILM_JSON_DEFINE(ListDirArgs, {"path", &R::path}, {"gitIgnoreRoot", &R::git_ignore_root});
QUILM_JSON_DEFINE(WriteFileArgs, {"path", &R::path}, {"content", &R::content});
// As an array, ["/a","/b"] means from "/a" to "/b"; the order of the entries is what gives the
// direction.
QUILM_JSON_DEFINE(RenameItemArgs, {"from", &R::from}, {"to", &R::to});
QUILM_JSON_DEFINE(PasteItemArgs, {"source", &R::source}, {"targetDir", &R::target_dir});
QUILM_JSON_DEFINE(SearchTextArgs, {"path", &R::path}, {"query", &R::query});
QUILM_JSON_DEFINE(SearchMessagesArgs, {"query", &R::query}, {"limit", &R::limit}, {"offset", &R::offset});
// ["/p"] and {"path":"/p"} give the same output, as includeIgnored is added from the defaults in
// both cases.
QUILM_JSON_DEFINE(FileIndexArgs, {"path", &R::path}, {"includeIgnored", &R::include_ignored, defaulted});

QUILM_JSON_DEFINE(BotCreateArgs, {"input", &R::input});
QUILM_JSON_DEFINE(BotUpdateArgs, {"id", &R::id}, {"patch", &R::patch});
QUILM_JSON_DEFINE(MemoryListArgs, {"botId", &R::bot_id});
QUILM_JSON_DEFINE(MemoryAddArgs, {"botId", &R::bot_id}, {"target", &R::target}, {"content", &R::content});
QUILM_JSON_DEFINE(MemoryUpdateArgs, {"id", &R::id}, {"content", &R::content});
QUILM_JSON_DEFINE(MemoryClearArgs, {"botId", &R::bot_id}, {"target", &R::target});
// The defaulted keys stand before transcript, so just the object form can leave them out. An array
// needs five elements to reach transcript: with three, the third would land under providerId. When
// an object omits them, they are appended after the keys it did send.
QUILM_JSON_DEFINE(MemoryReviewArgs, {"botId", &R::bot_id}, {"engine", &R::engine},
                  {"providerId", &R::provider_id, defaulted}, {"model", &R::model, defaulted},
                  {"transcript", &R::transcript});

QUILM_JSON_DEFINE(LocaleArgs, {"locale", &R::locale});
QUILM_JSON_DEFINE(BuiltInAgentEnabledArgs, {"agentId", &R::agent_id}, {"enabled", &R::enabled});
QUILM_JSON_DEFINE(BuiltInAgentDivisionEnabledArgs, {"divisionId", &R::division_id}, {"enabled", &R::enabled});
QUILM_JSON_DEFINE(BuiltInAgentIdArgs, {"agentId", &R::agent_id});
QUILM_JSON_DEFINE(PromptsCreateArgs, {"path", &R::path}, {"scope", &R::scope}, {"name", &R::name},
                  {"description", &R::description}, {"argumentHint", &R::argument_hint},
                  {"content", &R::content});
// path and promptPath are separate keys, and both are passed on as sent; nothing here checks that
// one lies within the other.
QUILM_JSON_DEFINE(PromptUpdateArgs, {"path", &R::path}, {"promptPath", &R::prompt_path},
                  {"updates", &R::updates});
QUILM_JSON_DEFINE(PromptPathArgs, {"path", &R::path}, {"promptPath", &R::prompt_path});
QUILM_JSON_DEFINE(PromptMoveArgs, {"path", &R::path}, {"promptPath", &R::prompt_path}, {"scope", &R::scope});

QUILM_JSON_DEFINE(GitFilesArgs, {"path", &R::path}, {"files", &R::files});
QUILM_JSON_DEFINE(GitTreeArgs, {"levels", &R::levels});
QUILM_JSON_DEFINE(GitDiffArgs, {"path", &R::path}, {"file", &R::file}, {"staged", &R::staged});
QUILM_JSON_DEFINE(GitCommitArgs, {"path", &R::path}, {"message", &R::message});
QUILM_JSON_DEFINE(GitCheckoutArgs, {"path", &R::path}, {"branch", &R::branch});
QUILM_JSON_DEFINE(GitCreateBranchArgs, {"path", &R::path}, {"name", &R::name});

// args is flagged because the code behind the check may read it as required; without the flag a
// call that omits it would reach that code with no such key.
QUILM_JSON_DEFINE(OpenWorkspaceArgs, {"path", &R::path}, {"app", &R::app}, {"args", &R::args, defaulted});
QUILM_JSON_DEFINE(OpenCustomProgramArgs, {"executablePath", &R::executable_path}, {"path", &R::path});
QUILM_JSON_DEFINE(GetProgramIconArgs, {"executablePath", &R::executable_path});
// The size is given as cols, then rows, here and in TerminalResizeArgs, so ["t",80,24] resizes to
// 80 columns by 24 rows.
QUILM_JSON_DEFINE(TerminalOpenArgs, {"id", &R::id}, {"cwd", &R::cwd}, {"cols", &R::cols}, {"rows", &R::rows});
QUILM_JSON_DEFINE(TerminalWriteArgs, {"id", &R::id}, {"data", &R::data});
QUILM_JSON_DEFINE(TerminalResizeArgs, {"id", &R::id}, {"cols", &R::cols}, {"rows", &R::rows});

QUILM_JSON_DEFINE(DiagnosticsEnabledArgs, {"enabled", &R::enabled});
// Has the same single key as IdArgs and PluginIdArgs but is a type of its own, so it gets its own
// table and shows up under its own name in the list of records.
QUILM_JSON_DEFINE(DeviceIdArgs, {"id", &R::id});

QUILM_JSON_DEFINE(PluginReadArtworkArgs, {"id", &R::id}, {"path", &R::path});
QUILM_JSON_DEFINE(PluginReadFileArgs, {"id", &R::id}, {"name", &R::name});
QUILM_JSON_DEFINE(PluginStorageKeyArgs, {"id", &R::id}, {"key", &R::key});
QUILM_JSON_DEFINE(PluginStorageSetArgs, {"id", &R::id}, {"key", &R::key}, {"value", &R::value});
QUILM_JSON_DEFINE(PluginAssetPathArgs, {"pluginId", &R::plugin_id}, {"path", &R::path});
QUILM_JSON_DEFINE(PluginAssetIdArgs, {"pluginId", &R::plugin_id});
QUILM_JSON_DEFINE(PluginAssetRevokeArgs, {"pluginId", &R::plugin_id}, {"grantId", &R::grant_id});
QUILM_JSON_DEFINE(PluginIdArgs, {"id", &R::id});

// ---- reading ----

namespace {

// The check reads the whole record, nested records and lists included, and throws it away; what
// the line gets is the value itself, so a 16 MiB write_file content is copied once, by the check.
template <class R>
Result<Json> read_as(Json&& args) {
  // The check has to come before the moves below, which empty args. The record it builds lives
  // just for this statement, so its copy of a large content is freed before the output is put
  // together. On a failure the check's own error goes back to the caller.
  if (auto checked = json::read_value<R>(args); !checked) return fail(std::move(checked.error()));
  const json::RecordDesc& d = json::desc_of<R>();
  Json out;
  if (args.is_object()) {
    // The object is taken over whole rather than rebuilt from the table, so a key that the record
    // does not name stays in the output if the check accepts it.
    out = std::move(args);
  } else {
    // The check let only an object or an array through, and an array no longer than the keys.
    out = Json::object();
    // get_ref throws when the value is not an array, so this line depends on the check having
    // refused plain strings, numbers and null.
    auto& elems = args.get_ref<Json::array_t&>();
    // The index also runs through d.fields, with no bound of its own: it stays in range because
    // the check refuses an array with more elements than keys. A shorter array leaves its last
    // keys out, and the loop below adds those that are flagged.
    for (std::size_t i = 0; i < elems.size(); ++i)
      json::detail::obj_push(out, d.fields[i].key, std::move(elems[i]));
  }
  // A defaulted key that was left out gets its default, so that the line, which may read the key as
  // required (apiKey, args, promptContributions), sees what the record saw.
  for (const json::FieldDesc& f : d.fields) {
    // Presence is what counts, not the value: a key sent as an explicit null is left as null and
    // gets no default.
    if (!(f.flags & json::flags::defaulted) || out.contains(f.key)) continue;
    // Being static in a template, this is built once per record type, on the first call that lacks
    // a defaulted key, and is shared by later calls; the language makes that first build
    // thread-safe. It is const, so the values are copied out of it. The written form of R{} must
    // contain the defaulted keys, as at() throws for one that is missing.
    static const Json defaults = json::to_value(R{});
    json::detail::obj_push(out, f.key, defaults.at(f.key));
  }
  return out;
}

}  // namespace

// Makes a constant named k plus the type name, holding that name as text and the matching read_as
// instance. The pasting works for a plain identifier, not for a name with a namespace in front.
#define QUILM_REMOTE_RECORD_DEFINE(T) \
  const RemoteRecord k##T { #T, &read_as < T> }

// A line here also needs a field table above, which read_as reaches through desc_of, and an entry
// in all_records below.
QUILM_REMOTE_RECORD_DEFINE(UpsertProviderArgs);
QUILM_REMOTE_RECORD_DEFINE(EngineIdArgs);
QUILM_REMOTE_RECORD_DEFINE(EngineArgs);
QUILM_REMOTE_RECORD_DEFINE(OfficialConfigWriteArgs);
QUILM_REMOTE_RECORD_DEFINE(ReorderProvidersArgs);
QUILM_REMOTE_RECORD_DEFINE(SetEngineEnabledArgs);
QUILM_REMOTE_RECORD_DEFINE(HashArgs);
QUILM_REMOTE_RECORD_DEFINE(ImportCcSwitchFromPathArgs);
QUILM_REMOTE_RECORD_DEFINE(FetchProviderModelsArgs);
QUILM_REMOTE_RECORD_DEFINE(UpdateSettingsArgs);
QUILM_REMOTE_RECORD_DEFINE(SessionIdArgs);
QUILM_REMOTE_RECORD_DEFINE(RunIdsArgs);
QUILM_REMOTE_RECORD_DEFINE(AnswerQuestionArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginHostArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginEngineArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginCatalogArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginUsageQueryArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginLimitsArgs);
QUILM_REMOTE_RECORD_DEFINE(SavePastedImageArgs);
QUILM_REMOTE_RECORD_DEFINE(PathsArgs);
QUILM_REMOTE_RECORD_DEFINE(ArchiveSessionArgs);
QUILM_REMOTE_RECORD_DEFINE(EngineSessionArgs);
QUILM_REMOTE_RECORD_DEFINE(LoadSessionPageArgs);
QUILM_REMOTE_RECORD_DEFINE(LoadRemoteSessionPageArgs);
QUILM_REMOTE_RECORD_DEFINE(SessionFileArgs);
QUILM_REMOTE_RECORD_DEFINE(WriteSessionFileArgs);
QUILM_REMOTE_RECORD_DEFINE(DeleteRemoteSessionArgs);
QUILM_REMOTE_RECORD_DEFINE(PinSessionArgs);
QUILM_REMOTE_RECORD_DEFINE(RenameSessionArgs);
QUILM_REMOTE_RECORD_DEFINE(ForkSessionArgs);
QUILM_REMOTE_RECORD_DEFINE(RememberModelArgs);
QUILM_REMOTE_RECORD_DEFINE(RememberEffortArgs);
QUILM_REMOTE_RECORD_DEFINE(RememberProviderArgs);
QUILM_REMOTE_RECORD_DEFINE(RecordAcceptedFrameArgs);
QUILM_REMOTE_RECORD_DEFINE(PathArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginAddWorkspaceArgs);
QUILM_REMOTE_RECORD_DEFINE(IdsArgs);
QUILM_REMOTE_RECORD_DEFINE(SetWorkspacePinnedArgs);
QUILM_REMOTE_RECORD_DEFINE(IdArgs);
QUILM_REMOTE_RECORD_DEFINE(SetWorkspaceGroupArgs);
QUILM_REMOTE_RECORD_DEFINE(ListDirArgs);
QUILM_REMOTE_RECORD_DEFINE(WriteFileArgs);
QUILM_REMOTE_RECORD_DEFINE(RenameItemArgs);
QUILM_REMOTE_RECORD_DEFINE(PasteItemArgs);
QUILM_REMOTE_RECORD_DEFINE(SearchTextArgs);
QUILM_REMOTE_RECORD_DEFINE(SearchMessagesArgs);
QUILM_REMOTE_RECORD_DEFINE(FileIndexArgs);
QUILM_REMOTE_RECORD_DEFINE(BotCreateArgs);
QUILM_REMOTE_RECORD_DEFINE(BotUpdateArgs);
QUILM_REMOTE_RECORD_DEFINE(MemoryListArgs);
QUILM_REMOTE_RECORD_DEFINE(MemoryAddArgs);
QUILM_REMOTE_RECORD_DEFINE(MemoryUpdateArgs);
QUILM_REMOTE_RECORD_DEFINE(MemoryClearArgs);
QUILM_REMOTE_RECORD_DEFINE(MemoryReviewArgs);
QUILM_REMOTE_RECORD_DEFINE(LocaleArgs);
QUILM_REMOTE_RECORD_DEFINE(BuiltInAgentEnabledArgs);
QUILM_REMOTE_RECORD_DEFINE(BuiltInAgentDivisionEnabledArgs);
QUILM_REMOTE_RECORD_DEFINE(BuiltInAgentIdArgs);
QUILM_REMOTE_RECORD_DEFINE(PromptsCreateArgs);
QUILM_REMOTE_RECORD_DEFINE(PromptUpdateArgs);
QUILM_REMOTE_RECORD_DEFINE(PromptPathArgs);
QUILM_REMOTE_RECORD_DEFINE(PromptMoveArgs);
QUILM_REMOTE_RECORD_DEFINE(GitFilesArgs);
QUILM_REMOTE_RECORD_DEFINE(GitTreeArgs);
QUILM_REMOTE_RECORD_DEFINE(GitDiffArgs);
QUILM_REMOTE_RECORD_DEFINE(GitCommitArgs);
QUILM_REMOTE_RECORD_DEFINE(GitCheckoutArgs);
QUILM_REMOTE_RECORD_DEFINE(GitCreateBranchArgs);
QUILM_REMOTE_RECORD_DEFINE(OpenWorkspaceArgs);
QUILM_REMOTE_RECORD_DEFINE(OpenCustomProgramArgs);
QUILM_REMOTE_RECORD_DEFINE(GetProgramIconArgs);
QUILM_REMOTE_RECORD_DEFINE(TerminalOpenArgs);
QUILM_REMOTE_RECORD_DEFINE(TerminalWriteArgs);
QUILM_REMOTE_RECORD_DEFINE(TerminalResizeArgs);
QUILM_REMOTE_RECORD_DEFINE(DiagnosticsEnabledArgs);
QUILM_REMOTE_RECORD_DEFINE(DeviceIdArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginReadArtworkArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginReadFileArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginStorageKeyArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginStorageSetArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginAssetPathArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginAssetIdArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginAssetRevokeArgs);
QUILM_REMOTE_RECORD_DEFINE(PluginIdArgs);

#undef QUILM_REMOTE_RECORD_DEFINE

// Written by hand because the type lives in the engine namespace: the macro would paste k onto
// "engine" and not onto the type's name.
const RemoteRecord kSendMessageArgs{"SendMessageArgs", &read_as<engine::SendMessageArgs>};

// The span points into a static array, so it stays valid after the return, and callers need not
// copy it. The array holds addresses, so an entry is the same object as the constant used by name.
std::span<const RemoteRecord* const> all_records() {
  static constexpr std::array kAll{
      &kUpsertProviderArgs,
      &kEngineIdArgs,
      &kEngineArgs,
      &kOfficialConfigWriteArgs,
      &kReorderProvidersArgs,
      &kSetEngineEnabledArgs,
      &kHashArgs,
      &kImportCcSwitchFromPathArgs,
      &kFetchProviderModelsArgs,
      &kUpdateSettingsArgs,
      &kSendMessageArgs,
      &kSessionIdArgs,
      &kRunIdsArgs,
      &kAnswerQuestionArgs,
      &kPluginHostArgs,
      &kPluginEngineArgs,
      &kPluginCatalogArgs,
      &kPluginUsageQueryArgs,
      &kPluginLimitsArgs,
      &kSavePastedImageArgs,
      &kPathsArgs,
      &kArchiveSessionArgs,
      &kEngineSessionArgs,
      &kLoadSessionPageArgs,
      &kLoadRemoteSessionPageArgs,
      &kSessionFileArgs,
      &kWriteSessionFileArgs,
      &kDeleteRemoteSessionArgs,
      &kPinSessionArgs,
      &kRenameSessionArgs,
      &kForkSessionArgs,
      &kRememberModelArgs,
      &kRememberEffortArgs,
      &kRememberProviderArgs,
      &kRecordAcceptedFrameArgs,
      &kPathArgs,
      &kPluginAddWorkspaceArgs,
      &kIdsArgs,
      &kSetWorkspacePinnedArgs,
      &kIdArgs,
      &kSetWorkspaceGroupArgs,
      &kListDirArgs,
      &kWriteFileArgs,
      &kRenameItemArgs,
      &kPasteItemArgs,
      &kSearchTextArgs,
      &kSearchMessagesArgs,
      &kFileIndexArgs,
      &kBotCreateArgs,
      &kBotUpdateArgs,
      &kMemoryListArgs,
      &kMemoryAddArgs,
      &kMemoryUpdateArgs,
      &kMemoryClearArgs,
      &kMemoryReviewArgs,
      &kLocaleArgs,
      &kBuiltInAgentEnabledArgs,
      &kBuiltInAgentDivisionEnabledArgs,
      &kBuiltInAgentIdArgs,
      &kPromptsCreateArgs,
      &kPromptUpdateArgs,
      &kPromptPathArgs,
      &kPromptMoveArgs,
      &kGitFilesArgs,
      &kGitTreeArgs,
      &kGitDiffArgs,
      &kGitCommitArgs,
      &kGitCheckoutArgs,
      &kGitCreateBranchArgs,
      &kOpenWorkspaceArgs,
      &kOpenCustomProgramArgs,
      &kGetProgramIconArgs,
      &kTerminalOpenArgs,
      &kTerminalWriteArgs,
      &kTerminalResizeArgs,
      &kDiagnosticsEnabledArgs,
      &kDeviceIdArgs,
      &kPluginReadArtworkArgs,
      &kPluginReadFileArgs,
      &kPluginStorageKeyArgs,
      &kPluginStorageSetArgs,
      &kPluginAssetPathArgs,
      &kPluginAssetIdArgs,
      &kPluginAssetRevokeArgs,
      &kPluginIdArgs,
  };
  // Catches a change in the number of entries, such as a record added or dropped without this
  // count being updated. It compares nothing else: a constant defined above but left out of the
  // list, or one listed twice in place of another, keeps the count at 85 and still compiles.
  static_assert(kAll.size() == 85);
  return kAll;
}

}  // namespace quilm::web::dispatch
