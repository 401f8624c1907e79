// Codex provider channels as configuration overrides and child variables.
#include "engine/adapters/codex_app/provider_env.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "core/env.h"
#include "core/text.h"
#include "engine/adapters/adapters.h"
#include "engine/json_util.h"
#include "engine/resolve.h"
#include "engine/shell_env.h"
#include "settings/settings.h"

namespace quilm::engine::codex_provider_env {

namespace {

namespace stdfs = std::filesystem;

std::optional<std::string> env_value(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || text::trim(it->second).empty()) return std::nullopt;
  return it->second;
}

bool bare_key(std::string_view k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A TOML value on one line (a table as an inline table).
std::string inline_value(const toml::node& node) {
  if (auto* s = node.as_string()) return json_quote(s->get());
  if (auto* t = node.as_table()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : *t) {
      out += first ? " " : ", ";
      first = false;
      out += bare_key(k.str()) ? std::string(k.str()) : json_quote(k.str());
      out += " = ";
      out += inline_value(v);
    }
    out += first ? "}" : " }";
    return out;
  }
  if (auto* a = node.as_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out += ", ";
      out += inline_value(*a->get(i));
    }
    return out + "]";
  }
  std::ostringstream os;
  node.visit([&](const auto& v) { os << v; });
  return os.str();
}

toml::table* take_table(toml::table& parent, std::string_view key, bool& not_table) {
  not_table = false;
  if (!parent.contains(key)) parent.insert(key, toml::table{});
  toml::table* t = parent.get(key)->as_table();
  if (!t) not_table = true;
  return t;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string read_file(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return {};
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The Codex home the app-server will read: the command's own CODEX_HOME, else the one every
// other reader of Codex files uses.
stdfs::path codex_home_of(const EngineCommand& command) {
  if (auto set = command.env_change("CODEX_HOME"); set && *set) return **set;
  return resolve_codex_home();
}

}  // namespace

Result<void> apply_channel_config(EngineCommand& command, const Json& provider,
                                  const std::map<std::string, std::string>& provider_env, const RunSpec& spec) {
  // 1.
  std::string config_text;
  if (const Json* sc = json_util::member(provider, "settingsConfig"))
    if (const std::string* c = json_util::text_at(*sc, "config")) config_text = *c;
  toml::table doc;
  try {
    doc = toml::parse(config_text);
  } catch (const toml::parse_error&) {
    return fail("Invalid Codex channel config.toml");
  }
  // 2-3.
  const std::optional<std::string> key = env_value(provider_env, "OPENAI_API_KEY");
  const std::optional<std::string> base = env_value(provider_env, "OPENAI_BASE_URL");
  if (text::trim(config_text).empty())
    if (const std::string* model = json_util::text_at(provider, "model"); model && !text::trim(*model).empty())
      doc.insert_or_assign("model", *model);
  // 4.
  if (!doc.contains("model_provider") && (key || base)) {
    doc.insert_or_assign("model_provider", "quilm");
    toml::table quilm{{"name", "Velamor"},
                      {"base_url", base ? *base : std::string(kDefaultOpenAiBase)},
                      {"wire_api", "responses"}};
    doc.insert_or_assign("model_providers", toml::table{{"quilm", std::move(quilm)}});
  }
  // 5.
  bool not_table = false;
  if (key) {
    std::string preferred = "openai";
    if (auto mp = doc["model_provider"].value<std::string>()) preferred = *mp;
    toml::table* providers = take_table(doc, "model_providers", not_table);
    if (not_table) return fail("Codex channel model_providers must be a table");
    toml::table* entry = take_table(*providers, preferred, not_table);
    if (not_table) return fail("Codex channel provider must be a table");
    if (!entry->contains("name")) entry->insert("name", preferred);
    entry->insert_or_assign("env_key", "QUILM_CODEX_API_KEY");
    entry->insert_or_assign("requires_openai_auth", false);
    entry->erase("experimental_bearer_token");
    command.set_env("QUILM_CODEX_API_KEY", *key);
  }
  // 6.
  if (toml::table* providers = doc["model_providers"].as_table()) {
    std::size_t position = 0;
    for (auto& [name, node] : *providers) {
      toml::table* entry = node.as_table();
      if (!entry) return fail("Codex channel provider must be a table");
      if (toml::node* token = entry->get("experimental_bearer_token")) {
        std::optional<std::string> value = token->value<std::string>();
        if (!token->is_string() || !value) return fail("Codex channel bearer token must be a string");
        entry->erase("experimental_bearer_token");
        const std::string var = fmt::format("QUILM_CODEX_BEARER_{}", position);
        command.set_env(var, *value);
        entry->insert_or_assign("env_key", var);
        entry->insert_or_assign("requires_openai_auth", false);
      }
      if (toml::node* headers_node = entry->get("http_headers")) {
        if (!headers_node->is_table()) return fail("Codex channel headers must be a table");
        toml::table headers = *headers_node->as_table();
        entry->erase("http_headers");
        toml::table* env_headers = take_table(*entry, "env_http_headers", not_table);
        if (not_table) return fail("Codex channel env headers must be a table");
        std::size_t header_position = 0;
        for (auto& [header, value_node] : headers) {
          if (!value_node.is_string()) return fail("Codex channel header must be a string");
          const std::string value = *value_node.value<std::string>();
          if (!env_headers->contains(header.str()))
            env_headers->insert(header.str(), fmt::format("QUILM_CODEX_HEADER_{}_{}", position, header_position));
          toml::node* var_node = env_headers->get(header.str());
          if (!var_node->is_string()) return fail("Codex channel header env key must be a string");
          const std::string var = *var_node->value<std::string>();
          const bool known = provider_env.contains(var) || env::get(var).has_value();
          if (!known) command.set_env(var, value);
          ++header_position;
        }
      }
      ++position;
    }
  }
  // 7.
  for (const char* k : {"model", "model_provider", "model_reasoning_effort", "model_context_window",
                        "model_auto_compact_token_limit", "preferred_auth_method", "model_providers"}) {
    if (std::string_view(k) == "model" && spec.model) continue;
    if (std::string_view(k) == "model_reasoning_effort" && spec.effort) continue;
    if (const toml::node* v = doc.get(k)) {
      command.args.emplace_back("-c");
      command.args.push_back(fmt::format("{}={}", k, inline_value(*v)));
    }
  }
  return {};
}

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
      if (shell_env::is_env_var_name(trimmed)) out.insert(trimmed);
    }
  }
  return out;
}

std::vector<std::string> missing_provider_keys(const EngineCommand& command) {
  std::set<std::string> names = model_providers_entry(read_file(codex_home_of(command) / "config.toml"));
  for (std::size_t i = 0; i + 1 < command.args.size(); ++i) {
    if (command.args[i] != "-c") continue;
    for (auto& n : model_providers_entry(command.args[i + 1])) names.insert(n);
    ++i;
  }
  std::vector<std::string> out;
  for (const auto& name : names) {
    const std::string lower = ascii_lower(name);
    bool in_command = false;
    for (const auto& [k, v] : command.env)
      if (ascii_lower(k) == lower) in_command = true;
    if (in_command) continue;
    if (auto own = env::get(name); own && !own->empty()) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace quilm::engine::codex_provider_env
