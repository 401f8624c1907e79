/*
 * Turns a provider entry, a JSON object, into the variables of an agent run, and writes provider
 * values into TOML text. The lookups build on each other: provider_value reads the entry's own
 * field first and then its environment objects through the engine's field table, and the summary,
 * the launch environment and the Grok configuration all rest on it. The launch environment is
 * filled in passes, and a variable set by an earlier pass is kept. The functions share only
 * constant tables, but the pointers that the JSON lookups return point into the entry, which must
 * outlive them.
 */
#include "agents/provider_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "agents/provider_toml.h"
#include "core/log.h"
#include "core/text.h"

namespace quilm::provider_files {

namespace {

// Returns a pointer into obj, good only while obj lives unchanged. A value that is no object gives
// null instead of an exception, so callers can look through nested members without checking each
// level first.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

const Json* object_or_null(const Json* v) { return v && v->is_object() ? v : nullptr; }

// An environment value as text: strings as they are, numbers as their JSON text, booleans as
// "true"/"false"; other values are no environment values.
std::optional<std::string> env_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number()) return v.dump();
  // Null, arrays and objects end here. provider_launch_env then leaves the variable open for the
  // next source.
  return std::nullopt;
}

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Changes only a to z, independent of the locale; other bytes, such as those of UTF-8 letters,
// stay as they are.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The CodeBuddy service's own hosts. A base URL on one of them selects the service's matching
// sign-in environment unless the provider names one itself.
constexpr std::string_view kCodebuddySsoHost = "sso.codebuddy.ai";
constexpr std::string_view kCodebuddyCopilotHost = "copilot.codebuddy.ai";

// The host of a URL as the CodeBuddy check reads it: after a plain "scheme://", before the
// path, query or fragment, without user information or port, in lower case.
std::string url_host(std::string_view url) {
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = url.substr(0, sep);
    if (!scheme.empty() && scheme.find_first_of("/?#") == std::string_view::npos) url = url.substr(sep + 3);
  }
  // This cut comes before the search for "@", because an "@" in a path or query would otherwise be
  // taken for the end of the user information.
  if (auto cut = url.find_first_of("/?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  // The last "@" counts, so user information that itself contains one is dropped whole. It must go
  // before the port, since "me:pw@host" has its first colon in the user information.
  if (auto at = url.rfind('@'); at != std::string_view::npos) url = url.substr(at + 1);
  if (auto colon = url.find(':'); colon != std::string_view::npos) url = url.substr(0, colon);
  return text::ascii_lower(url);
}

}  // namespace

// ---- vocabulary ------------------------------------------------------------------------------

