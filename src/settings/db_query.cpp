/*
 * Runs queries of which only the first row matters and turns that row into a typed value. The
 * public helpers differ just in the parameters they take and the columns they read; first_row does
 * the common work of preparing, binding and stepping. Errors from any of these stages, or from
 * decoding a column, come back through the one result type, so callers check once. No state is
 * kept between calls: each prepares its own statement, which is gone when the call returns.
 */
#include "settings/db_query.h"

namespace quilm::db {
namespace {

using sqlite::Row;

// Prepares `sql`, binds `params` to ?1, ?2, ... and maps the first row through `f`.
template <class F>
auto first_row(sqlite::Connection& c, std::string_view sql, const Params& params, F&& f)
    -> std::invoke_result_t<F&, const Row&> {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  // SQLite numbers parameters from 1, hence the increment before each bind: Params{a, b} puts a in
  // ?1 and b in ?2. The first failing bind ends the call before the query has run.
  int i = 0;
  for (const auto& p : params)
    if (auto b = st->bind(++i, p); !b) return std::unexpected(std::move(b).error());
  // The result type is that of `f`, which must therefore be a sqlite::Result so the errors above
  // convert to it. The statement ends with this function, so `f` has to return values that own
  // their data, not views into the row.
  return st->one(f);
}

// For SQL without parameters: an empty list makes the bind loop above a no-op.
template <class F>
auto first_row(sqlite::Connection& c, std::string_view sql, F&& f) {
  return first_row(c, sql, Params{}, std::forward<F>(f));
}

// The column numbers are arguments because the callers differ: checkpoint counts sit in columns 1
// and 2, a plain pair in 0 and 1.
sqlite::Result<std::pair<std::int64_t, std::int64_t>> two_ints(const Row& r, int a, int b) {
  auto x = r.i64(a);
  if (!x) return std::unexpected(std::move(x).error());
  auto y = r.i64(b);
  if (!y) return std::unexpected(std::move(y).error());
  return std::pair{*x, *y};
}

}  // namespace

// Serves both as the row mapper of a whole device list and for a single device. The fields are
// filled only after all six columns were read, so a failure never yields a half-filled device.
sqlite::Result<WebDevice> web_device_from_row(const Row& r) {
  WebDevice d;
  auto id = r.text(0);
  if (!id) return std::unexpected(std::move(id).error());
  auto ua = r.text(1);
  if (!ua) return std::unexpected(std::move(ua).error());
  auto created = r.i64(2);
  if (!created) return std::unexpected(std::move(created).error());
  auto seen = r.i64(3);
  if (!seen) return std::unexpected(std::move(seen).error());
  auto approved = r.opt_i64(4);
  // Tests whether the read worked, not whether a value is there: NULL passes and leaves
  // `approved_at` absent, as it does for `name` below.
  if (!approved) return std::unexpected(std::move(approved).error());
  auto name = r.opt_text(5);
  if (!name) return std::unexpected(std::move(name).error());
  d.id = std::move(*id);
  d.user_agent = std::move(*ua);
  d.created_at = *created;
  d.last_seen_at = *seen;
  d.approved_at = *approved;
  d.name = std::move(*name);
  return d;
}

// Keeps two cases apart: a row holding NULL is a success with an absent value, while no row at all
// is an error.
sqlite::Result<std::optional<std::int64_t>> query_row_opt_i64(sqlite::Connection& c, std::string_view sql) {
  return first_row(c, sql, [](const Row& r) { return r.opt_i64(0); });
}

sqlite::Result<WorkspaceIdentity> query_row_workspace_identity(sqlite::Connection& c, std::string_view sql,
                                                               const sqlite::Value& param) {
  // The return type is spelled out because the lambda returns both errors and an identity, from
  // which no single type could be deduced.
  return first_row(c, sql, Params{param}, [](const Row& r) -> sqlite::Result<WorkspaceIdentity> {
    auto id = r.text(0);
    if (!id) return std::unexpected(std::move(id).error());
    auto path = r.text(1);
    if (!path) return std::unexpected(std::move(path).error());
    auto name = r.opt_text(2);
    if (!name) return std::unexpected(std::move(name).error());
    return WorkspaceIdentity{std::move(*id), std::move(*path), std::move(*name)};
  });
}

sqlite::Result<WebDevice> query_row_web_device(sqlite::Connection& c, std::string_view sql,
                                               const Params& params) {
  return first_row(c, sql, params, web_device_from_row);
}

sqlite::Result<std::string> query_row_string(sqlite::Connection& c, std::string_view sql) {
  return first_row(c, sql, [](const Row& r) { return r.text(0); });
}

sqlite::Result<std::string> query_row_string_with_param(sqlite::Connection& c, std::string_view sql,
                                                        const sqlite::Value& param) {
  return first_row(c, sql, Params{param}, [](const Row& r) { return r.text(0); });
}

sqlite::Result<std::string> query_row_string_with_params(sqlite::Connection& c, std::string_view sql,
                                                         const Params& params) {
  return first_row(c, sql, params, [](const Row& r) { return r.text(0); });
}

sqlite::Result<std::pair<std::int64_t, std::int64_t>> query_row_checkpoint_counts(sqlite::Connection& c,
                                                                                  std::string_view sql) {
  return first_row(c, sql, [](const Row& r) { return two_ints(r, 1, 2); });
}

sqlite::Result<std::pair<std::int64_t, std::int64_t>> query_row_two_i64(sqlite::Connection& c,
                                                                        std::string_view sql,
                                                                        const Params& params) {
  return first_row(c, sql, params, [](const Row& r) { return two_ints(r, 0, 1); });
}

sqlite::Result<bool> query_row_bool_with_param(sqlite::Connection& c, std::string_view sql,
                                               const sqlite::Value& param) {
  return first_row(c, sql, Params{param}, [](const Row& r) { return r.boolean(0); });
}

sqlite::Result<std::int64_t> query_row_i64(sqlite::Connection& c, std::string_view sql) {
  return first_row(c, sql, [](const Row& r) { return r.i64(0); });
}

sqlite::Result<std::int64_t> query_row_i64_with_param(sqlite::Connection& c, std::string_view sql,
                                                      const sqlite::Value& param) {
  return first_row(c, sql, Params{param}, [](const Row& r) { return r.i64(0); });
}

sqlite::Result<std::int64_t> query_row_i64_with_params(sqlite::Connection& c, std::string_view sql,
                                                       const Params& params) {
  return first_row(c, sql, params, [](const Row& r) { return r.i64(0); });
}

}  // namespace quilm::db
