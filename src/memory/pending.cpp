/*
 * Applies memory writes at once or parks them as rows of pending_memory_writes until someone
 * decides on them. submit_write picks the route. stage_write checks the write and, for a replace
 * or remove, records the id and content of the entry it located, so that approve_pending can later
 * tell whether that entry changed. Staging, approval and rejection each run in one write
 * transaction; the helpers ending in _on work on a connection their caller already holds. The
 * to_json overloads shape rows, outcomes and views for output.
 */
#include "memory/pending.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "core/time.h"
#include "memory/tx.h"
#include "settings/db.h"

namespace quilm::memory {

std::string_view op_name(MemoryOp::Kind k) {
  switch (k) {
    case MemoryOp::Kind::add:
      return "add";
    case MemoryOp::Kind::replace:
      return "replace";
    case MemoryOp::Kind::remove:
      return "remove";
  }
  return "add";
}

Json to_json(const PendingWrite& p) {
  Json j = {{"id", p.id}, {"op", p.op}, {"target", p.target}, {"botId", p.botId}};
  // An absent optional is left out of the object, not written as null, unlike entry and memory in
  // the overloads below.
  if (p.content) j["content"] = *p.content;
  if (p.oldText) j["oldText"] = *p.oldText;
  if (p.targetEntryId) j["targetEntryId"] = *p.targetEntryId;
  if (p.targetSnapshot) j["targetSnapshot"] = *p.targetSnapshot;
  j["origin"] = p.origin;
  j["createdAt"] = p.createdAt;
  return j;
}

Json to_json(const WriteOutcome& o) {
  // pending is dereferenced without a test, so code that sets kind to staged must also fill
  // pending, as submit_write does.
  if (o.kind == WriteOutcome::Kind::staged) return {{"kind", "staged"}, {"pending", to_json(*o.pending)}};
  return {
      {"kind", "applied"}, {"entry", o.entry ? to_json(*o.entry) : Json(nullptr)}, {"created", o.created}};
}

Json to_json(const MemoryView& v) {
  Json pending = Json::array();
  for (const auto& p : v.pending) pending.push_back(to_json(p));
  return {{"memory", v.memory ? to_json(*v.memory) : Json(nullptr)},
          {"user", to_json(v.user)},
          {"pending", std::move(pending)}};
}

namespace pending {
namespace {

// row_to_pending reads these columns by position, so the order here and its indexes 0 to 9 must
// change together.
constexpr std::string_view kColumns =
    "id, op, target, bot_id, content, old_text, target_entry_id, target_snapshot, origin, created_at";

sqlite::Result<PendingWrite> row_to_pending(const sqlite::Row& r) {
  PendingWrite p;
  p.id = QTRY(r.text(0));
  p.op = QTRY(r.text(1));
  p.target = QTRY(r.text(2));
  p.botId = QTRY(r.text(3));
  p.content = QTRY(r.opt_text(4));
  p.oldText = QTRY(r.opt_text(5));
  p.targetEntryId = QTRY(r.opt_text(6));
  p.targetSnapshot = QTRY(r.opt_text(7));
  p.origin = QTRY(r.text(8));
  p.createdAt = QTRY(r.i64(9));
  return p;
}

MemoryError db_error(const sqlite::Error& e) { return memory_error("db", e.message); }

std::unexpected<MemoryError> not_found(std::string_view id) {
  return refuse("not_found", "pending write not found: " + std::string(id));
}

// The result has two layers: the outer one carries a database error, the inner optional is empty
// when no row has this id, which becomes not_found.
MemResult<PendingWrite> get_on(sqlite::Connection& c, std::string_view id) {
  auto r = sqlite::optional(c.query_row(
      fmt::format("SELECT {} FROM pending_memory_writes WHERE id=?1", kColumns), row_to_pending, id));
  if (!r) return std::unexpected(db_error(r.error()));
  if (!*r) return not_found(id);
  return std::move(**r);
}

// The count of deleted rows shows whether the id existed, so deleting the same id twice gives
// not_found the second time.
MemResult<void> delete_on(sqlite::Connection& c, std::string_view id) {
  auto n = c.execute("DELETE FROM pending_memory_writes WHERE id=?1", id);
  if (!n) return std::unexpected(db_error(n.error()));
  if (*n == 0) return not_found(id);
  return {};
}

// Compares the entry's present content with the copy taken at staging. With a snapshot of "likes
// tea" and an entry that now reads "likes green tea", the write is refused as stale. A row without
// a target id or snapshot passes, so approve_pending tests for the id itself.
MemResult<void> check_stale_on(sqlite::Connection& c, const PendingWrite& row) {
  if (!row.targetEntryId || !row.targetSnapshot) return {};
  auto r = sqlite::optional(c.query_row(
      "SELECT content FROM memory_entries WHERE id=?1", [](const sqlite::Row& x) { return x.text(0); },
      *row.targetEntryId));
  if (!r) return std::unexpected(db_error(r.error()));
  if (!*r) return refuse("stale", "the target entry no longer exists; reject this write");
  if (**r != *row.targetSnapshot)
    return refuse("stale",
                  "the target entry changed after this write was queued; reject and ask the model again");
  return {};
}

}  // namespace

MemResult<WriteOutcome> submit_write(db::Db& db, MemoryTarget target, const store::BotId& bot_id,
                                     bool require_approval, const MemoryOp& op, std::string_view origin) {
  if (require_approval) {
    WriteOutcome o;
    o.kind = WriteOutcome::Kind::staged;
    o.pending = QTRY(stage_write(db, target, bot_id, op_name(op.kind), op.content, op.old_text, origin));
    return o;
  }
  WriteOutcome o;
  switch (op.kind) {
    case MemoryOp::Kind::add: {
      // A missing field goes to the store as an empty string on this direct path, whereas
      // stage_write refuses it by name.
      auto [entry, created] = QTRY(store::add_entry(db, target, bot_id, op.content.value_or(""), origin));
      o.entry = std::move(entry);
      o.created = created;
      break;
    }
    case MemoryOp::Kind::replace:
      o.entry =
          QTRY(store::replace_by_text(db, target, bot_id, op.old_text.value_or(""), op.content.value_or("")));
      break;
    // After a remove, entry stays empty and created stays false; the applied kind alone reports
    // success.
    case MemoryOp::Kind::remove:
      (void)QTRY(store::remove_by_text(db, target, bot_id, op.old_text.value_or("")));
      break;
  }
  return o;
}

MemResult<PendingWrite> stage_write(db::Db& db, MemoryTarget target, const store::BotId& bot_id,
                                    std::string_view op, const std::optional<std::string>& content,
                                    const std::optional<std::string>& old_text, std::string_view origin) {
  // The scope and field checks take no database handle, so a malformed write is refused before a
  // transaction is opened.
  ScopeKey scope = QTRY(store::resolve_scope(target, bot_id));
  std::optional<std::string> stored_content, trimmed_old;
  if (op == "add") {
    if (!content) return refuse("empty", "add requires content");
    stored_content = QTRY(store::validate_write(*content));
  } else if (op == "replace") {
    if (!content) return refuse("empty", "replace requires content (the full new entry)");
    stored_content = QTRY(store::validate_write(*content));
    if (!old_text) return refuse("no_match", "replace requires old_text");
    trimmed_old = std::string(text::trim(*old_text));
  } else if (op == "remove") {
    if (!old_text) return refuse("no_match", "remove requires old_text");
    trimmed_old = std::string(text::trim(*old_text));
  } else {
    return refuse("bad_op", "unknown memory op: " + std::string(op));
  }
  return in_write_transaction(db, [&](sqlite::Connection& c) -> MemResult<PendingWrite> {
    PendingWrite p;
    // Locating inside the transaction ties the recorded id and snapshot to the same state the row
    // is inserted in. An add has no old text and so gets neither.
    if (trimmed_old) {
      auto located = QTRY(store::on::locate_by_text(c, scope, *trimmed_old));
      p.targetEntryId = located.first.id;
      p.targetSnapshot = located.first.content;
    }
    // The same write queued twice yields one row. IS is needed because NULL = NULL is not true in
    // SQL: a remove has NULL content, and with = its duplicate would never be found. The origin is
    // not compared.
    auto dup = sqlite::optional(c.query_row(
        fmt::format(
            "SELECT {} FROM pending_memory_writes WHERE target=?1 AND bot_id=?2 AND op=?3 AND content IS ?4 "
            "AND old_text IS ?5",
            kColumns),
        row_to_pending, target_text(scope.target), scope.bot_key, op, stored_content, trimmed_old));
    if (!dup) return std::unexpected(db_error(dup.error()));
    // The earlier row is returned with its own id, origin, snapshot and time; nothing is inserted
    // or refreshed.
    if (*dup) return std::move(**dup);
    p.id = ids::uuid_v4();
    p.op = std::string(op);
    p.target = std::string(target_text(scope.target));
    p.botId = scope.bot_key;
    p.content = stored_content;
    p.oldText = trimmed_old;
    p.origin = std::string(origin);
    p.createdAt = util::now_ms();
    auto n = c.execute(
        "INSERT INTO pending_memory_writes(id, op, target, bot_id, content, old_text, target_entry_id, "
        "target_snapshot, origin, created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        p.id, p.op, p.target, p.botId, p.content, p.oldText, p.targetEntryId, p.targetSnapshot, p.origin,
        p.createdAt);
    if (!n) return std::unexpected(db_error(n.error()));
    return p;
  });
}

MemResult<PendingWrite> get_pending(db::Db& db, std::string_view id) {
  auto r = db.reader();
  return get_on(*r, id);
}

// A bot id that is absent or blank lists just the user-target rows. Otherwise the list holds that
// bot's memory rows plus the user-target rows, whichever bot queued them.
MemResult<std::vector<PendingWrite>> list_pending(db::Db& db, const store::BotId& bot_id) {
  std::string_view id = bot_id ? text::trim(*bot_id) : std::string_view();
  auto r = db.reader();
  // Oldest first; rowid breaks the tie between rows queued in the same millisecond.
  sqlite::Result<sqlite::Statement> st =
      id.empty()
          ? r->prepare(fmt::format(
                "SELECT {} FROM pending_memory_writes WHERE target='user' ORDER BY created_at ASC, rowid ASC",
                kColumns))
          : r->prepare(
                fmt::format("SELECT {} FROM pending_memory_writes WHERE (target='memory' AND bot_id=?1) "
                            "OR target='user' ORDER BY created_at ASC, rowid ASC",
                            kColumns));
  if (!st) return std::unexpected(db_error(st.error()));
  // The query for a blank id has no ?1, so there is nothing to bind.
  if (!id.empty()) {
    if (auto b = st->bind(1, id); !b) return std::unexpected(db_error(b.error()));
  }
  auto rows = st->map(row_to_pending);
  if (!rows) return std::unexpected(db_error(rows.error()));
  return std::move(*rows);
}

// Tells the state at the time of reading only; approve_pending repeats the test inside its own
// transaction before it writes.
MemResult<void> check_stale(db::Db& db, const PendingWrite& row) {
  auto r = db.reader();
  return check_stale_on(*r, row);
}

MemResult<WriteOutcome> approve_pending(db::Db& db, std::string_view id) {
  // Read before the transaction only to learn the scope's budget (a file read); everything that
  // decides is read again inside it.
  PendingWrite peek = QTRY(get_pending(db, id));
  MemoryTarget target = QTRY(store::parse_target(peek.target));
  // An empty bot_id column stands for no bot and must become an empty optional again before the
  // scope is resolved.
  store::BotId bot = peek.botId.empty() ? store::BotId() : store::BotId(peek.botId);
  // Only the add branch below uses the budget, so the other operations carry 0 and skip the
  // lookup.
  const size_t budget = peek.op == "add" ? store::char_limit(target, bot) : 0;
  return in_write_transaction(db, [&](sqlite::Connection& c) -> MemResult<WriteOutcome> {
    PendingWrite row = QTRY(get_on(c, id));
    MemoryTarget t = QTRY(store::parse_target(row.target));
    WriteOutcome o;
    if (row.op == "add") {
      if (!row.content) return refuse("empty", "queued add is missing content");
      ScopeKey scope =
          QTRY(store::resolve_scope(t, row.botId.empty() ? store::BotId() : store::BotId(row.botId)));
      std::string validated = QTRY(store::validate_write(*row.content));
      auto [entry, created] = QTRY(store::on::add_entry(c, scope, validated, budget, row.origin));
      o.entry = std::move(entry);
      o.created = created;
    } else if (row.op == "replace") {
      if (!row.content) return refuse("empty", "queued replace is missing content");
      QTRY_VOID(check_stale_on(c, row));
      // check_stale_on lets a row without a target id through, so this test must come before the
      // dereference below.
      if (!row.targetEntryId) return refuse("stale", "queued replace has no target entry");
      // Uses the id recorded at staging instead of searching for the old text again, so entries
      // added since then cannot make the match ambiguous.
      o.entry = QTRY(store::on::update_entry(c, *row.targetEntryId, *row.content));
    } else if (row.op == "remove") {
      QTRY_VOID(check_stale_on(c, row));
      if (!row.targetEntryId) return refuse("stale", "queued remove has no target entry");
      QTRY_VOID(store::on::delete_entry(c, *row.targetEntryId));
    } else {
      return refuse("bad_op", "unknown queued memory op: " + row.op);
    }
    // Reached only once the write has gone through. A refused or stale write returns earlier and
    // keeps its row in the queue until it is rejected or deleted.
    QTRY_VOID(delete_on(c, row.id));
    return o;
  });
}

// Reads the row before deleting it so the caller gets back what was rejected; an unknown id gives
// not_found.
MemResult<PendingWrite> reject_pending(db::Db& db, std::string_view id) {
  return in_write_transaction(db, [&](sqlite::Connection& c) -> MemResult<PendingWrite> {
    PendingWrite row = QTRY(get_on(c, id));
    QTRY_VOID(delete_on(c, id));
    return row;
  });
}

MemResult<void> delete_pending(db::Db& db, std::string_view id) {
  auto w = db.writer();
  return delete_on(*w, id);
}

// Leaves rows with the user target in place, even those this bot queued. Unlike delete_on,
// matching no row is a success with count 0.
MemResult<std::uint64_t> delete_bot_pending(db::Db& db, std::string_view bot_id) {
  auto w = db.writer();
  auto n = w->execute("DELETE FROM pending_memory_writes WHERE target='memory' AND bot_id=?1", bot_id);
  if (!n) return std::unexpected(db_error(n.error()));
  return static_cast<std::uint64_t>(*n);
}

}  // namespace pending

namespace store {

MemResult<MemoryView> memory_view(db::Db& db, const BotId& bot_id) {
  MemoryView v;
  // Without a usable bot id, memory stays empty and becomes null in the JSON, while the user
  // ledger and queue are still filled.
  if (bot_id && !text::trim(*bot_id).empty())
    v.memory = QTRY(ledger(db, MemoryTarget::Memory, std::string(text::trim(*bot_id))));
  v.user = QTRY(ledger(db, MemoryTarget::User, std::nullopt));
  v.pending = QTRY(pending::list_pending(db, bot_id));
  return v;
}

}  // namespace store

// Entries go first; an error there returns before the queue is touched.
MemResult<void> clear_bot_memory(db::Db& db, std::string_view bot_id) {
  QTRY_VOID(store::delete_bot_entries(db, bot_id));
  (void)QTRY(pending::delete_bot_pending(db, bot_id));
  return {};
}

}  // namespace quilm::memory
