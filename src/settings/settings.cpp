/*
 * Loads, checks and saves the application settings and converts them to and from JSON. A load
 * reads the file, fills empty credentials from the credential store and normalises the result. A
 * save corrects the record in place, puts the secrets into the store, writes the file without them
 * and then applies the proxy and CODEX_HOME. Both directions share one record description and one
 * list of credential names. load_settings and save_settings do not take the settings mutex
 * themselves, so a caller that reads, changes and writes has to hold it throughout.
 */
#include "settings/settings.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <set>

#include "core/env.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/credentials.h"
#include "platform/host/host.h"
#include "settings/pairing_key.h"
#include "settings/paths.h"
#include "settings/proxy.h"

namespace quilm::settings {
namespace stdfs = std::filesystem;

std::string host_app_version() { return std::string(kAppVersion); }

// ---- records ----------------------------------------------------------------------------------

// clang-format off
QUILM_JSON_DEFINE(WorkspaceGroup,
    {"id", &R::id},
    {"name", &R::name},
    {"sortOrder", &R::sortOrder, defaulted},
    {"copiesFolder", &R::copiesFolder, defaulted});
// clang-format on

QUILM_JSON_DEFINE(PetPosition, {"x", &R::x}, {"y", &R::y});

QUILM_JSON_DEFINE(OkResult, {"ok", &R::ok});

namespace {

// One table, built at first use, drives all four codec functions at the end, so a new field of
// AppSettings is neither read nor written until it has an entry here.
const json::RecordDesc& app_settings_desc() {
  using R = AppSettings;
  using namespace json::flags;
  constexpr unsigned d = defaulted;
  static const json::RecordDesc desc = json::make_record<AppSettings>(
      "AppSettings", {
                         {"theme", &R::theme, d},
                         {"contextLength", &R::contextLength, d},
                         {"norvAccount", &R::norvAccount},
                         {"workspaceGroups", &R::workspaceGroups, d},
                         {"workspaceAliases", &R::workspaceAliases, d},
                         {"archivedWorkspaces", &R::archivedWorkspaces, d},
                         {"enabledBuiltinAgentIds", &R::enabledBuiltinAgentIds, d},
                         {"language", &R::language, d},
                         {"defaultModels", &R::defaultModels, d},
                         {"customModels", &R::customModels, d},
                         {"defaultEfforts", &R::defaultEfforts, d},
                         {"ompOpenaiServiceTier", &R::ompOpenaiServiceTier},
                         {"codexServiceTier", &R::codexServiceTier},
                         {"codexHome", &R::codexHome},
                         {"webAuthEnabled", &R::webAuthEnabled, d},
                         {"webAuthKey", &R::webAuthKey},
                         {"webRelayUrl", &R::webRelayUrl},
                         {"webRelayKey", &R::webRelayKey},
                         {"webRelayUnattended", &R::webRelayUnattended},
                         {"agentMemoryEnabled", &R::agentMemoryEnabled, d},
                         {"agentMemoryAutoExtract", &R::agentMemoryAutoExtract, d},
                         {"agentMemoryRecall", &R::agentMemoryRecall, d},
                         {"agentMemoryConsolidate", &R::agentMemoryConsolidate, d},
                         {"webAccessAutoStart", &R::webAccessAutoStart},
                         {"webAccessPort", &R::webAccessPort},
                         {"webAccessToken", &R::webAccessToken},
                         {"analyticsEnabled", &R::analyticsEnabled},
                         {"sidebarThreadLimit", &R::sidebarThreadLimit, d},
                         {"fontFamily", &R::fontFamily, d},
                         {"fontFile", &R::fontFile, d},
                         {"uiFontSize", &R::uiFontSize, d},
                         {"contentFontSize", &R::contentFontSize, d},
                         {"codeFontSize", &R::codeFontSize, d},
                         {"uiFontWeight", &R::uiFontWeight, d},
                         {"codeFontFamily", &R::codeFontFamily, d},
                         {"codeFontFile", &R::codeFontFile, d},
                         {"composerSendShortcut", &R::composerSendShortcut, d},
                         // Absent takes the default shortcut; null clears it and stays cleared.
                         {"newSessionShortcut", &R::newSessionShortcut, d},
                         {"interruptShortcut", &R::interruptShortcut},
                         {"commandPaletteShortcut", &R::commandPaletteShortcut, d},
                         {"sidebarSearchShortcut", &R::sidebarSearchShortcut, d},
                         {"chatSearchShortcut", &R::chatSearchShortcut, d},
                         {"closeTabShortcut", &R::closeTabShortcut, d},
                         {"toggleTerminalShortcut", &R::toggleTerminalShortcut, d},
                         {"toggleSidebarShortcut", &R::toggleSidebarShortcut, d},
                         {"toggleSidePanelShortcut", &R::toggleSidePanelShortcut, d},
                         {"saveFileShortcut", &R::saveFileShortcut, d},
                         {"openSettingsShortcut", &R::openSettingsShortcut, d},
                         {"increaseUiScaleShortcut", &R::increaseUiScaleShortcut, d},
                         {"decreaseUiScaleShortcut", &R::decreaseUiScaleShortcut, d},
                         {"resetUiScaleShortcut", &R::resetUiScaleShortcut, d},
                         {"thinkingAutoCollapse", &R::thinkingAutoCollapse},
                         {"notificationsEnabled", &R::notificationsEnabled},
                         {"notifyOnCompletion", &R::notifyOnCompletion},
                         {"notifyOnQuestion", &R::notifyOnQuestion},
                         {"notifyOnInterrupted", &R::notifyOnInterrupted},
                         {"notifyOnError", &R::notifyOnError},
                         {"notifyWhenUnfocusedOnly", &R::notifyWhenUnfocusedOnly},
                         {"chatWideLayout", &R::chatWideLayout},
                         {"fileTreeHideIgnored", &R::fileTreeHideIgnored},
                         {"betaFeatures", &R::betaFeatures, d},
                         {"mcpLaunchModes", &R::mcpLaunchModes, d},
                         {"terminalShellPath", &R::terminalShellPath},
                         {"dshHost", &R::dshHost},
                         {"dshPort", &R::dshPort},
                         {"dshAutoStart", &R::dshAutoStart},
                         {"systemProxyEnabled", &R::systemProxyEnabled, d},
                         {"systemProxyUrl", &R::systemProxyUrl},
                         {"petEnabled", &R::petEnabled, d},
                         {"petId", &R::petId, d},
                         {"petScale", &R::petScale, d},
                         {"petPosition", &R::petPosition},
                         {"", &R::extra, extras},
                     });
  return desc;
}

constexpr std::string_view kTypeText = "struct AppSettings";

}  // namespace

// The record for a missing or blank file, with "medium" effort for each listed engine. The codecs
// start from a plain AppSettings{} instead, so these efforts are not merged into a file that
// exists.
AppSettings AppSettings::default_record() {
  AppSettings s;
  for (const char* engine : {"claude", "pi", "omp", "agy", "codex", "grok", "opencode", "kimi", "dsh",
                             "qoder", "qoder-cn", "minimax", "codebuddy"})
    s.defaultEfforts.emplace(engine, "medium");
  return s;
}

// ---- JSON -------------------------------------------------------------------------------------

Result<AppSettings> app_settings_from_text(std::string_view text) {
  return json::read_text<AppSettings>(text);
}

Result<AppSettings> app_settings_from_json(const Json& value) { return json::read_value<AppSettings>(value); }

// Credentials stay in the result in clear; to_file_json is the form with their values emptied.
Json to_json(const AppSettings& s) { return json::to_value(s); }

namespace {

// Every name built by for_each_credential starts with this. save_settings passes it to
// remove_except as the range to sweep, so a credential named outside it would not be covered.
constexpr std::string_view kCredPrefix = "/settings/";

// Calls `f(store name, value)` for every credential field of the record that is present.
template <class S, class F>
void for_each_credential(S& s, F&& f) {
  // Blanking, filling and collecting all go through this list. A secret field left out of it would
  // be written to the settings file in clear. Account keys are named by position, for example
  // "/settings/norvAccount/keys/0/key", so the order of the keys in the file ties each one to its
  // stored value.
  if (s.norvAccount) {
    f("/settings/norvAccount/token", s.norvAccount->token);
    f("/settings/norvAccount/apiKey", s.norvAccount->apiKey);
    for (size_t i = 0; i < s.norvAccount->keys.size(); ++i)
      f("/settings/norvAccount/keys/" + std::to_string(i) + "/key", s.norvAccount->keys[i].key);
  }
  if (s.webAuthKey) f("/settings/webAuthKey", *s.webAuthKey);
  if (s.webAccessToken) f("/settings/webAccessToken", *s.webAccessToken);
  if (s.webRelayKey) f("/settings/webRelayKey", *s.webRelayKey);
}

// The record as the file holds it: credential values empty, their keys still written.
AppSettings blanked(AppSettings s) {
  // The values are cleared, not reset: for_each_credential visits present fields only, so a field
  // dropped here would not be filled again at the next load.
  for_each_credential(s, [](const std::string&, std::string& value) { value.clear(); });
  return s;
}

// Fills credential values that the file holds empty from the credential store. A value the file
// still holds in clear is kept; the next save moves it into the store.
void fill_credentials(AppSettings& s, const platform::CredentialStore& store) {
  for_each_credential(s, [&](const std::string& name, std::string& value) {
    if (!value.empty()) return;
    if (auto v = store.get(name)) value = std::move(*v);
  });
}

}  // namespace

Json to_file_json(const AppSettings& s) { return json::to_value(blanked(s)); }

// Empty values are left out. Their names are then missing from the keep set in save_settings,
// which is how the stored entry of a cleared credential gets swept.
std::map<std::string, std::string> credential_values(const AppSettings& s) {
  std::map<std::string, std::string> out;
  for_each_credential(s, [&](const std::string& name, const std::string& value) {
    if (!value.empty()) out.emplace(name, value);
  });
  return out;
}

// ---- credentials ------------------------------------------------------------------------------

namespace {

// mu guards all the fields, but not the use of a store after credentials() has returned it.
struct CredentialState {
  std::mutex mu;
  std::unique_ptr<platform::CredentialStore> store;
  std::string home;
  bool file_only = false;
  // Stores opened for an earlier application home (tests switch homes); kept so that references
  // handed out before stay valid.
  std::vector<std::unique_ptr<platform::CredentialStore>> retired;
};

CredentialState& credential_state() {
  static CredentialState s;
  return s;
}

}  // namespace

// Opens the store at the first call and again whenever the application home differs from the one
// it was opened for. The reference outlives the lock because a replaced store moves to retired and
// is not destroyed.
platform::CredentialStore& credentials() {
  CredentialState& st = credential_state();
  std::lock_guard lk(st.mu);
  const stdfs::path home = paths::app_home();
  if (!st.store || st.home != home.string()) {
    if (st.store) st.retired.push_back(std::move(st.store));
    using B = platform::CredentialStore::Backend;
    st.store = platform::CredentialStore::open(home / "credentials.json", home.string(),
                                               st.file_only ? B::file : B::automatic);
    st.home = home.string();
  }
  return *st.store;
}

// Moving the store out leaves the pointer null, so the next credentials() call opens a new one
// with the chosen backend even if the home is the same.
void reset_credentials_for_tests(bool file_only) {
  CredentialState& st = credential_state();
  std::lock_guard lk(st.mu);
  if (st.store) st.retired.push_back(std::move(st.store));
  st.file_only = file_only;
}

// ---- the store --------------------------------------------------------------------------------

std::mutex& settings_mutex() {
  static std::mutex mu;
  return mu;
}

// The mutex is not recursive: a thread that already holds this lock must call save_settings, not
// save_settings_locked, or it would block on itself.
std::unique_lock<std::mutex> lock_settings() { return std::unique_lock(settings_mutex()); }

namespace {

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// What the store reads from the file before credentials and normalisation: none for a missing
// or blank file.
Result<std::optional<AppSettings>> read_settings_file(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<AppSettings>();
  std::string text = QTRY(read_file_text(path));
  if (is_blank(text)) return std::optional<AppSettings>();
  auto parsed = app_settings_from_text(text);
  if (!parsed) return fail("parse " + path.string() + ": " + parsed.error());
  return std::optional<AppSettings>(std::move(*parsed));
}

// A settings file that cannot be read or parsed is the user's data all the same: before a save
// replaces it, it is moved aside so that nothing of it is lost.
void keep_unreadable_file(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Success here includes a blank file, which holds nothing worth keeping, so only a read or parse
  // error leads to the move.
  if (read_settings_file(path)) return;
  std::error_code ec;
  // When the settings path is a link, the file it points to is moved and the link stays in place.
  // The copy sits beside the original, with a name such as "settings.json.unreadable-" followed by
  // the time in milliseconds.
  stdfs::path target = stdfs::canonical(path, ec);
  if (ec) target = path;
  stdfs::path backup = target;
  backup += ".unreadable-" + std::to_string(util::now_ms());
  if (::rename(target.c_str(), backup.c_str()) == 0)
    log::line("settings", "kept the unreadable " + target.string() + " as " + backup.string());
  else
    log::line("settings", "could not keep the unreadable " + target.string() + ": " + fs::errno_text(errno));
}

// No tier at all is valid; an empty string is not.
bool valid_tier(const std::optional<std::string>& tier) {
  return !tier || *tier == "default" || *tier == "priority";
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// `~`, `~/rest` and `~\rest` name the user's home folder.
Result<stdfs::path> expand_home(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.empty()) return fail("Path is empty");
  if (t == "~") return paths::home_dir();
  // "~/work" gives the home folder plus "work". A form such as "~name/work" is not expanded and
  // stays relative, so validate_home_dir refuses it.
  if (t.starts_with("~/") || t.starts_with("~\\")) return paths::home_dir() / t.substr(2);
  return stdfs::path(t);
}

// True while the CODEX_HOME override comes from these settings; without it, apply_codex_home_env
// could not tell its own value from one it must leave alone.
std::atomic<bool> g_codex_home_set{false};

}  // namespace

Result<std::string> read_file_text(const stdfs::path& path) {
  auto text = fs::read_file_reason(path);
  if (!text) return fail("read " + path.string() + ": " + text.error());
  return text;
}

// A missing or blank file gives the default record, but one that cannot be parsed is an error, so
// a caller does not mistake defaults for the user's settings. Normalising changes the returned
// record only; the file gets the corrected values at the next save.
Result<AppSettings> load_settings() {
  const stdfs::path path = paths::settings_json_path();
  auto read = QTRY(read_settings_file(path));
  if (!read) {
    AppSettings s = AppSettings::default_record();
    return s;
  }
  AppSettings s = std::move(*read);
  fill_credentials(s, credentials());
  normalize_settings(s);
  return s;
}

Result<AppSettings> get_app_settings() { return load_settings(); }

void set_window_theme(host::Host& app, bool dark) {
  if (auto main = app.get_window("main"))
    (void)main->set_theme(dark ? host::Theme::Dark : host::Theme::Light);
}

// Does nothing when no route is registered or its send function is empty.
void broadcast_settings_changed(host::Host& app) {
  if (auto route = app.state<SettingsChangedRoute>(); route && route->send) route->send();
}

// The id becomes a folder name under "pets", so neither '/' nor '.' may occur in it. "fox-2"
// passes; "Fox", "-fox" and the one-letter "f" do not.
bool is_valid_pet_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 64) return false;
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!ok(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) { return ok(c) || c == '-'; });
}

