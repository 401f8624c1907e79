// The approval queue of bot memory: the one entry through which agents and the review submit a
// write (applied at once, or queued when the bot wants to approve writes), and the approval and
// rejection of queued writes. Also the view of a bot's memory with its queue, and the forgetting
// of a deleted bot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/store.h"

namespace quilm::memory {

struct MemoryOp {
  enum class Kind { add, replace, remove };
  Kind kind = Kind::add;
  std::optional<std::string> content;   // add, replace
  std::optional<std::string> old_text;  // replace, remove
};
std::string_view op_name(MemoryOp::Kind k);

struct PendingWrite {
  std::string id;
  std::string op;
  std::string target;
  std::string botId;
  std::optional<std::string> content;
  std::optional<std::string> oldText;
  std::optional<std::string> targetEntryId;
  std::optional<std::string> targetSnapshot;
  std::string origin;
  std::int64_t createdAt = 0;
  bool operator==(const PendingWrite&) const = default;
};
Json to_json(const PendingWrite& p);

struct WriteOutcome {
  enum class Kind { applied, staged };
  Kind kind = Kind::applied;
  std::optional<MemoryEntry> entry;  // applied: the entry added or replaced; none after a remove
  bool created = false;
  std::optional<PendingWrite> pending;  // staged
};
Json to_json(const WriteOutcome& o);

struct MemoryView {
  std::optional<MemoryLedger> memory;
  MemoryLedger user;
  std::vector<PendingWrite> pending;
};
Json to_json(const MemoryView& v);

namespace pending {

MemResult<WriteOutcome> submit_write(db::Db& db, MemoryTarget target, const store::BotId& bot_id,
                                     bool require_approval, const MemoryOp& op, std::string_view origin);
MemResult<PendingWrite> stage_write(db::Db& db, MemoryTarget target, const store::BotId& bot_id,
                                    std::string_view op_name, const std::optional<std::string>& content,
                                    const std::optional<std::string>& old_text, std::string_view origin);
MemResult<PendingWrite> get_pending(db::Db& db, std::string_view id);
MemResult<std::vector<PendingWrite>> list_pending(db::Db& db, const store::BotId& bot_id);
// Reads the row, tests it for staleness, applies it and deletes it, all in one transaction: a
// second approval of the same row finds no row.
MemResult<WriteOutcome> approve_pending(db::Db& db, std::string_view id);
MemResult<PendingWrite> reject_pending(db::Db& db, std::string_view id);
MemResult<void> delete_pending(db::Db& db, std::string_view id);
MemResult<std::uint64_t> delete_bot_pending(db::Db& db, std::string_view bot_id);
MemResult<void> check_stale(db::Db& db, const PendingWrite& row);

}  // namespace pending

namespace store {
MemResult<MemoryView> memory_view(db::Db& db, const BotId& bot_id);
}

MemResult<void> clear_bot_memory(db::Db& db, std::string_view bot_id);

}  // namespace quilm::memory
