#include "app/dispatch/bot_commands.h"

#include <fmt/format.h>

#include "bots/store.h"
#include "core/log.h"
#include "memory/pending.h"

namespace quilm::app::dispatch::bot_commands {

Result<bool> bot_delete(db::Db& db, std::string id) {
  bool existed = QTRY(bots::trash_bot(id));
  if (!existed) return false;
  if (auto r = memory::clear_bot_memory(db, id); !r)
    log::line("memory", fmt::format("forget_bot({}) failed: {}", id, r.error().message));
  return true;
}

}  // namespace quilm::app::dispatch::bot_commands
