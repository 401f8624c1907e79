// The bot-memory commands of the front end (and of web-access clients, through the same bodies).
// Each is a plain blocking body: the dispatcher runs it on the blocking pool. A refusal answers the
// `MemoryError` record itself, which the caller receives as a JSON object; a body that throws
// answers the record with code "db" and the failure's text.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "memory/store.h"
#include "settings/fwd.h"

namespace quilm::memory::commands {

MemResult<Json> list_memory(db::Db& db, std::optional<std::string> botId);
MemResult<Json> add_memory(db::Db& db, std::optional<std::string> botId, std::string target,
                           std::string content);
MemResult<Json> update_memory(db::Db& db, std::string id, std::string content);
MemResult<Json> remove_memory(db::Db& db, std::string id);
MemResult<Json> clear_memory(db::Db& db, std::optional<std::string> botId, std::string target);
MemResult<Json> approve_pending(db::Db& db, std::string id);
MemResult<Json> reject_pending(db::Db& db, std::string id);

}  // namespace quilm::memory::commands
