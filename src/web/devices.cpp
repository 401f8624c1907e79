// The desktop's commands over paired browsers, and the two events that tell every front end the
// device list or the remote-control state changed.
#include "core/runtime_asio.h"
#include "web/web_access.h"

namespace quilm::web {
namespace {

// One device statement on the blocking pool; the event follows a change that completed (an id
// without a row included), never a database error.
template <class F>
runtime::Task<Result<bool>> change_device(WebAccessSlots& slots, F statement) {
  std::shared_ptr<db::Db> db = slots.services ? slots.services->db : nullptr;
  if (!db) co_return fail("the app database is not available");
  auto job = [db, statement = std::move(statement)]() -> Result<bool> { return statement(*db); };
  Result<bool> r = co_await runtime::on_blocking(std::move(job));
  if (r) emit_devices_changed(slots);
  co_return r;
}

}  // namespace

Result<Json> web_devices(WebAccessSlots& slots) {
  if (!slots.services || !slots.services->db) return fail("the app database is not available");
  auto rows = QTRY(slots.services->db->list_web_devices());
  Json out = Json::array();
  for (const auto& d : rows) out.push_back(d);
  return out;
}

runtime::Task<Result<bool>> web_device_approve(WebAccessSlots& slots, std::string id) {
  const int64_t now = slots.clock.wall_ms();
  auto statement = [id, now](db::Db& db) { return db.approve_web_device(id, now); };
  co_return co_await change_device(slots, std::move(statement));
}

runtime::Task<Result<bool>> web_device_rename(WebAccessSlots& slots, std::string id, std::string name) {
  auto statement = [id, name](db::Db& db) { return db.rename_web_device(id, std::string_view(name)); };
  co_return co_await change_device(slots, std::move(statement));
}

runtime::Task<Result<bool>> web_device_revoke(WebAccessSlots& slots, std::string id) {
  auto statement = [id](db::Db& db) { return db.delete_web_device(id); };
  co_return co_await change_device(slots, std::move(statement));
}

void emit_devices_changed(WebAccessSlots& slots) {
  if (slots.services && slots.services->emit) slots.services->emit("web://devices", "null");
}

std::function<void()> settings_changed_sender(WebAccessSlots& slots) {
  auto services = slots.services;
  return [services] {
    if (services && services->emit) services->emit("settings://changed", "null");
  };
}

void emit_remote_active(WebAccessSlots& slots, bool active) {
  if (slots.services && slots.services->emit)
    slots.services->emit("web://remote", active ? R"({"active":true})" : R"({"active":false})");
}

}  // namespace quilm::web
