/*
 * Loads, edits and saves config.json, which holds the provider entries of the engines, while their
 * credentials live in the credential store. A load parses the text through FileForm into a
 * CliConfig and fills empty credential strings from the store; a save empties them in a copy,
 * stores them and writes the copy. Both directions find credentials with for_each_credential, so
 * its rules decide what stays out of the file. Editing commands go through edit, which holds the
 * ConfigStore's lock from load to save; resolve_provider and ensure_engine_enabled load without
 * it.
 */
#include "settings/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/fs.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "platform/credentials.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::config {
namespace stdfs = std::filesystem;

namespace {

// ---- the file form ------------------------------------------------------------------------------

// A JSON object kept whole, in its order ("providers").
struct JsonObject {
  // Starts as an object because a default Json is null, and a section without "providers" has to
  // yield an empty map.
  Json v = Json::object();
};

}  // namespace
}  // namespace quilm::config

namespace quilm::json {
template <>
struct Codec<config::JsonObject> {
  static bool read_text(TextIn& in, config::JsonObject& o, unsigned) {
    if (!detail::tx_value(in, o.v)) return false;
    if (o.v.is_object()) return true;
    in.err_ = Err{err::invalid_type(o.v, "a map"), in.i_};
    return false;
  }
  static bool read_value(const Json& j, config::JsonObject& o, unsigned, Err& e) {
    if (!j.is_object()) {
      e.msg = err::invalid_type(j, "a map");
      return false;
    }
    o.v = j;
    return true;
  }
  static void write(Out& o, const config::JsonObject& v, unsigned) { o.value(v.v); }
  static void to_value(Json& j, const config::JsonObject& v, unsigned) { j = v.v; }
};
}  // namespace quilm::json

