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

constexpr std::array<std::string_view, 4> kAliases = {"opus", "fable", "sonnet", "haiku"};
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

bool is_alias(std::string_view name) {
  for (auto a : kAliases)
    if (a == name) return true;
  return false;
}

std::string strip_1m(std::string_view s) {
  if (s.ends_with("[1m]")) s.remove_suffix(4);
  return std::string(s);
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

void read_channel_settings(ClaudeChannelSettings& state, std::string_view document) {
  auto parsed = json::parse(document);
  if (!parsed || !parsed->is_object()) return;
  if (auto m = parsed->find("model"); m != parsed->end() && m->is_string())
    state.settings_model = m->get<std::string>();
  auto env_it = parsed->find("env");
  if (env_it == parsed->end() || !env_it->is_object()) return;
  for (auto it = env_it->begin(); it != env_it->end(); ++it) {
    if (!it.value().is_string()) continue;
    const std::string value = it.value().get<std::string>();
    state.env[it.key()] = value;
    if (it.key() == "ANTHROPIC_MODEL") state.env_model = value;
    for (auto alias : kAliases) {
      if (it.key() == "ANTHROPIC_DEFAULT_" + text::to_upper(alias) + "_MODEL")
        state.aliases[std::string(alias)] = value;
    }
  }
}

std::optional<std::string> resolve_model_keep_1m(const ClaudeChannelSettings& state) {
  std::optional<std::string> model;
  if (state.env_model && !text::trim(*state.env_model).empty())
    model = std::string(text::trim(*state.env_model));
  else if (state.settings_model && !text::trim(*state.settings_model).empty())
    model = std::string(text::trim(*state.settings_model));
  if (!model) return std::nullopt;
  const bool one_m = model->ends_with("[1m]");
  std::string name = strip_1m(*model);
  if (auto it = state.aliases.find(name); it != state.aliases.end() && !it->second.empty()) name = it->second;
  if (one_m && !name.ends_with("[1m]")) name += "[1m]";
  return name;
}

stdfs::path claude_config_dir() {
  if (auto dir = env::get("CLAUDE_CONFIG_DIR"); dir && !text::trim(*dir).empty()) return stdfs::path(*dir);
  return home_from_env(std::nullopt, ".claude");
}

std::optional<std::string> resolve_launch_model(std::string_view model) {
  ClaudeChannelSettings state;
  read_channel_settings(state, process_env_document());
  feed_folder(state, claude_config_dir());
  if (text::trim(model).empty()) return std::nullopt;
  if (model == "default") return resolve_model_keep_1m(state);
  const bool one_m = model.ends_with("[1m]");
  std::string name = strip_1m(model);
  if (auto it = state.aliases.find(name); it != state.aliases.end() && !it->second.empty()) name = it->second;
  if (one_m && !name.ends_with("[1m]")) name += "[1m]";
  return name;
}

// 1. The requested model, or "default". 2. The Claude program (local runs only). 3. The channel
// settings: the provider's environment, or (local runs without a provider) our environment, the
// user's settings and then the workspace's. 4. The program's model table. 5. "default" becomes the
// configured model, else the program's default. 6.-8. An alias becomes the model of the channel the
// settings switch on, else the program's model for it.
std::optional<std::string> claude_launch_model(const LaunchHooks& hooks, const RunSpec& spec, const std::string& program,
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

  std::string base;
  if (requested == "default") {
    if (auto m = resolve_model_keep_1m(state)) {
      base = *m;
    } else if (table && table->default_model) {
      base = *table->default_model;
    } else {
      return std::nullopt;
    }
  } else {
    base = requested;
  }

  std::string name = strip_1m(base);
  if (auto it = state.aliases.find(name); it != state.aliases.end()) name = it->second;
  if (!is_alias(name)) return name;
  if (!table) return std::nullopt;
  for (const auto& [variable, channel] : kChannelSwitches) {
    auto it = state.env.find(std::string(variable));
    if (it != state.env.end() && (it->second == "1" || it->second == "true")) {
      auto m = table->channel_models.find({name, std::string(channel)});
      if (m == table->channel_models.end()) return std::nullopt;
      return m->second;
    }
  }
  auto m = table->aliases.find(name);
  if (m == table->aliases.end()) return std::nullopt;
  return m->second;
}

}  // namespace quilm::engine::launch
