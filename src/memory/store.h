// Bot memory: short notes per bot (target "memory") and one user profile shared by every bot
// (target "user"), each scope within a character budget, every written text trimmed and scanned
// for prompt injection, secrets and invisible characters first.
//
// Several processes write the same scopes (the desktop and one memory server per agent), so every
// write runs its reads, its checks and its change in one immediate transaction on the write
// connection: SQLite serialises those across processes, and a check always sees what the write
// will change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fwd.h"
#include "core/json.h"
#include "settings/fwd.h"

namespace quilm::memory {

enum class MemoryTarget { Memory, User };
std::string_view target_text(MemoryTarget t);

struct MemoryEntry {
  std::string id;
  std::string target;
  std::string botId;
  std::string content;
  std::string source;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const MemoryEntry&) const = default;
};
Json to_json(const MemoryEntry& e);

struct MemoryLedger {
  std::string target;
  std::string botId;
  std::vector<MemoryEntry> entries;
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
};
Json to_json(const MemoryLedger& l);

struct MemoryError {
  std::string code;
  std::string message;
  std::optional<std::string> kind;    // scan refusals
  std::optional<std::uint64_t> used;  // budget refusals
  std::optional<std::uint64_t> limit;
};
Json to_json(const MemoryError& e);
MemoryError memory_error(std::string code, std::string message);

template <class T>
using MemResult = std::expected<T, MemoryError>;

inline std::unexpected<MemoryError> refuse(std::string code, std::string message) {
  return std::unexpected(memory_error(std::move(code), std::move(message)));
}

struct ScopeKey {
  MemoryTarget target = MemoryTarget::User;
  std::string bot_key;  // trimmed bot id for "memory", empty for "user"
};

namespace store {

inline constexpr std::size_t kUserCharLimit = 1375;
inline constexpr std::size_t kDefaultBotCharLimit = 2200;

struct ScanFinding {
  std::string detail;
  std::string kind;  // "injection", "secret", "invisible"
};

MemResult<MemoryTarget> parse_target(std::string_view text);
MemResult<ScopeKey> resolve_scope(MemoryTarget target, const std::optional<std::string>& bot_id);
MemResult<std::string> validate_write(std::string_view content);
std::optional<ScanFinding> scan_content(std::string_view trimmed);
std::size_t char_limit(MemoryTarget target, const std::optional<std::string>& bot_id);
std::string joined_text(const std::vector<MemoryEntry>& entries);
std::size_t used_chars(const std::vector<MemoryEntry>& entries);
std::optional<MemoryError> capacity_error(const std::vector<MemoryEntry>& entries, std::size_t budget);

using BotId = std::optional<std::string>;

MemResult<std::vector<MemoryEntry>> list_entries(db::Db& db, MemoryTarget target, const BotId& bot_id);
// (entry, created): an identical entry of the scope is answered as it is, created false.
MemResult<std::pair<MemoryEntry, bool>> add_entry(db::Db& db, MemoryTarget target, const BotId& bot_id,
                                                  std::string_view content, std::string_view source);
MemResult<MemoryEntry> update_entry(db::Db& db, std::string_view id, std::string_view content);
// (the one entry containing old_text, all entries of the scope).
MemResult<std::pair<MemoryEntry, std::vector<MemoryEntry>>> locate_by_text(db::Db& db, MemoryTarget target,
                                                                           const BotId& bot_id,
                                                                           std::string_view old_text);
MemResult<MemoryEntry> replace_by_text(db::Db& db, MemoryTarget target, const BotId& bot_id,
                                       std::string_view old_text, std::string_view content);
MemResult<MemoryEntry> remove_by_text(db::Db& db, MemoryTarget target, const BotId& bot_id,
                                      std::string_view old_text);
MemResult<void> delete_entry(db::Db& db, std::string_view id);
MemResult<std::uint64_t> clear_scope(db::Db& db, MemoryTarget target, const BotId& bot_id);
MemResult<void> delete_bot_entries(db::Db& db, std::string_view bot_id);
MemResult<MemoryLedger> ledger(db::Db& db, MemoryTarget target, const BotId& bot_id);
// "used/limit", or the error's message.
std::string usage(MemoryTarget target, const BotId& bot_id, db::Db& db);

// The same operations on a connection whose lock the caller holds, inside the caller's
// transaction (the approval queue applies a write and deletes its row in one transaction).
namespace on {
MemResult<std::vector<MemoryEntry>> list_entries(sqlite::Connection& c, const ScopeKey& scope);
MemResult<std::pair<MemoryEntry, bool>> add_entry(sqlite::Connection& c, const ScopeKey& scope,
                                                  const std::string& content, std::size_t budget,
                                                  std::string_view source);
MemResult<MemoryEntry> update_entry(sqlite::Connection& c, std::string_view id, std::string_view content);
MemResult<std::pair<MemoryEntry, std::vector<MemoryEntry>>> locate_by_text(sqlite::Connection& c,
                                                                           const ScopeKey& scope,
                                                                           std::string_view old_text);
MemResult<void> delete_entry(sqlite::Connection& c, std::string_view id);
}  // namespace on

}  // namespace store
}  // namespace quilm::memory
