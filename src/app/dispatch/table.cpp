// The command table: one line per command, in dispatch order, grouped by area.
//
// A line is {name, who may call it, the area that owns the body, Sync|Async<body, arguments...>}.
// The arguments are listed in reading order; `unbuilt` marks a body that is not part of this build
// yet (the command answers "{name} is not available in this build"). An area adds a body by putting
// its function in place of `unbuilt`; the compiler checks the function against the argument list.
// Where an argument's record type has not arrived yet, the line lists its arguments in a comment.
// SyncAnyThread marks the few synchronous bodies that read only constants, atomics or files and may
// therefore answer on the thread that read the call, without waiting for the main thread.
//
// `web` marks the commands that web-access clients may call too; the web access server takes its
// list of names from here.
#include "app/dispatch/table.h"

#include <string>
#include <unordered_map>

#include "account/operations.h"
#include "agents/agent_catalog.h"
#include "agents/cc_switch.h"
#include "agents/engine_models.h"
#include "agents/official_config.h"
#include "agents/pi_family_commands.h"
#include "agents/prompts.h"
#include "agents/provider_models.h"
#include "agents/slash_commands.h"
#include "app/app_state.h"
#include "app/computer_use/computer_use.h"
#include "app/dispatch/app_commands.h"
#include "app/dispatch/bind.h"
#include "app/dispatch/bot_commands.h"
#include "app/dispatch/cli_version.h"
#include "app/dispatch/engine_commands.h"
#include "app/dispatch/git_commands.h"
#include "app/dispatch/glue.h"
#include "app/dispatch/history_commands.h"
#include "app/dispatch/inside.h"
#include "app/dispatch/mcp_commands.h"
#include "app/dispatch/mission_commands.h"
#include "app/dispatch/plugin_commands.h"
#include "app/dispatch/relay_commands.h"
#include "app/dispatch/relay_deploy_commands.h"
#include "app/dispatch/release_check.h"
#include "app/pet_overlay/pet_overlay.h"
#include "app/pets/pets.h"
#include "bots/store.h"
#include "engine/adapters/pi_family.h"
#include "engine/images.h"
#include "engine/tasks.h"
#include "history/history.h"
#include "history/pages.h"
#include "history/search.h"
#include "mcp/inventory.h"
#include "mcp/launch.h"
#include "mcp/probe.h"
#include "mcp/switch.h"
#include "mcp/templates.h"
#include "memory/agent_commands.h"
#include "memory/commands.h"
#include "memory/review.h"
#include "plugins/assets.h"
#include "plugins/engines.h"
#include "plugins/host.h"
#include "plugins/market.h"
#include "plugins/plugins.h"
#include "plugins/storage.h"
#include "plugins/usage.h"
#include "plugins/workspaces.h"
#include "settings/config.h"
#include "settings/db.h"
#include "settings/fonts.h"
#include "settings/metrics.h"
#include "settings/settings.h"
#include "skills_hub/commands.h"
#include "skills_hub/store.h"
#include "skills_hub/store_document.h"
#include "usage/consent.h"
#include "web/dispatch/records.h"
#include "web/web_access.h"
#include "workspace/browser.h"
#include "workspace/clipboard_paste.h"
#include "workspace/open_app.h"
#include "workspace/terminal.h"
#include "workspace/workspace.h"

