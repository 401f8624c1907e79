/*
 * Reads and writes the configuration files that belong to an engine, either as they are or with
 * secrets masked for a remote client. Both directions get their paths from
 * provider_files::file_targets and run the migration of legacy files before they touch the
 * targets. The remote read masks what the plain read returns, and the remote write refuses drafts
 * that still hold the mask under a credential name before it hands over to the plain write. That
 * order keeps a masked copy, sent back unchanged, from replacing a real key. Writes hold the
 * store's lock from validation to the last file.
 */
#include "agents/official_config.h"

#include <fmt/format.h>

#include "agents/provider_files.h"
#include "agents/provider_toml.h"
#include "core/record.h"
#include "core/text.h"
#include "core/toml_edit.h"
#include "engine/masking.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::official_config {

namespace stdfs = std::filesystem;

QUILM_JSON_DEFINE(OfficialConfigFile, {"path", &R::path}, {"format", &R::format}, {"content", &R::content},
                  {"exists", &R::exists});
QUILM_JSON_DEFINE(OfficialConfigDraft, {"path", &R::path}, {"content", &R::content});

namespace {

// The engine's section (a copy), or "unknown engine: {}".
Result<config::ProviderSection> section_of(std::string_view engine) {
  config::CliConfig c = QTRY(config::get_cli_config());
  const config::ProviderSection* s = c.section(engine);
  if (!s) return fail("unknown engine: " + std::string(engine));
  // The pointer refers into the local config, so the section is copied out before that config is
  // destroyed.
  return *s;
}

}  // namespace

std::vector<std::string> provider_file_paths(std::string_view engine) {
  std::vector<std::string> out;
  // A default-built config is enough to tell whether the engine name is known, so nothing is
  // loaded for this check. Unknown engines give an empty list.
  if (!config::CliConfig{}.section(engine)) return out;
  for (const auto& t : provider_files::file_targets(engine)) out.push_back(t.path.string());
  return out;
}

Result<std::vector<OfficialConfigFile>> official_config_read(std::string_view engine) {
  const config::ProviderSection section = QTRY(section_of(engine));
  // Comes before the reads, so the texts returned show the state after the migration.
  QTRY_VOID(provider_files::migrate_legacy_provider_files(engine, section));
  std::vector<OfficialConfigFile> out;
  for (const auto& t : provider_files::file_targets(engine)) {
    // A missing file is not an error: it is listed with empty content and exists set to false. A
    // read error ends the whole call.
    std::optional<std::string> text = QTRY(provider_files::read_optional(t.path));
    out.push_back({t.path.string(), std::string(provider_files::config_format(t.path)), text.value_or(""),
                   text.has_value()});
  }
  return out;
}

Result<void> official_config_write(config::ConfigStore& store, std::string_view engine,
                                   const std::vector<OfficialConfigDraft>& files) {
  // Held until the function returns, so the section read below, the migration and the writes form
  // one step for others that take this lock.
  auto lock = store.lock();
  const config::ProviderSection section = QTRY(section_of(engine));
  const auto targets = provider_files::file_targets(engine);
  if (targets.empty()) return fail(fmt::format("engine {} has no editable official config", engine));
  // Points into targets, which must therefore stay unchanged until the writes are done. chosen[i]
  // belongs to files[i].
  std::vector<const provider_files::ProviderFileTarget*> chosen;
  // Each draft is checked before anything is written, so one bad path or one syntax error rejects
  // the request with the files untouched. Paths are compared as exact strings with the target
  // list.
  for (const auto& draft : files) {
    const provider_files::ProviderFileTarget* target = nullptr;
    for (const auto& t : targets)
      if (t.path.string() == draft.path) target = &t;
    if (!target) return fail(fmt::format("{} is not an official config file of {}", draft.path, engine));
    if (provider_files::config_format(target->path) == "toml") {
      if (auto doc = provider_files::parse_toml(draft.content); !doc)
        return fail(fmt::format("invalid TOML in {}: {}", draft.path, doc.error()));
    } else {
      auto doc = json::parse(draft.content);
      if (!doc) return fail(fmt::format("invalid JSON in {}: {}", draft.path, doc.error()));
      if (!doc->is_object()) return fail(fmt::format("{} must be a JSON object", draft.path));
    }
    chosen.push_back(target);
  }
  QTRY_VOID(provider_files::migrate_legacy_provider_files(engine, section));
  // Each file is replaced on its own, not the set as a whole: if the second write fails, the first
  // file keeps its new content.
  for (size_t i = 0; i < files.size(); ++i) {
    const stdfs::path& path = chosen[i]->path;
    std::error_code ec;
    // A missing engine home is made private: it will hold the engine's keys.
    QTRY_VOID(paths::create_private_dirs(path.parent_path()));
    // A new file may hold keys (auth.json, api keys in settings): private from the start. An
    // existing file keeps its own mode.
    if (stdfs::exists(path, ec))
      QTRY_VOID(settings::write_file_atomic(path, files[i].content));
    else
      QTRY_VOID(settings::write_secret_file_atomic(path, files[i].content));
  }
  return {};
}

