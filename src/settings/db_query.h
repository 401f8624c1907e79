// Single-row query helpers: prepare one statement on any SQLite connection, bind its parameters by
// position (?1, ?2, ...), take the first row and map the listed columns.
//
// No row answers SQLite's "no rows" error (`sqlite::Error::no_rows()`); a caller that expects an
// optional row turns exactly that into absent with `sqlite::optional` and passes on every other
// error. None of them locks: the caller holds the lock of the connection it passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite.h"
#include "settings/db.h"

namespace quilm::db {

using Params = std::vector<sqlite::Value>;

// Column 0 as an optional integer (NULL is absent).
sqlite::Result<std::optional<std::int64_t>> query_row_opt_i64(sqlite::Connection& c, std::string_view sql);
// Columns 0 `id` text, 1 `path` text, 2 `name` optional text.
sqlite::Result<WorkspaceIdentity> query_row_workspace_identity(sqlite::Connection& c, std::string_view sql,
                                                               const sqlite::Value& param);
// Columns 0..5 as a WebDevice.
sqlite::Result<WebDevice> query_row_web_device(sqlite::Connection& c, std::string_view sql,
                                               const Params& params);
// Column 0 as text.
sqlite::Result<std::string> query_row_string(sqlite::Connection& c, std::string_view sql);
sqlite::Result<std::string> query_row_string_with_param(sqlite::Connection& c, std::string_view sql,
                                                        const sqlite::Value& param);
sqlite::Result<std::string> query_row_string_with_params(sqlite::Connection& c, std::string_view sql,
                                                         const Params& params);
// Columns 1 and 2 as integers (the row of PRAGMA wal_checkpoint).
sqlite::Result<std::pair<std::int64_t, std::int64_t>> query_row_checkpoint_counts(sqlite::Connection& c,
                                                                                  std::string_view sql);
// Columns 0 and 1 as integers.
sqlite::Result<std::pair<std::int64_t, std::int64_t>> query_row_two_i64(sqlite::Connection& c,
                                                                        std::string_view sql,
                                                                        const Params& params);
// Column 0 as a boolean (an integer, non-zero is true).
sqlite::Result<bool> query_row_bool_with_param(sqlite::Connection& c, std::string_view sql,
                                               const sqlite::Value& param);
// Column 0 as an integer.
sqlite::Result<std::int64_t> query_row_i64(sqlite::Connection& c, std::string_view sql);
sqlite::Result<std::int64_t> query_row_i64_with_param(sqlite::Connection& c, std::string_view sql,
                                                      const sqlite::Value& param);
sqlite::Result<std::int64_t> query_row_i64_with_params(sqlite::Connection& c, std::string_view sql,
                                                       const Params& params);

// Reads a WebDevice from columns 0..5 of `row`.
sqlite::Result<WebDevice> web_device_from_row(const sqlite::Row& row);

}  // namespace quilm::db
