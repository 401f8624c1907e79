// The engines of this build: the adapter of each engine id and the engine list of `list_engines`.
// The engine core reaches them through its services (EngineAdapters::engine_for and engine_list).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/adapter.h"
#include "engine/resolve.h"

namespace quilm::engine {

namespace registry {
// Every engine id the factory knows, in the order it compares them. The engine list offers only
// ENGINE_IDS; what walks the agents' own files (the MCP inventory) walks all of these.
inline constexpr std::array<std::string_view, 15> FACTORY_ENGINE_IDS{
    "api", "hermes", "claude", "kimi", "minimax",  "codebuddy", "grok",    "codex",
    "pi",  "omp",    "dsh",    "agy",  "opencode", "qoder",     "qoder-cn"};
// The adapter of an engine id (exact match), or none for an unknown id.
std::unique_ptr<EngineAdapter> engine_for(std::string_view engine_id);
}  // namespace registry

// What the engine list reads of the settings and of the provider store (copies).
struct EngineListInputs {
  // The settings' extra keys, where the program overrides ("hermesBin", "qoderCnBin", ...) live.
  Json settings_extra = Json::object();
  std::optional<std::string> codex_home;
  // The check a program override must pass (the settings' path validation).
  resolve::BinaryValidator validate_binary;
  // The current provider of an engine's section; none for an engine without a section.
  std::function<std::optional<std::string>(std::string_view engine)> current_provider;
};

// The record of one known engine id.
EngineInfo engine_info_for(std::string_view engine_id, const EngineListInputs& inputs);

// The records behind `list_engines`, one per offered engine.
std::vector<EngineInfo> list_engine_infos(const EngineListInputs& inputs);
// The same from the stored settings and provider store (each read once; one that cannot be read
// counts as its defaults), as the JSON array the command answers. Blocking: file reads and
// program searches.
Json engine_list_json();
// The records of the given ids (each one the factory knows), in their order, built as above.
Json engine_list_json(std::span<const std::string_view> ids);

// engine_list_json as the answer of `list_engines`.
Result<Json> list_engine_infos();

}  // namespace quilm::engine