void normalize_settings(AppSettings& s) {
  // This has to come before the clamp, which would let NaN through because its comparisons are all
  // false. Infinity also becomes 1.0 here, not the upper bound 1.5.
  if (!std::isfinite(s.petScale)) s.petScale = 1.0;
  s.petScale = std::clamp(s.petScale, 0.5, 1.5);
  std::string id(text::trim(s.petId));
  std::error_code ec;
  // The format is tested before the id is joined to a path. If the folder is gone, the pet is
  // cleared and switched off, and since save_settings normalises first, the next save makes that
  // permanent.
  if (is_valid_pet_id(id) && stdfs::is_directory(paths::app_home() / "pets" / id, ec)) {
    s.petId = std::move(id);
  } else {
    s.petId.clear();
    s.petEnabled = false;
  }
}

// canonical fails for a path that does not exist, which is how a missing binary is noticed. "~" is
// not expanded here, so it counts as not absolute.
Result<stdfs::path> validate_binary_path(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.empty()) return fail("empty path");
  stdfs::path p(t);
  if (!p.is_absolute()) return fail(std::string(t) + ": not an absolute path");
  std::error_code ec;
  stdfs::path resolved = stdfs::canonical(p, ec);
  if (ec) return fail(std::string(t) + ": cannot resolve (" + fs::errno_text(ec.value()) + ")");
  return resolved;
}

