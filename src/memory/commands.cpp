#include "memory/commands.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "memory/pending.h"
#include "memory/store.h"

namespace quilm::memory::commands {
namespace {

// Runs one store call and shapes its value; a store call that throws is the "db" failure.
template <class Call, class F>
MemResult<Json> answer(Call&& call, F&& to) {
  try {
    auto r = call();
    if (!r) return std::unexpected(std::move(r).error());
    if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
      return Json(nullptr);
    } else {
      return to(*r);
    }
  } catch (const std::exception& e) {
    return refuse("db", e.what());
  }
}

auto as_json = [](const auto& v) { return Json(to_json(v)); };

}  // namespace

MemResult<Json> list_memory(db::Db& db, std::optional<std::string> botId) {
  return answer([&] { return store::memory_view(db, botId); }, as_json);
}

MemResult<Json> add_memory(db::Db& db, std::optional<std::string> botId, std::string target,
                           std::string content) {
  return answer(
      [&]() -> MemResult<std::pair<MemoryEntry, bool>> {
        auto t = store::parse_target(target);
        if (!t) return std::unexpected(t.error());
        return store::add_entry(db, *t, botId, content, "user");
      },
      [](const std::pair<MemoryEntry, bool>& r) { return to_json(r.first); });
}

MemResult<Json> update_memory(db::Db& db, std::string id, std::string content) {
  return answer([&] { return store::update_entry(db, id, content); }, as_json);
}

MemResult<Json> remove_memory(db::Db& db, std::string id) {
  return answer([&] { return store::delete_entry(db, id); }, as_json);
}

MemResult<Json> clear_memory(db::Db& db, std::optional<std::string> botId, std::string target) {
  return answer(
      [&]() -> MemResult<std::uint64_t> {
        auto t = store::parse_target(target);
        if (!t) return std::unexpected(t.error());
        return store::clear_scope(db, *t, botId);
      },
      [](std::uint64_t n) { return Json(n); });
}

MemResult<Json> approve_pending(db::Db& db, std::string id) {
  return answer([&] { return pending::approve_pending(db, id); }, as_json);
}

MemResult<Json> reject_pending(db::Db& db, std::string id) {
  return answer([&] { return pending::reject_pending(db, id); }, as_json);
}

}  // namespace quilm::memory::commands
