// bot_delete: the bot store sits below memory, so the removal and the memory forget meet here.
#pragma once

#include <string>

#include "app/dispatch/json_text.h"
#include "core/result.h"
#include "settings/db.h"

namespace quilm::app::dispatch::bot_commands {

// Every bot as `bots::list_bots` gives them, written as JSON text straight from the records: a
// thousand bots with long souls are megabytes, which a value tree would copy twice more.
Result<JsonText> bot_list();

// Moves the bot's folder to the trash (or removes it), then forgets the bot's memory; a failed
// forget is only logged. False, with memory untouched, when no folder of that id exists.
// Blocking: the dispatcher runs it on the blocking pool.
Result<bool> bot_delete(db::Db& db, std::string id);

}  // namespace quilm::app::dispatch::bot_commands