// A folder that does not exist yet is accepted and comes back expanded but unresolved. An existing
// one must be a directory and comes back with its links resolved, or as given if resolving fails.
Result<stdfs::path> validate_home_dir(std::string_view text) {
  stdfs::path p = QTRY(expand_home(text));
  if (!p.is_absolute()) return fail(p.string() + ": not an absolute path");
  std::error_code ec;
  auto status = stdfs::status(p, ec);
  if (!ec && stdfs::exists(status)) {
    if (!stdfs::is_directory(status)) return fail(p.string() + ": not a directory");
    auto canon = stdfs::canonical(p, ec);
    if (!ec) return canon;
  }
  return p;
}

// Looks at string entries whose key ends in "Bin"; blank ones stay. Rejected keys are collected
// first and erased after the loop, because erasing during the walk would invalidate its iterator.
void validate_bin_overrides(Json& extra, std::vector<std::string>& warnings) {
  if (!extra.is_object()) return;
  std::vector<std::string> drop;
  for (auto& [key, value] : extra.items()) {
    if (!std::string_view(key).ends_with("Bin") || !value.is_string()) continue;
    const auto& path = value.get_ref<const std::string&>();
    if (text::trim(path).empty()) continue;
    if (auto r = validate_binary_path(path); !r) {
      drop.push_back(key);
      warnings.push_back(key + ": " + r.error());
    }
  }
  for (const auto& k : drop) extra.erase(k);
}

