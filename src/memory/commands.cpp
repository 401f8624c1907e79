#include "memory/commands.h"

#include <nlohmann/json.hpp>

#include "memory/pending.h"
#include "memory/store.h"

namespace quilm::memory::commands {
namespace {

// The record's JSON text: the front end reads code, message, kind, used and limit from it.
template <class T, class F>
Result<Json> answer(MemResult<T> r, F&& to) {
  if (!r) return fail(json::dump(to_json(r.error())));
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return to(*r);
  }
}

auto as_json = [](const auto& v) { return Json(to_json(v)); };

}  // namespace

Result<Json> list_memory(db::Db& db, std::optional<std::string> botId) {
  return answer(store::memory_view(db, botId), as_json);
}

Result<Json> add_memory(db::Db& db, std::optional<std::string> botId, std::string target, std::string content) {
  auto t = store::parse_target(target);
  if (!t) return answer(MemResult<void>(std::unexpected(t.error())), as_json);
  return answer(store::add_entry(db, *t, botId, content, "user"),
                [](const std::pair<MemoryEntry, bool>& r) { return to_json(r.first); });
}

Result<Json> update_memory(db::Db& db, std::string id, std::string content) {
  return answer(store::update_entry(db, id, content), as_json);
}

Result<Json> remove_memory(db::Db& db, std::string id) {
  return answer(store::delete_entry(db, id), as_json);
}

Result<Json> clear_memory(db::Db& db, std::optional<std::string> botId, std::string target) {
  auto t = store::parse_target(target);
  if (!t) return answer(MemResult<void>(std::unexpected(t.error())), as_json);
  return answer(store::clear_scope(db, *t, botId), [](std::uint64_t n) { return Json(n); });
}

Result<Json> approve_pending(db::Db& db, std::string id) {
  return answer(pending::approve_pending(db, id), as_json);
}

Result<Json> reject_pending(db::Db& db, std::string id) {
  return answer(pending::reject_pending(db, id), as_json);
}

}  // namespace quilm::memory::commands
