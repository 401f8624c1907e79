// The codex, kimi and grok catalogues: the model list their command line prints, combined with
// the model their config.toml selects.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "agents/models/models.h"
#include "core/fs.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/resolve.h"

namespace quilm::models {

namespace {

// 16 MiB, the size limit passed for each config read in this file.
constexpr std::size_t kConfigCap = 16u << 20;

// A failed read becomes nullopt, which the callers treat as having no configuration.
std::optional<std::string> read_config(const std::filesystem::path& path) {
  auto text = fs::read_file(path, kConfigCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// One syntax error anywhere loses the whole document. toml_top_level_string does not depend on
// this parse and can still find a key in such a file.
std::optional<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Accepts the null pointer that a lookup of an absent key returns, so callers can pass the result
// of get directly. Values that are not strings and blank strings also give nullopt.
std::optional<std::string> trimmed_toml_string(const toml::node* node) {
  if (!node) return std::nullopt;
  auto v = node->value<std::string>();
  if (!v || !node->is_string()) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

std::filesystem::path kimi_config_path() {
  return engine::home_from_env("KIMI_CODE_HOME", ".kimi-code") / "config.toml";
}
std::filesystem::path grok_config_path() {
  return engine::home_from_env("GROK_HOME", ".grok") / "config.toml";
}

}  // namespace

// Scans line by line without parsing the document, so errors elsewhere in the text do not matter.
// For the key "model", the line `model = "m1"` gives m1. The quotes are stripped but escape
// sequences are not decoded.
std::optional<std::string> toml_top_level_string(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves the text empty, which ends the loop after that line.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    line = text::trim(line);
    // From the first table header on, keys belong to a table and no longer count as top level.
    if (line.starts_with('[')) return std::nullopt;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim(line.substr(0, eq)) != key) continue;
    const std::string_view value = text::trim(line.substr(eq + 1));
    for (char quote : {'"', '\''}) {
      // The length test keeps a lone quote character from matching as both the opening and the
      // closing quote.
      if (value.size() >= 2 && value.front() == quote && value.back() == quote) {
        const std::string_view inner = text::trim(value.substr(1, value.size() - 2));
        if (!inner.empty()) return std::string(inner);
        // Leaves the quote loop alone: after a blank value the scan goes on with the next line.
        break;
      }
    }
  }
  return std::nullopt;
}

// Turns each key of the named table into a model and uses the fields argument to find its details.
// A missing table, or a value of another type under that name, gives an empty list.
std::vector<EngineModel> toml_model_table(const toml::table& doc, std::string_view table,
                                          const TomlModelFields& fields) {
  std::vector<EngineModel> out;
  const toml::table* t = doc.get_as<toml::table>(table);
  if (!t) return out;
  for (const auto& [key, value] : *t) {
    // An entry that is not a table still yields a model, with its key as id and the default
    // provider.
    EngineModel m{.id = std::string(key.str()), .provider = fields.default_provider};
    const toml::table* entry = value.as_table();
    if (entry) {
      // The first key that holds a string settles the name, even if it is blank or equals the id.
      // In that case the name stays unset and later keys are not tried.
      for (const auto& k : fields.name_keys) {
        const toml::node* n = entry->get(k);
        if (!n || !n->is_string()) continue;
        std::string name(text::trim(*n->value<std::string>()));
        if (!name.empty() && name != m.id) m.name = std::move(name);
        break;
      }
      if (fields.provider_key)
        if (const toml::node* p = entry->get(*fields.provider_key); p && p->is_string())
          m.provider = *p->value<std::string>();
      // The first key that holds an integer settles the window in the same way. A negative number
      // leaves it unset, because the cast to unsigned would turn -1 into a huge value.
      for (const auto& k : fields.context_keys) {
        const toml::node* n = entry->get(k);
        if (!n || !n->is_integer()) continue;
        const std::int64_t v = *n->value<std::int64_t>();
        if (v >= 0) m.context_window = static_cast<std::uint64_t>(v);
        break;
      }
    }
    out.push_back(std::move(m));
  }
  // Gives a stable order by id; the callers move the default model to the front afterwards.
  std::sort(out.begin(), out.end(), [](const EngineModel& a, const EngineModel& b) { return a.id < b.id; });
  return out;
}

// ---- codex ----

namespace codex {

// Keeps the entries whose visibility is exactly "list" and which have a non-empty slug. When a
// slug repeats, the first entry stays. An error from models_array is passed on, and combine then
// falls back to the configured model.
Result<std::vector<EngineModel>> parse_debug_models(std::string_view text) {
  Result<Json> list = models_array(text, "codex models");
  if (!list) return fail(std::move(list).error());
  std::vector<EngineModel> out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    const std::string* visibility = json_string_member(e, "visibility");
    if (!visibility || *visibility != "list") continue;
    const std::string* slug = json_string_member(e, "slug");
    if (!slug || slug->empty() || has_model(out, *slug)) continue;
    EngineModel m{.id = *slug, .provider = "codex", .context_window = json_count_member(e, "context_window")};
    if (const std::string* name = json_string_member(e, "display_name")) m.name = *name;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<EngineModel> config_model_of(std::string_view config_text) {
  auto doc = parse_toml(config_text);
  if (!doc) return std::nullopt;
  auto id = trimmed_toml_string(doc->get("model"));
  if (!id) return std::nullopt;
  EngineModel m{.id = *id, .provider = "codex"};
  // Zero and negative sizes are ignored, so a window that is set is positive. combine relies on
  // this, as it copies the value onto other models.
  if (const toml::node* w = doc->get("model_context_window"); w && w->is_integer())
    if (const std::int64_t v = *w->value<std::int64_t>(); v > 0)
      m.context_window = static_cast<std::uint64_t>(v);
  return m;
}

std::optional<EngineModel> config_model() {
  auto text = read_config(engine::resolve_codex_home() / "config.toml");
  if (!text) return std::nullopt;
  return config_model_of(*text);
}

// Three outcomes: the listed models with the configured one in front, the configured model alone,
// or nothing. A failed listing and an empty one are treated alike, and the error text is dropped.
std::vector<EngineModel> combine(Result<std::vector<EngineModel>> listed,
                                 std::optional<EngineModel> configured) {
  if (listed && !listed->empty()) {
    // The window is a top-level setting in the config, not tied to one model, so it replaces the
    // window of each listed model: a configured 200000 shows on all of them.
    if (configured && configured->context_window)
      for (auto& m : *listed) m.context_window = configured->context_window;
    put_or_insert_first(*listed, configured);
    return std::move(*listed);
  }
  if (configured) return {*configured};
  return {};
}

}  // namespace codex

runtime::Task<EngineCatalog> codex_catalog() {
  std::vector<std::string> out_args = {"debug", "models"};
  Result<std::string> out = co_await run_engine_cli("codex", std::move(out_args));
  // Starts as a failure, so a command that did not run leaves combine with the configured model.
  Result<std::vector<EngineModel>> listed = fail(std::string("codex models: the command failed"));
  if (out) listed = codex::parse_debug_models(*out);
  auto read = [] { return codex::config_model(); };
  std::optional<EngineModel> configured = co_await runtime::on_blocking(std::move(read));
  co_return EngineCatalog{.models = codex::combine(std::move(listed), std::move(configured)),
                          .authoritative = true};
}

namespace wsl {
// Works on config text the caller already has and uses the line scan, so the result carries no
// context window.
std::optional<EngineModel> codex_config_model(std::string_view config_text) {
  auto id = toml_top_level_string(config_text, "model");
  if (!id) return std::nullopt;
  return EngineModel{.id = *id, .provider = "codex"};
}
}  // namespace wsl

// ---- kimi ----

namespace kimi {

// The order of the keys is their priority: "display_name" is tried before "model", and
// "max_context_size" before "context_window".
const TomlModelFields& fields() {
  static const TomlModelFields f{.name_keys = {"display_name", "model"},
                                 .context_keys = {"max_context_size", "context_window"},
                                 .provider_key = "provider",
                                 .default_provider = "kimi"};
  return f;
}

// The ids are the member names of the "models" object. A member whose value is not an object still
// gives a model with the provider "kimi". Malformed output gives an empty list, which kimi_catalog
// treats like a failed command.
std::vector<EngineModel> parse_provider_list(std::string_view text) {
  std::vector<EngineModel> out;
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return out;
  auto models = doc->find("models");
  if (models == doc->end() || !models->is_object()) return out;
  for (auto it = models->begin(); it != models->end(); ++it) {
    EngineModel m{.id = it.key(), .provider = "kimi"};
    if (it.value().is_object()) {
      if (const std::string* name = json_string_member(it.value(), "displayName")) m.name = *name;
      if (const std::string* p = json_string_member(it.value(), "provider")) m.provider = *p;
      m.context_window = json_count_member(it.value(), "maxContextSize");
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Uses the line scan, so the default can be found in a file that config_models_of fails to parse.
std::optional<EngineModel> default_model_of(std::string_view config_text) {
  auto id = toml_top_level_string(config_text, "default_model");
  if (!id) return std::nullopt;
  return EngineModel{.id = *id, .provider = "kimi"};
}

std::optional<EngineModel> config_default_model() {
  auto text = read_config(kimi_config_path());
  if (!text) return std::nullopt;
  return default_model_of(*text);
}

std::vector<EngineModel> config_models_of(std::string_view config_text) {
  auto doc = parse_toml(config_text);
  if (!doc) return {};
  std::vector<EngineModel> out = toml_model_table(*doc, "models", fields());
  // Puts the default in front here, which is why kimi_catalog uses this list without reordering
  // it.
  if (auto d = trimmed_toml_string(doc->get("default_model"))) put_first(out, *d);
  return out;
}

std::vector<EngineModel> config_models() {
  auto text = read_config(kimi_config_path());
  if (!text) return {};
  return config_models_of(*text);
}

}  // namespace kimi

runtime::Task<EngineCatalog> kimi_catalog() {
  std::vector<std::string> out_args = {"provider", "list", "--json"};
  Result<std::string> out = co_await run_engine_cli("kimi", std::move(out_args));
  std::vector<EngineModel> listed = out ? kimi::parse_provider_list(*out) : std::vector<EngineModel>{};
  // Both results are read in one blocking step, although the command's list may make the second
  // one unnecessary.
  auto read = [] { return std::make_pair(kimi::config_default_model(), kimi::config_models()); };
  auto [def, configured] = co_await runtime::on_blocking(std::move(read));
  EngineCatalog c{.authoritative = true};
  // The command's list comes first, then the models in the config file, then the default model
  // alone. The last case arises, for example, when the file does not parse but the line scan still
  // finds default_model.
  if (!listed.empty()) {
    put_or_insert_first(listed, def);
    c.models = std::move(listed);
  } else if (!configured.empty()) {
    c.models = std::move(configured);
  } else if (def) {
    c.models = {*def};
  }
  co_return c;
}

// ---- grok ----

std::vector<EngineModel> grok_models_of(std::string_view config_text) {
  auto doc = parse_toml(config_text);
  if (!doc) return {};
  std::optional<std::string> def;
  // A string under "default" in the "models" table takes precedence, even a blank one, which then
  // means no default. Otherwise a top-level "model" string is used; if "model" is a table,
  // trimmed_toml_string returns nullopt for it.
  const toml::node* models_default = nullptr;
  if (const toml::table* t = doc->get_as<toml::table>("models")) models_default = t->get("default");
  if (models_default && models_default->is_string())
    def = trimmed_toml_string(models_default);
  else
    def = trimmed_toml_string(doc->get("model"));
  static const TomlModelFields fields{.name_keys = {"name"},
                                      .context_keys = {"context_window"},
                                      .provider_key = std::nullopt,
                                      .default_provider = "grok"};
  // The same key "model" may instead be a table of models. If it is a plain string, this list is
  // empty and the code below builds a single entry from the default.
  std::vector<EngineModel> out = toml_model_table(*doc, "model", fields);
  if (!out.empty()) {
    if (def) put_first(out, *def);
    return out;
  }
  if (def) return {EngineModel{.id = *def, .provider = "grok"}};
  return {};
}

// Runs no command and is not a coroutine: the file is read on the calling thread. A missing or
// malformed file gives an empty list that is still marked authoritative.
EngineCatalog grok_catalog() {
  std::vector<EngineModel> models;
  if (auto text = read_config(grok_config_path())) models = grok_models_of(*text);
  return EngineCatalog{.models = std::move(models), .authoritative = true, .remote = false};
}

}  // namespace quilm::models