// A path that fails validation is treated like none: control falls through to the end, where an
// override set earlier is taken back.
void apply_codex_home_env(const AppSettings& s) {
  if (s.codexHome && !text::trim(*s.codexHome).empty()) {
    if (auto p = validate_home_dir(*s.codexHome)) {
      env::set("CODEX_HOME", p->string());
      g_codex_home_set.store(true);
      return;
    }
  }
  // The exchange tests and clears the flag in one step, so the override is removed once, and a
  // CODEX_HOME that was not set here is not touched.
  if (g_codex_home_set.exchange(false)) env::set("CODEX_HOME", std::nullopt);
}

void reset_codex_home_for_tests() { g_codex_home_set.store(false); }

Result<void> write_file_atomic(const stdfs::path& path, std::string_view bytes) {
  // What we keep in the application home is the user's alone, whatever the umask says.
  fs::WriteOptions opts;
  // Files outside the application home keep the default options; write_secret_file_atomic asks for
  // 0600 wherever the file lies.
  if (fs::is_within(paths::app_home(), path)) opts.mode = 0600;
  return fs::write_file_atomic(path, bytes, opts);
}

Result<void> write_secret_file_atomic(const stdfs::path& path, std::string_view bytes) {
  fs::WriteOptions opts;
  opts.mode = 0600;
  return fs::write_file_atomic(path, bytes, opts);
}

