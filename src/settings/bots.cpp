/*
 * Reads the memory settings from a bot's bot.json and answers two yes-or-no questions with them.
 * Both questions go through read_bot_memory, which reads the file afresh on each call, and turn
 * its three states into an answer. They lean opposite ways on an unreadable file: writes then need
 * approval, while review stays off.
 */
#include "settings/bots.h"

#include <system_error>

#include "core/fs.h"
#include "core/record.h"
#include "core/text.h"
#include "settings/paths.h"

namespace quilm::bots {

// clang-format off
QUILM_JSON_DEFINE(BotMemoryConfig,
    {"enabled", &R::enabled},
    {"writeApproval", &R::writeApproval},
    {"memoryCharLimit", &R::memoryCharLimit},
    {"reviewEnabled", &R::reviewEnabled},
    {"reviewEveryNTurns", &R::reviewEveryNTurns});
// clang-format on

namespace {

// bot.json is small; anything bigger is not ours.
constexpr size_t kMaxBotJsonBytes = 4u << 20;

// A zero byte is refused because system calls would end the path there.
bool plain_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

std::filesystem::path bots_dir_in(const std::filesystem::path& app_home) { return app_home / "bots"; }
std::filesystem::path bots_dir() { return bots_dir_in(paths::app_home()); }

BotMemoryRead read_bot_memory_in(const std::filesystem::path& bots_root, std::string_view bot_id) {
  BotMemoryRead out;
  std::string id(text::trim(bot_id));
  if (!plain_component(id)) return out;
  const std::filesystem::path folder = bots_root / id;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return out;
  // Set ahead of the checks, so that each early return below reports unreadable; only the end of
  // the function changes it to read.
  out.state = BotMemoryRead::State::unreadable;
  auto text = fs::read_file(folder / "bot.json", kMaxBotJsonBytes);
  if (!text) {
    out.error = text.error();
    return out;
  }
  auto doc = json::parse(*text);
  if (!doc) {
    out.error = doc.error();
    return out;
  }
  if (!doc->is_object()) {
    out.error = "bot.json is not an object";
    return out;
  }
  auto it = doc->find("memory");
  // An absent or null member is still a successful read, with `memory` left empty.
  if (it != doc->end() && !it->is_null()) {
    auto memory = json::read_value<BotMemoryConfig>(*it);
    if (!memory) {
      out.error = "memory: " + memory.error();
      return out;
    }
    out.memory = *memory;
  }
  out.state = BotMemoryRead::State::read;
  return out;
}

BotMemoryRead read_bot_memory(std::string_view bot_id) { return read_bot_memory_in(bots_dir(), bot_id); }

bool write_approval_required(std::string_view bot_id) {
  BotMemoryRead r = read_bot_memory(bot_id);
  switch (r.state) {
    case BotMemoryRead::State::no_bot:
      return false;
    case BotMemoryRead::State::unreadable:
      return true;
    case BotMemoryRead::State::read:
      // Without a "memory" member nothing asks for approval, so the answer is false.
      return r.memory && r.memory->writeApproval;
  }
  // Reached only by a state outside the enum; it sides with approval.
  return true;
}

bool review_enabled(std::string_view bot_id) {
  BotMemoryRead r = read_bot_memory(bot_id);
  return r.state == BotMemoryRead::State::read && r.memory && r.memory->enabled && r.memory->reviewEnabled;
}

}  // namespace quilm::bots