namespace quilm::app::dispatch {
namespace {

// Short names for the second column of the table. This constant shares its name with the namespace
// `web`, and both are used in one row: in {"pin_session", web, ...,
// &web::dispatch::kPinSessionArgs} the bare word is this constant, while the word before `::` is
// the namespace, because C++ looks only for namespaces, types and type templates there. A value in
// this scope therefore does not hide the namespace, but a type named `web` would. The last column
// may be left out, as in the row for app_metrics, and that member then takes its default.
constexpr Reach web = Reach::web;
// Keeps a command away from web-access clients. The choice is made row by row, not by area:
// web_relay_status is marked `web` while web_relay_start and web_relay_stop are `desktop`, and
// read_file is `web` while grant_root, which belongs to the same area, is `desktop`. Changing this
// one word in a row changes who may call the command, with no other edit in this table, so look at
// what the body does with its arguments before changing it. `web` adds callers and takes none
// away: the desktop can still call those commands.
constexpr Reach desktop = Reach::desktop;
using TerminalsArg = Managed<"state", terminal::Terminals>;
using WebSlots = Managed<"state", web::WebAccessSlots>;

// clang-format off
constexpr Entry kTable[] = {
    // Application version, the skill store's install document
    {"host_app_version", desktop, "settings", SyncAnyThread<&settings::host_app_version>},
    {"skillhub_store_status", desktop, "skills_hub", SyncAnyThread<&skills_hub::skillhub_store::status>},
    // Asynchronous: its download may take 30 s, which must not hold the main thread.
    {"skillhub_store_install", desktop, "skills_hub", Async<&skills_hub::skillhub_store::install>},
    // Gateway account, restart and the forced exit
    {"norv_login_password", desktop, "account", Async<&account::login_password, Text<"phone">, Text<"password">>},
    {"norv_login_sms_send", desktop, "account", Async<&account::send_sms_code, Text<"phone">>},
    {"norv_login_sms", desktop, "account", Async<&account::login_sms, Text<"phone">, Text<"code">>},
    {"norv_logout", desktop, "account", Async<&account::logout>},
    {"norv_account_state", desktop, "account", Async<&account::account_state>},
    {"norv_refresh", desktop, "account", Async<&account::refresh>},
    {"norv_key_add", desktop, "account", Async<&account::key_add, Text<"name">, Text<"key">>},
    {"norv_key_select", desktop, "account", Async<&account::key_select, Arg<"index", std::uint64_t>>},
    {"norv_key_remove", desktop, "account", Async<&account::key_remove, Arg<"index", std::uint64_t>>},
    {"norv_session_check", desktop, "account", Async<&account::session_check_command>},
    {"restart_app", desktop, "dispatch", Sync<&app_commands::restart_app, AppArg>},
    {"norv_force_exit", desktop, "app", Sync<&app_commands::norv_force_exit, AppArg>},
    // Agent memory
    {"agent_memory_list", desktop, "memory", Async<&memory::agent_commands::agent_memory_list, Opt<"kind", std::string>, Opt<"status", std::string>, Opt<"q", std::string>, Opt<"limit", std::uint32_t>>},
    {"agent_memory_add", desktop, "memory", Async<&memory::agent_commands::agent_memory_add, Text<"content">, Opt<"kind", std::string>, Opt<"keywords", std::string>, Opt<"importance", std::int64_t>>},
    {"agent_memory_set_status", desktop, "memory", Async<&memory::agent_commands::agent_memory_set_status, Text<"id">, Arg<"expired", bool>>},
    {"agent_memory_delete", desktop, "memory", Async<&memory::agent_commands::agent_memory_delete, Text<"id">>},
    {"agent_memory_search", desktop, "memory", Async<&memory::agent_commands::agent_memory_search, Text<"q">, Opt<"topk", std::uint32_t>>},
    {"agent_memory_counts", desktop, "memory", Async<&memory::agent_commands::agent_memory_counts>},
    {"agent_memory_consolidate", desktop, "memory", Async<&memory::agent_commands::agent_memory_consolidate>},
    {"agent_memory_get", desktop, "memory", Async<&memory::agent_commands::agent_memory_get, Text<"id">>},
    // Providers and engine configuration (config.json)
    {"get_cli_config", web, "settings", Sync<&config::get_cli_config>},
    {"upsert_provider", web, "settings", Sync<&config::upsert_provider, Store, Text<"engine">, Text<"id">, Raw<"json">>, &web::dispatch::kUpsertProviderArgs},
    {"delete_provider", web, "settings", Sync<&config::delete_provider, Store, Text<"engine">, Text<"id">>, &web::dispatch::kEngineIdArgs},
    {"set_current_provider", web, "settings", Sync<&config::set_current_provider, Store, Text<"engine">, Text<"id">>, &web::dispatch::kEngineIdArgs},
    {"provider_file_paths", web, "agents", Sync<&official_config::provider_file_paths, Text<"engine">>, &web::dispatch::kEngineArgs},
    {"official_config_read", web, "agents", Sync<&official_config::official_config_read, Text<"engine">>, &web::dispatch::kEngineArgs},
    {"official_config_write", web, "agents", Sync<&official_config::official_config_write, Store, Text<"engine">, Arg<"files", std::vector<official_config::OfficialConfigDraft>>>, &web::dispatch::kOfficialConfigWriteArgs},
    {"reorder_providers", web, "settings", Sync<&config::reorder_providers, Store, Text<"engine">, Texts<"ids">>, &web::dispatch::kReorderProvidersArgs},
    {"set_engine_enabled", web, "settings", Sync<&config::set_engine_enabled, Store, Text<"engine">, Bool<"enabled">>, &web::dispatch::kSetEngineEnabledArgs},
    // In-app browser tabs
    {"browser_create", desktop, "workspace", Sync<&app_commands::browser_create, WindowArg, AppArg, Text<"id">, Text<"url">, Number<"x">, Number<"y">, Number<"width">, Number<"height">>},
    {"browser_close", desktop, "workspace", Sync<&browser::browser_close, AppArg, Text<"id">>},
    {"browser_navigate", desktop, "workspace", Sync<&browser::browser_navigate, AppArg, Text<"id">, Text<"url">>},
    {"browser_set_bounds", desktop, "workspace", Sync<&browser::browser_set_bounds, AppArg, Text<"id">, Number<"x">, Number<"y">, Number<"width">, Number<"height">>},
    {"browser_set_visible", desktop, "workspace", Sync<&browser::browser_set_visible, AppArg, Text<"id">, Bool<"visible">>},
    {"browser_go_back", desktop, "workspace", Sync<&browser::browser_go_back, AppArg, Text<"id">>},
    {"browser_go_forward", desktop, "workspace", Sync<&browser::browser_go_forward, AppArg, Text<"id">>},
    {"browser_reload", desktop, "workspace", Sync<&browser::browser_reload, AppArg, Text<"id">>},
    {"browser_current_url", desktop, "workspace", Sync<&browser::browser_current_url, AppArg, Text<"id">>},
    // Outside provider switcher, provider models
    {"check_cc_switch", web, "agents", Async<&cc_switch::check_cc_switch>},
    {"dismiss_cc_switch", web, "agents", Sync<&cc_switch::dismiss_cc_switch, Text<"hash">>, &web::dispatch::kHashArgs},
    {"import_cc_switch", web, "agents", Sync<&cc_switch::import_cc_switch, Store, Text<"engine">>, &web::dispatch::kEngineArgs},
    {"import_cc_switch_from_path", web, "agents", Sync<&cc_switch::import_cc_switch_from_path, Store, Text<"path">, Text<"engine">>, &web::dispatch::kImportCcSwitchFromPathArgs},
    {"fetch_provider_models", web, "agents", Async<&provider_models::fetch_provider_models, Text<"baseUrl">, Text<"apiKey">>, &web::dispatch::kFetchProviderModelsArgs},
    // Settings, window theme, fonts
    {"get_app_settings", web, "settings", Sync<&settings::get_app_settings>},
    {"update_app_settings", web, "settings", Sync<&app_commands::update_app_settings, AppArg, Arg<"settings", settings::AppSettings>>, &web::dispatch::kUpdateSettingsArgs},
    {"set_window_theme", desktop, "settings", Sync<&settings::set_window_theme, AppArg, Bool<"dark">>},
    {"read_font_file", desktop, "settings", Sync<&fonts::read_font_file, Text<"path">>},
    // Desktop pets and the pet overlay
    {"pet_list", desktop, "pets", Sync<&pets::pet_list>},
    {"pet_import", desktop, "pets", Sync<&pets::pet_import, Text<"path">>},
    {"pet_remove", desktop, "pets", Sync<&pets::pet_remove, Text<"id">>},
    {"pet_get_package", desktop, "pets", Sync<&pets::pet_get_package, Text<"id">>},
    {"pet_set_visible", desktop, "pets", Sync<&pet_overlay::pet_set_visible, Bool<"visible">>},
    {"pet_set_scale", desktop, "pets", Sync<&pet_overlay::pet_set_scale, Number<"scale">>},
    {"pet_set_state", desktop, "pets", Sync<&pet_overlay::pet_set_state, Arg<"next", pet_overlay::PetStateUpdate>>},
    {"pet_save_position", desktop, "pets", Sync<&pet_overlay::pet_save_position, Arg<"position", settings::PetPosition>>},
    // Release information
    {"fetch_latest_release_info", desktop, "account", Async<&fetch_latest_release_info>},
    // Plugins: registry, bundle files, storage, documents, assets, windows
    {"plugin_list", web, "plugins", Async<&plugins::plugin_list, DbArg>},
    {"plugin_install_from_path", desktop, "plugins", Async<&plugin_commands::plugin_install_from_path, State, Text<"path">>},
    {"plugin_uninstall", desktop, "plugins", Async<&plugins::plugin_uninstall, DbArg, Text<"id">, Bool<"deleteData">>},
    {"plugin_set_enabled", desktop, "plugins", Async<&plugins::plugin_set_enabled, Text<"id">, Bool<"enabled">>},
    {"plugin_quarantine", desktop, "plugins", Async<&plugins::plugin_quarantine, Text<"id">, Text<"error">>},
    {"plugin_read_artwork", web, "plugins", Sync<&plugins::plugin_read_artwork, Text<"id">, Text<"path">>, &web::dispatch::kPluginReadArtworkArgs},
    {"plugin_read_file", web, "plugins", Sync<&plugins::plugin_read_file, Text<"id">, Text<"name">>, &web::dispatch::kPluginReadFileArgs},
    {"plugin_storage_get", web, "plugins", Sync<&plugins::plugin_storage_get, DbArg, Text<"id">, Text<"key">>, &web::dispatch::kPluginStorageKeyArgs},
    {"plugin_storage_set", web, "plugins", Async<&plugins::plugin_storage_set, DbArg, Text<"id">, Text<"key">, Raw<"value">>, &web::dispatch::kPluginStorageSetArgs},
    {"plugin_storage_delete", web, "plugins", Async<&plugins::plugin_storage_delete, DbArg, Text<"id">, Text<"key">>, &web::dispatch::kPluginStorageKeyArgs},
    {"plugin_document_storage_get_location", desktop, "plugins", Async<&plugins::storage::plugin_document_storage_get_location, Text<"pluginId">>},
    {"plugin_document_storage_select_location", desktop, "plugins", Async<&plugins::storage::plugin_document_storage_select_location, Text<"pluginId">, Text<"kind">, Opt<"customPath", std::string>>},
    {"plugin_document_storage_read_text", desktop, "plugins", Async<&plugins::storage::plugin_document_storage_read_text, Text<"pluginId">, Text<"relativePath">>},
    {"plugin_document_storage_write_text_atomic", desktop, "plugins", Async<&plugins::storage::plugin_document_storage_write_text_atomic, Text<"pluginId">, Text<"relativePath">, Text<"content">, Opt<"expectedVersion", std::string>>},
    {"plugin_document_storage_remove", desktop, "plugins", Async<&plugins::storage::plugin_document_storage_remove, Text<"pluginId">, Text<"relativePath">, Opt<"expectedVersion", std::string>>},
    {"plugin_document_storage_list", desktop, "plugins", Async<&plugins::storage::plugin_document_storage_list, Text<"pluginId">, Opt<"prefix", std::string>>},
    {"plugin_asset_grant_directory", web, "plugins", Async<&plugins::assets::plugin_asset_grant_directory, Text<"pluginId">, Text<"path">>, &web::dispatch::kPluginAssetPathArgs},
    {"plugin_asset_grant_file", web, "plugins", Async<&plugins::assets::plugin_asset_grant_file, Text<"pluginId">, Text<"path">>, &web::dispatch::kPluginAssetPathArgs},
    {"plugin_asset_list_directories", web, "plugins", Sync<&plugins::assets::plugin_asset_list_directories, Text<"pluginId">>, &web::dispatch::kPluginAssetIdArgs},
    {"plugin_asset_revoke_directory", web, "plugins", Sync<&plugins::assets::plugin_asset_revoke_directory, Text<"pluginId">, Text<"grantId">>, &web::dispatch::kPluginAssetRevokeArgs},
    {"plugin_reveal_path", web, "plugins", Async<&plugins::assets::plugin_reveal_path, Text<"pluginId">, Text<"path">>, &web::dispatch::kPluginAssetPathArgs},
    {"workspace_metadata", desktop, "plugins", Sync<&plugin_host::workspace_metadata, DbArg, Text<"pluginId">, Text<"workspacePath">>},
    {"record_accepted_internal_frame", web, "history", Async<&history::reader::record_accepted_internal_frame, History, Text<"engine">, Text<"sessionId">, Text<"frame">, Text<"workspacePath">>, &web::dispatch::kRecordAcceptedFrameArgs},
    {"plugin_window_state", desktop, "plugins", Async<&plugin_host::plugin_window_state, AppArg, Text<"pluginId">>},
    {"plugin_window_set_normal_bounds", desktop, "plugins", Async<&plugin_host::plugin_window_set_normal_bounds, AppArg, Text<"pluginId">, Arg<"bounds", plugins::PluginWindowBounds>>},
    {"plugin_window_sample_wechat", desktop, "plugins", Async<&plugin_host::plugin_window_sample_wechat, Text<"pluginId">>},
    // Plugin host: engines, models, usage, limits
    {"plugin_list_engines", web, "plugins", Async<&plugin_host::plugin_list_engines, Engine, Text<"pluginId">>, &web::dispatch::kPluginHostArgs},
    {"plugin_list_engine_models", web, "plugins", Async<&plugin_host::plugin_list_engine_models, Engine, Text<"pluginId">, Text<"engine">, Opt<"workspace", std::string>>, &web::dispatch::kPluginEngineArgs},
    {"plugin_model_catalog", web, "plugins", Async<&plugin_host::plugin_model_catalog, Engine, Text<"pluginId">, Opt<"workspace", std::string>, Opt<"refreshProviders", bool>>, &web::dispatch::kPluginCatalogArgs},
    {"plugin_usage_query", web, "plugins", Async<&plugin_usage::plugin_usage_query, Text<"pluginId">, Arg<"query", usage_stats::QueryRequest>>, &web::dispatch::kPluginUsageQueryArgs},
    {"plugin_usage_sources", web, "plugins", Async<&plugin_usage::plugin_usage_sources, Text<"pluginId">>, &web::dispatch::kPluginHostArgs},
    {"plugin_usage_refresh", web, "plugins", Async<&plugin_usage::plugin_usage_refresh, Text<"pluginId">>, &web::dispatch::kPluginHostArgs},
    {"plugin_usage_rescan", web, "plugins", Async<&plugin_usage::plugin_usage_rescan, Text<"pluginId">>, &web::dispatch::kPluginHostArgs},
    {"plugin_usage_prices", web, "plugins", Async<&plugin_usage::plugin_usage_prices, Text<"pluginId">>, &web::dispatch::kPluginHostArgs},
    {"plugin_usage_update_prices", web, "plugins", Async<&plugin_usage::plugin_usage_update_prices, Text<"pluginId">>, &web::dispatch::kPluginHostArgs},
    {"plugin_limits_get", web, "plugins", Async<&plugin_usage::plugin_limits_get, Text<"pluginId">, Opt<"providers", std::vector<std::string>>, Opt<"refresh", bool>>, &web::dispatch::kPluginLimitsArgs},
    // Consent to read the CLI login files
    {"cli_credential_consent_get", desktop, "usage", Sync<&usage_limits::cli_credential_consent_get>},
    {"cli_credential_consent_set", desktop, "usage", Sync<&usage_limits::cli_credential_consent_set, Bool<"granted">>},
    {"cli_credential_sources", desktop, "usage", Sync<&usage_limits::cli_credential_sources>},
    // Plugin market
    {"plugin_fetch_index", web, "plugins", Async<&plugins::market::plugin_fetch_index, Bool<"force">>},
    {"plugin_fetch_featured", web, "plugins", Async<&plugins::market::plugin_fetch_featured, Bool<"force">>},
    {"plugin_fetch_market_readme", web, "plugins", Async<&plugins::market::plugin_fetch_market_readme, Text<"id">>, &web::dispatch::kPluginIdArgs},
    {"plugin_install_from_marketplace", desktop, "plugins", Async<&plugin_commands::plugin_install_from_marketplace, State, Text<"id">>},
    {"plugin_check_updates", web, "plugins", Async<&plugins::market::plugin_check_updates>},
    // Runs and engines
    {"send_message", web, "engine", Async<&engine_commands::send_message, Engine, Text<"engine">, Text<"workspacePath">, Opt<"sessionId", std::string>, Text<"prompt">, Arg<"promptContributions", std::vector<engine::PromptContribution>>, Opt<"nativeCompact", bool>, Opt<"imagePaths", std::vector<std::string>>, Opt<"model", std::string>, Opt<"effort", std::string>, Opt<"permission", std::string>, Opt<"providerId", std::string>, Opt<"runId", std::string>, Opt<"computerUse", bool>, Opt<"memoryBot", std::string>>, &web::dispatch::kSendMessageArgs},
    {"interrupt_session", web, "engine", Async<&engine::interrupt_session_task, Engine, Text<"sessionId">>, &web::dispatch::kSessionIdArgs},
    {"live_runs", web, "engine", Async<&engine_commands::live_runs, Engine, Texts<"runIds">>, &web::dispatch::kRunIdsArgs},
    {"answer_question", web, "engine", Async<&engine::answer_question_task, Engine, Text<"sessionId">, Text<"requestId">, Opt<"answers", Json>>, &web::dispatch::kAnswerQuestionArgs},
    {"respond_plan_review", desktop, "engine", Async<&engine_commands::respond_plan_review, Engine, Text<"planId">, I64<"expectedRevision">, Arg<"decision", engine::PlanDecision>, Opt<"feedback", std::string>>},
    {"list_plan_reviews", desktop, "engine", Async<&engine::list_plan_reviews, Engine, Text<"engine">, Text<"sessionId">>},
    {"list_engines", web, "engine", Async<&engine::list_engines_task, Engine>},
    {"list_engine_models", web, "agents", Async<&models::list_engine_models, DbArg, Text<"engine">, Opt<"workspace", std::string>>, &web::dispatch::kEngineArgs},
    // Pi-family credentials and models files
    {"pi_family_auth_list", desktop, "engine", Sync<&pi_family_commands::auth_list, Text<"engine">>},
    {"pi_family_auth_set_api_key", desktop, "engine",
     Sync<&pi_family_commands::auth_set_api_key, Text<"engine">, Text<"providerId">, Text<"key">>},
    {"pi_family_auth_delete_credential", desktop, "engine",
     Sync<&pi_family_commands::auth_delete_credential, Text<"engine">, Text<"providerId">>},
    {"pi_family_models_config_read", desktop, "engine", Sync<&engine::pi_family_auth::models_config_read, Text<"engine">>},
    {"pi_family_models_config_write", desktop, "engine",
     Sync<&engine::pi_family_auth::models_config_write, Text<"engine">, Text<"text">>},
    // Pasted images, attachments, clipboard
    {"save_pasted_image", web, "engine", Sync<&engine::images::save_pasted_image, Text<"dataBase64">, Text<"extension">>, &web::dispatch::kSavePastedImageArgs},
    {"import_attachments", web, "engine", Sync<&engine_commands::import_attachments, DbArg, Texts<"paths">>, &web::dispatch::kPathsArgs},
    {"clipboard_file_snapshot", web, "workspace", Sync<&clipboard::clipboard_file_snapshot>},
    {"clipboard_change_count", web, "workspace", Sync<&clipboard::clipboard_change_count>},
    {"clipboard_set_file_paths", web, "workspace", Sync<&clipboard::clipboard_set_file_paths, DbArg, Texts<"paths">>},
    // Computer use
    {"computer_use_permission_status", desktop, "dispatch", SyncAnyThread<&inside::computer_use_permission_status>},
    {"computer_use_open_permission_settings", desktop, "computer_use", Sync<&computer_use::computer_use_open_permission_settings, Text<"kind">>},
    {"computer_use_set_active", desktop, "computer_use", Sync<&computer_use::computer_use_set_active, AppArg, Bool<"active">>},
    // MCP servers
    {"mcp_inventory", desktop, "mcp", Async<&mcp::mcp_inventory, DbArg, Opt<"workspace", std::string>>},
    {"mcp_set_enabled", desktop, "mcp", Async<&mcp::mcp_set_enabled, DbArg, Arg<"request", mcp::McpSetEnabledRequest>>},
    {"mcp_list_templates", desktop, "mcp", Sync<&mcp_list_templates_command>},
    {"mcp_apply_template", desktop, "mcp", Async<&mcp_apply_template_command, Text<"slug">>},
    {"mcp_add_custom", desktop, "mcp", Async<&mcp::templates::mcp_add_custom, Text<"name">, Text<"command">, Texts<"args">, Opt<"env", std::map<std::string, std::string>>>},
    {"mcp_remove", desktop, "mcp", Async<&mcp::mcp_remove, DbArg, Arg<"target", mcp::McpRemoveTarget>>},
    {"mcp_set_launch_mode", desktop, "mcp", Async<&mcp::mcp_set_launch_mode_command, AppArg, DbArg, Arg<"request", mcp::McpSetLaunchModeRequest>>},
    {"mcp_probe", desktop, "mcp", Async<&mcp::mcp_probe, DbArg, Arg<"request", mcp::McpProbeRequest>>},
    {"mcp_probe_plan", desktop, "mcp", Async<&mcp::mcp_probe_plan, DbArg, Arg<"request", mcp::McpProbeRequest>>},
    // Skills hub
    {"skills_hub_query", desktop, "skills_hub",
     Async<&skills_hub::query_command, Text<"mode">, Raw<"params">>},
    {"skills_hub_mutate", desktop, "skills_hub",
     Async<&skills_hub::mutate_command, Text<"action">, Raw<"payload">>},
    {"skillhub_catalog", desktop, "skills_hub", Async<&skills_hub::skillhub::catalog_command, Text<"section">>},
    {"skillhub_catalog_search", desktop, "skills_hub", Async<&skills_hub::skillhub::search_command, Text<"q">>},
    {"skillhub_skill_install", desktop, "skills_hub", Async<&skills_hub::skillhub::install_command, Text<"slug">>},
    // Sessions
    {"list_sessions", web, "history", Async<&history_commands::list_sessions, History>},
    {"list_archived_sessions", web, "history", Async<&history_commands::list_archived_sessions, History>},
    {"archive_session", web, "history", Async<&history_commands::archive_session, History, Arg<"session", history::SessionMeta>>, &web::dispatch::kArchiveSessionArgs},
    {"restore_session", web, "history", Async<&history_commands::restore_session, History, Text<"engine">, Text<"sessionId">>, &web::dispatch::kEngineSessionArgs},
    {"load_session_page", web, "history", Async<&history::reader::load_session_page, History, Text<"engine">, Text<"sessionId">, Opt<"limit", std::uint64_t>, Opt<"beforeSeq", std::int64_t>, Opt<"forceReload", bool>>, &web::dispatch::kLoadSessionPageArgs},
    {"load_remote_session_page", web, "history", Async<&history::reader::load_remote_session_page, History, Text<"workspacePath">, Text<"engine">, Text<"sessionId">, Text<"remotePath">, Opt<"limit", std::uint64_t>, Opt<"beforeSeq", std::int64_t>, Opt<"forceReload", bool>>, &web::dispatch::kLoadRemoteSessionPageArgs},
    {"read_session_file", web, "history", Async<&history_commands::read_session_file, History, Text<"engine">, Text<"sessionId">, Opt<"workspacePath", std::string>, Opt<"remotePath", std::string>>, &web::dispatch::kSessionFileArgs},
    {"write_session_file", web, "history", Async<&history_commands::write_session_file, History, Text<"engine">, Text<"sessionId">, Text<"content">, Text<"expectedVersion">, Opt<"workspacePath", std::string>, Opt<"remotePath", std::string>>, &web::dispatch::kWriteSessionFileArgs},
    {"open_session_file_in_default_editor", web, "history", Async<&history_commands::open_session_file_in_default_editor, History, Text<"engine">, Text<"sessionId">>, &web::dispatch::kEngineSessionArgs},
    {"search_messages", web, "history", Async<&history::search::search_messages, History, Text<"query">, Opt<"limit", std::uint32_t>, Opt<"offset", std::uint32_t>>, &web::dispatch::kSearchMessagesArgs},
    {"delete_session", web, "history", Async<&history_commands::delete_session, History, Text<"engine">, Text<"sessionId">>, &web::dispatch::kEngineSessionArgs},
    {"delete_remote_session", web, "history", Async<&history_commands::delete_remote_session, History, Text<"workspacePath">, Text<"engine">, Text<"sessionId">, Text<"remotePath">>, &web::dispatch::kDeleteRemoteSessionArgs},
    {"pin_session", web, "history", Async<&history_commands::pin_session, History, Text<"engine">, Text<"sessionId">, Bool<"pinned">>, &web::dispatch::kPinSessionArgs},
    {"rename_session", web, "history", Async<&history_commands::rename_session, History, Text<"engine">, Text<"sessionId">, Text<"title">>, &web::dispatch::kRenameSessionArgs},
    {"fork_session", web, "history", Async<&history_commands::fork_session, History, Text<"engine">, Text<"sessionId">, Opt<"at", history::ForkAnchor>>, &web::dispatch::kForkSessionArgs},
    {"remember_session_model", web, "history", Async<&history_commands::remember_session_model, History, Text<"engine">, Text<"sessionId">, Text<"model">>, &web::dispatch::kRememberModelArgs},
    {"remember_session_effort", web, "history", Async<&history_commands::remember_session_effort, History, Text<"engine">, Text<"sessionId">, Text<"effort">>, &web::dispatch::kRememberEffortArgs},
    {"remember_session_provider", web, "history", Async<&history_commands::remember_session_provider, History, Text<"engine">, Text<"sessionId">, Text<"providerId">>, &web::dispatch::kRememberProviderArgs},
    {"rescan_sessions", web, "history", Sync<&history_commands::rescan_sessions, History>},
    // Workspaces
    {"list_workspaces", web, "history", Async<&history_commands::list_workspaces, History>},
    {"add_workspace", web, "history", Async<&history_commands::add_workspace, History, Text<"path">, Opt<"meta", Json>, Opt<"kind", std::string>, Opt<"parentId", std::string>>, &web::dispatch::kPathArgs},
    {"reorder_workspaces", web, "history", Async<&history_commands::reorder_workspaces, History, Texts<"ids">>, &web::dispatch::kIdsArgs},
    {"set_workspace_pinned", web, "history", Async<&history_commands::set_workspace_pinned, History, Text<"id">, Bool<"pinned">>, &web::dispatch::kSetWorkspacePinnedArgs},
    {"remove_workspace", web, "history", Async<&history_commands::remove_workspace, History, Text<"id">>, &web::dispatch::kIdArgs},
    {"set_workspace_group", web, "history", Async<&history_commands::set_workspace_group, History, Text<"id">, Opt<"groupId", std::string>>, &web::dispatch::kSetWorkspaceGroupArgs},
    // Files, search, slash commands
    {"list_dir", web, "workspace", Async<&files::list_dir, DbArg, Text<"path">, Opt<"gitIgnoreRoot", std::string>>, &web::dispatch::kListDirArgs},
    {"read_file", web, "workspace", Async<&files::read_file, DbArg, Text<"path">>, &web::dispatch::kPathArgs},
    {"preview_open", desktop, "workspace", Async<&preview_protocol::preview_open, DbArg, Text<"path">>},
    {"write_file", web, "workspace", Async<&files::write_file, DbArg, Text<"path">, Text<"content">>, &web::dispatch::kWriteFileArgs},
    {"create_dir", web, "workspace", Async<&files::create_dir, DbArg, Text<"path">>, &web::dispatch::kPathArgs},
    {"rename_item", web, "workspace", Async<&files::rename_item, DbArg, Text<"from">, Text<"to">>, &web::dispatch::kRenameItemArgs},
    {"trash_item", web, "workspace", Async<&files::trash_item, DbArg, Text<"path">>, &web::dispatch::kPathArgs},
    {"duplicate_item", web, "workspace", Async<&files::duplicate_item, DbArg, Text<"path">>, &web::dispatch::kPathArgs},
    {"paste_item", web, "workspace", Async<&files::paste_item, DbArg, Text<"source">, Text<"targetDir">>, &web::dispatch::kPasteItemArgs},
    {"paste_clipboard_items", web, "workspace", Async<&files::paste_clipboard_items, AppArg, DbArg, Text<"targetDir">>},
    {"create_file", web, "workspace", Async<&files::create_file, DbArg, Text<"path">>, &web::dispatch::kPathArgs},
    {"search_text", web, "workspace", Async<&files::search_text, DbArg, Text<"path">, Text<"query">>, &web::dispatch::kSearchTextArgs},
    {"list_file_index", web, "workspace", Async<&files::list_file_index, DbArg, Text<"path">, Bool<"includeIgnored">>, &web::dispatch::kFileIndexArgs},
    {"list_slash_commands", web, "agents", Async<&slash_commands::list_slash_commands, DbArg, Text<"path">>, &web::dispatch::kPathArgs},
    // Creator skill
    {"creator_skill_install", desktop, "skills_hub", Sync<&skills_hub::creator_skill_install, AppArg>},
    // Bots
    {"bot_list", web, "bots", Async<&bot_commands::bot_list>},
    {"bot_create", web, "bots", Async<&bots::create_bot, Arg<"input", bots::BotCreate>>, &web::dispatch::kBotCreateArgs},
    {"bot_update", web, "bots", Async<&bots::update_bot, Text<"id">, Arg<"patch", bots::BotPatch>>, &web::dispatch::kBotUpdateArgs},
    {"bot_delete", web, "bots", Async<&bot_commands::bot_delete, DbArg, Text<"id">>, &web::dispatch::kIdArgs},
    {"bot_duplicate", web, "bots", Async<&bots::duplicate_bot, Text<"id">>, &web::dispatch::kIdArgs},
    // Memory
    {"memory_list", web, "memory", Async<&memory::commands::list_memory, DbArg, Opt<"botId", std::string>>, &web::dispatch::kMemoryListArgs},
    {"memory_add", web, "memory", Async<&memory::commands::add_memory, DbArg, Opt<"botId", std::string>, Text<"target">, Text<"content">>, &web::dispatch::kMemoryAddArgs},
    {"memory_update", web, "memory", Async<&memory::commands::update_memory, DbArg, Text<"id">, Text<"content">>, &web::dispatch::kMemoryUpdateArgs},
    {"memory_remove", web, "memory", Async<&memory::commands::remove_memory, DbArg, Text<"id">>, &web::dispatch::kIdArgs},
    {"memory_clear", web, "memory", Async<&memory::commands::clear_memory, DbArg, Opt<"botId", std::string>, Text<"target">>, &web::dispatch::kMemoryClearArgs},
    {"memory_pending_approve", web, "memory", Async<&memory::commands::approve_pending, DbArg, Text<"id">>, &web::dispatch::kIdArgs},
    {"memory_pending_reject", web, "memory", Async<&memory::commands::reject_pending, DbArg, Text<"id">>, &web::dispatch::kIdArgs},
    {"memory_review", web, "memory", Async<&memory::review::memory_review, DbArg, Store, Text<"botId">, Text<"engine">, Opt<"providerId", std::string>, Opt<"model", std::string>, Text<"transcript">>, &web::dispatch::kMemoryReviewArgs},
    // Built-in agents
    {"list_built_in_agents", web, "agents", Async<&agent_catalog::list_built_in_agents, AppArg, Text<"locale">>, &web::dispatch::kLocaleArgs},
    {"set_built_in_agent_enabled", web, "agents", Async<&agent_catalog::set_built_in_agent_enabled, AppArg, Text<"agentId">, Bool<"enabled">>, &web::dispatch::kBuiltInAgentEnabledArgs},
    {"set_built_in_agent_division_enabled", web, "agents", Async<&agent_catalog::set_built_in_agent_division_enabled, AppArg, Text<"divisionId">, Bool<"enabled">>, &web::dispatch::kBuiltInAgentDivisionEnabledArgs},
    {"get_built_in_agent_prompt", web, "agents", Async<&agent_catalog::get_built_in_agent_prompt, AppArg, Text<"agentId">>, &web::dispatch::kBuiltInAgentIdArgs},
    {"resolve_enabled_built_in_agent", web, "agents", Async<&agent_catalog::resolve_enabled_built_in_agent, AppArg, Text<"agentId">>, &web::dispatch::kBuiltInAgentIdArgs},
    // Prompt library
    {"prompts_list", web, "agents", Async<&prompts::prompts_list, DbArg, Text<"path">>, &web::dispatch::kPathArgs},
    {"prompts_dirs", web, "agents", Async<&prompts::prompts_dirs, DbArg, Text<"path">>, &web::dispatch::kPathArgs},
    {"prompts_create", web, "agents", Async<&prompts::prompts_create, DbArg, Text<"path">, Text<"scope">, Text<"name">, Opt<"description", std::string>, Opt<"argumentHint", std::string>, Text<"content">>, &web::dispatch::kPromptsCreateArgs},
    {"prompts_update", web, "agents", Async<&prompts::prompts_update, DbArg, Text<"path">, Text<"promptPath">, Arg<"updates", prompts::PromptUpdates>>, &web::dispatch::kPromptUpdateArgs},
    {"prompts_delete", web, "agents", Async<&prompts::prompts_delete, DbArg, Text<"path">, Text<"promptPath">>, &web::dispatch::kPromptPathArgs},
    {"prompts_move", web, "agents", Async<&prompts::prompts_move, DbArg, Text<"path">, Text<"promptPath">, Text<"scope">>, &web::dispatch::kPromptMoveArgs},
    // Granted roots
    {"grant_scope", desktop, "workspace", Sync<&files::grant_scope, Text<"path">>},
    {"grant_root", desktop, "workspace", Async<&files::grant_root, DbArg, Text<"path">>},
    {"list_granted_roots", desktop, "workspace", Sync<&files::list_granted_roots, DbArg>},
    {"revoke_granted_root", desktop, "workspace", Async<&files::revoke_granted_root, DbArg, Text<"path">>},
    // Git and worktrees
    {"git_status", web, "git", Async<&git::read_status, Text<"path">>, &web::dispatch::kPathArgs},
    {"git_repository_summaries", web, "git", Async<&git_commands::git_repository_summaries, Texts<"paths">>, &web::dispatch::kPathsArgs},
    {"git_workspace_owners", web, "git", Async<&git_commands::git_workspace_owners, Texts<"paths">>, &web::dispatch::kPathsArgs},
    {"git_file_colors", web, "git", Async<&git::file_colors, Text<"path">, Texts<"files">>, &web::dispatch::kGitFilesArgs},
    {"git_tree_status", web, "git", Async<&git::tree_status, Arg<"levels", std::vector<git::GitTreeLevel>>>, &web::dispatch::kGitTreeArgs},
    {"git_diff", web, "git", Async<&git::diff_file, Text<"path">, Text<"file">, Bool<"staged">>, &web::dispatch::kGitDiffArgs},
    {"git_stage", web, "git", Async<&git::stage_files, Text<"path">, Texts<"files">>, &web::dispatch::kGitFilesArgs},
    {"git_unstage", web, "git", Async<&git::unstage_files, Text<"path">, Texts<"files">>, &web::dispatch::kGitFilesArgs},
    {"git_discard", web, "git", Async<&git::discard_files, Text<"path">, Texts<"files">>, &web::dispatch::kGitFilesArgs},
    {"git_commit", web, "git", Async<&git::commit_index, Text<"path">, Text<"message">>, &web::dispatch::kGitCommitArgs},
    {"git_push", web, "git", Async<&git::push_current_branch, Text<"path">>, &web::dispatch::kPathArgs},
    {"git_pull", web, "git", Async<&git::pull_fast_forward, Text<"path">>, &web::dispatch::kPathArgs},
    {"git_branches", web, "git", Async<&git::list_branches, Text<"path">>, &web::dispatch::kPathArgs},
    {"git_checkout", web, "git", Async<&git::checkout_branch, Text<"path">, Text<"branch">>, &web::dispatch::kGitCheckoutArgs},
    {"git_create_branch", web, "git", Async<&git::create_branch, Text<"path">, Text<"name">>, &web::dispatch::kGitCreateBranchArgs},
    {"git_init", web, "git", Sync<&git_commands::git_init, DbArg, Text<"path">>, &web::dispatch::kPathArgs},
    {"git_worktree_list", desktop, "git", Async<&git_worktree::worktree_list, Text<"repoPath">>},
    {"git_worktree_create", desktop, "git", Async<&git_commands::git_worktree_create, State, Text<"creationId">, Arg<"args", git_worktree::WorktreeCreateArgs>>},
    {"git_worktree_create_cancel", desktop, "git", Sync<&git_commands::git_worktree_create_cancel, State, Text<"creationId">>},
    {"git_worktree_remove", desktop, "git", Async<&git_worktree::remove_worktree, Text<"repoPath">, Text<"worktreePath">, Opt<"branch", std::string>, Bool<"deleteBranch">>},
    {"git_branch_merged", desktop, "git", Async<&git_worktree::branch_merged, Text<"repoPath">, Text<"branch">, Text<"base">>},
    {"git_resolve_pr", desktop, "git", Async<&git_commands::git_resolve_pr, Text<"repoPath">, Text<"input">, Text<"suggestedBranch">, Text<"worktreePath">>},
    // Outside programs, analytics, file manager, browser
    {"open_workspace_in", web, "workspace", Async<&open_app::open_workspace_in, Text<"path">, Texts<"args">, Opt<"app", std::string>>, &web::dispatch::kOpenWorkspaceArgs},
    {"open_custom_program", web, "workspace", Async<&open_app::open_custom_program, Text<"executablePath">, Text<"path">>, &web::dispatch::kOpenCustomProgramArgs},
    {"get_program_icon", web, "workspace", Async<&open_app::get_program_icon, Text<"executablePath">>, &web::dispatch::kGetProgramIconArgs},
    {"analytics_enabled_get", desktop, "dispatch", Sync<&inside::analytics_enabled_get>},
    {"analytics_enabled_set", desktop, "dispatch", Sync<&inside::analytics_enabled_set, Bool<"enabled">>},
    {"reveal_in_file_manager", web, "workspace", Async<&open_app::reveal_in_file_manager, Text<"path">>, &web::dispatch::kPathArgs},
    {"open_in_browser", desktop, "workspace", Async<&open_app::open_html_in_browser, Text<"path">>},
    // Terminals
    {"terminal_host_info", web, "workspace", Sync<&terminal::host_info>},
    {"terminal_open", web, "workspace", Async<&terminal::open_session, TerminalsArg, Text<"id">, Text<"cwd">, Arg<"cols", std::uint16_t>, Arg<"rows", std::uint16_t>>, &web::dispatch::kTerminalOpenArgs},
    {"terminal_write", web, "workspace", Async<&terminal::write_session, TerminalsArg, Text<"id">, Text<"data">>, &web::dispatch::kTerminalWriteArgs},
    {"terminal_resize", web, "workspace", Async<&terminal::resize_session, TerminalsArg, Text<"id">, Arg<"cols", std::uint16_t>, Arg<"rows", std::uint16_t>>, &web::dispatch::kTerminalResizeArgs},
    {"terminal_close", web, "workspace", Async<&terminal::close_session, TerminalsArg, Text<"id">>, &web::dispatch::kIdArgs},
    // Performance diagnostics
    {"app_metrics", web, "settings", Sync<&metrics::app_metrics, Metrics>},
    {"performance_diagnostics", web, "settings", Sync<&metrics::performance_diagnostics, Metrics>},
    {"performance_diagnostics_enabled", web, "settings", Sync<&metrics::performance_diagnostics_enabled, Metrics>},
    {"performance_diagnostics_set_enabled", web, "settings", Sync<&app_commands::performance_diagnostics_set_enabled, Bool<"enabled">, Metrics, AppStateArg>, &web::dispatch::kDiagnosticsEnabledArgs},
    // Plugin processes and agent runs, mission agents
    {"plugin_http_request", desktop, "plugins", Async<&plugin_caps::plugin_http_request, Text<"pluginId">, Text<"method">, Text<"url">, Opt<"headers", std::map<std::string, std::string>>, Opt<"body", std::string>>},
    {"plugin_add_workspace", web, "plugins", Async<&plugin_caps::plugin_add_workspace, DbArg, Text<"pluginId">, Text<"path">, Opt<"meta", Json>>, &web::dispatch::kPluginAddWorkspaceArgs},
    {"plugin_exec_run", desktop, "plugins", Async<&plugin_caps::plugin_exec_run, Text<"pluginId">, Text<"bin">, Texts<"args">, Opt<"env", std::map<std::string, std::string>>, Opt<"timeoutMs", std::uint64_t>>},
    {"plugin_exec_spawn", desktop, "plugins", Async<&plugin_caps::plugin_exec_spawn, Text<"pluginId">, Text<"bin">, Texts<"args">, Opt<"env", std::map<std::string, std::string>>, Opt<"lifecycle", std::string>>},
    {"plugin_exec_kill", desktop, "plugins", Async<&plugin_caps::plugin_exec_kill, Text<"pluginId">>},
    {"plugin_agent_start", desktop, "dispatch", Async<&plugin_commands::plugin_agent_start, Engine, Text<"pluginId">, Text<"engine">, Text<"prompt">, Text<"workspacePath">, Opt<"model", std::string>, Opt<"providerId", std::string>, Opt<"sessionId", std::string>, Opt<"readOnly", bool>, Opt<"requestId", std::string>>},
    {"plugin_agent_interrupt", desktop, "dispatch", Async<&plugin_commands::plugin_agent_interrupt, Engine, Text<"pluginId">, Text<"runId">>},
    {"mission_agent_start", desktop, "dispatch", Async<&mission_commands::mission_agent_start, Engine, Text<"engine">, Text<"prompt">, Text<"workspacePath">, Opt<"model", std::string>, Opt<"effort", std::string>, Opt<"providerId", std::string>, Opt<"sessionId", std::string>, Opt<"runId", std::string>, Opt<"allowedTools", std::vector<std::string>>>},
    {"mission_agent_interrupt", desktop, "dispatch", Async<&mission_commands::mission_agent_interrupt, Engine, Text<"runId">>},
    // Web access
    {"web_access_start", desktop, "web", Async<&web::web_access_start, WebSlots>},
    {"web_access_stop", desktop, "web", Async<&web::web_access_stop, WebSlots>},
    {"web_access_status", web, "web", Sync<&web::web_access_status, WebSlots>},
    {"web_access_available_ips", desktop, "web", Sync<&web::web_access_available_ips>},
    {"web_access_rotate_token", desktop, "web", Sync<&web::web_access_rotate_token, WebSlots>},
    {"web_devices", web, "web", Sync<&web::web_devices, WebSlots>},
    {"web_device_approve", desktop, "web", Async<&web::web_device_approve, WebSlots, Text<"id">>},
    {"web_device_rename", desktop, "web", Async<&web::web_device_rename, WebSlots, Text<"id">, Text<"name">>},
    {"web_device_revoke", web, "web", Async<&web::web_device_revoke, WebSlots, Text<"id">>, &web::dispatch::kDeviceIdArgs},
    {"rotate_web_pair_key", desktop, "settings", Sync<&app_commands::rotate_web_pair_key, AppArg>},
    {"remote_control_active", desktop, "dispatch", SyncAnyThread<&inside::remote_control_active>},
    // Relay
    {"web_relay_start", desktop, "relay", Async<&relay_commands::web_relay_start, AppArg, Text<"url">, Text<"key">>},
    {"web_relay_stop", desktop, "relay", Sync<&relay_commands::web_relay_stop, AppArg>},
    {"web_relay_unattended_set", desktop, "relay", Sync<&relay_commands::web_relay_unattended_set, AppArg, Bool<"enabled">>},
    {"web_relay_status", web, "relay", Sync<&relay_commands::web_relay_status, AppArg>},
    {"relay_deploy_pack", desktop, "relay", Sync<&relay_deploy_commands::relay_deploy_pack, Text<"path">, Opt<"key", std::string>>},
    {"relay_deploy", desktop, "relay", Async<&relay_deploy_commands::relay_deploy, Text<"token">, Opt<"accountId", std::string>>},
    // DSH host
    {"dsh_host_status", desktop, "dispatch", Async<&glue::dsh_host_status, State>},
    {"dsh_host_start", desktop, "dispatch", Async<&glue::dsh_host_start, State>},
    {"dsh_host_stop", desktop, "dispatch", Async<&glue::dsh_host_stop, State>},
    // CLI version check and update
    {"cli_version_status", desktop, "dispatch", Async<&cli::cli_version_status, Text<"engine">>},
    {"cli_update_plan", desktop, "dispatch", Async<&cli::cli_update_plan, Text<"engine">>},
    {"cli_update", desktop, "dispatch", Async<&cli::cli_update, Text<"engine">, Text<"runId">, State>},
};
// clang-format on

}  // namespace

// Gives a view of the table itself, with no copy made. The array is a constant with static
// storage, so the span and pointers to its rows stay valid for the whole run and may be kept. Rows
// come in the order they are written above, with desktop and web commands mixed; a caller that
// wants the names for web clients has to select them by reach. The length follows from the array,
// so a new row shows up here with no count to update.
std::span<const Entry> commands() { return kTable; }

// Looks a command up by its exact name, case included, and gives null for a name that is not in
// the table, so the result must be tested before use. The pointer refers to the row inside kTable,
// the same object that commands() shows; the caller does not own it and may keep it. Reach plays
// no part in the lookup: find("grant_root") gives its row although that row is `desktop`, so
// whoever serves a web client must compare the row's reach before running the body.
const Entry* find(std::string_view name) {
  // The index is built once, on the first call, and later calls only read it. C++ makes the
  // initialization of a local static thread-safe: if two threads make the first call together, one
  // builds the map and the other waits for it. After that the map is const, and concurrent reads
  // of a const standard container need no lock. Should the building throw, for example when memory
  // runs out, the static counts as not initialized and the next call tries again.
  static const std::unordered_map<std::string_view, const Entry*> index = [] {
    // The keys are views and own no text: they point at the characters of the names in the table,
    // which are string literals and live as long as the program. Names built at run time would
    // need keys that own their text, or the views would be left dangling. Hashing and comparing a
    // string_view go by content and not by address, so a name read from a request finds its row
    // although its characters lie elsewhere in memory.
    std::unordered_map<std::string_view, const Entry*> m;
    // Makes room for one entry per row before the first insertion, so the map does not rehash
    // while it is filled. std::size takes the count from the array's type, which keeps this right
    // when rows are added or removed. It affects only the cost of the first call; the lookups
    // would give the same answers without it.
    m.reserve(std::size(kTable));
    // `e` has to be a reference: its address is stored, and with a loop variable taken by value
    // every entry would point at a copy that is gone after its iteration. emplace does not replace
    // an existing key, so if two rows had the same name, the earlier one would answer and the
    // later one would never be found here, with no error, although commands() would still list
    // both. A new row therefore needs a name that is not used further up.
    for (const Entry& e : kTable) m.emplace(e.name, &e);
    // Handing the map over leaves its entries valid, since they hold only views and pointers into
    // the static table and nothing that belongs to this lambda. The lambda needs no capture for
    // the same reason: kTable has static storage. From here on the map is reachable only as the
    // const `index`, so rows cannot be registered at run time; a command is added by writing a row
    // in the table.
    return m;
  }();
  // Uses the map's find and not operator[], which would insert a null entry for an unknown name
  // and does not exist on a const map. An unknown name thus leaves the index unchanged, however
  // often it is asked for. The caller's text is only read during the call and is not kept, so
  // `name` may be a view of a short-lived request buffer.
  auto it = index.find(name);
  // The end iterator must be tested before `second` is read, as dereferencing it is undefined
  // behaviour. For example, find("live_runs") gives the row with reach `web` and area "engine",
  // while find("Live_Runs") and find("") reach the end and give null, because no row has either
  // name. Null means only that the name is unknown; a row whose body is missing from this build
  // would still be found, and its answer would come from running it.
  return it == index.end() ? nullptr : it->second;
}

}  // namespace quilm::app::dispatch