// The caller holds the settings mutex. The record is corrected in place, even when the save then
// fails, so the caller sees what was or would have been stored. A failure means the settings file
// was not replaced with the new text; a message inside a success means it was, but something was
// dropped or could not be applied.
Result<std::optional<std::string>> save_settings(AppSettings& s, SaveRule rule) {
  normalize_settings(s);
  if (!valid_tier(s.ompOpenaiServiceTier)) return fail("Invalid OMP OpenAI service tier");
  if (!valid_tier(s.codexServiceTier)) return fail("Invalid Codex service tier");

  // Switching web authentication off discards the key, and the sweep below removes it from the
  // store, so switching it on again without a key generates a new one.
  if (!s.webAuthEnabled)
    s.webAuthKey.reset();
  else if (!s.webAuthKey)
    s.webAuthKey = generate_pairing_key();

  s.extra.erase("webRelayOn");
  std::vector<std::string> warnings;
  validate_bin_overrides(s.extra, warnings);

  // The field is taken out and put back only if it passes, so a blank or rejected path ends up
  // absent. The trimmed text is stored, not the resolved path, so a link the user named is kept as
  // a link.
  if (auto shell = std::exchange(s.terminalShellPath, std::nullopt)) {
    std::string trimmed(text::trim(*shell));
    if (!trimmed.empty()) {
      if (auto r = validate_binary_path(trimmed))
        s.terminalShellPath = trimmed;
      else
        warnings.push_back("terminalShellPath: " + r.error());
    }
  }
  // Here the validated form is stored: with the home folder /home/u, "~/.codex" becomes
  // "/home/u/.codex", or the folder it links to.
  if (auto home = std::exchange(s.codexHome, std::nullopt)) {
    std::string trimmed(text::trim(*home));
    if (!trimmed.empty()) {
      if (auto r = validate_home_dir(trimmed))
        s.codexHome = r->string();
      else
        warnings.push_back("codexHome: " + r.error());
    }
  }

  // An update the user made is refused whole: answering "rejected settings" while the rest of it
  // was written would leave them to guess what stuck.
  if (rule == SaveRule::all_or_nothing && !warnings.empty())
    return fail("rejected settings: " + joined(warnings, "; "));

  const AppSettings file = blanked(s);
  // A value the reader could not take back would make every later read of the file fail.
  QTRY_VOID(json::check_depth(json::to_value(file)));
  const std::string body = json::write_pretty(file);
  // apply_proxy_settings repeats this check, but only after the file is written. Testing it here
  // refuses a bad URL before the store or the file has changed.
  QTRY_VOID(proxy::validate_proxy_settings(s));

  // Secrets go to the credential store before the file that refers to them is replaced, and
  // entries the new file no longer names go only after it is, so no crash loses one.
  platform::CredentialStore& store = credentials();
  const auto secrets = credential_values(s);
  QTRY_VOID(store.put_all(secrets));

  const stdfs::path path = paths::settings_json_path();
  // Must run before the write, which would otherwise replace the text that could not be parsed.
  keep_unreadable_file(path);
  QTRY_VOID(write_file_atomic(path, body));

  std::set<std::string> keep;
  for (const auto& [name, value] : secrets) keep.insert(name);
  // By now the file and the secrets it needs are both in place, so a failed sweep is logged and
  // does not fail the save.
  if (auto r = store.remove_except(std::string(kCredPrefix), keep); !r)
    log::line("settings", "stale credentials stay in the store: " + r.error());

  std::vector<std::string> messages;
  // Warnings get this far only when the rule is not all_or_nothing; that rule has already returned
  // with a failure.
  if (!warnings.empty()) messages.push_back("rejected settings: " + joined(warnings, "; "));
  if (auto r = proxy::apply_proxy_settings(s); !r) messages.push_back(r.error());
  apply_codex_home_env(s);
  if (messages.empty()) return std::optional<std::string>();
  return std::optional<std::string>(joined(messages, "; "));
}

