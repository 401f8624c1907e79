/*
 * Merges model providers from an outside switcher's SQLite database or JSON file into the provider
 * store, and reports whether that source changed. Both readers produce the same EngineRows, so the
 * merge does not depend on the format read. A `source` of "cc-switch" marks imported entries; the
 * merge overwrites or removes only entries with that mark and skips a stored entry of the same id
 * without it. The store's lock is held from reading the source until the last engine's section is
 * saved. A small state file keeps the fingerprints last imported and last dismissed, and status()
 * compares the current one with both.
 */
#include "agents/cc_switch.h"

#include <sys/stat.h>

#include <set>

#include "agents/provider_files.h"
#include "core/fs.h"
#include "core/record.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "core/toml_edit.h"
#include "settings/config.h"
#include "settings/paths.h"

namespace quilm::cc_switch {

QUILM_JSON_DEFINE(CcSwitchImportResult) = {
    {"added", &R::added}, {"updated", &R::updated}, {"skipped", &R::skipped}, {"removed", &R::removed}};
QUILM_JSON_DEFINE(CcSwitchStatus) = {
    {"installed", &R::installed}, {"changed", &R::changed},       {"providers", &R::providers},
    {"hash", &R::hash},           {"modifiedMs", &R::modifiedMs},
};
QUILM_JSON_DEFINE(SyncState) = {{"seenHash", &R::seenHash, defaulted},
                                {"dismissedHash", &R::dismissedHash, defaulted}};

namespace {

namespace stdfs = std::filesystem;

// Also the order in which "all" is imported. Each name here must have an app type, because
// status() dereferences app_type_for_engine() without a check.
const std::vector<std::string> kAllEngines = {"claude", "codex", "grok"};

// The error_code overload turns a failed lookup into false instead of an exception.
bool plain_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// Takes null and non-objects, so lookups can be chained: a missing step gives null and the next
// call passes it on. The result points into `obj` and is valid only as long as that is.
const Json* json_member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(std::string(key));
  return it == obj->end() ? nullptr : &*it;
}

// The switcher's database, opened for reading only: never created, never a URI.
sqlite::Result<sqlite::Connection> open_source_db(const stdfs::path& p) {
  return sqlite::Connection::open(p.string(), sqlite::open_flags::read_only);
}

// A Codex channel's model and the base URL of its first provider table that has one, read in
// document order.
void codex_fields(const Json* settings_config, Json& out) {
  // The TOML is a string inside the JSON settings. If it is absent or does not parse, `out` stays
  // as it was and the provider is imported without model or base URL.
  const Json* config = json_member(settings_config, "config");
  if (!config || !config->is_string()) return;
  auto doc = toml_edit::Document::parse(config->get_ref<const std::string&>());
  if (!doc) return;
  if (auto model = doc->get_string({}, "model")) out["model"] = *model;
  for (const std::string& name : doc->keys({"model_providers"}))
    if (auto base = doc->get_string({"model_providers", name}, "base_url")) {
      out["baseUrl"] = *base;
      break;
    }
}

// Counts both layouts that read_json_providers() accepts; null or a scalar counts as 0.
std::uint64_t count_of(const Json* providers) {
  if (!providers) return 0;
  if (providers->is_object() || providers->is_array()) return providers->size();
  return 0;
}

}  // namespace

stdfs::path tool_dir() { return paths::home_dir() / ".cc-switch"; }

// The database wins when both files exist.
std::optional<stdfs::path> find_source() {
  const stdfs::path dir = tool_dir();
  if (plain_file(dir / "cc-switch.db")) return dir / "cc-switch.db";
  if (plain_file(dir / "config.json")) return dir / "config.json";
  return std::nullopt;
}

// Compares the extension without its dot and in any case, so "x.JSON" counts. A name with no
// extension, or ending in a bare dot, does not.
bool is_json_source(const stdfs::path& p) {
  const std::string ext = p.extension().string();
  return ext.size() > 1 && text::ascii_lower(std::string_view(ext).substr(1)) == "json";
}

// A file of 4096 bytes modified at 1700000000 s and 250000000 ns gives "1700000000250:4096" and
// 1700000000250. The content is not read, so touching the file is enough to change the
// fingerprint.
std::optional<std::pair<std::string, std::int64_t>> source_fingerprint(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return std::pair{std::to_string(ms) + ":" + std::to_string(st.st_size), ms};
}