namespace quilm::config {
// The file's shape for the record reader (the sections are plain members there).
namespace file_form {

// Serves the reading side. section_json writes the same members by hand and cli_config_from_text
// copies them one by one, so a new member needs all three.
struct SectionForm {
  JsonObject providers;
  std::optional<std::string> current;
  std::optional<std::string> disabled_from;
};
QUILM_JSON_RECORD(SectionForm);
// clang-format off
QUILM_JSON_DEFINE_AS(SectionForm, "ProviderSection",
    {"providers", &R::providers, defaulted},
    {"current", &R::current},
    {"disabled_from", &R::disabled_from, skip_none});
// clang-format on

struct FileForm {
  SectionForm api, claude, kimi, grok, codex, pi, omp, dsh, agy, opencode, qoder, qoder_cn, minimax,
      codebuddy;
  // Takes the top-level members that no section claims, so that a load and save hands them on.
  Json extra = Json::object();
};
QUILM_JSON_RECORD(FileForm);
// clang-format off
QUILM_JSON_DEFINE_AS(FileForm, "CliConfig",
    {"api", &R::api, defaulted},
    {"claude", &R::claude, defaulted},
    {"kimi", &R::kimi, defaulted},
    {"grok", &R::grok, defaulted},
    {"codex", &R::codex, defaulted},
    {"pi", &R::pi, defaulted},
    {"omp", &R::omp, defaulted},
    {"dsh", &R::dsh, defaulted},
    {"agy", &R::agy, defaulted},
    {"opencode", &R::opencode, defaulted},
    {"qoder", &R::qoder, defaulted},
    {"qoder-cn", &R::qoder_cn, defaulted},
    {"minimax", &R::minimax, defaulted},
    {"codebuddy", &R::codebuddy, defaulted},
    {"", &R::extra, extras});
// clang-format on

}  // namespace file_form

namespace {
using file_form::FileForm;
using file_form::SectionForm;

// The order has to be that of kEngineIds: cli_config_from_text copies entry i into sections[i],
// and section_mut finds an engine by the same index. Swapping two would file one engine's
// providers under another's name.
std::array<SectionForm*, 14> form_sections(FileForm& f) {
  return {&f.api, &f.claude, &f.kimi,     &f.grok,  &f.codex,    &f.pi,      &f.omp,
          &f.dsh, &f.agy,    &f.opencode, &f.qoder, &f.qoder_cn, &f.minimax, &f.codebuddy};
}

Json section_json(const ProviderSection& s) {
  Json j = Json::object();
  j["providers"] = s.providers;
  j["current"] = s.current ? Json(*s.current) : Json(nullptr);
  if (s.disabled_from) j["disabled_from"] = *s.disabled_from;
  return j;
}

// ---- credentials inside provider entries --------------------------------------------------------

constexpr std::string_view kCredPrefix = "/config/";

}  // namespace

// Escapes one member name for a JSON Pointer, where "/" separates names and "~" starts an escape:
// "a/b~c" becomes "a~1b~0c". Going character by character keeps the "~" of a fresh "~1" from being
// escaped again.
std::string pointer_token(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

namespace {

// Splits the name at underscores and compares whole parts, ignoring case. "MY_API_KEY" gives "my",
// "api" and "key" and matches on the last; "MAX_TOKENS" does not match, as "tokens" is not in the
// list.
bool is_credential_env_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  size_t start = 0;
  for (;;) {
    size_t us = lower.find('_', start);
    std::string_view part =
        std::string_view(lower).substr(start, us == std::string::npos ? std::string::npos : us - start);
    for (std::string_view w : {"key", "apikey", "token", "secret", "password", "passwd", "credentials"})
      if (part == w) return true;
    if (us == std::string::npos) return false;
    start = us + 1;
  }
}

// Request headers that carry a credential: the authorization headers, cookies, and names that
// read as a key or token once their dashes are underscores ("x-api-key", "X-Auth-Token").
bool is_credential_header_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie") return true;
  std::string underscored = lower;
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  return is_credential_env_name(underscored);
}

// The top-level members of config.json that hold a credential of their own.
constexpr std::array<std::string_view, 3> kTopLevelCredentials = {"api_key", "apiKey", "token"};

// Calls `f(pointer, value)` for every credential string of a provider entry.
template <class F>
void for_each_credential(Json& entry, F&& f) {
  // `f` gets a reference into `entry`, so a caller can empty or fill the value in place. The
  // pointer it gets is relative to the entry.
  if (!entry.is_object()) return;
  if (auto it = entry.find("apiKey"); it != entry.end() && it->is_string()) f("/apiKey", *it);
  auto env_block = [&](Json& env, const std::string& base) {
    if (!env.is_object()) return;
    for (auto& [k, v] : env.items())
      if (v.is_string() && is_credential_env_name(k)) f(base + pointer_token(k), v);
  };
  if (auto it = entry.find("env"); it != entry.end()) env_block(*it, "/env/");
  if (auto it = entry.find("headers"); it != entry.end() && it->is_object())
    for (auto& [k, v] : it->items())
      if (v.is_string() && is_credential_header_name(k)) f("/headers/" + pointer_token(k), v);
  if (auto sc = entry.find("settingsConfig"); sc != entry.end() && sc->is_object()) {
    if (auto it = sc->find("env"); it != sc->end()) env_block(*it, "/settingsConfig/env/");
    // In auth every string counts, whatever its name; env and headers go by name.
    if (auto auth = sc->find("auth"); auth != sc->end() && auth->is_object())
      for (auto& [k, v] : auth->items())
        if (v.is_string()) f("/settingsConfig/auth/" + pointer_token(k), v);
  }
}

// The id is escaped so that its slashes add no levels: engine "api", id "a/b" and pointer
// "/apiKey" give "/config/api/a~1b/apiKey". With a changed form, loads would no longer find
// credentials stored under the old one.
std::string credential_name(std::string_view engine, std::string_view id, std::string_view ptr) {
  return std::string(kCredPrefix) + std::string(engine) + "/" + pointer_token(id) + std::string(ptr);
}

// Calls `f(store name, value)` for every credential string of every provider entry.
template <class F>
void for_each_config_credential(CliConfig& c, F&& f) {
  for (size_t i = 0; i < kEngineIds.size(); ++i) {
    auto& providers = c.sections[i].providers;
    if (!providers.is_object()) continue;
    for (auto& [id, entry] : providers.items())
      for_each_credential(entry, [&](const std::string& ptr, Json& value) {
        f(credential_name(kEngineIds[i], id, ptr), value.get_ref<std::string&>());
      });
  }
  // Top-level credentials take "-top" where an engine id would stand, as in "/config/-top/token".
  if (c.extra.is_object())
    for (std::string_view key : kTopLevelCredentials)
      if (auto it = c.extra.find(std::string(key)); it != c.extra.end() && it->is_string())
        f(std::string(kCredPrefix) + "-top/" + std::string(key), it->get_ref<std::string&>());
}

// Every credential of the configuration by its store name, emptied in `c`.
std::map<std::string, std::string> take_credentials(CliConfig& c) {
  std::map<std::string, std::string> out;
  // Empty strings are left out of the result, and save_cli_config removes from the store the names
  // it does not find there. Clearing a credential therefore clears its stored copy as well.
  for_each_config_credential(c, [&](const std::string& name, std::string& text) {
    if (!text.empty()) out.emplace(name, std::exchange(text, std::string()));
  });
  return out;
}

// A text already present in the file wins over the stored one, for instance a key typed in by
// hand; the next save moves it to the store. A name the store does not have stays empty.
void fill_credentials(CliConfig& c, const platform::CredentialStore& store) {
  for_each_config_credential(c, [&](const std::string& name, std::string& text) {
    if (!text.empty()) return;
    if (auto v = store.get(name)) text = std::move(*v);
  });
}

// ---- provider lookup ----------------------------------------------------------------------------

// The key of `providers` that `id` names: itself, or a key joined to it by "_" on either side.
Result<std::optional<std::string>> lookup_provider(const Json& providers, std::string_view id) {
  // An exact key wins before any suffix is compared, so an id that is itself a key cannot be
  // ambiguous.
  if (providers.contains(std::string(id))) return std::optional<std::string>(std::string(id));
  std::vector<std::string> matches;
  for (const auto& [key, value] : providers.items()) {
    // Works both ways: id "acme" finds key "api_acme", and id "api_acme" finds key "acme". The
    // size test comes first because it keeps the index of the "_" from wrapping below zero; the
    // "_" test keeps "acme" from matching "myacme".
    std::string_view k(key);
    bool m = (k.size() > id.size() && k.ends_with(id) && k[k.size() - id.size() - 1] == '_') ||
             (id.size() > k.size() && id.ends_with(k) && id[id.size() - k.size() - 1] == '_');
    if (m) matches.push_back(key);
  }
  if (matches.size() >= 2)
    return fail(fmt::format("provider id {} is ambiguous: matches {} and {}", id, matches[0], matches[1]));
  if (matches.empty()) return std::optional<std::string>();
  return std::optional<std::string>(matches[0]);
}

// These values of `current` name no provider entry: kDisabled turns the engine off, and the other
// two make resolve_provider return no entry.
bool is_marker(std::string_view id) {
  return id == kDisabled || id == kLocalSettingsJson || id == kLocalConfigToml;
}

// ---- the provider file sync --------------------------------------------------------------------

Result<void> sync_provider_files(const SyncProviderFiles& sync, std::string_view engine,
                                 const ProviderSection& before) {
  // An unset sync is an error, so in a build without one edit stops here, before anything is
  // saved.
  if (!sync) return fail("provider file sync is not available in this build");
  try {
    return sync(engine, before);
  } catch (const std::exception& e) {
    return fail(std::string("config: ") + e.what());
  }
}

// The frame of every editing command: lock, load, change one section, sync, save. Whatever
// happens inside, the lock is released on the way out and later commands proceed.
template <class F>
Result<void> edit(ConfigStore& store, std::string_view engine, F&& change) {
  // Held from load to save, so that two edits through the same store cannot start from the same
  // file and the later save undo the earlier.
  auto lock = store.lock();
  try {
    CliConfig c = QTRY(load_cli_config());
    ProviderSection* section = c.section_mut(engine);
    if (!section) return fail("unknown engine: " + std::string(engine));
    const ProviderSection before = *section;
    QTRY_VOID(change(*section));
    // Comes before the save: when the change or the sync fails, config.json keeps its old content.
    QTRY_VOID(sync_provider_files(store.sync(), engine, before));
    return save_cli_config(c);
  } catch (const std::exception& e) {
    return fail(std::string("config: ") + e.what());
  }
}

}  // namespace