// Covers the save alone. A caller whose record comes from an earlier load needs the lock around
// both steps, as in apply_settings_update.
Result<std::optional<std::string>> save_settings_locked(AppSettings& s) {
  auto lock = lock_settings();
  return save_settings(s);
}

std::optional<std::string> apply_settings_update(const UpdateEffects& effects, AppSettings incoming,
                                                 const MergeStep& merge) {
  // The outer optional is empty when the stored settings could not be loaded, the inner one when
  // they had no codexHome. Without the distinction, a failed load would look like a change of
  // folder.
  std::optional<std::optional<std::string>> stored_codex_home;
  Result<std::optional<std::string>> saved;
  AppSettings to_save;
  {
    auto lock = lock_settings();
    auto stored = load_settings();
    if (merge) {
      // A merge needs the stored record, so an unreadable file ends the update before anything is
      // saved or announced. Without a merge the incoming record is saved as it is, and
      // save_settings moves the unreadable file aside.
      if (!stored) return "read settings: " + stored.error();
      to_save = merge(std::move(incoming), *stored);
    } else {
      to_save = std::move(incoming);
    }
    if (stored) {
      stored_codex_home = stored->codexHome;
      // An incoming record without this choice keeps the stored one, so leaving the field out does
      // not erase it.
      if (!to_save.analyticsEnabled) to_save.analyticsEnabled = stored->analyticsEnabled;
    }
    saved = save_settings(to_save, SaveRule::all_or_nothing);
  }
  // The lock is released by now, so a listener may load or save settings without blocking on it.
  // The event goes out even when the save was refused.
  if (effects.emit_settings_changed) effects.emit_settings_changed();
  // save_settings has already resolved to_save.codexHome, so resolved paths are compared:
  // "~/.codex" against a stored "/home/u/.codex" is no change if both name the same folder.
  if (saved && stored_codex_home && *stored_codex_home != to_save.codexHome && effects.request_rescan)
    effects.request_rescan();
  // The caller gets plain text either way: none for a complete success, otherwise the error of a
  // refused save or the message of one that was written.
  if (!saved) return saved.error();
  return *saved;
}

