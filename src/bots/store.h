// The bot store: one folder per bot under <app home>/bots, named after the bot's id, holding
// bot.json, SOUL.md and AGENTS.md. Nothing is kept in memory; every call reads the folders afresh.
//
// A bot id names a folder and comes from outside (remote clients, agents' command lines, legacy
// files), so every operation that turns an id into a folder checks it with is_valid_bot_id first:
// an id that fails names no bot.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bots/records.h"
#include "core/result.h"

namespace quilm::bots {

// Not empty, not "." or "..", no "/" and no NUL: one plain path component.
bool is_valid_bot_id(std::string_view id);

// <app home>/bots.
std::filesystem::path bots_dir();

// The bot in `dir`: none when bot.json is missing, blank or unreadable as a bot (the last logged
// "[bots] corrupt {}, skipping: {}"); "Failed to read {}: {}" when the file cannot be read. A
// missing or non-UTF-8 SOUL.md or AGENTS.md reads as empty text.
Result<std::optional<Bot>> read_bot_dir(const std::filesystem::path& dir);

// Writes bot.json, SOUL.md and AGENTS.md of the bot's folder in `root`, in that order, each through
// a temporary file and a rename so that a crash leaves the old or the new text. Empty title,
// description and builtinId are stored as none; the bot as stored is returned.
Result<Bot> write_bot_dir(const std::filesystem::path& root, Bot bot);

// Every readable bot in `root`, pinned first, then the latest change first, then name by bytes.
// A missing folder holds no bots.
Result<std::vector<Bot>> load_all_bots(const std::filesystem::path& root);
// The compact JSON text of load_all_bots(root), appended to `out`: the same bytes, but only the
// bot.json records are held for all bots at once; each bot's SOUL.md and AGENTS.md are read when
// its turn in the list comes.
Result<void> write_all_bots(const std::filesystem::path& root, std::string& out);
// load_all_bots of bots_dir().
Result<std::vector<Bot>> list_bots();

// Validation; each answers the stored form or the user's error text.
Result<std::string> validate_name(std::string_view name);
Result<std::string> validate_slug(std::string_view slug);
Result<std::string> validate_text(const std::optional<std::string>& text);
Result<std::optional<std::string>> validate_optional_text(const std::optional<std::string>& text,
                                                          std::size_t max_chars, std::string_view field);

// ASCII letters and digits lower-cased, every run of other characters one "-", at most 48
// characters; "bot-" and the first six characters of `fallback_id` when nothing is left.
std::string slug_from_name(std::string_view name, std::string_view fallback_id);

// The slugs of the bots in `root` (bot.json only), without the one of `exclude_id`.
Result<std::set<std::string>> taken_slugs(const std::filesystem::path& root,
                                          std::optional<std::string_view> exclude_id = std::nullopt);
// `wanted`, or "{wanted}-{n}" for the first n from 2 to 9999 not in `taken`.
Result<std::string> free_slug(const std::set<std::string>& taken, std::string_view wanted);
Result<std::string> allocate_slug(const std::filesystem::path& root, std::string_view wanted,
                                  std::optional<std::string_view> exclude_id = std::nullopt);

// Trimmed, blanks dropped, first occurrences kept in order.
std::vector<std::string> normalize_list(std::vector<std::string> list);

// The command bodies (blocking; the dispatcher runs each as one job on the blocking pool).
Result<Bot> create_bot(BotCreate input);
Result<std::optional<Bot>> update_bot(std::string id, BotPatch patch);
Result<std::optional<Bot>> duplicate_bot(std::string id);
// Whether the bot's folder existed; moved to the trash, else removed for good (a folder that is a
// link goes as the link).
Result<bool> trash_bot(std::string id);

// What the memory subsystem asks of a bot. Reviews run only for a readable bot with memory and
// reviews on. Writes wait for approval when the bot says so, and also when a folder of that id
// exists but its bot.json cannot be read: a damaged bot must not let writes through unreviewed.
bool bot_review_enabled(std::string_view bot_id);
bool bot_requires_write_approval(std::string_view bot_id);

}  // namespace quilm::bots