// The pointer leads into `sections`, so it is good only as long as this config is; an unknown
// engine gives null.
ProviderSection* CliConfig::section_mut(std::string_view engine) {
  for (size_t i = 0; i < kEngineIds.size(); ++i)
    if (kEngineIds[i] == engine) return &sections[i];
  return nullptr;
}

const ProviderSection* CliConfig::section(std::string_view engine) const {
  return const_cast<CliConfig*>(this)->section_mut(engine);
}

void visit_provider_credentials(Json& entry, const CredentialVisit& f) { for_each_credential(entry, f); }

// Walks the raw JSON instead of a CliConfig, so each level is checked and a section of the wrong
// shape is skipped without an error. Pointers start at the document's root, such as
// "/api/providers/a~1b/apiKey".
void visit_config_credentials(Json& config_json, const CredentialVisit& f) {
  if (!config_json.is_object()) return;
  for (std::string_view engine : kEngineIds) {
    auto section = config_json.find(std::string(engine));
    if (section == config_json.end() || !section->is_object()) continue;
    auto providers = section->find("providers");
    if (providers == section->end() || !providers->is_object()) continue;
    for (auto& [id, entry] : providers->items()) {
      const std::string at = fmt::format("/{}/providers/{}", engine, pointer_token(id));
      for_each_credential(entry, [&](const std::string& ptr, Json& value) { f(at + ptr, value); });
    }
  }
  for (std::string_view key : kTopLevelCredentials)
    if (auto it = config_json.find(std::string(key)); it != config_json.end() && it->is_string())
      f("/" + std::string(key), *it);
}

