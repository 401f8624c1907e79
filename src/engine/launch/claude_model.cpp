#include "engine/launch/claude_model.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "engine/resolve.h"

namespace quilm::engine::launch {

namespace stdfs = std::filesystem;

namespace {

// The five aliases in the order the model picker offers them.
constexpr std::array<std::string_view, 5> kClaudeAliases = {"default", "opus", "fable", "sonnet", "haiku"};
// The variables that override an alias, in the order they are read.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAliasVariables = {{
    {"opus", "ANTHROPIC_DEFAULT_OPUS_MODEL"},
    {"sonnet", "ANTHROPIC_DEFAULT_SONNET_MODEL"},
    {"haiku", "ANTHROPIC_DEFAULT_HAIKU_MODEL"},
    {"fable", "ANTHROPIC_DEFAULT_FABLE_MODEL"},
}};
// The provider channels in the order they are tested.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kChannelSwitches = {{
    {"CLAUDE_CODE_USE_BEDROCK", "bedrock"},
    {"CLAUDE_CODE_USE_VERTEX", "vertex"},
    {"CLAUDE_CODE_USE_FOUNDRY", "foundry"},
}};
constexpr std::array<std::string_view, 8> kProcessEnvNames = {"ANTHROPIC_MODEL",
                                                              "CLAUDE_CODE_USE_BEDROCK",
                                                              "CLAUDE_CODE_USE_VERTEX",
                                                              "CLAUDE_CODE_USE_FOUNDRY",
                                                              "ANTHROPIC_DEFAULT_OPUS_MODEL",
                                                              "ANTHROPIC_DEFAULT_SONNET_MODEL",
                                                              "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                                                              "ANTHROPIC_DEFAULT_FABLE_MODEL"};

std::string strip_1m(std::string_view s) {
  if (s.ends_with("[1m]")) s.remove_suffix(4);
  return std::string(s);
}

// A member that is a string not blank after trimming, trimmed.
std::optional<std::string> non_blank_string(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string_view v = text::trim(it->get_ref<const std::string&>());
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// Feeds settings.json and then settings.local.json of a folder, each only when it can be read.
void feed_folder(ClaudeChannelSettings& state, const stdfs::path& dir) {
  for (const char* name : {"settings.json", "settings.local.json"}) {
    if (auto text = fs::read_file(dir / name, 16u << 20)) read_channel_settings(state, *text);
  }
}

// {"env": {...}} of those of the Claude variables that our environment has.
std::string process_env_document() {
  Json env_obj = Json::object();
  for (auto name : kProcessEnvNames)
    if (auto v = env::get(name)) env_obj[std::string(name)] = *v;
  Json doc = Json::object();
  doc["env"] = std::move(env_obj);
  return json::dump(doc);
}

}  // namespace

bool is_claude_alias(std::string_view name) {
  for (auto a : kClaudeAliases)
    if (a == name) return true;
  return false;
}

void read_channel_settings(ClaudeChannelSettings& state, std::string_view document) {
  auto parsed = json::parse(document);
  if (!parsed || !parsed->is_object()) return;
  const Json empty = Json::object();
  const Json* env_obj = &empty;
  if (auto e = parsed->find("env"); e != parsed->end() && e->is_object()) env_obj = &*e;
  for (const auto& [variable, channel] : kChannelSwitches)
    if (auto v = non_blank_string(*env_obj, variable)) state.channel_switches[std::string(variable)] = *v;
  if (auto v = non_blank_string(*env_obj, "ANTHROPIC_MODEL")) state.anthropic_model = *v;
  if (auto v = non_blank_string(*parsed, "model")) state.model = *v;
  for (const auto& [alias, variable] : kAliasVariables)
    if (auto v = non_blank_string(*env_obj, variable)) state.alias_overrides[std::string(alias)] = *v;
}

std::optional<std::string> resolve_model_keep_1m(const ClaudeChannelSettings& state) {
  const std::optional<std::string>& chosen = state.anthropic_model ? state.anthropic_model : state.model;
  if (!chosen) return std::nullopt;
  const bool one_m = chosen->ends_with("[1m]");
  std::string name = strip_1m(*chosen);
  if (auto it = state.alias_overrides.find(name); it != state.alias_overrides.end())
    name = it->second;
  else
    name = *chosen;
  if (one_m && !name.ends_with("[1m]")) name += "[1m]";
  return name;
}

stdfs::path claude_config_dir() {
  if (auto dir = env::get("CLAUDE_CONFIG_DIR"); dir && !dir->empty()) return stdfs::path(*dir);
  return home_from_env(std::nullopt, ".claude");
}

ClaudeChannelSettings read_user_settings() {
  ClaudeChannelSettings state;
  const stdfs::path dir = claude_config_dir();
  // Without CLAUDE_CONFIG_DIR and a home folder the path is relative: read nothing then.
  if (dir.is_absolute()) feed_folder(state, dir);
  return state;
}

std::optional<std::string> resolve_launch_model(std::string_view model) {
  if (text::trim(model).empty()) return std::nullopt;
  const ClaudeChannelSettings state = read_user_settings();
  const bool one_m = model.ends_with("[1m]");
  std::string base = strip_1m(model);
  if (base == "default") {
    if (auto m = resolve_model_keep_1m(state)) return m;
    return std::string(model);
  }
  auto it = state.alias_overrides.find(base);
  if (it == state.alias_overrides.end()) return std::string(model);
  std::string name = it->second;
  if (one_m && !name.ends_with("[1m]")) name += "[1m]";
  return name;
}

std::optional<std::string> launch_channel_model(std::string_view name, const ClaudeChannelSettings& settings,
                                                const std::optional<ClaudeModelTable>& table) {
  std::string chosen;
  if (name == "default") {
    if (auto m = resolve_model_keep_1m(settings))
      chosen = *m;
    else if (table && table->best)
      chosen = *table->best;
    else
      return std::nullopt;
  } else {
    chosen = std::string(name);
  }
  std::string model = strip_1m(chosen);
  if (auto it = settings.alias_overrides.find(model); it != settings.alias_overrides.end())
    model = it->second;
  if (!is_claude_alias(model)) return model;
  if (!table) return std::nullopt;
  for (const auto& [variable, channel] : kChannelSwitches) {
    auto it = settings.channel_switches.find(std::string(variable));
    if (it == settings.channel_switches.end() || (it->second != "1" && it->second != "true")) continue;
    auto m = table->channel_models.find({model, std::string(channel)});
    if (m == table->channel_models.end()) return std::nullopt;
    return m->second;
  }
  auto m = table->aliases.find(model);
  if (m == table->aliases.end()) return std::nullopt;
  return m->second;
}

// 1. The requested model, or "default". 2. The Claude program (local runs only). 3. The channel
// settings: the provider's environment, or (local runs without a provider) our environment, the
// user's settings and then the workspace's. 4. The program's model table. 5. "default" becomes the
// configured model, else the program's default. 6.-8. An alias becomes the model of the channel the
// settings switch on, else the program's model for it (`launch_channel_model`).
std::optional<std::string> claude_launch_model(const LaunchHooks& hooks, const RunSpec& spec,
                                               const std::string& program,
                                               const std::optional<Json>& provider, const EnvMap& env,
                                               bool remote) {
  const std::string requested = spec.model.value_or("default");

  std::optional<stdfs::path> claude_program;
  if (!remote) claude_program = resolve::resolve_program("claude", program);

  ClaudeChannelSettings state;
  if (provider) {
    Json env_obj = Json::object();
    for (const auto& [k, v] : env) env_obj[k] = v;
    Json doc = Json::object();
    doc["env"] = std::move(env_obj);
    read_channel_settings(state, json::dump(doc));
  } else if (!remote) {
    read_channel_settings(state, process_env_document());
    feed_folder(state, claude_config_dir());
    feed_folder(state, spec.cwd / ".claude");
  }

  std::optional<ClaudeModelTable> table;
  if (claude_program) {
    if (hooks.claude_model_table) table = hooks.claude_model_table(*claude_program);
  }

  return launch_channel_model(requested, state, table);
}

}  // namespace quilm::engine::launch