const std::array<KnownProviderEnvKey, 38> KNOWN_PROVIDER_ENV_KEYS = {{
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"ant-ling", "ANT_LING_API_KEY"},
    {"azure-openai-responses", "AZURE_OPENAI_API_KEY"},
    {"openai", "OPENAI_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"nvidia", "NVIDIA_API_KEY"},
    {"google", "GEMINI_API_KEY"},
    {"amazon-bedrock", "AWS_BEARER_TOKEN_BEDROCK"},
    {"mistral", "MISTRAL_API_KEY"},
    {"groq", "GROQ_API_KEY"},
    {"cerebras", "CEREBRAS_API_KEY"},
    {"cloudflare-ai-gateway", "CLOUDFLARE_API_KEY"},
    {"cloudflare-workers-ai", "CLOUDFLARE_API_KEY"},
    {"xai", "XAI_API_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
    {"vercel-ai-gateway", "AI_GATEWAY_API_KEY"},
    {"zai", "ZAI_API_KEY"},
    {"zai-coding-cn", "ZAI_CODING_CN_API_KEY"},
    {"opencode", "OPENCODE_API_KEY"},
    {"opencode-go", "OPENCODE_API_KEY"},
    {"radius", "RADIUS_API_KEY"},
    {"huggingface", "HF_TOKEN"},
    {"fireworks", "FIREWORKS_API_KEY"},
    {"together", "TOGETHER_API_KEY"},
    {"baseten", "BASETEN_API_KEY"},
    {"kimi-coding", "KIMI_API_KEY"},
    {"moonshotai", "MOONSHOT_API_KEY"},
    {"moonshotai-cn", "MOONSHOT_API_KEY"},
    {"minimax", "MINIMAX_API_KEY"},
    {"minimax-cn", "MINIMAX_CN_API_KEY"},
    {"qwen-token-plan", "QWEN_TOKEN_PLAN_API_KEY"},
    {"qwen-token-plan-individual", "QWEN_TOKEN_PLAN_API_KEY"},
    {"qwen-token-plan-cn", "QWEN_TOKEN_PLAN_CN_API_KEY"},
    {"xiaomi", "XIAOMI_API_KEY"},
    {"xiaomi-token-plan-cn", "XIAOMI_TOKEN_PLAN_CN_API_KEY"},
    {"xiaomi-token-plan-ams", "XIAOMI_TOKEN_PLAN_AMS_API_KEY"},
    {"xiaomi-token-plan-sgp", "XIAOMI_TOKEN_PLAN_SGP_API_KEY"},
    {"github-copilot", std::nullopt},
}};

// The result points into the constant table and stays valid. Null means an unknown id, which
// differs from a row without a variable, as "github-copilot" has.
const KnownProviderEnvKey* known_provider_env_key(std::string_view id) {
  for (const auto& row : KNOWN_PROVIDER_ENV_KEYS)
    if (row.id == id) return &row;
  return nullptr;
}

// Entries must be upper case, because is_blocked_env_key compares them with the upper-cased name.
// The declared size must equal the number of entries: a slot left over would be an empty prefix,
// which every name starts with, so every variable would be blocked.
const std::array<std::string_view, 4> BLOCKED_ENV_PREFIXES = {"DYLD_", "LD_", "GIT_CONFIG_KEY_",
                                                              "GIT_CONFIG_VALUE_"};

// These are compared as whole names, also in upper case. "ENV" blocks "env" but not "ENVIRONMENT".
const std::array<std::string_view, 28> BLOCKED_ENV_KEYS = {"NODE_OPTIONS",
                                                           "NODE_REPL_EXTERNAL_MODULE",
                                                           "NODE_EXTRA_CA_CERTS",
                                                           "BASH_ENV",
                                                           "ENV",
                                                           "SHELLOPTS",
                                                           "PYTHONSTARTUP",
                                                           "PYTHONINSPECT",
                                                           "PYTHONPATH",
                                                           "RUBYOPT",
                                                           "PERL5OPT",
                                                           "PATH",
                                                           "HTTP_PROXY",
                                                           "HTTPS_PROXY",
                                                           "ALL_PROXY",
                                                           "GIT_SSH",
                                                           "GIT_SSH_COMMAND",
                                                           "GIT_CONFIG_GLOBAL",
                                                           "GIT_CONFIG_SYSTEM",
                                                           "GIT_CONFIG_COUNT",
                                                           "GIT_TEMPLATE_DIR",
                                                           "GIT_EXEC_PATH",
                                                           "SSH_ASKPASS",
                                                           "PROMPT_COMMAND",
                                                           "EDITOR",
                                                           "GIT_PAGER",
                                                           "PAGER",
                                                           "IFS"};

std::optional<std::string> trimmed_string(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  // The view refers to the JSON string itself, which is why the result is copied into a new string
  // before it is returned.
  std::string_view t = text::trim(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The order is the order of precedence for both readers, provider_value and provider_launch_env.
// The pointers may refer to values that are no objects, so each reader checks that before it looks
// inside.
std::pair<const Json*, const Json*> env_sources(const Json& entry) {
  const Json* settings_env = nullptr;
  if (const Json* sc = member(entry, "settingsConfig")) settings_env = member(*sc, "env");
  return {settings_env, member(entry, "env")};
}

namespace {
constexpr EngineProviderFields provider_fields(std::string_view base, std::string_view key,
                                               std::string_view model) {
  return {{{"baseUrl", base}, {"apiKey", key}, {"model", model}}};
}
}  // namespace

// Codex has no variable for the model, so its model comes from the entry's own field or, in
// provider_from_settings_config, from the embedded TOML text.
const std::array<EngineProviderFieldsRow, 5> ENGINE_PROVIDER_FIELDS = {{
    {"claude", provider_fields("ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL")},
    {"kimi", provider_fields("KIMI_BASE_URL", "KIMI_API_KEY", "KIMI_MODEL_NAME")},
    {"grok", provider_fields("GROK_BASE_URL", "GROK_API_KEY", "GROK_MODEL")},
    {"codex", provider_fields("OPENAI_BASE_URL", "OPENAI_API_KEY", "")},
    {"codebuddy", provider_fields("CODEBUDDY_BASE_URL", "CODEBUDDY_API_KEY", "CODEBUDDY_MODEL")},
}};

// An unknown engine gets empty field and variable names. provider_value then still finds the
// entry's own fields but reads no environment object.
EngineProviderFields engine_env_fields(std::string_view engine) {
  for (const auto& row : ENGINE_PROVIDER_FIELDS)
    if (row.engine == engine) return row.fields;
  return provider_fields("", "", "");
}

std::optional<std::string> provider_value(std::string_view engine, const Json& entry,
                                          std::string_view field) {
  // A blank own field counts as missing: a Grok entry with "model" set to " " and GROK_MODEL set
  // to "m1" gives "m1".
  if (auto own = trimmed_string(member(entry, field))) return own;
  std::string_view variable;
  for (const auto& pair : engine_env_fields(engine))
    if (pair.field == field) variable = pair.variable;
  if (variable.empty()) return std::nullopt;
  auto [settings_env, env] = env_sources(entry);
  for (const Json* source : {settings_env, env}) {
    if (!object_or_null(source)) continue;
    // Only strings with visible text end the search, so a blank or numeric value in the first
    // object falls through to the second.
    if (auto v = trimmed_string(member(*source, variable))) return v;
  }
  return std::nullopt;
}

std::optional<std::string> codex_api_key(const Json& entry) {
  static const Json::json_pointer kAuthKey("/settingsConfig/auth/OPENAI_API_KEY");
  // contains answers false for a missing or wrongly shaped path, and this test keeps at from
  // throwing.
  if (entry.contains(kAuthKey))
    if (auto v = trimmed_string(&entry.at(kAuthKey))) return v;
  return provider_value("codex", entry, "apiKey");
}

bool is_blocked_env_key(std::string_view key) {
  // The name is folded first so that "ld_preload" is caught by the "LD_" prefix as well.
  const std::string upper = ascii_upper(key);
  for (std::string_view prefix : BLOCKED_ENV_PREFIXES)
    if (upper.starts_with(prefix)) return true;
  return std::ranges::find(BLOCKED_ENV_KEYS, std::string_view(upper)) != BLOCKED_ENV_KEYS.end();
}

ProviderSummary provider_from_settings_config(std::string_view engine, const Json& entry) {
  ProviderSummary s;
  s.name = trimmed_string(member(entry, "name")).value_or("Provider");
  s.model = provider_value(engine, entry, "model");
  // If the embedded text does not parse or its "model" is no string, the model stays empty and the
  // summary is still returned.
  if (!s.model && engine == "codex") {
    static const Json::json_pointer kConfig("/settingsConfig/config");
    if (entry.contains(kConfig) && entry.at(kConfig).is_string()) {
      if (auto doc = parse_toml(entry.at(kConfig).get_ref<const std::string&>()))
        if (auto m = (*doc)["model"].value<std::string>()) s.model = *m;
    }
  }
  s.base_url = provider_value(engine, entry, "baseUrl");
  s.api_key = engine == "codex" ? codex_api_key(entry) : provider_value(engine, entry, "apiKey");
  return s;
}

// ---- launch environment --------------------------------------------------------------------------

LaunchEnv provider_launch_env(std::string_view engine, const Json& entry) {
  LaunchEnv env;
  // Holds the variable names as the entry spells them, before the Grok renames below. The later
  // passes use it to leave alone what an earlier one has set.
  std::set<std::string> seen;
  auto [settings_env, plain_env] = env_sources(entry);
  for (const Json* source : {settings_env, plain_env}) {
    if (!object_or_null(source)) continue;
    for (const auto& [key, value] : source->items()) {
      // The first object wins. Only accepted names are recorded, so a blank value in
      // "settingsConfig"."env" does not hide a usable one in "env".
      if (seen.contains(key)) continue;
      if (is_blocked_env_key(key)) {
        log::line("provider_files", "refusing to inject blocked env key: " + key);
        continue;
      }
      std::optional<std::string> t = env_text(value);
      // Trimming only decides whether the value is blank; the text is stored with its outer
      // spaces, unlike values that come through provider_value.
      if (!t || text::trim(*t).empty()) continue;
      seen.insert(key);
      env[key] = std::move(*t);
    }
  }
  // The fields fill only the variables that the environment objects left open, the reverse of the
  // precedence in provider_value. A Claude entry with "model" set to "a" and ANTHROPIC_MODEL set
  // to "b" launches with "b", while provider_value returns "a".
  for (const auto& pair : engine_env_fields(engine)) {
    if (pair.variable.empty() || seen.contains(std::string(pair.variable))) continue;
    if (auto v = provider_value(engine, entry, pair.field)) {
      seen.insert(std::string(pair.variable));
      env[std::string(pair.variable)] = std::move(*v);
    }
  }
  // The key in the auth object is the last resort here, after the environment objects and the
  // "apiKey" field, whereas codex_api_key tries it first.
  if (engine == "codex" && !seen.contains("OPENAI_API_KEY")) {
    static const Json::json_pointer kAuthKey("/settingsConfig/auth/OPENAI_API_KEY");
    if (entry.contains(kAuthKey))
      if (auto v = trimmed_string(&entry.at(kAuthKey))) env["OPENAI_API_KEY"] = std::move(*v);
  }
  if (engine == "grok") {
    if (auto it = env.find("GROK_BASE_URL"); it != env.end()) {
      const std::string base = trim_trailing_slashes(it->second);
      env.erase(it);
      env.try_emplace("GROK_MODELS_BASE_URL", base);
      env.try_emplace("GROK_XAI_API_BASE_URL", base);
      env.try_emplace("GROK_CLI_CHAT_PROXY_BASE_URL", base);
      env.try_emplace("GROK_MODELS_LIST_URL", base + "/models");
    }
    if (auto it = env.find("GROK_API_KEY"); it != env.end()) {
      // The key is moved out before its map node is erased. An XAI_API_KEY that the entry sets
      // itself is kept.
      std::string key = std::move(it->second);
      env.erase(it);
      env.try_emplace("XAI_API_KEY", std::move(key));
    }
  }
  if (engine == "codebuddy" && !seen.contains("CODEBUDDY_INTERNET_ENVIRONMENT")) {
    if (auto it = env.find("CODEBUDDY_BASE_URL"); it != env.end()) {
      // Only an exact host match selects an environment; for any other host the variable stays
      // unset.
      const std::string host = url_host(it->second);
      if (host == kCodebuddySsoHost)
        env["CODEBUDDY_INTERNET_ENVIRONMENT"] = "ioa";
      else if (host == kCodebuddyCopilotHost)
        env["CODEBUDDY_INTERNET_ENVIRONMENT"] = "internal";
    }
  }
  return env;
}

// ---- TOML --------------------------------------------------------------------------------------

Result<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Turns the library's exception into a failed result that carries the description without the
    // position in the text.
    return fail(std::string(e.description()));
  }
}

std::string print_toml(const toml_edit::Document& doc) {
  std::string s = doc.text();
  // Ends non-empty text with a newline and leaves an empty document empty. The migration compares
  // TOML texts byte for byte, so this newline counts there.
  if (!s.empty() && s.back() != '\n') s.push_back('\n');
  return s;
}

void set_toml_string(toml_edit::Document& doc, const toml_edit::Path& table, std::string_view key,
                     std::string_view value) {
  // A value of another kind in the table's place is left alone and the caller gets no sign of it,
  // so a caller that must report this has to check first, as render_grok_config does.
  if (doc.holds_non_table(table)) return;
  (void)doc.set_string(table, key, value);
}

void set_toml_table(toml_edit::Document& doc, std::string_view outer, std::string_view inner,
                    const std::vector<toml_edit::Member>& members) {
  if (doc.holds_non_table({std::string(outer)})) return;
  (void)doc.set_table({std::string(outer), std::string(inner)}, members);
}

std::optional<std::vector<toml_edit::Member>> copy_toml_table(const toml_edit::Document& doc,
                                                              std::string_view outer,
                                                              std::string_view inner) {
  return doc.copy_table({std::string(outer), std::string(inner)});
}

void set_member_string(std::vector<toml_edit::Member>& members, std::string_view key,
                       std::string_view value) {
  for (auto& m : members)
    if (m.key == key) {
      // raw holds TOML source text, so the value has to be quoted. A replaced member keeps its
      // place in the list and a new one goes to the end.
      m.raw = toml_edit::quote_string(value);
      return;
    }
  members.push_back({std::string(key), toml_edit::quote_string(value)});
}

Result<std::string> render_grok_config(std::string_view existing, const Json& entry) {
  auto parsed = toml_edit::Document::parse(existing);
  if (!parsed) return fail("Invalid legacy Grok config TOML");
  toml_edit::Document doc = std::move(*parsed);
  // Checked before the first edit, because the set functions would skip such a table silently and
  // the result would lack the provider.
  for (std::string_view key : {"endpoints", "models", "model"})
    if (doc.holds_non_table({std::string(key)}))
      return fail(fmt::format("Grok config {} must be a table", key));
  if (auto base = provider_value("grok", entry, "baseUrl")) {
    const std::string b = trim_trailing_slashes(*base);
    set_toml_string(doc, {"endpoints"}, "models_base_url", b);
    set_toml_string(doc, {"endpoints"}, "xai_api_base_url", b);
    set_toml_string(doc, {"endpoints"}, "cli_chat_proxy_base_url", b);
    set_toml_string(doc, {"endpoints"}, "models_list_url", b + "/models");
  }
  // The key has its place in the model's table, so it is written only when there is also a model.
  const std::optional<std::string> key = provider_value("grok", entry, "apiKey");
  if (auto model = provider_value("grok", entry, "model")) {
    set_toml_string(doc, {"models"}, "default", *model);
    // Starts from the members already in the model's table, so settings the provider does not
    // cover are carried along. For model "m1" the table is model.m1, and its "model" member
    // repeats "m1".
    std::vector<toml_edit::Member> table =
        copy_toml_table(doc, "model", *model).value_or(std::vector<toml_edit::Member>{});
    set_member_string(table, "model", *model);
    if (key) set_member_string(table, "api_key", *key);
    set_toml_table(doc, "model", *model, table);
  }
  return print_toml(doc);
}

}  // namespace quilm::provider_files