// Answers from the pointer alone what for_each_credential finds by walking an entry, so the two
// have to change together. The pointer starts at the entry: "/env/MY_KEY" is a credential,
// "/env/MY_KEY/x" is not, since a further slash means a deeper level.
bool is_credential_field(std::string_view pointer) {
  if (pointer == "/apiKey") return true;
  for (std::string_view env : {"/env/", "/settingsConfig/env/"})
    if (pointer.starts_with(env)) {
      auto name = pointer.substr(env.size());
      return name.find('/') == std::string_view::npos && is_credential_env_name(name);
    }
  constexpr std::string_view headers = "/headers/";
  if (pointer.starts_with(headers)) {
    auto name = pointer.substr(headers.size());
    return name.find('/') == std::string_view::npos && is_credential_header_name(name);
  }
  constexpr std::string_view auth = "/settingsConfig/auth/";
  return pointer.starts_with(auth) && pointer.size() > auth.size() &&
         pointer.substr(auth.size()).find('/') == std::string_view::npos;
}

Json to_json(const CliConfig& c) {
  Json j = Json::object();
  for (size_t i = 0; i < kEngineIds.size(); ++i) j[std::string(kEngineIds[i])] = section_json(c.sections[i]);
  if (c.extra.is_object())
    for (const auto& [k, v] : c.extra.items()) j[k] = v;
  return j;
}

Result<CliConfig> cli_config_from_text(std::string_view text) {
  FileForm form = QTRY(json::read_text<FileForm>(text));
  CliConfig c;
  auto secs = form_sections(form);
  for (size_t i = 0; i < secs.size(); ++i) {
    c.sections[i].providers = std::move(secs[i]->providers.v);
    c.sections[i].current = std::move(secs[i]->current);
    c.sections[i].disabled_from = std::move(secs[i]->disabled_from);
  }
  c.extra = std::move(form.extra);
  return c;
}

Result<CliConfig> load_cli_config() {
  const stdfs::path path = paths::config_json_path();
  struct stat st {};
  // Only a missing file counts as an empty configuration here. Any other stat failure goes on to
  // the read, and a failed read ends the call: an edit that took it for empty would save over the
  // existing providers.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return CliConfig{};
  const std::string text = QTRY(settings::read_file_text(path));
  if (text::trim(text).empty()) return CliConfig{};
  auto c = cli_config_from_text(text);
  if (!c) return fail("parse " + path.string() + ": " + c.error());
  fill_credentials(*c, settings::credentials());
  return c;
}

