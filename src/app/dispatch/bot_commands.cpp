#include "app/dispatch/bot_commands.h"

#include <fmt/format.h>

#include "bots/store.h"
#include "core/log.h"
#include "core/record.h"
#include "memory/pending.h"

namespace quilm::app::dispatch::bot_commands {

Result<JsonText> bot_list() {
  const std::vector<bots::Bot> all = QTRY(bots::list_bots());
  std::string text;
  json::write_to(text, all);
  return JsonText{std::vector<std::uint8_t>(text.begin(), text.end())};
}

Result<bool> bot_delete(db::Db& db, std::string id) {
  bool existed = QTRY(bots::trash_bot(id));
  if (!existed) return false;
  if (auto r = memory::clear_bot_memory(db, id); !r)
    log::line("memory", fmt::format("forget_bot({}) failed: {}", id, r.error().message));
  return true;
}

}  // namespace quilm::app::dispatch::bot_commands
