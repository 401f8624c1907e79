// The application settings record and its store, <app home>/settings.json.
//
// Every load-modify-save of the file runs under one process-wide lock (`lock_settings`). The file
// always carries all named keys; credential keys are written empty and their values live in the
// credential store (see `credentials()`), so the file never holds a secret in clear.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/fwd.h"
#include "settings/account_records.h"

namespace quilm::settings {

// The version of this application, as `host_app_version` answers it.
inline constexpr std::string_view kAppVersion = "1.3.23";
std::string host_app_version();

struct WorkspaceGroup {
  std::string id;
  std::string name;
  std::optional<int64_t> sortOrder;
  std::optional<std::string> copiesFolder;

  bool operator==(const WorkspaceGroup&) const = default;
};
QUILM_JSON_RECORD(WorkspaceGroup);

struct PetPosition {
  double x = 0;
  double y = 0;

  bool operator==(const PetPosition&) const = default;
};
QUILM_JSON_RECORD(PetPosition);

struct OkResult {
  bool ok = false;
};
QUILM_JSON_RECORD(OkResult);

// The members are the JSON keys, in the order they are written.
struct AppSettings {
  std::string theme = "light";
  std::string contextLength = "1m";
  std::optional<NorvAccount> norvAccount;
  std::vector<WorkspaceGroup> workspaceGroups;
  std::map<std::string, std::string> workspaceAliases;
  std::vector<std::string> archivedWorkspaces;
  std::vector<std::string> enabledBuiltinAgentIds;
  std::string language = "zh";
  std::map<std::string, std::string> defaultModels;
  std::map<std::string, std::vector<std::string>> customModels;
  std::map<std::string, std::string> defaultEfforts;
  std::optional<std::string> ompOpenaiServiceTier;
  std::optional<std::string> codexServiceTier;
  std::optional<std::string> codexHome;
  bool webAuthEnabled = false;
  std::optional<std::string> webAuthKey;
  std::optional<std::string> webRelayUrl;
  std::optional<std::string> webRelayKey;
  std::optional<bool> webRelayUnattended;
  bool agentMemoryEnabled = true;
  bool agentMemoryAutoExtract = true;
  bool agentMemoryRecall = true;
  bool agentMemoryConsolidate = true;
  std::optional<bool> webAccessAutoStart;
  std::optional<uint16_t> webAccessPort;
  std::optional<std::string> webAccessToken;
  std::optional<bool> analyticsEnabled;
  uint32_t sidebarThreadLimit = 5;
  std::string fontFamily;
  std::string fontFile;
  uint32_t uiFontSize = 16;
  uint32_t contentFontSize = 14;
  uint32_t codeFontSize = 13;
  std::string uiFontWeight = "standard";
  std::string codeFontFamily;
  std::string codeFontFile;
  std::string composerSendShortcut = "enter";
  std::optional<std::string> newSessionShortcut = "cmd+n";
  std::optional<std::string> interruptShortcut;
  std::optional<std::string> commandPaletteShortcut = "cmd+k";
  std::optional<std::string> sidebarSearchShortcut = "cmd+l";
  std::optional<std::string> chatSearchShortcut = "cmd+f";
  std::optional<std::string> closeTabShortcut = "cmd+w";
  std::optional<std::string> toggleTerminalShortcut = "cmd+j";
  std::optional<std::string> toggleSidebarShortcut = "cmd+b";
  std::optional<std::string> toggleSidePanelShortcut = "cmd+shift+e";
  std::optional<std::string> saveFileShortcut = "cmd+s";
  std::optional<std::string> openSettingsShortcut = "cmd+,";
  std::optional<std::string> increaseUiScaleShortcut = "cmd+=";
  std::optional<std::string> decreaseUiScaleShortcut = "cmd+-";
  std::optional<std::string> resetUiScaleShortcut = "cmd+0";
  std::optional<bool> thinkingAutoCollapse;
  std::optional<bool> notificationsEnabled;
  std::optional<bool> notifyOnCompletion;
  std::optional<bool> notifyOnQuestion;
  std::optional<bool> notifyOnInterrupted;
  std::optional<bool> notifyOnError;
  std::optional<bool> notifyWhenUnfocusedOnly;
  std::optional<bool> chatWideLayout;
  std::optional<bool> fileTreeHideIgnored;
  std::map<std::string, bool> betaFeatures;
  std::map<std::string, std::string> mcpLaunchModes;
  std::optional<std::string> terminalShellPath;
  std::optional<std::string> dshHost;
  std::optional<uint16_t> dshPort;
  std::optional<bool> dshAutoStart;
  bool systemProxyEnabled = false;
  std::optional<std::string> systemProxyUrl;
  bool petEnabled = false;
  std::string petId;
  double petScale = 1.0;
  std::optional<PetPosition> petPosition;
  // Every other top-level key of the file, kept as read and written after the named keys. The
  // engines' executable overrides ("claudeBin", "qoderCnBin", ...) live here.
  Json extra = Json::object();

  // The record of a missing or blank settings.json: the key defaults, and "medium" effort for
  // the 13 engines that take one.
  static AppSettings default_record();

