#include "memory/engine_memory.h"

#include "memory/agent_extract.h"
#include "memory/store.h"

namespace quilm::memory::engine_memory {
namespace {

engine::ProfileError profile_error(const MemoryError& e) { return {e.code, e.message}; }
engine::ProfileEntry profile_entry(const MemoryEntry& e) { return {e.id, e.content, e.createdAt}; }

}  // namespace

engine::MemoryServices services() {
  engine::MemoryServices m;
  m.list_profile = [](db::Db& db) -> std::expected<std::vector<engine::ProfileEntry>, engine::ProfileError> {
    auto list = store::list_entries(db, MemoryTarget::User, std::nullopt);
    if (!list) return std::unexpected(profile_error(list.error()));
    std::vector<engine::ProfileEntry> out;
    for (const auto& e : *list) out.push_back(profile_entry(e));
    return out;
  };
  m.add_profile_entry =
      [](db::Db& db, const std::string& content,
         const std::string& source) -> std::expected<engine::AddedEntry, engine::ProfileError> {
    auto r = store::add_entry(db, MemoryTarget::User, std::nullopt, content, source);
    if (!r) return std::unexpected(profile_error(r.error()));
    return engine::AddedEntry{profile_entry(r->first), r->second};
  };
  m.recall_block = [](db::Db& db, const std::string& query) {
    return agent_extract::recall_block(db, query);
  };
  m.extract_turn = agent_extract::extract_turn;
  return m;
}

}  // namespace quilm::memory::engine_memory
