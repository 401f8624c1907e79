// Codex provider channels as configuration overrides and child variables.
#include "engine/adapters/codex_app/provider_env.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>

#include "core/env.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/toml_edit.h"
#include "engine/adapters/adapters.h"
#include "engine/json_util.h"
#include "engine/resolve.h"
#include "engine/shell_env.h"
#include "settings/settings.h"

namespace quilm::engine::codex_provider_env {

namespace {

namespace stdfs = std::filesystem;

// Hands a provider channel's config.toml to codex as "-c" arguments, with its key, bearer tokens
// and literal HTTP headers moved into child variables. apply_channel_config edits the parsed text
// in a fixed order: a provider must exist before the key is wired to it, and the arguments come
// last because they are written from whatever the document still holds. missing_provider_keys
// works the other way, reading env_key names back from codex's own file and the "-c" arguments and
// listing those that neither the command's environment names nor the process sets.
std::optional<std::string> env_value(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  // A blank value counts as unset, but one that is not blank is returned untrimmed.
  if (it == env.end() || text::trim(it->second).empty()) return std::nullopt;
  return it->second;
}

// Folds ASCII letters only, so the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// A file that cannot be read gives empty text, which then simply holds no providers.
std::string read_file(const stdfs::path& p) { return quilm::fs::read_file(p).value_or(std::string()); }

// The Codex home the app-server will read: the command's own CODEX_HOME, else the one every
// other reader of Codex files uses.
stdfs::path codex_home_of(const EngineCommand& command) {
  // Two levels of optional: the outer one says whether the command touches the variable, the inner
  // one whether it sets a value. Without a value the shared lookup is used.
  if (auto set = command.env_change("CODEX_HOME"); set && *set) return **set;
  return resolve_codex_home();
}

}  // namespace

namespace {

constexpr const char* kInvalidConfig = "Invalid Codex channel config.toml";
constexpr const char* kProviderNotTable = "Codex channel provider must be a table";

// Without a provider of its own, a channel with a key or a base address gets the "quilm" provider
// at that address (the default one when only a key is given).
Result<void> add_own_provider(toml_edit::Document& doc, const std::optional<std::string>& key,
                              const std::optional<std::string>& base) {
  // Any model_provider entry counts, even one that is not a string, so a channel that names its
  // provider is left alone.
  if (doc.raw_value({}, "model_provider") || !(key || base)) return {};
  if (!doc.set_string({}, "model_provider", "quilm")) return fail(kInvalidConfig);
  // The address goes through quote_string because it is pasted into TOML text, where a raw quote
  // or backslash would break the parse.
  auto own =
      toml_edit::Document::parse("[model_providers.quilm]\nname = \"Velamor\"\nbase_url = " +
                                 toml_edit::quote_string(base ? *base : std::string(kDefaultOpenAiBase)) +
                                 "\nwire_api = \"responses\"\n");
  if (!own || !doc.replace_top_level("model_providers", *own))
    return fail("Codex channel model_providers must be a table");
  return {};
}

// The channel's key reaches the chosen provider through the environment, never the config text.
Result<void> pass_key_through_env(toml_edit::Document& doc, EngineCommand& command, const std::string& key) {
  // add_own_provider has already named a provider if the channel had none, so "openai" is left for
  // a model_provider that is not a string.
  std::string preferred = doc.get_string({}, "model_provider").value_or("openai");
  if (doc.holds_non_table({"model_providers"})) return fail("Codex channel model_providers must be a table");
  const toml_edit::Path entry{"model_providers", preferred};
  if (doc.holds_non_table(entry)) return fail(kProviderNotTable);
  // Starts as success, and each edit runs only if the one before it worked, so the first failure
  // is what the check at the end sees.
  Result<void> r;
  if (!doc.raw_value(entry, "name")) r = doc.set_string(entry, "name", preferred);
  if (r) r = doc.set_string(entry, "env_key", "QUILM_CODEX_API_KEY");
  if (r) r = doc.set_raw(entry, "requires_openai_auth", "false");
  // Removing the token here also keeps move_bearer_token from finding one on this entry and
  // pointing env_key at another variable.
  if (r) r = doc.remove(entry, "experimental_bearer_token");
  if (!r) return fail(kProviderNotTable);
  // Set only after the edits have succeeded, so the variable and the env_key naming it appear
  // together.
  command.set_env("QUILM_CODEX_API_KEY", key);
  return {};
}

// A provider's bearer token moves into the environment variable QUILM_CODEX_BEARER_<position>.
Result<void> move_bearer_token(toml_edit::Document& doc, EngineCommand& command, const toml_edit::Path& entry,
                               std::size_t position) {
  if (!doc.raw_value(entry, "experimental_bearer_token")) return {};
  // A token of another type fails the launch, since skipping it would leave it in the text passed
  // as arguments.
  std::optional<std::string> value = doc.get_string(entry, "experimental_bearer_token");
  if (!value) return fail("Codex channel bearer token must be a string");
  // The number is the provider's place in the table, as a provider's name need not be valid in a
  // variable name: the third provider gets QUILM_CODEX_BEARER_2.
  const std::string var = fmt::format("QUILM_CODEX_BEARER_{}", position);
  Result<void> r = doc.remove(entry, "experimental_bearer_token");
  if (r) r = doc.set_string(entry, "env_key", var);
  if (r) r = doc.set_raw(entry, "requires_openai_auth", "false");
  if (!r) return fail(kProviderNotTable);
  command.set_env(var, *value);
  return {};
}

// A provider's literal HTTP headers become env_http_headers, each naming a variable that carries
// the value (an entry already there keeps its variable; a variable already set is not replaced).
Result<void> move_http_headers(toml_edit::Document& doc, EngineCommand& command,
                               const std::map<std::string, std::string>& provider_env,
                               const std::string& name, std::size_t position) {
  const toml_edit::Path entry{"model_providers", name};
  const toml_edit::Path headers_path{"model_providers", name, "http_headers"};
  // Headers may appear as a value inside the entry or as a table of their own, so both forms are
  // tested.
  if (!doc.raw_value(entry, "http_headers") && !doc.is_table(headers_path)) return {};
  auto headers = doc.copy_table(headers_path);
  if (!headers) return fail("Codex channel headers must be a table");
  // The values are copied out first because the header table is removed before they are assigned
  // to variables.
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& m : *headers) {
    std::optional<std::string> v = doc.get_string(headers_path, m.key);
    if (!v) return fail("Codex channel header must be a string");
    values.emplace_back(m.key, std::move(*v));
  }
  const toml_edit::Path env_headers{"model_providers", name, "env_http_headers"};
  if (doc.holds_non_table(env_headers)) return fail("Codex channel env headers must be a table");
  if (!doc.remove(entry, "http_headers")) return fail("Codex channel headers must be a table");
  std::size_t header_position = 0;
  for (const auto& [header, value] : values) {
    // For provider 1 with headers A and B, where B is already mapped to MY_VAR, A gets
    // QUILM_CODEX_HEADER_1_0 and B keeps MY_VAR.
    if (!doc.raw_value(env_headers, header) &&
        !doc.set_string(env_headers, header,
                        fmt::format("QUILM_CODEX_HEADER_{}_{}", position, header_position)))
      return fail("Codex channel env headers must be a table");
    std::optional<std::string> var = doc.get_string(env_headers, header);
    if (!var) return fail("Codex channel header env key must be a string");
    // A variable from the provider's environment or the process wins over the literal in the
    // channel, even if the process value is empty.
    const bool known = provider_env.contains(*var) || env::get(*var).has_value();
    if (!known) command.set_env(*var, value);
    // Advances for headers that kept their own variable too, so the generated names follow the
    // header's place in the table.
    ++header_position;
  }
  return {};
}

// Every provider's secrets (bearer tokens, HTTP headers) leave the config text for the environment.
Result<void> move_provider_secrets(toml_edit::Document& doc, EngineCommand& command,
                                   const std::map<std::string, std::string>& provider_env) {
  if (!doc.is_table({"model_providers"})) return {};
  std::size_t position = 0;
  for (const std::string& name : doc.keys({"model_providers"})) {
    const toml_edit::Path entry{"model_providers", name};
    if (!doc.is_table(entry)) return fail(kProviderNotTable);
    QTRY_VOID(move_bearer_token(doc, command, entry, position));
    QTRY_VOID(move_http_headers(doc, command, provider_env, name, position));
    // Counts providers without secrets as well, which keeps the generated names distinct between
    // providers.
    ++position;
  }
  return {};
}

// The settings the run depends on go to codex as "-c key=value" overrides; the model and the
// effort the run asks for itself win over the channel's.
void pass_overrides(const toml_edit::Document& doc, EngineCommand& command, const RunSpec& spec) {
  // Only these top-level keys are passed on; other settings in the channel text do not reach codex
  // through this function.
  for (const char* k : {"model", "model_provider", "model_reasoning_effort", "model_context_window",
                        "model_auto_compact_token_limit", "preferred_auth_method", "model_providers"}) {
    if (std::string_view(k) == "model" && spec.model) continue;
    if (std::string_view(k) == "model_reasoning_effort" && spec.effort) continue;
    // inline_text gives the value in one-line TOML form, so the whole model_providers table fits
    // into a single argument.
    if (auto v = doc.inline_text({}, k)) {
      command.args.emplace_back("-c");
      command.args.push_back(fmt::format("{}={}", k, *v));
    }
  }
}

}  // namespace