namespace {

// Written by mask_for_remote and looked for by masked_credential, so both must use this same
// value.
constexpr std::string_view kMasked = "***";

// Asks the config module's rule about the name as an environment variable and as a header, for
// example "/env/API_KEY" and "/headers/API_KEY". A name with a slash would change the shape of
// that path and is refused.
bool is_credential_name(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  const std::string n(name);
  return config::is_credential_field("/env/" + n) || config::is_credential_field("/headers/" + n);
}

// Calls `f(path, name, value)` for every member of a JSON value, depth first.
template <class F>
void walk_json(Json& v, std::string& path, F&& f) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::size_t len = path.size();
      // The shared path grows for the member and is cut back to its old length afterwards: "env"
      // becomes "env.TOKEN" and then "env" again. Array elements add nothing to it.
      path += (path.empty() ? "" : ".") + it.key();
      f(path, it.key(), it.value());
      walk_json(it.value(), path, f);
      path.resize(len);
    }
  } else if (v.is_array()) {
    for (auto& e : v) walk_json(e, path, f);
  }
}

// Calls `f(table, key)` for every key of a TOML document that is not itself a table.
template <class F>
void walk_toml(const toml_edit::Document& doc, toml_edit::Path& table, F&& f) {
  for (const std::string& key : doc.keys(table)) {
    // The key is appended just for the table test and removed again, because the callback expects
    // the path of the enclosing table.
    table.push_back(key);
    const bool is_table = doc.is_table(table);
    table.pop_back();
    if (is_table) {
      table.push_back(key);
      walk_toml(doc, table, f);
      table.pop_back();
    } else {
      f(table, key);
    }
  }
}

}  // namespace

// The masking of secrets in free text turns `token = "…"` into a bare mask, which would break
// the file; it runs over each remaining string value and each comment line instead, so the text
// stays a valid file.
std::string mask_for_remote(std::string_view format, std::string_view text) {
  if (format == "toml") {
    auto doc = toml_edit::Document::parse(text);
    if (!doc) return engine::reader::mask_secrets(text);
    // The keys are collected first, because the loop below changes the document and must not do so
    // during the walk.
    std::vector<std::pair<toml_edit::Path, std::string>> keys;
    toml_edit::Path root;
    walk_toml(*doc, root,
              [&](const toml_edit::Path& table, const std::string& key) { keys.emplace_back(table, key); });
    for (const auto& [table, key] : keys) {
      auto value = doc->get_string(table, key);
      if (!value) continue;
      const std::string masked =
          is_credential_name(key) ? std::string(kMasked) : engine::reader::mask_secrets(*value);
      if (masked != *value) (void)doc->set_string(table, key, masked);
    }
    std::string out;
    std::string_view rest = doc->text();
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      // The newline is kept as part of the line, so joining the pieces restores the text exactly
      // apart from masked comments.
      const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
      rest.remove_prefix(line.size());
      out += text::trim(line).starts_with('#') ? engine::reader::mask_secrets(line) : std::string(line);
    }
    return out;
  }
  auto parsed = json::parse(text);
  if (!parsed) return engine::reader::mask_secrets(text);
  std::string path;
  walk_json(*parsed, path, [](const std::string&, const std::string& name, Json& value) {
    // An object or array under a credential name is left in place here; the walk goes on into its
    // members.
    if (is_credential_name(name) && (value.is_string() || value.is_number())) value = std::string(kMasked);
  });
  // Every other string value, wherever it lies.
  std::vector<Json*> stack = {&*parsed};
  // Strings are replaced in place and containers are never resized, so the pointers on the stack
  // stay valid.
  while (!stack.empty()) {
    Json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      *v = engine::reader::mask_secrets(v->get_ref<const std::string&>());
    } else if (v->is_object() || v->is_array()) {
      for (auto& e : *v) stack.push_back(&e);
    }
  }
  return json::dump_pretty(*parsed);
}

// Returns the dotted path of the first credential whose whole value is the mask: token = "***"
// under [a.b] gives "a.b.token". Text that does not parse gives nullopt, and official_config_write
// then reports the syntax error.
std::optional<std::string> masked_credential(std::string_view format, std::string_view text) {
  std::optional<std::string> hit;
  if (format == "toml") {
    auto doc = toml_edit::Document::parse(text);
    if (!doc) return std::nullopt;
    toml_edit::Path root;
    walk_toml(*doc, root, [&](const toml_edit::Path& table, const std::string& key) {
      if (hit || !is_credential_name(key)) return;
      if (doc->get_string(table, key) == std::optional<std::string>(std::string(kMasked))) {
        std::string name;
        for (const auto& t : table) name += t + ".";
        hit = name + key;
      }
    });
    return hit;
  }
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  std::string path;
  walk_json(*parsed, path, [&](const std::string& at, const std::string& name, Json& value) {
    if (!hit && is_credential_name(name) && value.is_string() &&
        value.get_ref<const std::string&>() == kMasked)
      hit = at;
  });
  return hit;
}

Result<std::vector<OfficialConfigFile>> read_for_remote(std::string_view engine) {
  std::vector<OfficialConfigFile> files = QTRY(official_config_read(engine));
  // Missing files are skipped, so their content stays empty rather than being run through the JSON
  // or TOML masking.
  for (auto& f : files)
    if (f.exists) f.content = mask_for_remote(f.format, f.content);
  return files;
}

Result<void> write_for_remote(config::ConfigStore& store, std::string_view engine,
                              const std::vector<OfficialConfigDraft>& files) {
  // All drafts are checked before the write starts, so one leftover mask stops the whole request.
  for (const auto& draft : files) {
    const std::string_view format = provider_files::config_format(stdfs::path(draft.path));
    if (auto name = masked_credential(format, draft.content))
      return fail(fmt::format("{}: {} holds the masked value \"***\"; enter the key itself to change it",
                              draft.path, *name));
  }
  return official_config_write(store, engine, files);
}

}  // namespace quilm::official_config