Result<void> save_cli_config(const CliConfig& c) {
  // The credentials are emptied in a copy, so the caller's `c` keeps its real values.
  CliConfig file = c;
  const auto secrets = take_credentials(file);
  const Json doc = to_json(file);
  // What the reader could not take back is never written: one too-deep entry would fail every
  // later read of the whole file.
  QTRY_VOID(json::check_depth(doc));
  const std::string body = json::dump_pretty(doc);
  // As for settings.json: secrets in first, stale ones out only once the new file is in place.
  platform::CredentialStore& store = settings::credentials();
  // If the file write fails after this, no name has been removed yet, so the old file still finds
  // its credentials. Removing first could leave it with empty ones.
  QTRY_VOID(store.put_all(secrets));
  QTRY_VOID(settings::write_file_atomic(paths::config_json_path(), body));
  std::set<std::string> keep;
  // The names just stored are kept; the rest under the prefix goes, such as the keys of a deleted
  // provider. A failed removal is only logged, since the new file is already in place.
  for (const auto& [name, value] : secrets) keep.insert(name);
  if (auto r = store.remove_except(std::string(kCredPrefix), keep); !r)
    log::line("config", "stale credentials stay in the store: " + r.error());
  return {};
}

Result<CliConfig> get_cli_config() { return load_cli_config(); }

// Replaces the entry whole, without merging. A credential missing or empty in `json` is therefore
// dropped from the store by the save.
Result<void> upsert_provider(ConfigStore& store, std::string_view engine, std::string_view id, Json json) {
  return edit(store, engine, [&](ProviderSection& s) -> Result<void> {
    s.providers[std::string(id)] = std::move(json);
    return {};
  });
}

Result<void> delete_provider(ConfigStore& store, std::string_view engine, std::string_view id) {
  return edit(store, engine, [&](ProviderSection& s) -> Result<void> {
    const std::string key(id);
    if (!s.providers.contains(key)) return {};
    // The last entry takes the removed one's place; all others keep theirs.
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.providers.items()) keys.push_back(k);
    const std::string last = keys.back();
    Json out = Json::object();
    // The loop stops before the last key, which is written where the removed one stood: deleting a
    // from a, b, c, d gives d, b, c. When the last key is the one deleted, it is just left out.
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      const std::string& k = keys[i] == key ? last : keys[i];
      out[k] = std::move(s.providers[k]);
    }
    s.providers = std::move(out);
    // disabled_from may still name the removed entry; set_engine_enabled checks for that before
    // using it.
    if (s.current == key) s.current.reset();
    return {};
  });
}

Result<void> reorder_providers(ConfigStore& store, std::string_view engine,
                               const std::vector<std::string>& ids) {
  return edit(store, engine, [&](ProviderSection& s) -> Result<void> {
    // Listed ids come first, with unknown ones and repeats skipped, and entries not listed follow
    // in their old order, so an incomplete list loses nothing: a, b, c with ids c, x, c gives c,
    // a, b.
    Json out = Json::object();
    for (const auto& id : ids)
      if (s.providers.contains(id) && !out.contains(id)) out[id] = s.providers[id];
    for (const auto& [k, v] : s.providers.items())
      if (!out.contains(k)) out[k] = v;
    s.providers = std::move(out);
    return {};
  });
}

Result<void> set_current_provider(ConfigStore& store, std::string_view engine, std::string_view id) {
  return edit(store, engine, [&](ProviderSection& s) -> Result<void> {
    if (is_marker(id)) {
      s.current = std::string(id);
      return {};
    }
    auto key = QTRY(lookup_provider(s.providers, id));
    if (!key) return fail(fmt::format("provider {} not found for {}", id, engine));
    // Stores the key that was found, not the id given: "acme" may become "api_acme".
    s.current = *key;
    return {};
  });
}