// A failure can come after some variables were already set on the command, so a command that
// failed here should be dropped, not launched.
Result<void> apply_channel_config(EngineCommand& command, const Json& provider,
                                  const std::map<std::string, std::string>& provider_env,
                                  const RunSpec& spec) {
  // The channel's own text, edited where the run needs it; members keep the channel's order.
  std::string config_text;
  // Without config text the document starts out empty, and the steps below fill in what the key,
  // address and model call for.
  if (const Json* sc = json_util::member(provider, "settingsConfig"))
    if (const std::string* c = json_util::text_at(*sc, "config")) config_text = *c;
  auto parsed = toml_edit::Document::parse(config_text);
  if (!parsed) return fail(kInvalidConfig);
  toml_edit::Document doc = std::move(*parsed);
  const std::optional<std::string> key = env_value(provider_env, "OPENAI_API_KEY");
  const std::optional<std::string> base = env_value(provider_env, "OPENAI_BASE_URL");
  // A channel without config text still names its model.
  if (text::trim(config_text).empty())
    if (const std::string* model = json_util::text_at(provider, "model");
        model && !text::trim(*model).empty())
      if (!doc.set_string({}, "model", *model)) return fail(kInvalidConfig);
  QTRY_VOID(add_own_provider(doc, key, base));
  if (key) QTRY_VOID(pass_key_through_env(doc, command, *key));
  QTRY_VOID(move_provider_secrets(doc, command, provider_env));
  pass_overrides(doc, command, spec);
  return {};
}

