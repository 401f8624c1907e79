/*
 * Bodies of the agent-memory commands: each opens the app database, brings optional arguments into
 * range where it has any, and hands the work to agent_store or agent_consolidate. QTRY returns the
 * first failure to the caller, so no later step runs after it. Entries added here go into the
 * "global" scope with the source "user".
 */
#include "memory/agent_commands.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "memory/agent_consolidate.h"
#include "memory/agent_store.h"
#include "settings/db.h"

namespace quilm::memory::agent_commands {

namespace as = agent_store;

Result<Json> agent_memory_list(std::optional<std::string> kind, std::optional<std::string> status,
                               std::optional<std::string> q, std::optional<std::uint32_t> limit) {
  auto db = QTRY(db::open_app_db());
  QTRY_VOID(as::ensure_schema(*db));
  // Absent means 200 rows, 5000 is cut to 1000, and 0 stays 0 and gives an empty list.
  std::uint32_t n = limit ? std::min<std::uint32_t>(*limit, 1000) : 200;
  return as::to_json(QTRY(as::list(*db, kind, status, q, n)));
}

Result<Json> agent_memory_get(std::string id) {
  auto db = QTRY(db::open_app_db());
  auto e = QTRY(as::get(*db, id));
  // An unknown id answers null rather than an error.
  return e ? as::to_json(*e) : Json(nullptr);
}

Result<Json> agent_memory_search(std::string q, std::optional<std::uint32_t> topk) {
  auto db = QTRY(db::open_app_db());
  QTRY_VOID(as::ensure_schema(*db));
  std::uint32_t k = topk ? std::min<std::uint32_t>(*topk, 20) : 8;
  // The same recall feeds the prompts, so a search also raises the access count of the entries it
  // returns.
  return as::to_json(QTRY(as::recall(*db, q, {"global"}, k, 1200)));
}

Result<Json> agent_memory_add(std::string content, std::optional<std::string> kind,
                              std::optional<std::string> keywords, std::optional<std::int64_t> importance) {
  std::string trimmed(text::trim(content));
  if (text::count_code_points(trimmed) < 2) return fail("内容太短");
  // An unknown kind is stored as semantic instead of being refused.
  std::string k = kind && (*kind == "episodic" || *kind == "procedural") ? *kind : "semantic";
  std::int64_t imp = importance ? std::clamp<std::int64_t>(*importance, 1, 10) : 6;
  auto db = QTRY(db::open_app_db());
  QTRY_VOID(as::ensure_schema(*db));
  // The id may belong to an older entry, because add rewrites a near duplicate in place.
  return Json(QTRY(as::add(*db, "global", k, trimmed, keywords.value_or(""), imp, "user", "")));
}

Result<void> agent_memory_set_status(std::string id, bool expired) {
  auto db = QTRY(db::open_app_db());
  return as::set_status(*db, id, expired ? "expired" : "active");
}

Result<void> agent_memory_delete(std::string id) {
  auto db = QTRY(db::open_app_db());
  return as::remove(*db, id);
}

Result<Json> agent_memory_counts() {
  auto db = QTRY(db::open_app_db());
  QTRY_VOID(as::ensure_schema(*db));
  Json out = Json::array();
  for (const auto& [key, n] : QTRY(as::counts(*db))) out.push_back(Json::array({key, n}));
  return out;
}

Result<std::string> agent_memory_consolidate() {
  auto db = QTRY(db::open_app_db());
  return agent_consolidate::summary(agent_consolidate::consolidate(*db));
}

}  // namespace quilm::memory::agent_commands
