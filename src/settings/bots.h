// What the application reads of a stored bot's memory settings: the folder of the bots, the
// "memory" member of a bot's bot.json, and the two questions the memory subsystem asks of it.
// This is the one reader of bot.json's memory settings; the bot store builds on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quilm::bots {

struct BotMemoryConfig {
  bool enabled = false;
  bool writeApproval = false;
  std::uint32_t memoryCharLimit = 0;
  bool reviewEnabled = false;
  std::uint32_t reviewEveryNTurns = 0;
  bool operator==(const BotMemoryConfig&) const = default;
};
QUILM_JSON_RECORD(BotMemoryConfig);

// <app home>/bots: one sub-folder per bot.
std::filesystem::path bots_dir();
std::filesystem::path bots_dir_in(const std::filesystem::path& app_home);

// What a bot's folder says of its memory settings.
struct BotMemoryRead {
  enum class State {
    no_bot,      // no folder of that name (or an id that cannot name one)
    unreadable,  // the folder is there, but bot.json is missing, unreadable or damaged
    read,        // bot.json read; `memory` is its "memory" member (none when absent or null)
  };
  State state = State::no_bot;
  std::optional<BotMemoryConfig> memory;
  std::string error;  // why it is unreadable
};

// Reads bots_dir()/<bot id>/bot.json. An id that is blank or not one plain path component ("..",
// a slash) names no bot: a bot id comes from agents' command lines and must not reach other folders.
BotMemoryRead read_bot_memory(std::string_view bot_id);
BotMemoryRead read_bot_memory_in(const std::filesystem::path& bots_root, std::string_view bot_id);

// Whether agent and review writes for this bot wait for the user. A bot that does not exist needs
// no approval; a bot whose settings cannot be read right now does: a damaged or half-written
// bot.json must not let writes through unreviewed.
bool write_approval_required(std::string_view bot_id);
// enabled and reviewEnabled both set; false when the bot cannot be read.
bool review_enabled(std::string_view bot_id);

}  // namespace quilm::bots