Result<void> set_engine_enabled(ConfigStore& store, std::string_view engine, bool enabled) {
  return edit(store, engine, [&](ProviderSection& s) -> Result<void> {
    const bool disabled = s.current == kDisabled;
    if (!enabled) {
      // Disabling twice must not record the marker itself as the provider to return to.
      if (!disabled) {
        s.disabled_from = s.current;
        s.current = std::string(kDisabled);
      }
    } else if (disabled) {
      // Taken out and cleared in one step, since it has a meaning only while the engine is off. If
      // the remembered provider has been deleted meanwhile, or none was remembered, the engine
      // comes back on kLocalSettingsJson.
      auto from = std::exchange(s.disabled_from, std::nullopt);
      if (from && *from != kDisabled && s.providers.contains(*from))
        s.current = *from;
      else
        s.current = std::string(kLocalSettingsJson);
    }
    return {};
  });
}

// Picks the provider entry for one run: `requested` when it is not blank, else the section's
// current. An empty optional means that no entry applies and the agent runs on its own
// configuration.
Result<std::optional<Json>> resolve_provider(const SyncProviderFiles& sync, std::string_view engine,
                                             std::optional<std::string_view> requested) {
  CliConfig c = QTRY(load_cli_config());
  const ProviderSection* s = c.section(engine);
  if (!s) return fail("unknown engine: " + std::string(engine));
  // A run on the agent's own configuration, with no provider entries to write out, needs no
  // provider layer; every run would fail in a build without one otherwise.
  const std::string_view req = requested ? text::trim(*requested) : std::string_view();
  const bool own_config =
      req.empty() && s->providers.empty() &&
      (!s->current || text::trim(*s->current).empty() || is_marker(text::trim(*s->current)));
  if (!own_config || sync) QTRY_VOID(sync_provider_files(sync, engine, *s));
  const bool explicit_request = !req.empty();
  const std::string wanted(explicit_request ? req : text::trim(s->current.value_or("")));
  // Compares the wanted id, not the section's state: a provider requested by name is resolved even
  // while the engine is off. ensure_engine_enabled is the check that looks at the section alone.
  if (wanted == kDisabled) return fail(fmt::format("engine {} is disabled", engine));
  if (wanted.empty() || wanted == kLocalSettingsJson || wanted == kLocalConfigToml)
    return std::optional<Json>();
  auto key = QTRY(lookup_provider(s->providers, wanted));
  if (key) return std::optional<Json>(s->providers[*key]);
  // A provider asked for by name must exist, while a current that has gone missing is logged and
  // falls back, so that an outdated entry does not stop runs. An ambiguous id has already failed
  // in either case.
  if (explicit_request) return fail(fmt::format("provider {} not found for engine {}", wanted, engine));
  log::line("config", fmt::format("current provider {} not found for {}, falling back to official config",
                                  wanted, engine));
  return std::optional<Json>();
}

Result<void> ensure_engine_enabled(std::string_view engine) {
  CliConfig c = QTRY(load_cli_config());
  const ProviderSection* s = c.section(engine);
  if (!s) return fail("unknown engine: " + std::string(engine));
  if (s->current == kDisabled) return fail(fmt::format("engine {} is disabled", engine));
  return {};
}

void migrate_legacy_config() {
  std::error_code ec;
  // Runs only while config.json does not exist, so it cannot replace one; when the check itself
  // fails it leaves off too.
  if (stdfs::exists(paths::config_json_path(), ec) || ec) return;
  const stdfs::path legacy = paths::legacy_app_home() / "config.json";
  if (!stdfs::exists(legacy, ec)) return;
  auto text = fs::read_file(legacy);
  if (!text) return;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return;
  CliConfig c;
  // Only the "api" section is taken over: its providers and its current, each only when it has the
  // expected type. The save then moves the credentials into the store, and the legacy file is left
  // as it is.
  if (auto api = doc->find("api"); api != doc->end() && api->is_object()) {
    ProviderSection& s = *c.section_mut("api");
    if (auto p = api->find("providers"); p != api->end() && p->is_object()) s.providers = *p;
    if (auto cur = api->find("current"); cur != api->end() && cur->is_string())
      s.current = cur->get<std::string>();
  }
  if (auto r = save_cli_config(c); !r) log::line("config", "legacy migration not saved: " + r.error());
}

}  // namespace quilm::config
