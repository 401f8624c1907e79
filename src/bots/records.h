// The bot records: what bot.json holds (BotMeta), what the commands answer (Bot), what they take
// (BotCreate, BotPatch), and the two documents of earlier versions that the start-up migrations
// read. Readers are strict (see core/record.h); writers emit keys in declaration order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::bots {

// How a bot is pictured. `shape`, `color` and `face` are older input keys: read, never written.
struct BotAvatar {
  std::string type;
  std::optional<std::string> value;
  std::optional<std::string> foldShape;
  std::optional<std::string> eyes;
  std::optional<double> hue;
  std::optional<double> saturation;
  std::optional<double> lightness;
  std::optional<std::string> shape;
  std::optional<std::string> color;
  std::optional<std::string> face;
  bool operator==(const BotAvatar&) const = default;
};
QUILM_JSON_RECORD(BotAvatar);

struct BotCapabilities {
  std::vector<std::string> skills;
  std::vector<std::string> tools;
  std::vector<std::string> mcpServers;
  bool operator==(const BotCapabilities&) const = default;
};
QUILM_JSON_RECORD(BotCapabilities);

struct BotRuntime {
  std::string kind;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  std::vector<std::string> extraArgs;
  std::string permissionMode;
  bool operator==(const BotRuntime&) const = default;
  // "direct", no model, no folder, no arguments, "ask".
  static BotRuntime default_runtime();
};
QUILM_JSON_RECORD(BotRuntime);

// The initialisers are the settings of a bot whose bot.json has no "memory"; when the object is
// there every key is required.
struct BotMemoryConfig {
  bool enabled = true;
  bool writeApproval = false;
  std::uint32_t memoryCharLimit = 2200;
  bool reviewEnabled = true;
  std::uint32_t reviewEveryNTurns = 5;
  bool operator==(const BotMemoryConfig&) const = default;
};
QUILM_JSON_RECORD(BotMemoryConfig);

// The content of bot.json.
struct BotMeta {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  BotAvatar avatar;
  BotCapabilities capabilities;
  BotRuntime runtime = BotRuntime::default_runtime();
  BotMemoryConfig memory;
  std::string source;
  std::optional<std::string> builtinId;
  bool pinned = false;
  bool hidden = false;
  std::uint32_t schemaVersion = 1;
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;
  bool operator==(const BotMeta&) const = default;
};
QUILM_JSON_RECORD(BotMeta);

// A whole bot: its BotMeta with the texts of SOUL.md and AGENTS.md. Written only.
struct Bot {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  BotAvatar avatar;
  std::string soul;
  std::string instructions;
  BotCapabilities capabilities;
  BotRuntime runtime = BotRuntime::default_runtime();
  BotMemoryConfig memory;
  std::string source;
  std::optional<std::string> builtinId;
  bool pinned = false;
  bool hidden = false;
  std::uint32_t schemaVersion = 1;
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;
  bool operator==(const Bot&) const = default;
};
QUILM_JSON_RECORD(Bot);

BotMeta meta_of(const Bot& bot);
Bot bot_of(BotMeta meta, std::string soul, std::string instructions);

// The input of bot_create.
struct BotCreate {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<BotAvatar> avatar;
  std::optional<std::string> soul;
  std::optional<std::string> instructions;
  std::optional<std::string> slug;
  std::optional<std::string> source;
  std::optional<std::string> builtinId;
};
QUILM_JSON_RECORD(BotCreate);

// The changes of bot_update: an absent or null key leaves the bot's value as it is; a nested value
// is a whole record.
struct BotPatch {
  std::optional<std::string> name;
  std::optional<std::string> slug;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<BotAvatar> avatar;
  std::optional<std::string> soul;
  std::optional<std::string> instructions;
  std::optional<BotCapabilities> capabilities;
  std::optional<BotRuntime> runtime;
  std::optional<BotMemoryConfig> memory;
  std::optional<bool> pinned;
  std::optional<bool> hidden;
};
QUILM_JSON_RECORD(BotPatch);

// One agent of an earlier agent store. The two stores differ in the type of the creation time:
// unsigned in the former agent store, agents.json (LegacyAgent, where every key may be missing),
// signed in the legacy application's agent.json (LegacyAppAgent, where the name is required).
template <class Time>
struct LegacyAgentOf {
  std::string id;
  std::string name;
  std::optional<std::string> prompt;
  std::optional<std::string> icon;
  std::optional<Time> createdAt;
};
using LegacyAgent = LegacyAgentOf<std::uint64_t>;
using LegacyAppAgent = LegacyAgentOf<std::int64_t>;
QUILM_JSON_RECORD(LegacyAgent);
QUILM_JSON_RECORD(LegacyAppAgent);

struct AgentStoreV1 {
  std::vector<LegacyAgent> agents;
};
QUILM_JSON_RECORD(AgentStoreV1);

struct LegacyAppAgentFile {
  std::map<std::string, LegacyAppAgent> agents;
};
QUILM_JSON_RECORD(LegacyAppAgentFile);

// The text of bot.json: two-space indentation, ending in one line feed.
std::string bot_json_text(const BotMeta& meta);

}  // namespace quilm::bots