  bool operator==(const AppSettings&) const = default;
};

// ---- JSON -------------------------------------------------------------------------------------
// The record reads from an object only (an array is refused, unlike other records); inside other
// records it reads and writes through json::Codec<AppSettings> below.

// Reads settings.json's text: a repeated top-level key fails with "duplicate field `x`"; errors
// end with " at line L column C".
Result<AppSettings> app_settings_from_text(std::string_view text);
// Reads an already parsed value (the `settings` argument of an update).
Result<AppSettings> app_settings_from_json(const Json& value);
// The record's JSON form with every credential holding its real value (towards the front end).
Json to_json(const AppSettings& s);
// The form written to settings.json: every credential value replaced by "" (present) or null.
Json to_file_json(const AppSettings& s);
// The credential values of the record by their store names ("/settings/webAuthKey", ...).
std::map<std::string, std::string> credential_values(const AppSettings& s);

// ---- the store --------------------------------------------------------------------------------

// Takes the process-wide settings lock. A holder that fails releases it like any other.
[[nodiscard]] std::unique_lock<std::mutex> lock_settings();
// The mutex behind it, for code that edits settings.json outside this store (the one-time import).
std::mutex& settings_mutex();

// Reads settings.json (no lock): defaults when it is missing or blank, "read {}: {}" or
// "parse {}: {}" when it cannot be used. Credential keys written empty take the stored values.
Result<AppSettings> load_settings();

void normalize_settings(AppSettings& s);

// What a save does with values it must drop (a bad "Bin" override, terminalShellPath or codexHome).
enum class SaveRule {
  keep_valid,      // drop them, save the rest, answer the warnings
  all_or_nothing,  // write nothing: the warnings are the save's error
};

// Normalises, validates, writes and applies the record; the caller holds the settings lock.
// Returns the warnings ("rejected settings: ...") or an error; after an error nothing was written.
Result<std::optional<std::string>> save_settings(AppSettings& s, SaveRule rule = SaveRule::keep_valid);
Result<std::optional<std::string>> save_settings_locked(AppSettings& s);

// A whole file of ours as text, or "read {path}: {system error}".
Result<std::string> read_file_text(const std::filesystem::path& path);

// Replaces `path` with `bytes` atomically (temp file beside it, fsync, rename, fsync of the
// folder); a link is followed. Never leaves the target empty or cut short. A file in the
// application home gets mode 0600; elsewhere a replaced file keeps its mode.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// The same with mode 0600, for files that hold a secret.
Result<void> write_secret_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// A trimmed, absolute, resolvable executable path: its canonical form, or "empty path",
// "{}: not an absolute path", "{}: cannot resolve ({})".
Result<std::filesystem::path> validate_binary_path(std::string_view text);
// A trimmed, "~"-expanded, absolute folder that is a directory when it exists.
Result<std::filesystem::path> validate_home_dir(std::string_view text);
// Drops every "…Bin" override of `extra` whose path does not validate, with one warning each.
void validate_bin_overrides(Json& extra, std::vector<std::string>& warnings);
// The pet id rule: 2 to 64 bytes of [a-z0-9-], not starting with "-".
bool is_valid_pet_id(std::string_view id);

// Sets CODEX_HOME for children from `codexHome`, or removes the one this application set.
void apply_codex_home_env(const AppSettings& s);

// The context window, in tokens, of a `contextLength` choice.
uint64_t context_length_tokens(std::string_view text);

// ---- commands ---------------------------------------------------------------------------------

// What an update does outside the settings store.
struct UpdateEffects {
  // "settings://changed" (null payload) to the application's own web views.
  std::function<void()> emit_settings_changed;
  // Asks the session index to rescan (set only while the application state exists).
  std::function<void()> request_rescan;
};
// Builds the record to save from the incoming one and the stored one (remote clients' updates).
using MergeStep = std::function<AppSettings(AppSettings incoming, const AppSettings& stored)>;

// The body of `update_app_settings`: the error or warning text, or none. An update with a value
// that must be dropped is refused whole (SaveRule::all_or_nothing): settings.json stays as it was.
std::optional<std::string> apply_settings_update(const UpdateEffects& effects, AppSettings incoming,
                                                 const MergeStep& merge = {});
// `get_app_settings`.
Result<AppSettings> get_app_settings();
// `set_window_theme`: the main window's theme, dark or light. Without a main window there is
// nothing to change, which is no error.
void set_window_theme(host::Host& app, bool dark);

// "settings://changed" (null payload) through the application's event hub: the web views, then
// every web-access client. The hub belongs to the application, which keeps the route as a managed
// state of its host at start (app/settings_glue.cpp).
struct SettingsChangedRoute {
  std::function<void()> send;
};
// Sends through the route `app` manages; a host that manages none (a program without the hub)
// announces nothing.
void broadcast_settings_changed(host::Host& app);

// ---- credentials ------------------------------------------------------------------------------

// The credential store of the current application home, opened at first use.
platform::CredentialStore& credentials();
// Tests: forget the open store; the next one opens with only the file backend when `file_only`.
void reset_credentials_for_tests(bool file_only = true);

// Tests: forget that CODEX_HOME was set by us.
void reset_codex_home_for_tests();

}  // namespace quilm::settings

namespace quilm::json {
class TextIn;
struct Err;
class Out;
template <class M>
struct Codec;
template <>
struct Codec<settings::AppSettings> {
  static bool read_text(TextIn& in, settings::AppSettings& v, unsigned flags);
  static bool read_value(const Json& j, settings::AppSettings& v, unsigned flags, Err& e);
  static void write(Out& o, const settings::AppSettings& v, unsigned flags);
  static void to_value(Json& j, const settings::AppSettings& v, unsigned flags);
};
}  // namespace quilm::json
