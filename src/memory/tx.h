// One immediate transaction on the write connection around a memory operation: its reads, its
// checks and its write see one state of the database, also against other processes.
#pragma once

#include <utility>

#include "core/sqlite.h"
#include "memory/store.h"
#include "settings/db.h"

namespace quilm::memory {

// Runs `f(connection)` (answering MemResult<T>) inside BEGIN IMMEDIATE; commits when it succeeds,
// rolls back when it fails.
template <class F>
auto in_write_transaction(db::Db& db, F&& f) -> decltype(f(std::declval<sqlite::Connection&>())) {
  auto w = db.writer();
  auto tx = w->transaction(sqlite::Transaction::Kind::immediate);
  if (!tx) return std::unexpected(memory_error("db", tx.error().message));
  auto out = f(*w);
  if (!out) return out;  // the guard rolls back
  if (auto c = tx->commit(); !c) return std::unexpected(memory_error("db", c.error().message));
  return out;
}

}  // namespace quilm::memory