// Case and surrounding spaces do not matter, so " 200K " gives 200000. Any text not listed,
// including an empty one, counts as one million.
uint64_t context_length_tokens(std::string_view text) {
  const std::string t = text::ascii_lower(text::trim(text));
  if (t == "200k") return 200000;
  if (t == "400k") return 400000;
  if (t == "600k") return 600000;
  if (t == "800k") return 800000;
  return 1000000;
}

}  // namespace quilm::settings

// ---- the codec: an object only ----------------------------------------------------------------

namespace quilm::json {

// Resets the record first, so nothing of its former content survives for keys the text lacks. The
// blanks are skipped with a local index; tx_record therefore starts from the reader's unchanged
// position.
bool Codec<settings::AppSettings>::read_text(TextIn& in, settings::AppSettings& v, unsigned) {
  v = settings::AppSettings{};
  size_t i = in.i_;
  while (i < in.n_ && (in.s_[i] == ' ' || in.s_[i] == '\t' || in.s_[i] == '\n' || in.s_[i] == '\r')) ++i;
  if (i < in.n_ && in.s_[i] == '[') {
    // The record has no array form: refuse before any element is looked at.
    in.i_ = i + 1;
    in.err_ = Err{err::invalid_type_text("sequence", settings::kTypeText), in.i_};
    return false;
  }
  return detail::tx_record(in, settings::app_settings_desc(), &v);
}

// Takes an object only, like the text reader, so null, arrays and scalars give a type error and
// leave the record at its plain defaults.
bool Codec<settings::AppSettings>::read_value(const Json& j, settings::AppSettings& v, unsigned, Err& e) {
  v = settings::AppSettings{};
  if (!j.is_object()) {
    e.msg = err::invalid_type(j, settings::kTypeText);
    return false;
  }
  return detail::vl_record(j, settings::app_settings_desc(), &v, e);
}

// Writes the credentials as they stand in the record; save_settings passes a blanked copy for that
// reason.
void Codec<settings::AppSettings>::write(Out& o, const settings::AppSettings& v, unsigned) {
  detail::wr_record(o, settings::app_settings_desc(), &v);
}

void Codec<settings::AppSettings>::to_value(Json& j, const settings::AppSettings& v, unsigned) {
  detail::tv_record(j, settings::app_settings_desc(), &v);
}

}  // namespace quilm::json