// Returns the variable names found in env_key, not the provider names. Text that does not parse
// gives an empty set, and so does an override such as model="x", which parses but has no
// providers.
std::set<std::string> model_providers_entry(std::string_view toml_text) {
  std::set<std::string> out;
  toml::table doc;
  try {
    doc = toml::parse(toml_text);
  } catch (const toml::parse_error&) {
    return out;
  }
  const toml::table* providers = doc["model_providers"].as_table();
  if (!providers) return out;
  for (const auto& [name, node] : *providers) {
    const toml::table* entry = node.as_table();
    if (!entry) continue;
    if (auto k = (*entry)["env_key"].value<std::string>()) {
      std::string trimmed(text::trim(*k));
      // Names that could not be environment variables are dropped, and the set merges providers
      // that share one.
      if (shell_env::is_env_var_name(trimmed)) out.insert(trimmed);
    }
  }
  return out;
}

std::vector<std::string> missing_provider_keys(const EngineCommand& command) {
  std::set<std::string> names = model_providers_entry(read_file(codex_home_of(command) / "config.toml"));
  // The bound leaves room for the value, so a "-c" in last place is not read past the end.
  for (std::size_t i = 0; i + 1 < command.args.size(); ++i) {
    if (command.args[i] != "-c") continue;
    for (auto& n : model_providers_entry(command.args[i + 1])) names.insert(n);
    // Steps over the value just read, so that it is not itself taken for a flag.
    ++i;
  }
  std::vector<std::string> out;
  for (const auto& name : names) {
    const std::string lower = ascii_lower(name);
    bool in_command = false;
    // Only the name is compared, ignoring case as Windows does for variables; an entry counts
    // whatever its value.
    for (const auto& [k, v] : command.env)
      if (ascii_lower(k) == lower) in_command = true;
    if (in_command) continue;
    // A variable that is set but empty in the process still counts as missing.
    if (auto own = env::get(name); own && !own->empty()) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace quilm::engine::codex_provider_env