// Only Grok has a different name in the switcher's data. For an engine without an app type the
// readers record nullopt instead of a list of rows.
std::optional<std::string_view> app_type_for_engine(std::string_view engine) {
  if (engine == "claude") return "claude";
  if (engine == "codex") return "codex";
  if (engine == "grok") return "grokbuild";
  return std::nullopt;
}

// The name is not checked here: an unknown engine becomes a list of one, gets no app type in the
// readers, and is passed over by import_from().
std::vector<std::string> engines_for(std::string_view engine) {
  if (engine == "all") return kAllEngines;
  return {std::string(engine)};
}

// Blank text counts as absent: " opus " gives "opus" and "  " gives none, so imported_provider()
// leaves the key out instead of storing an empty value.
std::optional<std::string> env_text(const Json* object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

stdfs::path sync_state_path() { return paths::app_home() / "cc-switch-sync.json"; }

// A state file that cannot be read or decoded gives the default state, not an error; the cost is
// that a source already seen or dismissed is offered again.
SyncState load_sync_state() {
  auto text = fs::read_file(sync_state_path(), 1 << 20);
  if (!text) return {};
  auto s = json::read_text<SyncState>(*text);
  return s ? *s : SyncState{};
}

Result<void> save_sync_state(const SyncState& s) {
  fs::WriteOptions opts;
  opts.mode = 0600;
  return fs::write_file_atomic(sync_state_path(), json::write_compact(s), opts);
}

// Gives one entry per requested engine, in order. An empty list means the query found nothing, and
// a merge with remove_missing then removes all the engine's imported providers; nullopt leaves the
// engine untouched. A database error fails the whole read, so a partly read list does not reach
// the merge.
Result<EngineRows> read_db_providers(const stdfs::path& p, const std::vector<std::string>& engines) {
  auto db = open_source_db(p);
  if (!db) return fail("open cc-switch db: " + db.error().message);
  EngineRows out;
  for (const auto& engine : engines) {
    auto app = app_type_for_engine(engine);
    if (!app) {
      out.emplace_back(engine, std::nullopt);
      continue;
    }
    auto st = db->prepare(
        "SELECT id, name, settings_config FROM providers WHERE app_type = ?1 ORDER BY sort_index, "
        "created_at");
    if (!st) return fail("prepare cc-switch db query: " + st.error().message);
    if (auto b = st->bind(1, *app); !b) return fail("query cc-switch db: " + b.error().message);
    std::vector<CcSwitchRow> rows;
    for (;;) {
      auto more = st->step();
      if (!more) return fail("query cc-switch db: " + more.error().message);
      if (!*more) break;
      auto row = st->row();
      // Each column is read only if the one before it succeeded. The error tested below is
      // therefore the first that occurred, and a good `settings` means `id` and `name` are good
      // too.
      auto id = row.text(0);
      auto name = id ? row.text(1) : id;
      auto settings = name ? row.text(2) : name;
      if (!settings) return fail("read cc-switch db row: " + settings.error().message);
      // Settings that do not parse to an object become {}; the row is still imported, with its
      // name but no key, URL or model.
      auto parsed = json::parse(*settings);
      Json obj = {{"name", *name},
                  {"settingsConfig", parsed && parsed->is_object() ? *parsed : Json::object()}};
      rows.emplace_back(*id, std::move(obj));
    }
    out.emplace_back(engine, std::move(rows));
  }
  return out;
}

// Gives the same shape as read_db_providers(), taken from apps.<app type>.providers. An engine
// whose app entry is absent gets nullopt; an app entry without usable providers gives an empty
// list, which with remove_missing clears the engine's imported ones.
Result<EngineRows> read_json_providers(const stdfs::path& p, const std::vector<std::string>& engines) {
  auto text = fs::read_file(p);
  if (!text) return fail("read cc-switch config: " + text.error());
  auto doc = json::parse(*text);
  if (!doc) return fail("parse cc-switch config: " + doc.error());
  EngineRows out;
  for (const auto& engine : engines) {
    auto app = app_type_for_engine(engine);
    const Json* entry = app ? json_member(json_member(&*doc, "apps"), *app) : nullptr;
    if (!entry) {
      out.emplace_back(engine, std::nullopt);
      continue;
    }
    std::vector<CcSwitchRow> rows;
    const Json* providers = json_member(entry, "providers");
    // An object is keyed by provider id, while an array holds the id inside each element; elements
    // without a string id are left out.
    if (providers && providers->is_object()) {
      for (const auto& [k, v] : providers->items()) rows.emplace_back(k, v);
    } else if (providers && providers->is_array()) {
      for (const auto& v : *providers)
        if (const Json* id = json_member(&v, "id"); id && id->is_string())
          rows.emplace_back(id->get<std::string>(), v);
    }
    out.emplace_back(engine, std::move(rows));
  }
  return out;
}

// Builds the entry from the row alone, so an update keeps nothing of the entry stored before. The
// settingsConfig is stored whole, beside the flat fields lifted out of it. A row without a string
// name is named by its id.
Json imported_provider(std::string_view engine, const CcSwitchRow& row) {
  const auto& [id, obj] = row;
  Json out = Json::object();
  const Json* name = json_member(&obj, "name");
  out["name"] = name && name->is_string() ? *name : Json(id);
  const Json* sc = json_member(&obj, "settingsConfig");
  if (sc) out["settingsConfig"] = *sc;
  for (const char* k : {"icon", "iconColor"})
    if (const Json* v = json_member(&obj, k); v && v->is_string()) out[k] = *v;
  auto put = [&](const char* key, std::optional<std::string> v) {
    if (v) out[key] = std::move(*v);
  };
  const Json* env = json_member(sc, "env");
  if (engine == "claude") {
    put("baseUrl", env_text(env, "ANTHROPIC_BASE_URL"));
    put("apiKey", env_text(env, "ANTHROPIC_AUTH_TOKEN"));
    put("model", env_text(env, "ANTHROPIC_MODEL"));
  } else if (engine == "grok") {
    put("baseUrl", env_text(env, "GROK_BASE_URL"));
    put("apiKey", env_text(env, "GROK_API_KEY"));
    put("model", env_text(env, "GROK_MODEL"));
  } else if (engine == "codex") {
    // Codex has its key under `auth`, and its URL and model in the TOML text rather than in `env`.
    put("apiKey", env_text(json_member(sc, "auth"), "OPENAI_API_KEY"));
    codex_fields(sc, out);
  }
  // import_providers() knows its own entries by this mark; without it a later import would skip
  // them and could not remove them.
  out["source"] = "cc-switch";
  out["ccsId"] = id;
  return out;
}

// Loads the CLI configuration, merges into one section and saves it, so the caller must hold the
// store's lock, as import_from() does. `counts` is added to, not reset, which sums the engines of
// an "all" import.
Result<void> import_providers(std::string_view engine, const std::vector<CcSwitchRow>& rows,
                              bool remove_missing, CcSwitchImportResult& counts) {
  config::CliConfig cfg = QTRY(config::get_cli_config());
  config::ProviderSection* section = cfg.section_mut(engine);
  if (!section) return fail("unknown engine: " + std::string(engine));
  // Copied before the merge, because the migration below is given the section as it was.
  const config::ProviderSection before = *section;
  Json& providers = section->providers;
  auto imported = [](const Json& p) {
    const Json* s = json_member(&p, "source");
    return s && s->is_string() && s->get_ref<const std::string&>() == "cc-switch";
  };
  std::set<std::string> ids;
  // With rows a, b, c and stored b (imported), c (unmarked) and d (imported), a is added, b
  // updated and c skipped; d is removed only if remove_missing is set.
  for (const auto& row : rows) {
    ids.insert(row.first);
    auto it = providers.find(row.first);
    if (it == providers.end()) {
      providers[row.first] = imported_provider(engine, row);
      ++counts.added;
    } else if (imported(*it)) {
      *it = imported_provider(engine, row);
      ++counts.updated;
    } else {
      ++counts.skipped;
    }
  }
  if (remove_missing) {
    // Keys are collected first because the removal below replaces the object walked here.
    std::vector<std::string> gone;
    for (const auto& [k, v] : providers.items())
      if (imported(v) && !ids.contains(k)) gone.push_back(k);
    for (const auto& k : gone) {
      // Out of the ordered providers by moving the last one into its place.
      Json next = Json::object();
      std::vector<std::pair<std::string, Json>> items;
      for (auto& [key, v] : providers.items()) items.emplace_back(key, v);
      // The scan needs no bound, since k came from these keys and is removed once. Removing B from
      // A, B, C, D gives A, D, C; a last entry is simply popped, which avoids moving it onto
      // itself.
      std::size_t at = 0;
      while (items[at].first != k) ++at;
      if (at + 1 != items.size()) items[at] = std::move(items.back());
      items.pop_back();
      for (auto& [key, v] : items) next[key] = std::move(v);
      providers = std::move(next);
      // The selection must not go on naming a provider that is gone.
      if (section->current == k) section->current.reset();
      ++counts.removed;
    }
  }
  // Runs before the save, so if it fails the merged configuration is not written.
  QTRY_VOID(provider_files::migrate_legacy_provider_files(engine, before));
  return config::save_cli_config(cfg);
}

// Reports no errors: without a source or fingerprint the default status comes back, with
// `installed` false. Providers are counted only when the fingerprint was neither imported nor
// dismissed, so `providers` is 0 for an unchanged source.
CcSwitchStatus status() {
  auto source = find_source();
  if (!source) return {};
  auto fp = source_fingerprint(*source);
  if (!fp) return {};
  CcSwitchStatus s;
  s.installed = true;
  s.hash = fp->first;
  s.modifiedMs = fp->second;
  const SyncState sync = load_sync_state();
  if (s.hash == sync.seenHash || s.hash == sync.dismissedHash) return s;
  s.changed = true;
  if (is_json_source(*source)) {
    auto text = fs::read_file(*source);
    auto doc = text ? json::parse(*text) : Result<Json>(fail(""));
    if (doc)
      for (const auto& e : kAllEngines)
        s.providers += count_of(
            json_member(json_member(json_member(&*doc, "apps"), *app_type_for_engine(e)), "providers"));
  } else if (auto db = open_source_db(*source)) {
    for (const auto& e : kAllEngines) {
      auto st = db->prepare("SELECT COUNT(*) FROM providers WHERE app_type = ?1");
      // A failing query drops only this engine from the total.
      if (!st || !st->bind(1, *app_type_for_engine(e))) continue;
      auto more = st->step();
      if (!more || !*more) continue;
      if (auto n = st->row().i64(0); n && *n > 0) s.providers += static_cast<std::uint64_t>(*n);
    }
  }
  return s;
}

namespace {

// Reads the source and merges every engine that has rows, all under the store's lock.
Result<CcSwitchImportResult> import_from(config::ConfigStore& store, const stdfs::path& source,
                                         std::string_view engine, bool remove_missing) {
  const auto engines = engines_for(engine);
  auto lock = store.lock();
  EngineRows rows = QTRY(is_json_source(source) ? read_json_providers(source, engines)
                                                : read_db_providers(source, engines));
  CcSwitchImportResult counts;
  for (const auto& [e, list] : rows)
    if (list) QTRY_VOID(import_providers(e, *list, remove_missing, counts));
  return counts;
}

}  // namespace

Result<CcSwitchStatus> check_cc_switch() { return status(); }

// Mirrors the source: imported providers no longer in it are removed. The fingerprint is recorded
// only after the merge succeeded, so a failed import is still reported as changed.
Result<CcSwitchImportResult> import_cc_switch(config::ConfigStore& store, std::string engine) {
  auto source = find_source();
  if (!source) return fail("cc-switch not found (~/.cc-switch/cc-switch.db or config.json)");
  auto counts = QTRY(import_from(store, *source, engine, true));
  SyncState sync = load_sync_state();
  if (auto fp = source_fingerprint(*source)) {
    sync.seenHash = fp->first;
    QTRY_VOID(save_sync_state(sync));
  }
  return counts;
}

// Adds and updates but removes nothing, and leaves the sync state alone, since status() looks only
// at the source that find_source() picks.
Result<CcSwitchImportResult> import_cc_switch_from_path(config::ConfigStore& store, std::string path,
                                                        std::string engine) {
  return import_from(store, stdfs::path(path), engine, false);
}

// Stores the fingerprint the caller passes without checking it against the source; the source
// shows as changed again once its fingerprint differs. Loading first keeps `seenHash`.
Result<void> dismiss_cc_switch(std::string hash) {
  SyncState sync = load_sync_state();
  sync.dismissedHash = std::move(hash);
  return save_sync_state(sync);
}

}  // namespace quilm::cc_switch
