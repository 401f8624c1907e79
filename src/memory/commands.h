// The bot-memory commands of the front end (and of web-access clients, through the same bodies).
// Each is a plain blocking body: the dispatcher runs it on the blocking pool. A refusal answers the
// `MemoryError` record, written as its JSON text.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace quilm::db {
class Db;
}

namespace quilm::memory::commands {

Result<Json> list_memory(db::Db& db, std::optional<std::string> botId);
Result<Json> add_memory(db::Db& db, std::optional<std::string> botId, std::string target, std::string content);
Result<Json> update_memory(db::Db& db, std::string id, std::string content);
Result<Json> remove_memory(db::Db& db, std::string id);
Result<Json> clear_memory(db::Db& db, std::optional<std::string> botId, std::string target);
Result<Json> approve_pending(db::Db& db, std::string id);
Result<Json> reject_pending(db::Db& db, std::string id);

}  // namespace quilm::memory::commands
